#!/usr/bin/env python3
"""Writes a DSMI AMF module (versions 1.0 to 1.4) from a JSON description.

usage: make_amf.py DESCRIPTION.json OUT.amf   (DESCRIPTION may be - for stdin)

Description (every key optional):
  version      10..14 (default 14)
  title        song name (32 bytes)
  channels     channel count (default 4)
  pannings     signed pan bytes (16 for versions 11 and 12, 32 for 13 and 14;
               default 0 each)
  tempo, speed versions 13 and 14 (default 125, 6)
  patterns     list of {rows (version 14; default 64), tracks: one track
               number per channel (default 1, 2, ... channels)}
  samples      list of {type (default 1), name, data_number (default its
               index + 1), length, speed (default 8363), volume, loop_start,
               loop_end, data: byte values (default a ramp of `length`)}
  track_numbers  the track-number table (default 1 .. number of tracks)
  tracks       list of {events: [[row, command, value], ...] (value -128..255),
               count: the event count written (default the number of events)}
  truncate     cut the finished file to this many bytes
  patch        list of [offset, [bytes...]] written over the finished file
"""
import json
import struct
import sys


def main():
    source = sys.stdin if sys.argv[1] == "-" else open(sys.argv[1])
    d = json.load(source)
    v = d.get("version", 14)
    channels = d.get("channels", 4)
    patterns = d.get("patterns", [{}])
    samples = d.get("samples", [{"length": 16}])
    tracks = d.get("tracks", [{"events": []} for _ in range(channels)])
    numbers = d.get("track_numbers", list(range(1, len(tracks) + 1)))

    out = bytearray(b"AMF" + bytes([v]))
    out += d.get("title", "").encode("latin-1")[:32].ljust(32, b"\0")
    out += struct.pack("<BBHB", len(samples), len(patterns), len(numbers), channels)
    if v == 10:
        out += bytes(range(16))
    else:
        count = 16 if v <= 12 else 32
        pans = d.get("pannings", [0] * count)
        out += struct.pack("<%db" % count, *(pans + [0] * count)[:count])
    if v >= 13:
        out += bytes([d.get("tempo", 125), d.get("speed", 6)])
    for p in patterns:
        if v == 14:
            out += struct.pack("<H", p.get("rows", 64))
        numbers_of = p.get("tracks", list(range(1, channels + 1)))
        out += b"".join(struct.pack("<H", t) for t in numbers_of[:channels])
    for i, s in enumerate(samples):
        out += bytes([s.get("type", 1)])
        out += s.get("name", "").encode("latin-1")[:32].ljust(32, b"\0")
        out += s.get("file", "").encode("latin-1")[:13].ljust(13, b"\0")
        length = s.get("length", 0)
        out += struct.pack("<IIHB", s.get("data_number", i + 1), length, s.get("speed", 8363),
                           s.get("volume", 64))
        if v == 10:
            out += struct.pack("<H", s.get("loop_start", 0))
        else:
            out += struct.pack("<II", s.get("loop_start", 0), s.get("loop_end", 0))
    out += b"".join(struct.pack("<H", n) for n in numbers)
    for t in tracks:
        events = t.get("events", [])
        count = t.get("count", len(events))
        out += struct.pack("<HB", count & 0xFFFF, count >> 16)
        for row, command, value in events:
            out += bytes([row & 0xFF, command & 0xFF, value & 0xFF])
    placed = set()
    for number in sorted({s.get("data_number", i + 1) for i, s in enumerate(samples)}):
        for i, s in enumerate(samples):
            if s.get("data_number", i + 1) == number and s.get("type", 1) and number not in placed:
                placed.add(number)
                length = s.get("length", 0)
                out += bytes(s.get("data", [(j * 3) & 0xFF for j in range(length)]))
    for offset, data in d.get("patch", []):
        out[offset:offset + len(data)] = bytes(data)
    if "truncate" in d:
        out = out[:d["truncate"]]
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
