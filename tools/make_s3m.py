#!/usr/bin/env python3
"""Writes a Scream Tracker module (S3M, STM or STX) from a JSON description.

usage: make_s3m.py DESCRIPTION.json OUT   (DESCRIPTION may be - for stdin)

Description (every key optional):
  format       "s3m" (default), "stm" or "stx"
  title        text (28 bytes in S3M, 20 in STM and STX)
  orders       list of order bytes (S3M: the list as written; STM: up to 128,
               the rest 99; STX: one pattern byte per order)
  samples      (S3M and STX: one sample of 4 bytes when not given)
               list of {name, file_name, length, loop_start, loop_end,
               volume, c2, flags (S3M/STX bits: 1 loop, 4 16-bit), tag
               ("SCRS"), type, data: byte values, or absent for a ramp of
               length (x2 when 16-bit) bytes, data_pointer: paragraph
               written instead of the data's own, packing: the header's
               packing byte (4: ModPlug ADPCM, "data" then holds the
               16-byte table and the packed bytes)}
  patch        list of [offset, [bytes...]] written over the finished file
  truncate     cut the finished file to this many bytes

S3M and STX patterns:
  patterns     list of patterns, each a list of entries
               [row, channel, note, instrument, volume, command, value]
               (null for a field not given; note and instrument go together)
  pattern_pointers  paragraphs written instead of the patterns' own (0: none,
                    null: the pattern's own)
  sample_pointers   the same for the sample headers
S3M:
  version, flags, sample_format (1 signed, 2 unsigned; default 2),
  global_volume (64), speed (6), tempo (125), marker (252 with "panning"),
  channel_settings (32 bytes; default 0..7, 8..15, then 255),
  panning (32 bytes of the panning table), order_count, instrument_count,
  pattern_count (written instead of the real counts)
STM:
  signature ("!Scream!"), type (2), tempo (0x60), pattern_count,
  cells: [pattern, row, channel, {note, instrument, volume, command,
  parameter}] (an empty cell is 255, 1, 128, 0: no note, volume 65),
  raw_cells: [pattern, row, channel, b0, b1, b2, b3]
STX:
  signature ("BMOD2STM"), version "1.0" or "1.1" (default), speed (0x60:
  Scream Tracker 2's tempo byte, the speed in its high nibble),
  pattern_size (for 1.0 the first pattern's length word), pattern_count,
  sample_count, order_count
"""

import fixture_main


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def u16(v):
    return (v & 0xFFFF).to_bytes(2, "little")


def u32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "little")


def pad16(out):
    while len(out) % 16:
        out.append(0)


def sample_data(s):
    if "data" in s:
        return bytes(b & 0xFF for b in s["data"])
    width = 2 if s.get("flags", 0) & 4 else 1
    return bytes((i * 7 + 1) & 0xFF for i in range(s.get("length", 0) * width))


def packed_pattern(entries):
    rows = [[] for _ in range(64)]
    for row, channel, note, instrument, volume, command, value in entries:
        rows[row].append((channel, note, instrument, volume, command, value))
    out = bytearray()
    for row in rows:
        for channel, note, instrument, volume, command, value in row:
            what = channel & 31
            body = bytearray()
            if note is not None or instrument is not None:
                what |= 0x20
                body += bytes([255 if note is None else note, 0 if instrument is None else instrument])
            if volume is not None:
                what |= 0x40
                body.append(volume)
            if command is not None or value is not None:
                what |= 0x80
                body += bytes([command or 0, value or 0])
            out.append(what)
            out += body
        out.append(0)
    return bytes(out)


def s3m_sample_header(s, data_paragraph):
    h = bytearray([s.get("type", 1)])
    h += text(s.get("file_name", ""), 12)
    h.append((data_paragraph >> 16) & 0xFF)
    h += u16(data_paragraph)
    h += u32(s.get("length", 0)) + u32(s.get("loop_start", 0)) + u32(s.get("loop_end", 0))
    h += bytes([s.get("volume", 64) & 0xFF, 0, s.get("packing", 0) & 0xFF, s.get("flags", 0) & 0xFF])
    h += u32(s.get("c2", 8363)) + bytes(12)
    h += text(s.get("name", ""), 28) + text(s.get("tag", "SCRS"), 4)
    return h


def own_or(given, own):
    """The pointers given (null for an entry's own), or the own ones."""
    if given is None:
        return own
    return [own[i] if p is None and i < len(own) else (p or 0) for i, p in enumerate(given)]


