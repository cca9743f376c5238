#!/usr/bin/env python3
"""Writes an Oktalyzer song (OKTASONG and IFF-style chunks) from a JSON
description.

usage: make_okt.py DESCRIPTION.json OUT.okt   (DESCRIPTION may be - for stdin)

Description (every key optional):
  cmod       four channel-pair flags (default [0, 0, 0, 0]: four channels)
  samples    list of {name, length, loop_start, loop_length, volume, data:
             list of byte values, or absent for a ramp of `length` bytes}
  speed      SPEE value (default 6)
  slen       SLEN value (default: the number of patterns)
  plen       PLEN value (default: the number of positions)
  positions  pattern numbers (PATT holds 128 bytes; default [0])
  patterns   list of {rows (default 64), cells: [[row, channel, note,
             instrument, effect, parameter], ...]}
  order      the chunks in file order; "PBOD" takes the next pattern, "SBOD"
             the next sample body, any other four letters an empty chunk of
             that name.  Default: CMOD SAMP SPEE SLEN PLEN PATT, every PBOD,
             every SBOD.
  lengths    {chunk index in file order: length written} to misstate sizes
  truncate   cut the finished file to this many bytes
"""
import struct

import fixture_main


def chunk(name, body, length=None):
    return name.encode("latin-1") + struct.pack(">I", len(body) if length is None else length) + body


def build(d):
    cmod = d.get("cmod", [0, 0, 0, 0])
    channels = sum(2 if f else 1 for f in cmod)
    samples = d.get("samples", [{"name": "s", "length": 16}])
    patterns = d.get("patterns", [{}])
    positions = d.get("positions", [0])

    bodies = {}
    bodies["CMOD"] = b"".join(struct.pack(">H", f) for f in cmod)
    samp = b""
    sample_data = []
    for s in samples:
        length = s.get("length", 0)
        name = s.get("name", "").encode("latin-1")[:20].ljust(20, b"\0")
        samp += name + struct.pack(">IHHBBH", length, s.get("loop_start", 0),
                                   s.get("loop_length", 0), 0, s.get("volume", 64), 0)
        if length:
            data = s.get("data", [(i * 7) & 0xFF for i in range(length)])
            sample_data.append(bytes(data))
    bodies["SAMP"] = samp
    bodies["SPEE"] = struct.pack(">H", d.get("speed", 6))
    bodies["SLEN"] = struct.pack(">H", d.get("slen", len(patterns)))
    bodies["PLEN"] = struct.pack(">H", d.get("plen", len(positions)))
    bodies["PATT"] = bytes(positions[:128]).ljust(128, b"\0")
    pattern_bodies = []
    for p in patterns:
        rows = p.get("rows", 64)
        cells = bytearray(rows * channels * 4)
        for row, ch, note, ins, fx, par in p.get("cells", []):
            at = (row * channels + ch) * 4
            cells[at:at + 4] = bytes([note, ins, fx, par])
        pattern_bodies.append(struct.pack(">H", rows) + bytes(cells))

    order = d.get("order")
    if order is None:
        order = ["CMOD", "SAMP", "SPEE", "SLEN", "PLEN", "PATT"]
        order += ["PBOD"] * len(pattern_bodies) + ["SBOD"] * len(sample_data)
    lengths = {int(k): v for k, v in d.get("lengths", {}).items()}
    out = b"OKTASONG"
    next_pattern = next_sample = 0
    for index, name in enumerate(order):
        if name == "PBOD":
            body = pattern_bodies[next_pattern % len(pattern_bodies)]
            next_pattern += 1
        elif name == "SBOD":
            body = sample_data[next_sample % len(sample_data)] if sample_data else b""
            next_sample += 1
        else:
            body = bodies.get(name, b"")
        out += chunk(name, body, lengths.get(index))
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
