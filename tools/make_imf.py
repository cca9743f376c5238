#!/usr/bin/env python3
"""Writes an Imago Orpheus (IMF) module from a JSON description.

usage: make_imf.py DESCRIPTION.json OUT.imf   (DESCRIPTION may be - for stdin)

Description (every key optional):
  title        text (32 bytes)
  flags        header flags (bit 0 linear slides; default 1)
  speed, tempo, master_volume, amplification   (default 6, 125, 64, 48)
  channels     list of {panning (128), status (0 on, 1 muted, 2 off)} for
               the first channels; the rest are off (default four on)
  orders       pattern numbers (default [0]); order_count written (default
               their number); 255 marks an empty entry
  patterns     list of {rows (64), cells: [[row, channel, note, instrument,
               [first command, value] or null, [second command, value] or
               null], ...] (note and instrument null: none), raw: packed
               bytes instead, size: written instead of the real size}
  instruments  list of {name, map: 120 sample numbers (default all 0),
               envelopes: [volume, panning, pitch] each {points: [[tick,
               value], ...], count, sustain, loop_start, loop_end, flags},
               fadeout, sample_count (default: the samples given), tag
               ("II10"), samples: list of {file, length (bytes; default
               the data's), loop_start, loop_end, c5 (8363), volume (64),
               panning (128), flags (bit 0 loop, 1 bidirectional, 2 16-bit,
               3 own panning), tag ("IS10"), data: byte values (default a
               ramp of the length, or of 16)}}
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def packed(rows, cells):
    grid = [[] for _ in range(rows)]
    for row, channel, note, instrument, first, second in cells:
        grid[row].append((channel, note, instrument, first, second))
    out = bytearray()
    for row in grid:
        for channel, note, instrument, first, second in row:
            flag = channel & 31
            body = bytearray()
            if note is not None or instrument is not None:
                flag |= 0x20
                body += bytes([255 if note is None else note, instrument or 0])
            if second is not None:
                flag |= 0x40
                body += bytes([second[0], second[1] & 0xFF])
            if first is not None:
                flag |= 0x80
                body += bytes([first[0], first[1] & 0xFF])
            out.append(flag)
            out += body
        out.append(0)
    return bytes(out)


def envelope_points(e):
    points = (list(e.get("points", [])) + [[0, 0]] * 16)[:16]
    return b"".join(struct.pack("<HH", t & 0xFFFF, v & 0xFFFF) for t, v in points)


def envelope_settings(e):
    return bytes([e.get("count", len(e.get("points", []))), e.get("sustain", 0),
                  e.get("loop_start", 0), e.get("loop_end", 0), e.get("flags", 0), 0, 0, 0])


def build(d):
    patterns = d.get("patterns", [{}])
    orders = d.get("orders", [0])
    instruments = d.get("instruments", [{"samples": [{}]}])
    channels = d.get("channels", [{}] * 4)

    out = bytearray(text(d.get("title", ""), 32))
    out += struct.pack("<HHHH", d.get("order_count", len(orders)), len(patterns),
                       len(instruments), d.get("flags", 1))
    out += bytes(8) + bytes([d.get("speed", 6), d.get("tempo", 125), d.get("master_volume", 64),
                             d.get("amplification", 48)])
    out += bytes(8) + b"IM10"
    for c in range(32):
        ch = channels[c] if c < len(channels) else {"status": 2}
        out += text("ch%d" % c, 12) + bytes([0, 0, ch.get("panning", 128), ch.get("status", 0)])
    out += bytes((list(orders) + [255] * 256)[:256])
    assert len(out) == 832
    for p in patterns:
        rows = p.get("rows", 64)
        body = bytes(p["raw"]) if "raw" in p else packed(rows, p.get("cells", []))
        out += struct.pack("<HH", p.get("size", len(body) + 4), rows) + body
    for ins in instruments:
        samples = ins.get("samples", [])
        envelopes = (list(ins.get("envelopes", [])) + [{}, {}, {}])[:3]
        out += text(ins.get("name", ""), 32)
        out += bytes((list(ins.get("map", [])) + [0] * 120)[:120]) + bytes(8)
        out += b"".join(envelope_points(e) for e in envelopes)
        out += b"".join(envelope_settings(e) for e in envelopes)
        out += struct.pack("<HH", ins.get("fadeout", 0), ins.get("sample_count", len(samples)))
        out += ins.get("tag", "II10").encode("latin-1")
        for s in samples:
            data = bytes(b & 0xFF for b in
                         s.get("data", [(i * 13) & 0xFF for i in range(s.get("length", 16))]))
            out += text(s.get("file", ""), 13) + bytes(3)
            out += struct.pack("<IIII", s.get("length", len(data)), s.get("loop_start", 0),
                               s.get("loop_end", 0), s.get("c5", 8363))
            out += bytes([s.get("volume", 64), s.get("panning", 128)]) + bytes(14)
            out += bytes([s.get("flags", 0)]) + bytes(11) + s.get("tag", "IS10").encode("latin-1")
            out += data
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