def place_samples(out, samples):
    """Appends the data of every sample; returns their paragraphs."""
    paragraphs = []
    for s in samples:
        pad16(out)
        paragraphs.append(s.get("data_pointer", len(out) // 16))
        out += sample_data(s)
    return paragraphs


def build_s3m(d):
    samples = d.get("samples", [{"name": "default", "length": 4}])
    patterns = d.get("patterns", [[]])
    orders = d.get("orders", [0])
    settings = d.get("channel_settings", list(range(16)) + [255] * 16)
    panning = d.get("panning")
    marker = d.get("marker", 252 if panning is not None else 0)

    out = bytearray(text(d.get("title", ""), 28))
    out += bytes([0x1A, 16, 0, 0])
    out += u16(d.get("order_count", len(orders)))
    out += u16(d.get("instrument_count", len(samples)))
    out += u16(d.get("pattern_count", len(patterns)))
    out += u16(d.get("flags", 0)) + u16(d.get("version", 0x1320)) + u16(d.get("sample_format", 2))
    out += b"SCRM"
    out += bytes([d.get("global_volume", 64), d.get("speed", 6), d.get("tempo", 125),
                  d.get("master_volume", 0xB0), 0,
                  marker])
    out += bytes(10)
    out += bytes(s & 0xFF for s in settings[:32]).ljust(32, b"\xff")
    out += bytes(o & 0xFF for o in orders)
    pointers_at = len(out)
    out += bytes(2 * (len(samples) + len(patterns)))
    if marker == 252:
        out += bytes((panning or [])[:32]).ljust(32, b"\0")

    header_paragraphs = []
    for s in samples:
        pad16(out)
        header_paragraphs.append(len(out) // 16)
        out += bytes(80)
    pattern_paragraphs = []
    for p in patterns:
        pad16(out)
        pattern_paragraphs.append(len(out) // 16)
        body = packed_pattern(p)
        out += u16(len(body) + 2) + body
    data_paragraphs = place_samples(out, samples)
    for i, s in enumerate(samples):
        at = header_paragraphs[i] * 16
        out[at:at + 80] = s3m_sample_header(s, data_paragraphs[i])

    header_paragraphs = own_or(d.get("sample_pointers"), header_paragraphs)
    pattern_paragraphs = own_or(d.get("pattern_pointers"), pattern_paragraphs)
    for i, p in enumerate(header_paragraphs + pattern_paragraphs):
        out[pointers_at + 2 * i:pointers_at + 2 * i + 2] = u16(p)
    return out


def stm_cell(c):
    volume = c.get("volume", 65)
    b0 = c.get("note", 255)
    b1 = ((c.get("instrument", 0) & 31) << 3) | (volume & 7)
    b2 = ((volume & 0x78) << 1) | (c.get("command", 0) & 15)
    return [b0, b1, b2, c.get("parameter", 0)]


def build_stm(d):
    samples = (d.get("samples", []) + [{}] * 31)[:31]
    orders = (list(d.get("orders", [0])) + [99] * 128)[:128]
    count = d.get("pattern_count", 1)

    out = bytearray(text(d.get("title", ""), 20))
    out += text(d.get("signature", "!Scream!"), 8)
    out += bytes([0x1A, d.get("type", 2), 2, 21, d.get("tempo", 0x60), count & 0xFF, 64])
    out += bytes(13)
    for s in samples:
        out += text(s.get("file_name", ""), 12) + bytes(4)
        out += u16(s.get("length", 0)) + u16(s.get("loop_start", 0))
        out += u16(s.get("loop_end", 0xFFFF))
        out += bytes([s.get("volume", 64) & 0xFF, 0]) + u16(s.get("c2", 8448)) + bytes(6)
    out += bytes(o & 0xFF for o in orders)
    grid = [[[255, 1, 128, 0] for _ in range(64 * 4)] for _ in range(count)]
    for p, row, channel, cell in d.get("cells", []):
        grid[p][row * 4 + channel] = stm_cell(cell)
    for p, row, channel, b0, b1, b2, b3 in d.get("raw_cells", []):
        grid[p][row * 4 + channel] = [b0, b1, b2, b3]
    for pattern in grid:
        for cell in pattern:
            out += bytes(cell)
    place_samples(out, samples)
    return out


def build_stx(d):
    samples = d.get("samples", [{"name": "default", "length": 4}])
    patterns = d.get("patterns", [[]])
    orders = d.get("orders", [0])
    v10 = d.get("version", "1.1") == "1.0"
    bodies = [packed_pattern(p) for p in patterns]
    size = d.get("pattern_size")
    if size is None:
        if v10:
            size = len(bodies[0]) + 2 if bodies else 0
        else:
            # Anything but the first pattern's first two bytes.
            first = bodies[0] if bodies else b"\0\0"
            size = (first[0] | (first[1] << 8)) ^ 0x5A5A

    out = bytearray(text(d.get("title", ""), 20))
    out += text(d.get("signature", "BMOD2STM"), 8)
    out += u16(size) + bytes(2)
    tables_at = len(out)
    out += bytes(6 + 4) + bytes([0, d.get("speed", 0x60)]) + bytes(4)
    out += u16(d.get("pattern_count", len(patterns)))
    out += u16(d.get("sample_count", len(samples)))
    out += u16(d.get("order_count", len(orders)))
    out += bytes(6) + b"SCRM"

    pad16(out)
    pattern_table = len(out) // 16
    out += bytes(2 * len(patterns))
    pad16(out)
    sample_table = len(out) // 16
    out += bytes(2 * len(samples))
    pad16(out)
    order_table = len(out) // 16
    out += bytes(32)
    for o in orders:
        out += bytes([o & 0xFF, 0, 0, 0, 0])
    out[tables_at:tables_at + 6] = u16(pattern_table) + u16(sample_table) + u16(order_table)

    header_paragraphs = []
    for s in samples:
        pad16(out)
        header_paragraphs.append(len(out) // 16)
        out += bytes(80)
    pattern_paragraphs = []
    for body in bodies:
        pad16(out)
        pattern_paragraphs.append(len(out) // 16)
        if v10:
            out += u16(len(body) + 2)
        out += body
    data_paragraphs = place_samples(out, samples)
    for i, s in enumerate(samples):
        at = header_paragraphs[i] * 16
        out[at:at + 80] = s3m_sample_header(s, data_paragraphs[i])
    header_paragraphs = own_or(d.get("sample_pointers"), header_paragraphs)
    pattern_paragraphs = own_or(d.get("pattern_pointers"), pattern_paragraphs)
    for i, p in enumerate(pattern_paragraphs):
        out[pattern_table * 16 + 2 * i:pattern_table * 16 + 2 * i + 2] = u16(p)
    for i, p in enumerate(header_paragraphs):
        out[sample_table * 16 + 2 * i:sample_table * 16 + 2 * i + 2] = u16(p)
    return out


def build(d):
    out = {"s3m": build_s3m, "stm": build_stm, "stx": build_stx}[d.get("format", "s3m")](d)
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
