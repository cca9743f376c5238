#!/usr/bin/env python3
"""Writes an UltraTracker module from a JSON description.

usage: make_ult.py DESCRIPTION.json OUT.ult   (DESCRIPTION may be - for stdin)

Description (every key optional):
  version     version character "1".."4" (default "4")
  title       text, up to 32 bytes
  message     list of 32-character lines (written from version 2 on; the
              line count is written always)
  samples     list of {name, loop_start, loop_end, data_start (default 0),
              length (bytes written), data_end (default data_start + length), volume, flags, c2 (version 4), finetune,
              data: the first byte values; a ramp makes up the rest}
  orders      list of up to 256 order bytes (the rest 255)
  channels    default 4
  patterns    default 1
  pannings    list of channel pannings (version 3 on; default 8 each)
  tracks      {"track number": [event, ...]}: an event is [note, sample,
              effects, value2, value1] or [252, count, note, sample,
              effects, value2, value1]; a track that covers fewer than 64
              rows is filled with one repeated empty event, and tracks not
              given are one repeated empty event
  raw_tracks  true: write the given tracks as they stand, no filling
  patch       list of [offset, [bytes...]] written over the finished file
  truncate    cut the finished file to this many bytes
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def build(d):
    version = d.get("version", "4")
    v = int(version)
    samples = d.get("samples", [])
    orders = list(d.get("orders", [0]))[:256]
    channels = d.get("channels", 4)
    patterns = d.get("patterns", 1)
    message = d.get("message", [])
    out = bytearray(b"MAS_UTrack_V00" + version.encode("latin-1"))
    out += text(d.get("title", ""), 32)
    out += bytes([len(message)])
    if v >= 2:
        for line in message:
            out += line.encode("latin-1")[:32].ljust(32, b" ")
    out += bytes([len(samples)])
    datas = []
    for s in samples:
        data = bytes(b & 0xFF for b in s.get("data", []))
        data += bytes((i * 5 + 1) & 0xFF for i in range(len(data), s.get("length", len(data))))
        datas.append(data)
        start = s.get("data_start", 0)
        out += text(s.get("name", ""), 32) + text(s.get("file_name", ""), 12)
        out += struct.pack("<IIII", s.get("loop_start", 0), s.get("loop_end", 0), start,
                           s.get("data_end", start + len(data)))
        out += bytes([s.get("volume", 255), s.get("flags", 0)])
        if v >= 4:
            out += struct.pack("<H", s.get("c2", 8363))
        out += struct.pack("<h", s.get("finetune", 0))
    out += bytes(orders + [255] * (256 - len(orders)))
    out += bytes([channels - 1, patterns - 1])
    if v >= 3:
        pannings = list(d.get("pannings", []))[:channels]
        out += bytes(pannings + [8] * (channels - len(pannings)))
    tracks = d.get("tracks", {})
    for t in range(channels * patterns):
        events = tracks.get(str(t))
        if events is None:
            out += bytes([252, 64, 0, 0, 0, 0, 0])
            continue
        rows = 0
        for e in events:
            out += bytes(e)
            rows += e[1] if e[0] == 252 else 1
        if rows < 64 and not d.get("raw_tracks", False):
            out += bytes([252, 64 - rows, 0, 0, 0, 0, 0])
    for data in datas:
        out += data
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
