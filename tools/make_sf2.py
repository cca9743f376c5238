#!/usr/bin/env python3
"""Writes small SoundFont 2 (or version-1) bank files for tests.

Usage:
  make_sf2.py DESCRIPTION.json OUT.sf2     (DESCRIPTION "-" reads standard input)
  make_sf2.py --example OUT.sf2            one preset playing a looping sine
As a module: build_font(description) -> bytes.

A description is a JSON object; every key is optional:

  "version":     [2, 1]      "ifil"; [1, x] writes the version-1 layout
                             (16-byte sample headers, names in "snam")
  "name":        "Test bank" "INAM"
  "info":        {"ISFT": "make_sf2", ...}   further INFO text chunks
  "samples": [               data of all samples in order, each followed by
                             46 zero frames as the format asks
    {"name": "sine", "wave": "sine", "frames": 4410, "period": 100,
     "amplitude": 16384},
    {"name": "dc", "wave": "constant", "value": 8192, "frames": 1000},
    {"name": "raw", "data": [0, 1000, -1000]},
    {"name": "hiss", "wave": "noise", "frames": 44100, "amplitude": 8000,
     "seed": 1},              white noise, the same for the same seed
    {"name": "rom", "rom": true, "start": 0, "end": 500}   (no data written)
    {"name": "big", "pcm": b"..."}   little-endian 16-bit data as bytes
                                     (from Python only, for large banks)
    ... each may also give "rate" (44100), "key" (60), "correction" (0),
    "loop" [start, end] relative to the sample's first frame (default: the
    whole sample), "link" (0), "type" (1; ROM samples 0x8001)
  ],
  "instruments": [
    {"name": "Sine", "layers": [LAYER, ...]}
  ],
  "presets": [
    {"name": "Sine", "preset": 0, "bank": 0, "layers": [LAYER, ...]}
  ],

A LAYER gives its generators in order, as an object {"keyRange": [0, 127],
"sampleModes": 1, "sampleID": 0} or as a list of [generator, value] pairs
(to repeat one).  An object may also hold "modulators": a list of
{"src": 0x0081, "dest": 8, "amount": 7000, "amount_src": 0, "transform": 0}
(the destination may be a generator name).  Generators are named as in GENERATORS below or numbered;
values are 16-bit integers (negative ones are written in two's complement)
or [low, high] byte pairs for ranges.

Damage, for tests of the reader's error paths:
  "riff": "RIFX", "form": "sfbx"     other magic words
  "omit": ["pbag", ...]              sub-chunks left out
  "sizes": {"pdta": 4000000000}      size fields written instead of the real
                                     ones (a LIST or a sub-chunk, by id)
  "patches": [{"chunk": "pbag", "record": 1, "field": "gen", "value": 99}]
                                     one record field overwritten; record -1
                                     is the last (terminal) record; fields
                                     are those of RECORDS below
  "chunks": [{"id": "LIST", "type": "XTRA", "data": "text", "before": "pdta"}]
                                     extra level-0 chunks (a LIST when "type"
                                     is given), placed before the named list
                                     or at the end
  "truncate": 1000                   the file is cut after this many bytes
"""

import math
import struct

import fixture_main

GENERATORS = [
    "startAddrsOffset", "endAddrsOffset", "startloopAddrsOffset",
    "endloopAddrsOffset", "startAddrsCoarseOffset", "modLfoToPitch",
    "vibLfoToPitch", "modEnvToPitch", "initialFilterFc", "initialFilterQ",
    "modLfoToFilterFc", "modEnvToFilterFc", "endAddrsCoarseOffset",
    "modLfoToVolume", "unused1", "chorusEffectsSend", "reverbEffectsSend",
    "pan", "unused2", "unused3", "unused4", "delayModLFO", "freqModLFO",
    "delayVibLFO", "freqVibLFO", "delayModEnv", "attackModEnv", "holdModEnv",
    "decayModEnv", "sustainModEnv", "releaseModEnv", "keynumToModEnvHold",
    "keynumToModEnvDecay", "delayVolEnv", "attackVolEnv", "holdVolEnv",
    "decayVolEnv", "sustainVolEnv", "releaseVolEnv", "keynumToVolEnvHold",
    "keynumToVolEnvDecay", "instrument", "reserved1", "keyRange", "velRange",
    "startloopAddrsCoarseOffset", "keynum", "velocity", "initialAttenuation",
    "reserved2", "endloopAddrsCoarseOffset", "coarseTune", "fineTune",
    "sampleID", "sampleModes", "reserved3", "scaleTuning", "exclusiveClass",
    "overridingRootKey", "unused5", "endOper",
]

