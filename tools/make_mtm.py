#!/usr/bin/env python3
"""Writes a MultiTracker module from a JSON description.

usage: make_mtm.py DESCRIPTION.json OUT.mtm   (DESCRIPTION may be - for stdin)

Description (every key optional):
  title       text, up to 20 bytes
  channels    number of channels (default 4)
  pannings    list of up to 32 panning bytes (the rest 8)
  samples     list of {name, length (bytes), loop_begin, loop_end, finetune,
              volume (default 64), attribute, data: the first byte values; a
              ramp makes up the rest of length bytes}
  orders      list of up to 128 order bytes (default [0])
  last_order  default len(orders) - 1
  tracks      list of stored tracks, each a list of [row, a, b, c]
              (other rows 0, 0, 0); the file's track numbers start at 1
  patterns    list of patterns, each a list of up to 32 track numbers
              (default: one pattern using tracks 1..channels)
  message     text, written as lines of 40 characters; or
  message_raw text written as it stands (its length is the message length)
  patch       list of [offset, [bytes...]] written over the finished file
  truncate    cut the finished file to this many bytes
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def build(d):
    channels = d.get("channels", 4)
    samples = d.get("samples", [])
    orders = list(d.get("orders", [0]))[:128]
    tracks = d.get("tracks", [])
    patterns = d.get("patterns", [list(range(1, channels + 1))])
    if "message_raw" in d:
        message = d["message_raw"].encode("latin-1")
    else:
        lines = d.get("message", "")
        lines = lines.split("\n") if lines else []
        message = b"".join(l.encode("latin-1")[:40].ljust(40, b"\0") for l in lines)
    out = bytearray(b"MTM\x10")
    out += text(d.get("title", ""), 20)
    out += struct.pack("<HBBHBBBB", len(tracks), len(patterns) - 1,
                       d.get("last_order", len(orders) - 1), len(message), len(samples), 0,
                       64, channels)
    pannings = list(d.get("pannings", []))[:32]
    out += bytes(pannings + [8] * (32 - len(pannings)))
    datas = []
    for s in samples:
        data = bytes(b & 0xFF for b in s.get("data", []))
        data += bytes((i * 7 + 128) & 0xFF for i in range(len(data), s.get("length", 0)))
        datas.append(data)
        out += text(s.get("name", ""), 22)
        out += struct.pack("<IIIBBB", s.get("length", len(data)), s.get("loop_begin", 0),
                           s.get("loop_end", 0), s.get("finetune", 0), s.get("volume", 64),
                           s.get("attribute", 0))
    out += bytes(orders + [0] * (128 - len(orders)))
    for track in tracks:
        rows = bytearray(64 * 3)
        for row, a, b, c in track:
            rows[row * 3:row * 3 + 3] = bytes([a, b, c])
        out += rows
    for numbers in patterns:
        numbers = list(numbers)[:32]
        out += struct.pack("<32H", *(numbers + [0] * (32 - len(numbers))))
    out += message
    for data in datas:
        out += data
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
