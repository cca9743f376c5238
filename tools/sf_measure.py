#!/usr/bin/env python3
"""Measures how a program renders SoundFont voices against the numbers of the
SoundFont 2 standard: release time, low-pass filter, controller and velocity
curves, and panning.

Usage: sf_measure.py PROGRAM [WORKDIR]

A small bank (tools/make_sf2.py) and one song per measurement
(tools/smf.py) are written to WORKDIR (a temporary folder when not given);
PROGRAM renders each song to a 44100 Hz WAV file, and the figures are
printed as a table with the value the standard gives beside each one:

- release: a sine zone with sustainVolEnv 0 dB and releaseVolEnv 1.56 s;
  the time from note-off until the level is 40 dB down.  The standard's
  release falls 100 dB in releaseVolEnv, linearly in dB, so 40 dB take
  0.4 x 1.56 s = 0.624 s (0.65 s where a synthesizer counts 96 dB, as the
  compliance suite's README describes the hardware).
- filter: white noise through initialFilterFc of 500 Hz .. 8 kHz (Q 0), and
  unfiltered; the spectral centroid of each render.  A two-pole low-pass
  leaves white noise a centroid near its cutoff (within the passband's
  share above it); an unfiltered render keeps the noise's own centroid.
- curves: the level of a sine at controller 7, controller 11 and note-on
  velocity 64 and 32, in dB against the value 127.  The default modulators
  map each through the concave curve onto 960 cB: 40 log10(127 / v) dB down.
- pan: controller 10 at 0, 64 and 127: the power of left plus right, in dB
  against the centre (constant power: 0 dB everywhere).
- nrpn: the 1000 Hz noise zone with a SoundFont NRPN (MSB 120, LSB 8:
  initialFilterFc, 2 cents a data step about 8192) of -2400 .. +2400
  cents, before the note and, for +1200, while it sounds; the centroid
  against the noise zone whose initialFilterFc is that cutoff.
"""

import cmath
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_sf2  # noqa: E402
from smf import (smf_file, note_on, note_off, end_of_track, program,  # noqa: E402
                 tempo)

RATE = 44100


def timecents(seconds):
    return int(round(1200 * math.log2(seconds)))


def filter_cents(hz):
    return int(round(1200 * math.log2(hz / 8.176)))


def bank():
    sine = {"keyRange": [0, 127], "sampleModes": 1, "sampleID": 0,
            "attackVolEnv": -12000, "holdVolEnv": -12000, "decayVolEnv": -12000,
            "sustainVolEnv": 0, "releaseVolEnv": timecents(1.56)}
    noise = {"keyRange": [0, 127], "sampleModes": 1, "sampleID": 1,
             "attackVolEnv": -12000, "sustainVolEnv": 0,
             "releaseVolEnv": -12000}
    instruments = [{"name": "Sine", "layers": [sine]},
                   {"name": "Noise", "layers": [dict(noise)]}]
    presets = [{"name": "Sine", "preset": 0, "layers": [{"instrument": 0}]},
               {"name": "Noise", "preset": 1, "layers": [{"instrument": 1}]}]
    for i, hz in enumerate(FILTER_CUTOFFS):
        layer = dict(noise)
        layer["initialFilterFc"] = filter_cents(hz)
        instruments.append({"name": "Noise %d" % hz, "layers": [layer]})
        presets.append({"name": "Noise %d" % hz, "preset": 2 + i,
                        "layers": [{"instrument": 2 + i}]})
    return {
        "name": "Measurement bank",
        "samples": [
            # 441 Hz: 100 frames a period, looped whole.
            {"name": "sine", "wave": "sine", "frames": 4400, "period": 100,
             "amplitude": 8000, "key": 69, "correction": 0},
            {"name": "noise", "wave": "noise", "frames": 44100, "amplitude": 6000,
             "seed": 7},
        ],
        "instruments": instruments,
        "presets": presets,
    }


FILTER_CUTOFFS = [500, 1000, 2000, 4000, 8000]


def controller(channel, number, value):
    return bytes([0xB0 | channel, number, value])