# Record layouts: (field, struct format) in file order.
RECORDS = {
    "phdr": [("name", "20s"), ("preset", "H"), ("bank", "H"), ("bag", "H"),
             ("library", "I"), ("genre", "I"), ("morphology", "I")],
    "pbag": [("gen", "H"), ("mod", "H")],
    "ibag": [("gen", "H"), ("mod", "H")],
    "pgen": [("oper", "H"), ("amount", "H")],
    "igen": [("oper", "H"), ("amount", "H")],
    "pmod": [("src", "H"), ("dest", "H"), ("amount", "h"), ("amount_src", "H"),
             ("transform", "H")],
    "imod": [("src", "H"), ("dest", "H"), ("amount", "h"), ("amount_src", "H"),
             ("transform", "H")],
    "inst": [("name", "20s"), ("bag", "H")],
    "shdr": [("name", "20s"), ("start", "I"), ("end", "I"), ("loop_start", "I"),
             ("loop_end", "I"), ("rate", "I"), ("key", "B"), ("correction", "b"),
             ("link", "H"), ("type", "H")],
    "shdr1": [("start", "I"), ("end", "I"), ("loop_start", "I"), ("loop_end", "I")],
    "snam": [("name", "20s")],
}

PAD_FRAMES = 46  # zero frames after every sample


def record_format(kind):
    return "<" + "".join(f for _, f in RECORDS[kind])


def pack_record(kind, fields):
    values = []
    for name, fmt in RECORDS[kind]:
        v = fields.get(name, b"" if fmt == "20s" else 0)
        if fmt == "20s" and isinstance(v, str):
            v = v.encode("latin-1")
        values.append(v)
    return struct.pack(record_format(kind), *values)


def generator_number(name):
    if isinstance(name, int):
        return name
    if name in GENERATORS:
        return GENERATORS.index(name)
    return int(name)


def generator_amount(value):
    if isinstance(value, (list, tuple)):
        low, high = value
        return (low & 0xFF) | ((high & 0xFF) << 8)
    return int(value) & 0xFFFF


def layer_generators(layer):
    pairs = layer.items() if isinstance(layer, dict) else layer
    return [(generator_number(g), generator_amount(v)) for g, v in pairs
            if g != "modulators"]


def layer_modulators(layer):
    if not isinstance(layer, dict):
        return []
    return [{"src": m.get("src", 0), "dest": generator_number(m.get("dest", 0)),
             "amount": m.get("amount", 0), "amount_src": m.get("amount_src", 0),
             "transform": m.get("transform", 0)} for m in layer.get("modulators", [])]


def sample_frames(s):
    if "pcm" in s:
        return None
    if "data" in s:
        return [int(v) for v in s["data"]]
    frames = int(s.get("frames", 1000))
    wave = s.get("wave", "sine")
    if wave == "constant":
        return [int(s.get("value", 8192))] * frames
    if wave == "sine":
        period = float(s.get("period", 100))
        amplitude = float(s.get("amplitude", 16384))
        return [int(round(amplitude * math.sin(2 * math.pi * i / period)))
                for i in range(frames)]
    if wave == "noise":
        # A linear congruential generator: the same frames on every machine.
        state = int(s.get("seed", 1)) & 0xFFFFFFFF
        amplitude = float(s.get("amplitude", 8000))
        out = []
        for _ in range(frames):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            out.append(int(round(amplitude * (state / 0x3FFFFFFF - 1.0))))
        return out
    raise ValueError("unknown wave %r" % wave)


def layout_samples(samples):
    """Returns the smpl bytes and one header dict per sample."""
    data = bytearray()
    headers = []
    for s in samples:
        h = {"name": s.get("name", ""), "rate": s.get("rate", 44100),
             "key": s.get("key", 60), "correction": s.get("correction", 0),
             "link": s.get("link", 0)}
        if s.get("rom"):
            h["start"] = s.get("start", 0)
            h["end"] = s.get("end", 0)
            h["type"] = s.get("type", 0x8001)
            loop = s.get("loop", [0, h["end"] - h["start"]])
        else:
            frames = sample_frames(s)
            pcm = s["pcm"] if frames is None else struct.pack("<%dh" % len(frames), *frames)
            count = len(pcm) // 2
            h["start"] = len(data) // 2
            h["end"] = h["start"] + count
            h["type"] = s.get("type", 1)
            data += pcm
            data += bytes(2 * PAD_FRAMES)
            loop = s.get("loop", [0, count])
        h["loop_start"] = h["start"] + loop[0]
        h["loop_end"] = h["start"] + loop[1]
        headers.append(h)
    return bytes(data), headers


