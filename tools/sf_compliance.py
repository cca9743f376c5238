#!/usr/bin/env python3
"""Renders a SoundFont compliance song and measures every note of it.

Usage: sf_compliance.py PROGRAM SONG.mid BANK.sf2 [OUT.wav] [-- OPTIONS...]

PROGRAM renders SONG with BANK (a configuration with one soundfont line) at
44100 Hz; then each note of the song is listed with the instrument the bank
plays for it (the preset's layer whose key and velocity range hold it) and
what the render shows in the note's stretch (from its note-on to the next
note-on of any channel, at most 6 s):

  peak and RMS (dB of full scale, both channels), a level curve (dB every
  250 ms from the note-on, "." for silence), the pitch of the first second
  (rising zero crossings), the spectral centroid, the left/right balance
  (dB), and the time from note-off to 40 dB below the level at note-off.

The figures are for reading against the song's own description of what
each note must sound like; nothing is judged here.
"""

import cmath
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

RATE = 44100


# ---- the song ---------------------------------------------------------------

def vlq(d, i):
    v = 0
    while True:
        c = d[i]
        i += 1
        v = (v << 7) | (c & 0x7F)
        if not c & 0x80:
            return v, i


def read_song(path):
    d = open(path, "rb").read()
    division = struct.unpack(">H", d[12:14])[0]
    i = 8 + struct.unpack(">I", d[4:8])[0]
    events = []  # (tick, order, kind, data)
    order = 0
    while i + 8 <= len(d):
        cid, length = d[i:i + 4], struct.unpack(">I", d[i + 4:i + 8])[0]
        i += 8
        end = i + length
        if cid != b"MTrk":
            i = end
            continue
        tick, status = 0, 0
        while i < end:
            delta, i = vlq(d, i)
            tick += delta
            if d[i] == 0xFF:
                kind = d[i + 1]
                n, i = vlq(d, i + 2)
                if kind == 0x51:
                    events.append((tick, order, "tempo", int.from_bytes(d[i:i + 3], "big")))
                i += n
            elif d[i] in (0xF0, 0xF7):
                n, i = vlq(d, i + 1)
                i += n
            else:
                if d[i] & 0x80:
                    status = d[i]
                    i += 1
                size = 1 if status >> 4 in (0xC, 0xD) else 2
                data = d[i:i + size]
                i += size
                events.append((tick, order, "channel", (status, bytes(data))))
            order += 1
    events.sort(key=lambda e: (e[0], e[1]))
    tempo, last_tick, seconds = 500000, 0, 0.0
    program = [0] * 16
    sounding = {}
    notes = []
    for tick, _, kind, data in events:
        seconds += (tick - last_tick) * tempo / 1e6 / division
        last_tick = tick
        if kind == "tempo":
            tempo = data
            continue
        status, b = data
        ch, op = status & 15, status >> 4
        if op == 0xC:
            program[ch] = b[0]
        elif op == 0x9 and b[1] > 0:
            note = {"on": seconds, "off": None, "ch": ch, "key": b[0], "vel": b[1],
                    "program": program[ch]}
            sounding[(ch, b[0])] = note
            notes.append(note)
        elif op == 0x8 or (op == 0x9 and b[1] == 0):
            note = sounding.pop((ch, b[0]), None)
            if note:
                note["off"] = seconds
    return notes


# ---- the bank: which instrument plays a note ---------------------------------

def read_bank(path):
    d = open(path, "rb").read()

    def chunks(off, end):
        while off + 8 <= end:
            cid = d[off:off + 4]
            n = struct.unpack("<I", d[off + 4:off + 8])[0]
            yield cid, off + 8, n
            off += 8 + n + (n & 1)

    pdta = {}
    for cid, o, n in chunks(12, len(d)):
        if cid == b"LIST" and d[o:o + 4] == b"pdta":
            for c2, o2, n2 in chunks(o + 4, o + n):
                pdta[c2.decode()] = d[o2:o2 + n2]

    def records(name, size):
        b = pdta[name]
        return [b[k:k + size] for k in range(0, len(b) - size + 1, size)]

    phdr = [(r[:20].split(b"\0")[0].decode("latin-1"),) + struct.unpack("<HHH", r[20:26])
            for r in records("phdr", 38)]
    inst = [(r[:20].split(b"\0")[0].decode("latin-1"), struct.unpack("<H", r[20:22])[0])
            for r in records("inst", 22)]
    pbag = [struct.unpack("<HH", r) for r in records("pbag", 4)]
    pgen = [struct.unpack("<HH", r) for r in records("pgen", 4)]
    ibag = [struct.unpack("<HH", r) for r in records("ibag", 4)]
    igen = [struct.unpack("<HH", r) for r in records("igen", 4)]

    def instrument_ranges(number):
        # The key and velocity ranges of the instrument's sample layers.
        out = []
        if number + 1 >= len(inst):
            return out
        for b in range(inst[number][1], inst[number + 1][1]):
            gens = dict(igen[ibag[b][0]:ibag[b + 1][0]])
            if 53 in gens:
                kr, vr = gens.get(43, 127 << 8), gens.get(44, 127 << 8)
                out.append((kr & 255, kr >> 8, vr & 255, vr >> 8))
        return out

    zones = []  # (bank, program, key low, high, vel low, high, instrument name)
    for k, (name, preset, bank, bag) in enumerate(phdr[:-1]):
        for b in range(bag, phdr[k + 1][3]):
            gens = dict(pgen[pbag[b][0]:pbag[b + 1][0]])
            if 41 not in gens:
                continue
            kr = gens.get(43, 127 << 8)
            vr = gens.get(44, 127 << 8)
            for klo, khi, vlo, vhi in instrument_ranges(gens[41]):
                lo, hi = max(kr & 255, klo), min(kr >> 8, khi)
                vl, vh = max(vr & 255, vlo), min(vr >> 8, vhi)
                if lo <= hi and vl <= vh:
                    zones.append((bank, preset, lo, hi, vl, vh, inst[gens[41]][0]))
    return zones


