#!/usr/bin/env python3
"""Writes a Composer 669 file from a JSON description.

usage: make_669.py DESCRIPTION.json OUT.669   (DESCRIPTION may be - for stdin)

Description (every key optional):
  marker      "if" (default) or "JN"
  message     list of up to three lines (36 characters each)
  samples     list of {name, length, loop_begin, loop_end (default 0xFFFFF),
              data: list of byte values, or absent for a ramp of length bytes}
  orders      list of up to 128 order bytes (the rest 255)
  patterns    number of patterns (default: highest order below 128, plus 1)
  speeds      list of per-pattern speeds (default 6; the rest 6)
  breaks      list of per-pattern break rows (default 63)
  loop        loop position (default 0)
  cells       list of [pattern, row, channel, a, b, c]; other cells are
              0xFF, 0x00, 0xFF (empty)
  sample_count  written in place of len(samples)
  patch       list of [offset, [bytes...]] written over the finished file
  truncate    cut the finished file to this many bytes
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def build(d):
    samples = d.get("samples", [])
    orders = list(d.get("orders", [0]))[:128]
    used = [o for o in orders if o < 128]
    patterns = d.get("patterns", (max(used) + 1) if used else 1)
    out = bytearray(d.get("marker", "if").encode("latin-1")[:2])
    lines = list(d.get("message", []))[:3]
    lines += [""] * (3 - len(lines))
    for line in lines:
        out += line.encode("latin-1")[:36].ljust(36, b" ")
    out += bytes([d.get("sample_count", len(samples)), patterns, d.get("loop", 0)])
    out += bytes(orders + [255] * (128 - len(orders)))
    speeds = list(d.get("speeds", []))[:128]
    out += bytes(speeds + [6] * (128 - len(speeds)))
    breaks = list(d.get("breaks", []))[:128]
    out += bytes(breaks + [63] * (128 - len(breaks)))
    datas = []
    for s in samples:
        data = bytes(b & 0xFF for b in s["data"]) if "data" in s else \
            bytes((i * 7 + 128) & 0xFF for i in range(s.get("length", 0)))
        datas.append(data)
        out += text(s.get("name", ""), 13)
        out += struct.pack("<iii", s.get("length", len(data)), s.get("loop_begin", 0),
                           s.get("loop_end", 0xFFFFF))
    cells = bytearray(b"\xff\x00\xff" * (64 * 8 * patterns))
    for p, row, ch, a, b, c in d.get("cells", []):
        at = ((p * 64 + row) * 8 + ch) * 3
        cells[at:at + 3] = bytes([a, b, c])
    out += cells
    for data in datas:
        out += data
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
