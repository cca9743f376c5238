#!/usr/bin/env python3
"""Writes a UNI (UN04, UN05, UN06) or APUN module from a JSON description.

usage: make_uni.py DESCRIPTION.json OUT.uni   (DESCRIPTION may be - for stdin)

Description (every key optional):
  version      4, 5, 6 (default) or 0x101..0x104 (APUN 1..4)
  name, converted_from (versions below 0x102), message   strings
  flags        module flags (old files: bits 0..1; new files: the low four)
  channels (4), voices (0), speed (6), tempo (125), volume (128), restart (0)
  positions    pattern numbers (default [0])
  pannings     per channel (new: 16-bit; old: 32 bytes; default 128)
  channel_volumes  per channel (new files; default 64)
  patterns     list of {rows (64), tracks: a track number per channel
               (default channel c uses track c)}
  tracks       list of byte lists: each track's bytes in the file's opcode
               numbering (default one track of 64 empty rows a channel);
               "length" in a track dict {bytes, length} overrides its length
New files (6 and APUN):
  samples      list of {flags (file bits), speed, volume, panning, length,
               loop_start, loop_end, sustain_start, sustain_end,
               global_volume, vibrato: [flags, type, sweep, depth, rate],
               name, data: byte values (default a ramp of the length)}
  instruments  (with flags bit 2) list of {flags, nna, duplicate_action,
               duplicate_check, global_volume, panning, pitch_pan_separation,
               pitch_pan_center, random_volume, random_panning, fadeout,
               envelopes: [volume, panning, pitch] each {flags, count,
               sustain_start, sustain_end, loop_start, loop_end, points},
               note_sample (120), note_map (120), name}
Old files (4 and 5):
  instruments  list of {table (96 sample numbers), envelopes: [volume,
               panning] each {flags, count, sustain, loop_start, loop_end,
               points (12)}, vibrato: [type, sweep, depth, rate], fadeout,
               name, samples: list of {speed, transpose, volume, panning,
               length, loop_start, loop_end, flags, name, data}}
"""
import struct

import fixture_main


def string(value):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return struct.pack("<H", len(data)) + data


def sample_data(s):
    return bytes(b & 0xFF for b in s.get("data", [(i * 7) & 0xFF for i in range(s.get("length", 0))]))


def old_instrument(ins):
    samples = ins.get("samples", [])
    out = bytearray([ins.get("sample_count", len(samples))])
    out += bytes((list(ins.get("table", [])) + [0] * 96)[:96])
    envelopes = (list(ins.get("envelopes", [])) + [{}, {}])[:2]
    for e in envelopes:
        points = (list(e.get("points", [])) + [[0, 0]] * 12)[:12]
        out += bytes([e.get("flags", 0), e.get("count", len(e.get("points", []))),
                      e.get("sustain", 0), e.get("loop_start", 0), e.get("loop_end", 0)])
        out += b"".join(struct.pack("<hh", t, v) for t, v in points)
    out += bytes(ins.get("vibrato", [0, 0, 0, 0])) + struct.pack("<H", ins.get("fadeout", 0))
    out += string(ins.get("name", ""))
    for s in samples:
        out += struct.pack("<HbBBIIIH", s.get("speed", 8363), s.get("transpose", 0),
                           s.get("volume", 64), s.get("panning", 128), s.get("length", 0),
                           s.get("loop_start", 0), s.get("loop_end", 0), s.get("flags", 0))
        out += string(s.get("name", ""))
    return out


def new_sample(s):
    vibrato = s.get("vibrato", [0, 0, 0, 0, 0])
    out = struct.pack(">HIBHIIIII", s.get("flags", 0), s.get("speed", 8363), s.get("volume", 64),
                      s.get("panning", 128), s.get("length", 0), s.get("loop_start", 0),
                      s.get("loop_end", 0), s.get("sustain_start", 0), s.get("sustain_end", 0))
    out += bytes([s.get("global_volume", 64)] + list(vibrato))
    return out + string(s.get("name", ""))


