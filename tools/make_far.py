#!/usr/bin/env python3
"""Writes a Farandole Composer song from a JSON description.

usage: make_far.py DESCRIPTION.json OUT.far   (DESCRIPTION may be - for stdin)

Description (every key optional):
  title         text, up to 40 bytes
  speed         default speed (default 4)
  pannings      list of up to 16 panning bytes (the rest 8)
  message       text (its length is the message length)
  orders        list of up to 256 orders (the rest 255)
  song_length   default len(orders)
  patterns      {"pattern number": {"rows": break row (default 64),
                 "cells": [[row, channel, note, instrument, volume, effect]],
                 "length": the length written in the table (default
                 2 + rows x 64), "extra": bytes written behind the cells}}
  header_gap    bytes written between the second header and the patterns
                (counted in the header length)
  header_length written in place of the true header length
  samples       list of null (absent) or {name, length (bytes), volume,
                loop_start, loop_end, type, loop_mode, data: the first byte
                values; a ramp makes up the rest}
  patch         list of [offset, [bytes...]] written over the finished file
  truncate      cut the finished file to this many bytes
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def build(d):
    message = d.get("message", "").encode("latin-1")
    orders = list(d.get("orders", [0]))[:256]
    patterns = d.get("patterns", {"0": {}})
    gap = bytes(d.get("header_gap", 0))
    bodies = {}
    for key, p in patterns.items():
        rows = p.get("rows", 64)
        cells = bytearray(rows * 16 * 4)
        for row, ch, note, ins, vol, eff in p.get("cells", []):
            at = (row * 16 + ch) * 4
            cells[at:at + 4] = bytes([note, ins, vol, eff])
        body = bytes([rows, 0]) + bytes(cells) + bytes(p.get("extra", []))
        bodies[int(key)] = (p.get("length", len(body)), body)
    header_length = 98 + len(message) + 771 + len(gap)
    out = bytearray(b"FAR\xfe")
    out += text(d.get("title", ""), 40)
    out += b"\r\n\x1a"
    out += struct.pack("<H", d.get("header_length", header_length))
    out += bytes([0x10]) + bytes([1] * 16) + bytes(9)
    out += bytes([d.get("speed", 4)])
    pannings = list(d.get("pannings", []))[:16]
    out += bytes(pannings + [8] * (16 - len(pannings)))
    out += bytes(4)
    out += struct.pack("<H", len(message)) + message
    out += bytes(orders + [255] * (256 - len(orders)))
    out += bytes([len(bodies), d.get("song_length", len(orders)), 0])
    for p in range(256):
        out += struct.pack("<H", bodies[p][0] if p in bodies else 0)
    out += gap
    for p in sorted(bodies):
        out += bodies[p][1]
    samples = d.get("samples", [{"length": 4}])
    sample_map = bytearray(8)
    for i, s in enumerate(samples):
        if s is not None:
            sample_map[i >> 3] |= 1 << (i & 7)
    out += sample_map
    for s in samples:
        if s is None:
            continue
        data = bytes(b & 0xFF for b in s.get("data", []))
        data += bytes((i * 3 + 1) & 0xFF for i in range(len(data), s.get("length", len(data))))
        out += text(s.get("name", ""), 32)
        out += struct.pack("<IBBIIBB", len(data), 0, s.get("volume", 15), s.get("loop_start", 0),
                           s.get("loop_end", 0), s.get("type", 0), s.get("loop_mode", 0))
        out += data
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