def instrument_of(zones, note):
    names = []
    for z in zones:
        if (z[0] == 0 and z[1] == note["program"] and z[2] <= note["key"] <= z[3]
                and z[4] <= note["vel"] <= z[5] and z[6] not in names):
            names.append(z[6])
    return "+".join(names) if names else "-"


# ---- measurements ------------------------------------------------------------

def db(x):
    return 20 * math.log10(x) if x > 0 else float("-inf")


def rms(x):
    return math.sqrt(sum(v * v for v in x) / len(x)) if x else 0.0


def pitch(x):
    crossings = [i for i in range(1, len(x)) if x[i - 1] < 0 <= x[i]]
    if len(crossings) < 3:
        return 0.0
    return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0])


def fft(x):
    n = len(x)
    if n == 1:
        return x
    even, odd = fft(x[0::2]), fft(x[1::2])
    out = [0j] * n
    for k in range(n // 2):
        t = cmath.exp(-2j * math.pi * k / n) * odd[k]
        out[k], out[k + n // 2] = even[k] + t, even[k] - t
    return out


def centroid(x, size=2048):
    if len(x) < size:
        return 0.0
    power = [0.0] * (size // 2)
    for start in range(0, len(x) - size + 1, size)[:6]:
        seg = x[start:start + size]
        spectrum = fft([complex(v * (0.5 - 0.5 * math.cos(2 * math.pi * i / size)))
                    for i, v in enumerate(seg)])
        for k in range(size // 2):
            power[k] += abs(spectrum[k]) ** 2
    total = sum(power)
    return sum(k * RATE / size * p for k, p in enumerate(power)) / total if total else 0.0


def render(program, song, bank, out, options):
    cfg = out + ".cfg"
    with open(cfg, "w") as f:
        f.write("soundfont %s\n" % os.path.abspath(bank))
    subprocess.run([program, "-c", cfg, "-Ow", "-s", str(RATE)] + options + ["-o", out, song],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(out) as w:
        frames = w.readframes(w.getnframes())
    v = struct.unpack("<%dh" % (len(frames) // 2), frames)
    return [s / 32768 for s in v[0::2]], [s / 32768 for s in v[1::2]]


def main(argv):
    options = []
    if "--" in argv:
        options = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    if len(argv) < 4:
        print(__doc__)
        return 2
    program, song, bank = os.path.abspath(argv[1]), argv[2], argv[3]
    out = argv[4] if len(argv) > 4 else os.path.join(tempfile.mkdtemp(), "compliance.wav")
    left, right = render(program, song, bank, out, options)
    notes = read_song(song)
    zones = read_bank(bank)
    # The program starts its first note at sample 0.
    shift = notes[0]["on"] if notes else 0.0
    onsets = sorted(n["on"] for n in notes)
    for n in notes:
        later = [t for t in onsets if t > n["on"]]
        end = min(later[0] if later else n["on"] + 6, n["on"] + 6)
        a, b = int((n["on"] - shift) * RATE), int((end - shift) * RATE)
        l, r = left[a:b], right[a:b]
        mono = [(x + y) / 2 for x, y in zip(l, r)]
        curve = []
        for k in range(0, len(mono), RATE // 4):
            level = db(rms(mono[k:k + RATE // 4]))
            curve.append("." if level < -70 else "%d" % round(level))
        release = ""
        if n["off"] is not None and n["off"] < end:
            o = int((n["off"] - n["on"]) * RATE)
            ref = rms(mono[max(o - 2205, 0):o])
            w = RATE // 200
            for k in range(o, len(mono) - w, w):
                if ref > 0 and rms(mono[k:k + w]) < ref / 100:
                    release = "%.2fs" % ((k - o) / RATE)
                    break
            else:
                release = ">%.1fs" % ((len(mono) - o) / RATE)
        first = mono[:RATE]
        print("%7.2fs ch%-2d p%-2d key %3d vel %3d  %-24s peak %6.1f rms %6.1f  pitch %7.1f  "
              "centroid %6.0f  L-R %5.1f  release %-6s  %s" % (
                  n["on"] - shift, n["ch"] + 1, n["program"], n["key"], n["vel"],
                  instrument_of(zones, n), db(max((abs(x) for x in mono), default=0)),
                  db(rms(mono)), pitch(first), centroid(mono[RATE // 10:]),
                  db(rms(l)) - db(rms(r)) if rms(r) > 0 and rms(l) > 0 else float("nan"),
                  release, " ".join(curve[:24])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
