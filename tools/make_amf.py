#!/usr/bin/env python3
"""Writes a DSMI AMF module (versions 0.8 to 1.4), or an ASYLUM Music Format
module, from a JSON description.

usage: make_amf.py DESCRIPTION.json OUT.amf   (DESCRIPTION may be - for stdin)

Description (every key optional):
  version      8..14 (default 14); 8 writes no channel count (four
               channels) and no channel table, 9 and 10 a remap table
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

ASYLUM ("asylum": true): speed (6), tempo (125), restart (0), orders,
  pattern_count (default: the patterns given), patterns: list of {cells:
  [[row, channel, note, sample, effect, parameter], ...]} (8 channels),
  samples: list of {name, finetune, volume (64), transpose, length,
  loop_start, loop_length, data: signed byte values (default a ramp)}
"""
import struct

import fixture_main


def build(d):
    v = d.get("version", 14)
    channels = d.get("channels", 4)
    patterns = d.get("patterns", [{}])
    samples = d.get("samples", [{"length": 16}])
    tracks = d.get("tracks", [{"events": []} for _ in range(channels)])
    numbers = d.get("track_numbers", list(range(1, len(tracks) + 1)))

    if d.get("asylum"):
        return asylum(d)
    out = bytearray(b"AMF" + bytes([v]))
    out += d.get("title", "").encode("latin-1")[:32].ljust(32, b"\0")
    out += struct.pack("<BBH", len(samples), len(patterns), len(numbers))
    if v == 8:
        channels = 4
    else:
        out.append(channels)
    if v == 8:
        pass
    elif v <= 10:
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
        if v <= 10:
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
    return bytes(out)


def asylum(d):
    samples = d.get("samples", [{"length": 16}])
    patterns = d.get("patterns", [{}])
    orders = list(d.get("orders", [0]))
    out = bytearray(b"ASYLUM Music Format V1.0\0".ljust(32, b"\0"))
    out += bytes([d.get("speed", 6), d.get("tempo", 125), len(samples),
                  d.get("pattern_count", len(patterns)), len(orders), d.get("restart", 0)])
    out += bytes(orders + [0] * (256 - len(orders)))
    for i in range(64):
        s = samples[i] if i < len(samples) else None
        if s is None:
            out += bytes(37)
            continue
        out += s.get("name", "").encode("latin-1")[:22].ljust(22, b"\0")
        out += struct.pack("<BBbIII", s.get("finetune", 0) & 0xFF, s.get("volume", 64),
                           s.get("transpose", 0), s.get("length", 0), s.get("loop_start", 0),
                           s.get("loop_length", 0))
    for p in patterns:
        cells = bytearray(64 * 8 * 4)
        for row, channel, note, sample, effect, parameter in p.get("cells", []):
            at = (row * 8 + channel) * 4
            cells[at:at + 4] = bytes([note, sample, effect, parameter])
        out += cells
    for s in samples:
        length = s.get("length", 0)
        out += bytes(b & 0xFF for b in s.get("data", [(j * 3) & 0xFF for j in range(length)]))
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
