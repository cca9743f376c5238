#!/usr/bin/env python3
"""Writes an Impulse Tracker module from a JSON description.

usage: make_it.py DESCRIPTION.json OUT.it   (DESCRIPTION may be - for stdin)

A description that is a JSON list describes several files, written as
OUT.it.0, OUT.it.1, ... in its order.

Description (every key optional; numbers are plain integers):
  title         text or list of bytes, 26 bytes (the last one is the voice
                count minus one when not 0)
  cwt, cmwt     created-with / compatible-with versions (default 0x0214)
  flags         header flags (default 1: stereo); 4 instruments, 8 linear
                slides, 16 old effects
  special       header special bits; 1 (message) and 8 (MIDI configuration)
                are added when "message" / "midi" are given
  global_volume, mix_volume, speed, tempo, separation
  pannings      up to 64 bytes (default 32), volumes up to 64 (default 64)
  orders        list of order bytes (default [0, 255])
  message       song message text (written after the header tables)
  midi          {"history": n, "macros": [text...], "settings": [text...]}:
                16 macro lines and 128 setting lines of 32 bytes
  samples       list of {name, file_name, global_volume, flags, volume,
                convert (default 1: signed), panning (default panning
                byte), length, loop_begin, loop_end, c5 (default 8363),
                sustain_begin, sustain_end, vibrato: [speed, depth, rate,
                waveform], data: list of values (bytes, or 16-bit values
                when flags bit 1 is set), packed: true to compress the
                data (flags bit 3 is then set), data_offset: override}.
                "length" defaults to the number of values.
  instruments   list of instruments in the layout the cwt selects:
                new (cwt 0x0200 and later): {name, nna, dct, dca, fadeout,
                pps, ppc, global_volume, panning, random_volume,
                random_panning, notes, volume_envelope, panning_envelope,
                pitch_envelope}; an envelope is {flags, points: [[value,
                tick], ...], count (default: the points given), loop:
                [b, e], sustain: [b, e]}.
                old: {name, flags, loop: [b, e], sustain: [b, e], fadeout,
                nna, dnc, notes, nodes: [[tick, value], ...]} (the rest of
                the 25 nodes have tick 255).
                notes: 120 [note, sample] pairs, or {"sample": s} for note
                n -> [n, s] (default sample 1).
  patterns      list; null is a pattern at offset 0; otherwise {rows
                (default 64), cells: [[row, channel, note, instrument,
                volume, command, value], ...] with null for an absent
                field (command and value go together), raw: list of
                bytes written as the packed rows instead of cells}.
  offsets       {"instruments": [...], "samples": [...], "patterns": [...]}
                replace the computed file offsets (by index).
  patch         list of [offset, [bytes...]] written over the finished file
  truncate      cut the finished file to this many bytes

The packed rows repeat a channel's last value with the mask's repeat bits
and reuse the last mask, the way the tracker writes them.  Compressed sample
data uses blocks of 32768 (8-bit) or 16384 (16-bit) values, each led by its
16-bit byte count, and changes the bit width as the differences need.
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


# ---- sample compression ----------------------------------------------------

class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, width):
        self.acc |= (value & ((1 << width) - 1)) << self.n
        self.n += width
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def flush(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        self.acc = 0
        self.n = 0
        return bytes(self.out)


def usable(d, w, sixteen):
    """Whether the signed difference d can be written at width w."""
    top = 17 if sixteen else 9
    if w == top:
        return True
    if w < 7:
        half = 1 << (w - 1)
        return -half < d < half
    gap = 8 if sixteen else 4
    half = 1 << (w - 1)
    return -(half - gap) <= d <= half - gap - 1


def change_width(bits, w, nw, sixteen):
    top = 17 if sixteen else 9
    if w < 7:
        bits.put(1 << (w - 1), w)
        x = nw - 1 if nw < w else nw - 2
        bits.put(x, 4 if sixteen else 3)
    elif w < top:
        mask = 0xFFFF if sixteen else 0xFF
        border = (mask >> (top - w)) - (8 if sixteen else 4)
        k = nw if nw < w else nw - 1
        bits.put(border + k, w)
    else:
        bits.put((0xFFFF if sixteen else 0xFF) + nw, w)


def pack_block(values, sixteen):
    top = 17 if sixteen else 9
    mask = 0xFFFF if sixteen else 0xFF
    diffs = []
    last = 0
    for v in values:
        raw = (v - last) & mask
        diffs.append(raw - (mask + 1) if raw > mask >> 1 else raw)
        last = v & mask
    least = [next(n for n in range(1, top + 1) if usable(d, n, sixteen)) for d in diffs]
    bits = BitWriter()
    w = top
    for i, d in enumerate(diffs):
        # Widen when the value needs it; narrow when the next values all
        # fit two bits less.
        target = max(least[i:i + 16])
        if least[i] > w or target < w - 1:
            if target != w:
                change_width(bits, w, target, sixteen)
                w = target
        bits.put(d & mask, w)
    return bits.flush()


def pack(values, sixteen, delta):
    per_block = 16384 if sixteen else 32768
    mask = 0xFFFF if sixteen else 0xFF
    out = bytearray()
    for start in range(0, len(values), per_block):
        block = [v & mask for v in values[start:start + per_block]]
        if delta:
            prev = 0
            diffs = []
            for v in block:
                diffs.append((v - prev) & mask)
                prev = v
            block = diffs
        data = pack_block(block, sixteen)
        out += struct.pack("<H", len(data)) + data
    return bytes(out)


# ---- pattern packing -------------------------------------------------------

def pack_rows(rows, cells):
    by_row = {}
    for cell in cells:
        row, channel = cell[0], cell[1]
        by_row.setdefault(row, []).append(cell)
    out = bytearray()
    last_mask = {}
    last = {}
    for row in range(rows):
        for cell in sorted(by_row.get(row, []), key=lambda c: c[1]):
            _, channel, note, ins, vol, cmd, val = (cell + [None] * 7)[:7]
            prev = last.setdefault(channel, [None, None, None, None])
            mask = 0
            body = bytearray()
            for bit, field in ((1, note), (2, ins), (4, vol)):
                index = {1: 0, 2: 1, 4: 2}[bit]
                if field is None:
                    continue
                if prev[index] == field:
                    mask |= bit << 4
                else:
                    mask |= bit
                    body.append(field & 0xFF)
                    prev[index] = field
            if cmd is not None:
                pair = (cmd, val or 0)
                if prev[3] == pair:
                    mask |= 0x80
                else:
                    mask |= 8
                    body += bytes(pair)
                    prev[3] = pair
            if last_mask.get(channel) == mask:
                out.append(channel + 1)
            else:
                out += bytes([(channel + 1) | 0x80, mask])
                last_mask[channel] = mask
            out += body
        out.append(0)
    return bytes(out)


def pattern_blob(p):
    rows = p.get("rows", 64)
    data = bytes(p["raw"]) if "raw" in p else pack_rows(rows, p.get("cells", []))
    return struct.pack("<HH4x", len(data), rows) + data


# ---- headers ---------------------------------------------------------------

def sample_values(s):
    return [int(v) for v in s.get("data", [])]


def sample_bytes(s):
    values = sample_values(s)
    sixteen = bool(s.get("flags", 0) & 2)
    if s.get("packed"):
        return pack(values, sixteen, bool(s.get("convert", 1) & 4))
    if sixteen:
        return b"".join(struct.pack("<H", v & 0xFFFF) for v in values)
    return bytes(v & 0xFF for v in values)


def sample_header(s, data_offset):
    flags = s.get("flags", 0) | (8 if s.get("packed") else 0)
    if s.get("data"):
        flags |= 1  # a sample with data
    length = s.get("length", len(sample_values(s)))
    vib = s.get("vibrato", [0, 0, 0, 0])
    return (b"IMPS" + text(s.get("file_name", ""), 12) + b"\0" +
            bytes([s.get("global_volume", 64), flags, s.get("volume", 64)]) +
            text(s.get("name", ""), 26) +
            bytes([s.get("convert", 1), s.get("panning", 32)]) +
            struct.pack("<7I", length, s.get("loop_begin", 0), s.get("loop_end", 0),
                        s.get("c5", 8363), s.get("sustain_begin", 0),
                        s.get("sustain_end", 0), s.get("data_offset", data_offset)) +
            bytes(vib))


def note_table(spec):
    if isinstance(spec, list):
        pairs = spec
    else:
        sample = (spec or {}).get("sample", 1)
        pairs = [[n, sample] for n in range(120)]
    pairs = (list(pairs) + [[0, 0]] * 120)[:120]
    return b"".join(bytes([a & 0xFF, b & 0xFF]) for a, b in pairs)


def envelope(e):
    e = e or {}
    points = e.get("points", [])
    loop = e.get("loop", [0, 0])
    sustain = e.get("sustain", [0, 0])
    out = bytes([e.get("flags", 0), e.get("count", len(points)), loop[0], loop[1],
                 sustain[0], sustain[1]])
    nodes = (list(points) + [[0, 0]] * 25)[:25]
    for value, tick in nodes:
        out += struct.pack("<bH", value, tick & 0xFFFF)
    return out + b"\0"


def instrument_new(i):
    return (b"IMPI" + text(i.get("file_name", ""), 12) + b"\0" +
            bytes([i.get("nna", 0), i.get("dct", 0), i.get("dca", 0)]) +
            struct.pack("<Hb", i.get("fadeout", 0), i.get("pps", 0)) +
            bytes([i.get("ppc", 60), i.get("global_volume", 128), i.get("panning", 0x80 | 32),
                   i.get("random_volume", 0), i.get("random_panning", 0)]) +
            struct.pack("<HBB", 0x0214, 0, 0) + text(i.get("name", ""), 26) + bytes(6) +
            note_table(i.get("notes")) +
            envelope(i.get("volume_envelope")) + envelope(i.get("panning_envelope")) +
            envelope(i.get("pitch_envelope")))


def instrument_old(i):
    loop = i.get("loop", [0, 0])
    sustain = i.get("sustain", [0, 0])
    nodes = (list(i.get("nodes", [])) + [[255, 0]] * 25)[:25]
    return (b"IMPI" + text(i.get("file_name", ""), 12) + b"\0" +
            bytes([i.get("flags", 0), loop[0], loop[1], sustain[0], sustain[1]]) + bytes(2) +
            struct.pack("<H", i.get("fadeout", 0)) + bytes([i.get("nna", 0), i.get("dnc", 0)]) +
            struct.pack("<HBB", 0x0100, 0, 0) + text(i.get("name", ""), 26) + bytes(6) +
            note_table(i.get("notes")) + bytes(200) +
            b"".join(bytes([t & 0xFF, v & 0xFF]) for t, v in nodes))


def midi_block(m):
    def lines(items, count):
        items = (list(items) + [""] * count)[:count]
        return b"".join(text(t, 32) for t in items)
    history = m.get("history", 0)
    return (struct.pack("<H", history) + bytes(8 * history) + bytes(288) +
            lines(m.get("macros", []), 16) + lines(m.get("settings", []), 128))


def build(d):
    cwt = d.get("cwt", 0x0214)
    cmwt = d.get("cmwt", 0x0214)
    orders = list(d.get("orders", [0, 255]))
    samples = d.get("samples", [])
    instruments = d.get("instruments", [])
    patterns = d.get("patterns", [{}])
    special = d.get("special", 0)
    if "message" in d:
        special |= 1
    if "midi" in d:
        special |= 8

    tables_at = 192 + len(orders)
    extra = midi_block(d["midi"]) if "midi" in d else b""
    message = d.get("message", "").encode("latin-1")
    at = tables_at + 4 * (len(instruments) + len(samples) + len(patterns)) + len(extra)
    message_at = at if message else 0
    at += len(message)

    ins_blobs = [instrument_new(i) if cwt >= 0x0200 else instrument_old(i) for i in instruments]
    ins_offsets = []
    for b in ins_blobs:
        ins_offsets.append(at)
        at += len(b)
    smp_offsets = []
    at_samples = at
    at += 80 * len(samples)
    pat_blobs = [None if p is None else pattern_blob(p) for p in patterns]
    pat_offsets = []
    for b in pat_blobs:
        if b is None:
            pat_offsets.append(0)
        else:
            pat_offsets.append(at)
            at += len(b)
    data_blobs = [sample_bytes(s) for s in samples]
    data_offsets = []
    for b in data_blobs:
        data_offsets.append(at)
        at += len(b)
    smp_blobs = [sample_header(s, o) for s, o in zip(samples, data_offsets)]
    for n in range(len(samples)):
        smp_offsets.append(at_samples + 80 * n)

    override = d.get("offsets", {})
    for key, table in (("instruments", ins_offsets), ("samples", smp_offsets),
                       ("patterns", pat_offsets)):
        for n, value in enumerate(override.get(key, [])):
            if value is not None and n < len(table):
                table[n] = value

    pannings = (list(d.get("pannings", [])) + [32] * 64)[:64]
    volumes = (list(d.get("volumes", [])) + [64] * 64)[:64]
    header = (b"IMPM" + text(d.get("title", ""), 26) + struct.pack("<H", 0x0410) +
              struct.pack("<8H", len(orders), len(instruments), len(samples), len(patterns),
                          cwt, cmwt, d.get("flags", 1), special) +
              bytes([d.get("global_volume", 128), d.get("mix_volume", 48), d.get("speed", 6),
                     d.get("tempo", 125), d.get("separation", 128), 0]) +
              struct.pack("<HII", len(message), message_at, 0) +
              bytes(p & 0xFF for p in pannings) + bytes(v & 0xFF for v in volumes))
    assert len(header) == 192
    out = bytearray(header + bytes(o & 0xFF for o in orders))
    for table in (ins_offsets, smp_offsets, pat_offsets):
        out += b"".join(struct.pack("<I", o & 0xFFFFFFFF) for o in table)
    out += extra + message
    for b in ins_blobs:
        out += b
    for b in smp_blobs:
        out += b
    for b in pat_blobs:
        if b is not None:
            out += b
    for b in data_blobs:
        out += b
    assert len(out) == at
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