def song(events, seconds=3.0):
    """One channel-0 song: (time in seconds, bytes) pairs; 480 ticks a
    second at 500000 us a quarter and 240 divisions... kept simple: 1 tick
    is 1/960 s."""
    track = [(0, tempo(500000))]
    last = 0
    for t, data in sorted(events, key=lambda e: e[0]):
        tick = int(round(t * 960))
        track.append((tick - last, data))
        last = tick
    end = int(round(seconds * 960))
    track.append((max(end - last, 0), end_of_track()))
    return smf_file(0, 480, [track])


def render(prog, work, name, midi):
    mid = os.path.join(work, name + ".mid")
    out = os.path.join(work, name + ".wav")
    with open(mid, "wb") as f:
        f.write(midi)
    cfg = os.path.join(work, "bank.cfg")
    subprocess.run([prog, "-c", cfg, "-Ow", "-s", str(RATE), "-EFreverb=0", "-EFchorus=0",
                    "-o", out, mid], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with wave.open(out) as w:
        frames = w.readframes(w.getnframes())
        channels = w.getnchannels()
    values = struct.unpack("<%dh" % (len(frames) // 2), frames)
    if channels == 1:
        return list(values), list(values)
    return list(values[0::2]), list(values[1::2])


def rms(x):
    return math.sqrt(sum(v * v for v in x) / max(len(x), 1))


def db(a, b):
    if a <= 0 or b <= 0:
        return float("-inf")
    return 20 * math.log10(a / b)


def window_levels(x, size):
    return [rms(x[i:i + size]) for i in range(0, len(x) - size + 1, size)]


def fft(x):
    n = len(x)
    if n == 1:
        return x
    even = fft(x[0::2])
    odd = fft(x[1::2])
    out = [0j] * n
    for k in range(n // 2):
        t = cmath.exp(-2j * math.pi * k / n) * odd[k]
        out[k] = even[k] + t
        out[k + n // 2] = even[k] - t
    return out


def centroid(x, size=4096, blocks=8):
    power = [0.0] * (size // 2)
    hann = [0.5 - 0.5 * math.cos(2 * math.pi * i / size) for i in range(size)]
    start = len(x) // 4
    for b in range(blocks):
        seg = x[start + b * size:start + (b + 1) * size]
        if len(seg) < size:
            break
        spectrum = fft([complex(v * w) for v, w in zip(seg, hann)])
        for k in range(size // 2):
            power[k] += abs(spectrum[k]) ** 2
    total = sum(power)
    if total == 0:
        return 0.0
    return sum(k * RATE / size * p for k, p in enumerate(power)) / total


def measure_release(prog, work):
    left, _ = render(prog, work, "release",
                     song([(0, program(0, 0)), (0, note_on(0, 69, 127)),
                           (1.0, note_off(0, 69))], 4.0))
    size = RATE // 200  # 5 ms windows
    levels = window_levels(left, size)
    off = int(1.0 * RATE / size)
    # The sounding level just before note-off.
    reference = max(levels[max(off - 10, 0):off])
    for i in range(off, len(levels)):
        if db(levels[i], reference) <= -40:
            return (i - off) * size / RATE
    return float("inf")


def measure_filter(prog, work):
    out = []
    left, _ = render(prog, work, "noise", song([(0, program(0, 1)), (0, note_on(0, 60, 127)),
                                               (1.5, note_off(0, 60))], 1.6))
    out.append(("none", centroid(left)))
    for i, hz in enumerate(FILTER_CUTOFFS):
        left, _ = render(prog, work, "noise%d" % hz,
                         song([(0, program(0, 2 + i)), (0, note_on(0, 60, 127)),
                               (1.5, note_off(0, 60))], 1.6))
        out.append((hz, centroid(left)))
    return out


def steady_level(left, right):
    a = int(0.3 * RATE)
    b = int(0.8 * RATE)
    return rms(left[a:b]), rms(right[a:b])


def measure_curves(prog, work):
    results = []
    def level(name, events, velocity):
        left, _ = render(prog, work, name, song([(0, program(0, 0)),
                                                 (0, controller(0, 7, 127))] + events +
                                                [(0.01, note_on(0, 69, velocity)),
                                                 (1.0, note_off(0, 69))], 1.1))
        return steady_level(left, left)[0]
    full = level("full", [], 127)
    for v in (64, 32):
        results.append(("cc7 %d" % v, db(level("cc7_%d" % v, [(0, controller(0, 7, v))], 127),
                                         full)))
    for v in (64, 32):
        results.append(("cc11 %d" % v,
                        db(level("cc11_%d" % v, [(0, controller(0, 11, v))], 127), full)))
    for v in (64, 32):
        results.append(("velocity %d" % v, db(level("vel_%d" % v, [], v), full)))
    return [(n, m, -40 * math.log10(127 / int(n.split()[1]))) for n, m in results]


def measure_pan(prog, work):
    out = []
    powers = {}
    for p in (0, 64, 127):
        left, right = render(prog, work, "pan%d" % p,
                             song([(0, program(0, 0)), (0, controller(0, 10, p)),
                                   (0.01, note_on(0, 69, 127)), (1.0, note_off(0, 69))], 1.1))
        l, r = steady_level(left, right)
        powers[p] = (l, r, l * l + r * r)
    for p in (0, 64, 127):
        l, r, power = powers[p]
        out.append((p, db(l, powers[64][0]), db(r, powers[64][0]),
                    10 * math.log10(power / powers[64][2])))
    return out


NRPN_CENTS = [-1200, 1200, 2400]


def nrpn_filter(cents):
    data = 8192 + cents // 2
    return [controller(0, 99, 120), controller(0, 98, 8), controller(0, 6, data >> 7),
            controller(0, 38, data & 127)]


def measure_nrpn(prog, work):
    out = []
    for cents in NRPN_CENTS:
        left, _ = render(prog, work, "nrpn%d" % cents,
                         song([(0, program(0, 3))] + [(0, e) for e in nrpn_filter(cents)] +
                              [(0.01, note_on(0, 60, 127)), (1.5, note_off(0, 60))], 1.6))
        out.append(("%+d c" % cents, 1000 * 2 ** (cents / 1200), centroid(left)))
    # Sent while the note sounds: the second half moves.
    left, _ = render(prog, work, "nrpn_live",
                     song([(0, program(0, 3)), (0.01, note_on(0, 60, 127))] +
                          [(0.8, e) for e in nrpn_filter(1200)] + [(2.5, note_off(0, 60))], 2.6))
    out.append(("+1200 c live", 2000, centroid(left[int(1.0 * RATE):])))
    return out


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    prog = os.path.abspath(argv[1])
    work = argv[2] if len(argv) > 2 else tempfile.mkdtemp(prefix="sf_measure.")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "bank.sf2"), "wb") as f:
        f.write(make_sf2.build_font(bank()))
    with open(os.path.join(work, "bank.cfg"), "w") as f:
        f.write("soundfont %s\n" % os.path.join(work, "bank.sf2"))

    t = measure_release(prog, work)
    print("release to -40 dB: %.3f s (standard, 100 dB: %.3f s; 96 dB: %.3f s)"
          % (t, 1.56 * 400 / 1000, 1.56 * 400 / 960))
    print("filter (white noise): cutoff -> spectral centroid")
    for hz, c in measure_filter(prog, work):
        # A two-pole low-pass over an unbounded white band: 0.707 fc.
        expected = "" if hz == "none" else "  (two-pole: %5.0f Hz)" % (0.7071 * hz)
        print("  %-6s %7.0f Hz%s" % (hz, c, expected))
    print("curves: level against 127 (standard: concave, 960 cB)")
    for name, measured, standard in measure_curves(prog, work):
        print("  %-12s %6.1f dB (standard %6.1f dB)" % (name, measured, standard))
    print("pan (cc10): left, right against centre left; power against centre")
    for p, l, r, power in measure_pan(prog, work):
        print("  %3d  left %6.1f dB  right %6.1f dB  power %+5.1f dB" % (p, l, r, power))
    print("nrpn 120/8 on the 1000 Hz noise zone: offset -> cutoff, centroid")
    plain = dict((hz, c) for hz, c in measure_filter(prog, work) if hz != "none")
    for name, hz, c in measure_nrpn(prog, work):
        same = plain.get(int(round(hz)))
        beside = "  (initialFilterFc %d Hz: %5.0f Hz)" % (hz, same) if same else ""
        print("  %-13s %5.0f Hz %7.0f Hz%s" % (name, hz, c, beside))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
