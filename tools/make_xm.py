#!/usr/bin/env python3
"""Writes an Extended Module (XM) file from a JSON description.

usage: make_xm.py DESCRIPTION.json OUT.xm   (DESCRIPTION may be - for stdin)

Description (every key optional):
  title, tracker   texts (20 bytes each)
  version          0x0104 (default), 0x0103 or 0x0102: 1.04 writes the
                   patterns, then each instrument with its sample headers and
                   data; older versions the instruments with their sample
                   headers, then the patterns, then the data of all samples
  header_size      default 276; the header holds that many bytes from its
                   size field on: the counts, then the orders (padded or cut)
  song_length      default: the number of orders given
  restart, speed (6), tempo (125), linear (true), channels (4)
  orders           pattern numbers (up to 256; the rest 0)
  pattern_count    the count in the header (default: the patterns given)
  instrument_count the count in the header (default: the instruments given)
  patterns         list of {rows (64), cells: [[row, channel, note,
                   instrument, volume, effect, parameter], ...], packed: list
                   of bytes written instead of packing the cells, packed_size
                   (default: the packed bytes' length), header_size (9; 8 for
                   1.02), packing (0)}
  instruments      list of {name, header_size (263 with samples, else 33),
                   type, table: 96 sample numbers (default all 0),
                   volume_envelope/panning_envelope: {points: [[tick, value],
                   ...] (up to 12), count (default: the points given),
                   sustain, loop_start, loop_end, type}, vibrato: [type,
                   sweep, depth, rate], fadeout, sample_count (default: the
                   samples given), samples: list of {name, bits (8 or 16),
                   loop (0 none, 1 forward, 2 bidirectional), type (instead
                   of bits and loop), length (bytes; default the data's),
                   loop_start, loop_length (bytes), volume (64), finetune,
                   panning (128), relative_note, data: frame values (signed,
                   written delta-coded; default a ramp of 16 frames; stereo
                   types: the left channel's, then the right's)}}
  patch            list of [offset, [bytes...]] written over the finished file
  truncate         cut the finished file to this many bytes
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def pack_cells(rows, channels, cells):
    grid = {}
    for row, channel, *fields in cells:
        fields = (list(fields) + [0] * 5)[:5]
        grid[(row, channel)] = [f & 0xFF for f in fields]
    out = bytearray()
    for row in range(rows):
        for channel in range(channels):
            fields = grid.get((row, channel), [0] * 5)
            if all(fields) and fields[0] < 0x80:
                out += bytes(fields)
                continue
            mask = 0x80
            for bit, value in enumerate(fields):
                if value:
                    mask |= 1 << bit
            out.append(mask)
            out += bytes(value for value in fields if value)
    return bytes(out)


def pattern_bytes(p, version, channels):
    rows = p.get("rows", 64)
    packed = bytes(b & 0xFF for b in p["packed"]) if "packed" in p else \
        pack_cells(rows, channels, p.get("cells", []))
    size = p.get("packed_size", len(packed))
    if version == 0x0102:
        header = struct.pack("<IBBH", p.get("header_size", 8), p.get("packing", 0),
                             (rows - 1) & 0xFF, size & 0xFFFF)
    else:
        header = struct.pack("<IBHH", p.get("header_size", 9), p.get("packing", 0),
                             rows & 0xFFFF, size & 0xFFFF)
    return header + packed


def sample_type(s):
    if "type" in s:
        return s["type"]
    return (s.get("loop", 0) & 3) | (0x10 if s.get("bits", 8) == 16 else 0)


def sample_data(s):
    sixteen = sample_type(s) & 0x10
    frames = s.get("data", [(i * 9 - 60) for i in range(16)])
    # Stereo (type bit 5): the left channel's frames, then the right's, each
    # delta-coded from 0.
    right = len(frames) // 2 if sample_type(s) & 0x20 else -1
    out = bytearray()
    previous = 0
    for i, value in enumerate(frames):
        if i == right:
            previous = 0
        delta = value - previous
        previous = value
        out += struct.pack("<H", delta & 0xFFFF) if sixteen else bytes([delta & 0xFF])
    return bytes(out)


def sample_header(s):
    data = sample_data(s)
    return struct.pack("<IIIBbBBbB", s.get("length", len(data)) & 0xFFFFFFFF,
                       s.get("loop_start", 0) & 0xFFFFFFFF,
                       s.get("loop_length", 0) & 0xFFFFFFFF, s.get("volume", 64) & 0xFF,
                       s.get("finetune", 0), sample_type(s) & 0xFF, s.get("panning", 128) & 0xFF,
                       s.get("relative_note", 0), 0) + text(s.get("name", ""), 22)


def envelope_points(e):
    points = (list(e.get("points", [])) + [[0, 0]] * 12)[:12]
    return b"".join(struct.pack("<HH", t & 0xFFFF, v & 0xFFFF) for t, v in points)


def instrument_header(ins):
    samples = ins.get("samples", [])
    count = ins.get("sample_count", len(samples))
    size = ins.get("header_size", 263 if samples else 33)
    out = bytearray(struct.pack("<I", size & 0xFFFFFFFF))
    out += text(ins.get("name", ""), 22)
    out.append(ins.get("type", 0) & 0xFF)
    out += struct.pack("<H", count & 0xFFFF)
    if samples:
        v = ins.get("volume_envelope", {})
        p = ins.get("panning_envelope", {})
        out += struct.pack("<I", 40)
        out += bytes(b & 0xFF for b in (list(ins.get("table", [])) + [0] * 96)[:96])
        out += envelope_points(v) + envelope_points(p)
        out += bytes([v.get("count", len(v.get("points", []))) & 0xFF,
                      p.get("count", len(p.get("points", []))) & 0xFF,
                      v.get("sustain", 0), v.get("loop_start", 0), v.get("loop_end", 0),
                      p.get("sustain", 0), p.get("loop_start", 0), p.get("loop_end", 0),
                      v.get("type", 0), p.get("type", 0)])
        out += bytes(b & 0xFF for b in ins.get("vibrato", [0, 0, 0, 0]))
        out += struct.pack("<H", ins.get("fadeout", 0) & 0xFFFF)
    # The header holds what its size says: padded with zeros, or cut.
    if len(out) < size:
        out += bytes(size - len(out))
    else:
        del out[max(size, 29):]
    return bytes(out)


def build(d):
    version = d.get("version", 0x0104)
    channels = d.get("channels", 4)
    patterns = d.get("patterns", [{}])
    instruments = d.get("instruments", [{"samples": [{}]}])
    orders = list(d.get("orders", [0]))[:256]
    song_length = d.get("song_length", len(orders))
    # The header holds what its size says after the 20 bytes of counts: the
    # orders, padded with zeros or cut.
    header_size = d.get("header_size", 276)
    room = max(header_size - 20, 0)
    orders = (orders + [0] * room)[:room]

    out = bytearray(b"Extended Module: ")
    out += text(d.get("title", ""), 20) + b"\x1a" + text(d.get("tracker", "Tracker v2.00"), 20)
    out += struct.pack("<HIHHHHHHHH", version, header_size & 0xFFFFFFFF, song_length & 0xFFFF,
                       d.get("restart", 0), channels & 0xFFFF,
                       d.get("pattern_count", len(patterns)) & 0xFFFF,
                       d.get("instrument_count", len(instruments)) & 0xFFFF,
                       1 if d.get("linear", True) else 0, d.get("speed", 6), d.get("tempo", 125))
    out += bytes(o & 0xFF for o in orders)

    pattern_part = b"".join(pattern_bytes(p, version, channels) for p in patterns)
    if version == 0x0104:
        out += pattern_part
        for ins in instruments:
            out += instrument_header(ins)
            out += b"".join(sample_header(s) for s in ins.get("samples", []))
            out += b"".join(sample_data(s) for s in ins.get("samples", []))
    else:
        for ins in instruments:
            out += instrument_header(ins)
            out += b"".join(sample_header(s) for s in ins.get("samples", []))
        out += pattern_part
        for ins in instruments:
            out += b"".join(sample_data(s) for s in ins.get("samples", []))

    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