def new_instrument(ins, version):
    out = bytearray([ins.get("flags", 0), ins.get("nna", 0), ins.get("duplicate_action", 0),
                     ins.get("duplicate_check", 0), ins.get("global_volume", 64)])
    out += struct.pack(">H", ins.get("panning", 128))
    out += bytes([ins.get("pitch_pan_separation", 0), ins.get("pitch_pan_center", 0),
                  ins.get("random_volume", 0), ins.get("random_panning", 0)])
    out += struct.pack(">H", ins.get("fadeout", 0))
    for e in (list(ins.get("envelopes", [])) + [{}, {}, {}])[:3]:
        points = list(e.get("points", []))
        count = e.get("count", len(points))
        out += bytes([e.get("flags", 0), count, e.get("sustain_start", 0), e.get("sustain_end", 0),
                      e.get("loop_start", 0), e.get("loop_end", 0)])
        stored = count if version == 6 else 32
        points = (points + [[0, 0]] * stored)[:stored]
        out += b"".join(struct.pack(">hh", t, v) for t, v in points)
    note_sample = (list(ins.get("note_sample", [])) + [0] * 120)[:120]
    out += b"".join(struct.pack(">H", n) if version == 0x103 else bytes([n & 0xFF]) for n in note_sample)
    out += bytes((list(ins.get("note_map", list(range(120)))) + [0] * 120)[:120])
    return out + string(ins.get("name", ""))


def build(d):
    version = d.get("version", 6)
    old = version < 6
    channels = d.get("channels", 4)
    positions = d.get("positions", [0])
    patterns = d.get("patterns", [{}])
    tracks = d.get("tracks", [[0xE1] * 8 + [0]] * channels)  # 64 empty rows
    samples = d.get("samples", [{"length": 8}])
    instruments = d.get("instruments", [{"samples": [{"length": 8}]}] if old else [])
    flags = d.get("flags", 0)
    word = "<H" if old else ">H"

    if old:
        out = bytearray(b"UN0" + str(version).encode())
        out += struct.pack("<BH", channels, len(positions))
        if version == 5:
            out += struct.pack("<H", d.get("restart", 0))
        out += struct.pack("<HHHBB", len(patterns), len(tracks), len(instruments), d.get("speed", 6),
                           d.get("tempo", 125))
        out += bytes((list(positions) + [0] * 256)[:256])
        out += bytes((list(d.get("pannings", [128] * 32)) + [128] * 32)[:32])
        out.append(flags & 0xFF)
    else:
        out = bytearray(b"UN06" + bytes(1) if version == 6 else b"APUN" + bytes([1, version & 0xFF]))
        out += struct.pack(">HBBHHHHHHBBB", flags, channels, d.get("voices", 0), len(positions),
                           len(patterns), len(tracks), len(instruments), len(samples),
                           d.get("restart", 0), d.get("speed", 6), d.get("tempo", 125),
                           d.get("volume", 128))
    out += string(d.get("name", ""))
    if version < 0x102:
        out += string(d.get("converted_from", ""))
    out += string(d.get("message", ""))
    data = bytearray()
    if old:
        for ins in instruments:
            out += old_instrument(ins)
            data += b"".join(sample_data(s) for s in ins.get("samples", []))
    else:
        for p in positions:
            out += bytes([p]) if version == 6 else struct.pack(">H", p)
        pans = (list(d.get("pannings", [])) + [128] * channels)[:channels]
        out += b"".join(struct.pack(">H", p) for p in pans)
        out += bytes((list(d.get("channel_volumes", [])) + [64] * channels)[:channels])
        for s in samples:
            out += new_sample(s)
            data += sample_data(s)
        for ins in instruments:
            out += new_instrument(ins, version)
    for p in patterns:
        out += struct.pack(word, p.get("rows", 64))
    for p in patterns:
        numbers = (list(p.get("tracks", range(channels))) + [0] * channels)[:channels]
        out += b"".join(struct.pack(word, t) for t in numbers)
    for t in tracks:
        body = bytes(t["bytes"]) if isinstance(t, dict) else bytes(t)
        length = t.get("length", len(body)) if isinstance(t, dict) else len(body)
        out += struct.pack(word, length) + body
    return bytes(out + data)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
