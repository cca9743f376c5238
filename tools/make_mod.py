#!/usr/bin/env python3
"""Writes a MOD file (31 samples with a signature, or 15 samples without)
from a JSON description.

usage: make_mod.py DESCRIPTION.json OUT.mod   (DESCRIPTION may be - for stdin)

Description (every key optional):
  title        text, up to 20 bytes
  signature    "M.K.", "8CHN", ...; null or absent with "samples15": true
               for a 15-sample file
  samples15    true: 15 sample headers, no signature, 4 channels
  channels     channels per row (default: from the signature, else 4)
  samples      list of {name, length (words), finetune, volume, loop_start,
               loop_length, data: list of byte values, or absent for a ramp
               of length*2 bytes (length*4 for "bytes_per_frame": 2)}
  song_length  default: the number of orders given (at least 1)
  restart      default 127 (31 samples) or 120 (15 samples)
  orders       list of up to 128 pattern numbers (the rest 0)
  patterns     number of patterns written (default: highest order + 1)
  cells        list of [pattern, row, channel, period, instrument, effect,
               parameter]
  raw_cells    list of [pattern, row, channel, b0, b1, b2, b3]
  after_signature  bytes written between the signature and the patterns
  tracks       Soundtracker 2.6 / Ice Tracker layout: list of tracks, each a
               list of [row, period, instrument, effect, parameter]; the
               positions are then "track_table" (lists of four track
               numbers) and the signature (at 1464) "IT10" by default
  samples[].adpcm  {"table": 16 signed deltas, "indexes": one 4-bit index
               a frame}: the data is written as ModPlug ADPCM ("ADPCM",
               the table, two indexes a byte, the low nibble first)
  patch        list of [offset, [bytes...]] written over the finished file
  truncate     cut the finished file to this many bytes
"""

import fixture_main

SIGNATURE_CHANNELS = {
    "M.K.": 4, "M!K!": 4, "FLT4": 4, "2CHN": 2, "4CHN": 4, "6CHN": 6, "8CHN": 8,
    "CD81": 8, "OKTA": 8, "16CN": 16, "32CN": 32, "CD61": 6, "FA04": 4, "FA06": 6,
    "FA08": 8, "TDZ1": 1, "TDZ2": 2, "TDZ3": 3,
}


def channels_of(signature):
    if signature in SIGNATURE_CHANNELS:
        return SIGNATURE_CHANNELS[signature]
    if signature.endswith("CH") and signature[:2].isdigit():
        return int(signature[:2])
    return 4


def text(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def sample_data(s):
    if "adpcm" in s:
        a = s["adpcm"]
        indexes = list(a["indexes"]) + [0]
        packed = bytes((indexes[i] & 15) | ((indexes[i + 1] & 15) << 4)
                       for i in range(0, len(indexes) - 1, 2))
        return b"ADPCM" + bytes(v & 0xFF for v in a["table"]) + packed
    if "data" in s:
        return bytes(b & 0xFF for b in s["data"])
    count = s.get("length", 0) * 2 * s.get("bytes_per_frame", 1)
    return bytes((i * 5 + 3) & 0xFF for i in range(count))


def build(d):
    fifteen = d.get("samples15", False)
    signature = None if fifteen else d.get("signature", "M.K.")
    count = 15 if fifteen else 31
    channels = d.get("channels", 4 if signature is None else channels_of(signature))
    samples = list(d.get("samples", []))[:count]
    samples += [{}] * (count - len(samples))
    orders = list(d.get("orders", [0]))[:128]
    song_length = d.get("song_length", max(1, len(orders)))
    orders += [0] * (128 - len(orders))
    restart = d.get("restart", 120 if fifteen else 127)

    out = bytearray(text(d.get("title", ""), 20))
    for s in samples:
        out += text(s.get("name", ""), 22)
        out += (s.get("length", 0) & 0xFFFF).to_bytes(2, "big")
        out.append(s.get("finetune", 0) & 0xFF)
        out.append(s.get("volume", 64) & 0xFF)
        out += (s.get("loop_start", 0) & 0xFFFF).to_bytes(2, "big")
        out += (s.get("loop_length", 1) & 0xFFFF).to_bytes(2, "big")
    if "tracks" in d:
        return tracked(d, out, song_length, samples)
    out.append(song_length & 0xFF)
    out.append(restart & 0xFF)
    out += bytes(o & 0xFF for o in orders)
    if signature is not None:
        out += signature.encode("latin-1")[:4].ljust(4, b" ")
    out += bytes(d.get("after_signature", []))

    used = orders if song_length >= 128 else orders[:max(song_length, 1)]
    patterns = d.get("patterns", max(used) + 1)
    grid = bytearray(patterns * 64 * channels * 4)

    def put(p, row, channel, cell):
        if p < patterns and row < 64 and channel < channels:
            at = ((p * 64 + row) * channels + channel) * 4
            grid[at:at + 4] = bytes(b & 0xFF for b in cell)

    for p, row, channel, period, instrument, effect, parameter in d.get("cells", []):
        put(p, row, channel, cell_bytes(period, instrument, effect, parameter))
    for p, row, channel, b0, b1, b2, b3 in d.get("raw_cells", []):
        put(p, row, channel, [b0, b1, b2, b3])
    out += grid
    for s in samples:
        out += sample_data(s)
    return bytes(out)


def cell_bytes(period, instrument, effect, parameter):
    return bytes([(instrument & 0x10) | ((period >> 8) & 0x0F), period & 0xFF,
                  ((instrument & 0x0F) << 4) | (effect & 0x0F), parameter & 0xFF])


def tracked(d, out, song_length, samples):
    tracks = d["tracks"]
    out.append(song_length & 0xFF)
    out.append(d.get("track_count", len(tracks)) & 0xFF)
    table = list(d.get("track_table", [[0, 0, 0, 0]]))[:128]
    table += [[0, 0, 0, 0]] * (128 - len(table))
    for entry in table:
        out += bytes(t & 0xFF for t in entry)
    out += d.get("signature", "IT10").encode("latin-1")[:4].ljust(4, b"\0")
    for track in tracks:
        rows = bytearray(256)
        for row, period, instrument, effect, parameter in track:
            rows[row * 4:row * 4 + 4] = cell_bytes(period, instrument, effect, parameter)
        out += rows
    for s in samples:
        out += sample_data(s)
    return bytes(out)


if __name__ == "__main__":
    fixture_main.run(build, __doc__)
