#!/usr/bin/env python3
"""Writes a DSIK DSM module (RIFF "DSMF" with SONG, INST and PATT blocks)
from a JSON description.

usage: make_dsm.py DESCRIPTION.json OUT.dsm   (DESCRIPTION may be - for stdin)

Description (every key optional):
  title        song name (28 bytes)
  channels     channel count (default 4)
  speed, tempo initial speed and tempo (default 6, 125)
  pannings     16 pan bytes (default 0x40 each)
  orders       order bytes (default [0]); order_count default their number
  samples      list of {name, flags (bit 0 loop, bit 1 signed), volume,
               length, loop_start, loop_end, speed, data: byte values
               (default a ramp of `length` bytes)}; sample_count default
               their number
  patterns     list of {cells: [[row, channel, note, instrument, volume,
               command, value], ...] (null fields are left out), raw: byte
               values of the packed rows instead, budget: the length field}
               ; pattern_count default their number
  order        the blocks in file order: "SONG", "INST" (the next sample),
               "PATT" (the next pattern), any other four letters an empty
               block.  Default: SONG, every INST, every PATT.
  truncate     cut the finished file to this many bytes
"""
import struct

import fixture_main


def block(name, body):
    return name.encode("latin-1") + struct.pack("<I", len(body)) + body


def packed_rows(cells):
    rows = [[] for _ in range(64)]
    for row, ch, note, ins, vol, cmd, val in cells:
        rows[row].append((ch, note, ins, vol, cmd, val))
    out = bytearray()
    for items in rows:
        for ch, note, ins, vol, cmd, val in items:
            flag = ch & 15
            data = bytearray()
            if note is not None:
                flag |= 0x80
                data.append(note)
            if ins is not None:
                flag |= 0x40
                data.append(ins)
            if vol is not None:
                flag |= 0x20
                data.append(vol)
            if cmd is not None:
                flag |= 0x10
                data += bytes([cmd, val])
            out.append(flag)
            out += data
        out.append(0)
    return bytes(out)


def build(d):
    samples = d.get("samples", [{"name": "s", "length": 16}])
    patterns = d.get("patterns", [{}])
    orders = d.get("orders", [0])
    song = d.get("title", "").encode("latin-1")[:28].ljust(28, b"\0")
    song += struct.pack("<HHI", 1, 0, 0)
    song += struct.pack("<HHHH", d.get("order_count", len(orders)), d.get("sample_count", len(samples)),
                        d.get("pattern_count", len(patterns)), d.get("channels", 4))
    song += bytes([64, 64, d.get("speed", 6), d.get("tempo", 125)])
    song += bytes(d.get("pannings", [0x40] * 16))
    song += bytes(orders[:128]).ljust(128, b"\xff")
    assert len(song) == 192
    inst = []
    for s in samples:
        length = s.get("length", 0)
        data = bytes(s.get("data", [(i * 9) & 0xFF for i in range(length)]))
        head = s.get("file", "").encode("latin-1")[:13].ljust(13, b"\0")
        head += struct.pack("<HBIIIIHH", s.get("flags", 0), s.get("volume", 64), length,
                            s.get("loop_start", 0), s.get("loop_end", 0), 0, s.get("speed", 8363), 0)
        head += s.get("name", "").encode("latin-1")[:28].ljust(28, b"\0")
        assert len(head) == 64
        inst.append(head + data)
    patt = []
    for p in patterns:
        rows = bytes(p["raw"]) if "raw" in p else packed_rows(p.get("cells", []))
        patt.append(struct.pack("<h", p.get("budget", len(rows) + 2)) + rows)
    order = d.get("order", ["SONG"] + ["INST"] * len(inst) + ["PATT"] * len(patt))
    body = b""
    ni = np = 0
    for name in order:
        if name == "SONG":
            body += block("SONG", song)
        elif name == "INST":
            body += block("INST", inst[ni % len(inst)])
            ni += 1
        elif name == "PATT":
            body += block("PATT", patt[np % len(patt)])
            np += 1
        else:
            body += block(name, b"xyz!")
    out = b"RIFF" + struct.pack("<I", len(body) + 4) + b"DSMF" + body
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
