#!/usr/bin/env python3
"""Writes a General DigiMusic (GDM) module from a JSON description.

usage: make_gdm.py DESCRIPTION.json OUT.gdm   (DESCRIPTION may be - for stdin)

Description (every key optional):
  title        text (32 bytes)
  version      [major, minor] of the format (default [1, 0])
  pannings     list of up to 32 pan bytes (0..15, 16 surround; the rest 255:
               channel not used; default [8, 8, 8, 8])
  master_volume, speed, tempo   (default 64, 6, 125)
  orders       pattern numbers (default [0]); 254 and 255 are no pattern
  patterns     list of {cells: [[row, channel, note, instrument, [[slot,
               type, value], ...]], ...]} (note and instrument null: none;
               the effects list may be empty), or {raw: the packed bytes}
               (each written behind its 16-bit length)
  samples      list of {name, file, length (bytes), loop_begin, loop_end,
               flags (bit 0 loop, bit 1 16-bit, bit 3 panning used, bit 4 stereo), speed (8363),
               volume (64), panning (255), data: byte values (default a
               ramp of length)}
  counts       {"orders", "patterns", "samples"}: the count - 1 bytes
               written instead of the real ones
"""
import struct

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def packed(cells):
    rows = [[] for _ in range(64)]
    for row, channel, note, instrument, effects in cells:
        rows[row].append((channel, note, instrument, effects))
    out = bytearray()
    for row in rows:
        for channel, note, instrument, effects in row:
            flag = channel & 31
            body = bytearray()
            if note is not None or instrument is not None:
                flag |= 0x20
                body += bytes([note or 0, instrument or 0])
            if effects:
                flag |= 0x40
                for k, (slot, kind, value) in enumerate(effects):
                    more = 0x20 if k + 1 < len(effects) else 0
                    body += bytes([(slot << 6) | more | (kind & 0x1F), value & 0xFF])
            out.append(flag)
            out += body
        out.append(0)
    return bytes(out)


def build(d):
    samples = d.get("samples", [{"length": 16}])
    patterns = d.get("patterns", [{}])
    orders = d.get("orders", [0])
    counts = d.get("counts", {})
    pannings = list(d.get("pannings", [8, 8, 8, 8]))[:32]
    major, minor = d.get("version", [1, 0])

    pattern_bytes = bytearray()
    for p in patterns:
        body = bytes(p["raw"]) if "raw" in p else packed(p.get("cells", []))
        pattern_bytes += struct.pack("<H", len(body) + 2) + body
    headers = bytearray()
    data = bytearray()
    for s in samples:
        length = s.get("length", 0)
        headers += text(s.get("name", ""), 32) + text(s.get("file", ""), 12) + bytes(1)
        headers += struct.pack("<IIIBHBB", length, s.get("loop_begin", 0), s.get("loop_end", 0),
                               s.get("flags", 0), s.get("speed", 8363), s.get("volume", 64),
                               s.get("panning", 255))
        data += bytes(b & 0xFF for b in s.get("data", [(i * 11) & 0xFF for i in range(length)]))

    header_size = 157
    order_at = header_size
    pattern_at = order_at + len(orders)
    sample_at = pattern_at + len(pattern_bytes)
    data_at = sample_at + len(headers)
    out = bytearray(b"GDM\xfe")
    out += text(d.get("title", ""), 32) + text("musician", 32) + b"\r\n\x1a" + b"GMFS"
    out += bytes([major, minor]) + struct.pack("<HH", 0, 0)
    out += bytes(pannings + [255] * (32 - len(pannings)))
    out += bytes([d.get("master_volume", 64), d.get("speed", 6), d.get("tempo", 125)])
    out += struct.pack("<H", 0)
    out += struct.pack("<IB", order_at, counts.get("orders", len(orders) - 1) & 0xFF)
    out += struct.pack("<IB", pattern_at, counts.get("patterns", len(patterns) - 1) & 0xFF)
    out += struct.pack("<IIB", sample_at, data_at, counts.get("samples", len(samples) - 1) & 0xFF)
    out += bytes(20)
    assert len(out) == header_size
    out += bytes(o & 0xFF for o in orders) + pattern_bytes + headers + data
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