def zone_chunks(items, header_kind, terminal_name, extra_fields):
    """Header, bag, generator and modulator records for presets or instruments."""
    headers, bags, gens, mods = [], [], [], []
    for item in items:
        fields = {"name": item.get("name", ""), "bag": len(bags)}
        for f in extra_fields:
            fields[f] = item.get(f, 0)
        headers.append(fields)
        for layer in item.get("layers", []):
            bags.append({"gen": len(gens), "mod": len(mods)})
            for oper, amount in layer_generators(layer):
                gens.append({"oper": oper, "amount": amount})
            mods.extend(layer_modulators(layer))
    headers.append({"name": terminal_name, "bag": len(bags)})
    bags.append({"gen": len(gens), "mod": len(mods)})
    gens.append({})
    mods.append({})
    return headers, bags, gens, mods


def chunk(cid, payload, sizes):
    size = sizes.get(cid, len(payload))
    return cid.encode("latin-1") + struct.pack("<I", size) + payload


def list_chunk(ltype, subchunks, sizes):
    payload = ltype.encode("latin-1") + b"".join(subchunks)
    size = sizes.get(ltype, len(payload))
    return b"LIST" + struct.pack("<I", size) + payload


def text_payload(text):
    raw = text.encode("latin-1") + b"\0"
    if len(raw) % 2:
        raw += b"\0"
    return raw


def apply_patches(records, patches):
    for p in patches:
        rows = records[p["chunk"]]
        rows[p["record"]][p["field"]] = p["value"]


def build_font(d):
    version = d.get("version", [2, 1])
    v1 = version[0] == 1
    sizes = d.get("sizes", {})
    omit = set(d.get("omit", []))

    smpl, sample_headers = layout_samples(d.get("samples", []))
    phdr, pbag, pgen, pmod = zone_chunks(d.get("presets", []), "phdr", "EOP",
                                         ["preset", "bank"])
    inst, ibag, igen, imod = zone_chunks(d.get("instruments", []), "inst", "EOI", [])
    if not v1:
        sample_headers.append({"name": "EOS"})
    records = {"phdr": phdr, "pbag": pbag, "pmod": pmod, "pgen": pgen,
               "inst": inst, "ibag": ibag, "imod": imod, "igen": igen,
               "shdr": sample_headers, "shdr1": sample_headers,
               "snam": sample_headers}
    apply_patches(records, d.get("patches", []))

    def sub(cid, kind=None):
        if cid in omit:
            return b""
        kind = kind or cid
        return chunk(cid, b"".join(pack_record(kind, r) for r in records[kind]), sizes)

    info = [chunk("ifil", struct.pack("<HH", *version), sizes)]
    if "name" in d:
        info.append(chunk("INAM", text_payload(d["name"]), sizes))
    for cid, text in d.get("info", {}).items():
        info.append(chunk(cid, text_payload(text), sizes))
    sdta = []
    if v1:
        sdta.append(sub("snam"))
    if "smpl" not in omit:
        sdta.append(chunk("smpl", smpl, sizes))
    pdta = [sub("phdr"), sub("pbag"), sub("pmod"), sub("pgen"), sub("inst"),
            sub("ibag"), sub("imod"), sub("igen"),
            sub("shdr", "shdr1" if v1 else "shdr")]

    lists = [("INFO", list_chunk("INFO", info, sizes)),
             ("sdta", list_chunk("sdta", sdta, sizes)),
             ("pdta", list_chunk("pdta", pdta, sizes))]
    lists = [(t, b) for t, b in lists if t not in omit]
    for extra in d.get("chunks", []):
        data = extra.get("data", "")
        data = data.encode("latin-1") if isinstance(data, str) else bytes(data)
        if "type" in extra:
            body = b"LIST" + struct.pack("<I", len(data) + 4) + \
                extra["type"].encode("latin-1") + data
        else:
            body = chunk(extra.get("id", "junk"), data, sizes)
        names = [t for t, _ in lists]
        where = names.index(extra["before"]) if extra.get("before") in names else len(lists)
        lists.insert(where, ("extra", body))

    body = d.get("form", "sfbk").encode("latin-1") + b"".join(b for _, b in lists)
    out = d.get("riff", "RIFF").encode("latin-1") + \
        struct.pack("<I", sizes.get("RIFF", len(body))) + body
    if "truncate" in d:
        out = out[:d["truncate"]]
    return out


EXAMPLE = {
    "name": "Sine test bank",
    "samples": [{"name": "sine", "wave": "sine", "frames": 4410, "period": 100,
                 "loop": [0, 4400]}],
    "instruments": [{"name": "Sine", "layers": [
        {"keyRange": [0, 127], "sampleModes": 1, "sampleID": 0}]}],
    "presets": [{"name": "Sine", "preset": 0, "bank": 0,
                 "layers": [{"instrument": 0}]}],
}



if __name__ == "__main__":
    fixture_main.run(build_font, __doc__, example=EXAMPLE)
