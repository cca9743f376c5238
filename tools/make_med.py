#!/usr/bin/env python3
"""Writes an OctaMED module (MMD0 to MMD3) from a JSON description.

usage: make_med.py DESCRIPTION.json OUT.med   (DESCRIPTION may be - for stdin)

Description (every key optional):
  layout       "MMD0" (default), "MMD1", "MMD2" or "MMD3" (MMD2 and MMD3:
               4-byte cells as MMD1, and the song is a section table)
  samples      list of {length, data (byte values; default a ramp), type
               (default 0), repeat_start, repeat_length (words), volume
               (64), transpose, finetune, name, absent: true for a sample
               offset of 0}
  sections     MMD2/MMD3: the play sequence of each section (default [0])
  play_sequences  MMD2/MMD3: lists of block numbers (default [sequence])
  sample_count default: the number of samples
  blocks       list of {tracks (default 4), lines (default 64), cells:
               [[line, track, note, instrument, effect, parameter], ...]}
  block_count  default: the number of blocks
  sequence     play sequence (default [0]); song_length default its length
  tempo, tempo2, flags, flags2   song structure values (default 125, 6, 0, 0)
  play_transpose, master_volume (default 0, 64)
  track_volumes  MMD0/MMD1: the 16 track volumes (default all 64)
  track_pannings MMD2/MMD3: one signed value per track (-16..16); absent: none
  song_name, annotation          texts in the expansion structure
  expansion    false: no expansion structure even with texts or sample extras
  truncate     cut the finished file to this many bytes
  patch        list of [offset, [bytes...]] written over the finished file
"""
import struct

import fixture_main


def cell_bytes(layout, note, ins, fx, par):
    if layout != "MMD0":
        return bytes([note & 0x7F, ins & 0x3F, fx & 0xFF, par & 0xFF])
    a = (note & 0x3F) | (0x80 if ins & 16 else 0) | (0x40 if ins & 32 else 0)
    return bytes([a, ((ins & 15) << 4) | (fx & 15), par & 0xFF])


def build(d):
    layout = d.get("layout", "MMD0")
    samples = d.get("samples", [{"length": 32}])
    blocks = d.get("blocks", [{}])
    sequence = d.get("sequence", [0])

    song = b""
    for i in range(63):
        s = samples[i] if i < len(samples) else {}
        song += struct.pack(">HHBBBb", s.get("repeat_start", 0), s.get("repeat_length", 0), 0, 0,
                            s.get("volume", 64), s.get("transpose", 0))
    sectioned = layout in ("MMD2", "MMD3")
    sections = d.get("sections", [0])
    play_sequences = d.get("play_sequences", [sequence])
    length = d.get("song_length", len(sections) if sectioned else len(sequence))
    song += struct.pack(">HH", d.get("block_count", len(blocks)), length)
    song += bytes(256) if sectioned else bytes(sequence[:256]).ljust(256, b"\0")
    song += struct.pack(">HbBBB", d.get("tempo", 125), d.get("play_transpose", 0), d.get("flags", 0),
                        d.get("flags2", 0), d.get("tempo2", 6))
    song += bytes(d.get("track_volumes", [64] * 16)[:16]).ljust(16, b"\x40")
    song += bytes([d.get("master_volume", 64), d.get("sample_count", len(samples))])
    assert len(song) == 788

    out = bytearray(52 + 788)
    extra = bytearray()
    base = 52 + 788
    want_exp = d.get("expansion", True) and (
        "song_name" in d or "annotation" in d or any("finetune" in s or "name" in s for s in samples))
    exp_offset = 0
    if want_exp:
        exp_offset = base
        base += 56
    def place(data):
        nonlocal extra
        offset = base + len(extra)
        extra += data
        return offset
    ext = dict(smp=0, smp_n=0, smp_sz=0, anno=0, anno_len=0, info=0, info_n=0, info_sz=0, name=0, name_len=0)
    if want_exp:
        if "song_name" in d:
            text = d["song_name"].encode("latin-1")
            ext["name"], ext["name_len"] = place(text), len(text)
        if "annotation" in d:
            text = d["annotation"].encode("latin-1")
            ext["anno"], ext["anno_len"] = place(text), len(text)
        ext["smp"] = place(b"".join(bytes([0, 0, 0, s.get("finetune", 0)]) for s in samples))
        ext["smp_n"], ext["smp_sz"] = len(samples), 4
        ext["info"] = place(b"".join(s.get("name", "").encode("latin-1")[:40].ljust(40, b"\0") for s in samples))
        ext["info_n"], ext["info_sz"] = len(samples), 40
    # Blocks.
    block_offsets = []
    for b in blocks:
        tracks, lines = b.get("tracks", 4), b.get("lines", 64)
        width = 3 if layout == "MMD0" else 4
        cells = bytearray(tracks * lines * width)
        for line, track, note, ins, fx, par in b.get("cells", []):
            at = (line * tracks + track) * width
            cells[at:at + width] = cell_bytes(layout, note, ins, fx, par)
        if layout != "MMD0":
            head = struct.pack(">HHI", tracks, lines - 1, 0)
        else:
            head = bytes([tracks, lines - 1])
        block_offsets.append(place(head + bytes(cells)))
    block_array = place(b"".join(struct.pack(">I", o) for o in block_offsets))
    sample_offsets = []
    for i, s in enumerate(samples):
        if s.get("absent"):
            sample_offsets.append(0)
            continue
        length = s.get("length", 0)
        data = bytes(s.get("data", [(j * 5) & 0xFF for j in range(length)]))
        sample_offsets.append(place(struct.pack(">Ih", length, s.get("type", 0)) + data))
    sample_array = place(b"".join(struct.pack(">I", o) for o in sample_offsets))
    if sectioned:
        sequence_offsets = [place(b"seq".ljust(40, b"\0") + struct.pack(">H", len(q)) +
                                  b"".join(struct.pack(">H", b) for b in q))
                            for q in play_sequences]
        table = place(b"".join(struct.pack(">I", o) for o in sequence_offsets))
        section_table = place(b"".join(struct.pack(">H", n) for n in sections))
        pannings = d.get("track_pannings")
        pans = place(struct.pack(">%db" % len(pannings), *pannings)) if pannings else 0
        tracks = len(pannings) if pannings else 4
        song = (song[:508] + struct.pack(">IIIHHI", table, section_table, 0, tracks,
                                         len(play_sequences), pans) + song[508 + 20:])

    header = layout.encode() + struct.pack(">III", 0, 52, 0) + struct.pack(">II", block_array, 0)
    header += struct.pack(">II", sample_array, 0) + struct.pack(">II", exp_offset, 0)
    header += bytes(12)
    out[0:52] = header
    out[52:840] = song
    if want_exp:
        out += struct.pack(">IIHHIIIHHIIIIIII", 0, ext["smp"], ext["smp_n"], ext["smp_sz"], ext["anno"],
                           ext["anno_len"], ext["info"], ext["info_n"], ext["info_sz"], 0, 0, 0, 0,
                           ext["name"], ext["name_len"], 0)
    out += extra
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
