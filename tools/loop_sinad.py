#!/usr/bin/env python3
"""Measures how cleanly a program plays looped samples: the SINAD of a sine
played from a GUS patch and from a SoundFont, looped and not looped.

The instruments hold a 16-bit sine at 16 samples per period.  Looped, the
loop covers whole periods, so a perfect player makes the same pure tone as
from the unlooped sine; every wrap that steps the phase, and every
interpolation that reads past the loop, shows as distortion.

    loop_sinad.py [--program PATH] [--peer wildmidi] [--work DIR]
                  [--kinds K,K,...] [--notes 95,100,105] [-- PROGRAM OPTIONS...]

Kinds: gus-loop (forward loop), gus-pingpong (bidirectional), gus-oneshot
(no loop), sf2-loop, sf2-oneshot, gus-short (a loop of one period).  Each
note plays for 1.2 s; the analysis takes 1 s of its sustained part, fits the
best sine (frequency, phase, amplitude and offset by least squares) and
prints 10 log10(power of the fit / power of the rest) in dB.

--peer wildmidi renders the GUS kinds with wildmidi and a configuration of
our own pointing at the generated patch.
"""

import argparse
import array
import math
import os
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_patch  # noqa: E402
import make_sf2  # noqa: E402
from smf import smf_file, note_on, note_off, end_of_track  # noqa: E402

RATE = 44100
PERIOD = 16
GUS_FREQ = RATE / PERIOD          # 2756.25 Hz at 44.1 kHz
SF2_KEY = 100                     # the SoundFont sample's root key ...
SF2_RATE = int(round(440.0 * 2 ** ((SF2_KEY - 69) / 12.0) * PERIOD))  # ... at 16 samples a period
NOTE_TICKS = 1344                 # 1.4 s at 480 ticks a quarter, 120 bpm
GAP_TICKS = 1920                  # 2 s: a sample without loop plays on after its note
AMP = 0.5


def gus_patch(kind):
    frames = 4000
    options = dict(wave="sine", freq=GUS_FREQ, rate=RATE, amp=AMP, envelope=False)
    if kind == "gus-oneshot":
        frames = 2 * RATE
    elif kind == "gus-short":
        options["loop"] = (800, 800 + PERIOD)
    elif kind == "gus-pingpong":
        # A cosine is symmetric about each loop point (the turns mirror the
        # wave there), and the data goes on past the loop's end.
        frames = 4100
        options["values"] = [int(round(32767 * AMP * math.cos(2 * math.pi * i / PERIOD)))
                             for i in range(frames)]
        options["loop"] = (800, 4000)
        options["pingpong"] = True
    else:
        options["loop"] = (800, frames)
    options["frames"] = frames
    return make_patch.patch_bytes([make_patch.sample_bytes(**options)])


def sf2_font(kind):
    looped = kind == "sf2-loop"
    frames = 4000 if looped else 2 * RATE
    sample = {"name": "sine", "wave": "sine", "frames": frames, "period": PERIOD,
              "amplitude": int(32767 * AMP), "rate": SF2_RATE, "key": SF2_KEY}
    if looped:
        sample["loop"] = [800, frames]
    layer = {"keyRange": [0, 127], "sampleModes": 1 if looped else 0, "sampleID": 0}
    return make_sf2.build_font({
        "samples": [sample],
        "instruments": [{"name": "Sine", "layers": [layer]}],
        "presets": [{"name": "Sine", "preset": 0, "bank": 0, "layers": [{"instrument": 0}]}],
    })


def song(notes):
    # Centre pan, no reverb or chorus send, full expression.
    events = [(0, bytes([0xB0, 10, 64])), (0, bytes([0xB0, 91, 0])), (0, bytes([0xB0, 93, 0])),
              (0, bytes([0xB0, 7, 127])), (0, bytes([0xB0, 11, 127]))]
    delta = GAP_TICKS
    for n in notes:
        events += [(delta, note_on(0, n, 127)), (NOTE_TICKS, note_off(0, n))]
        delta = GAP_TICKS
    events += [(GAP_TICKS, end_of_track())]
    return smf_file(0, 480, [events])


def left_channel(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            sys.exit("%s: not 16-bit" % path)
        channels = w.getnchannels()
        data = array.array("h", w.readframes(w.getnframes()))
        rate = w.getframerate()
    if sys.byteorder == "big":
        data.byteswap()
    return [float(v) for v in data[::channels]], rate


def fit_residual(x, freq, rate):
    """Least-squares fit of a + b cos + c sin at freq: (fit power, residual power)."""
    n = len(x)
    w = 2 * math.pi * freq / rate
    cw, sw = math.cos(w), math.sin(w)
    c, s = 1.0, 0.0
    scc = sss = scs = sc = ss = sxc = sxs = 0.0
    sx = sum(x)
    for v in x:
        scc += c * c
        sss += s * s
        scs += c * s
        sc += c
        ss += s
        sxc += v * c
        sxs += v * s
        c, s = c * cw - s * sw, s * cw + c * sw
    # Normal equations for (a, b, c) over the basis (1, cos, sin).
    m = [[n, sc, ss, sx], [sc, scc, scs, sxc], [ss, scs, sss, sxs]]
    for i in range(3):
        p = m[i][i]
        for j in range(i, 4):
            m[i][j] /= p
        for k in range(3):
            if k != i:
                f = m[k][i]
                for j in range(i, 4):
                    m[k][j] -= f * m[i][j]
    a, b, cc = m[0][3], m[1][3], m[2][3]
    total = sum(v * v for v in x)
    fitted = a * sx + b * sxc + cc * sxs  # projection: power of the fit
    tone = fitted - a * sx                # the offset is not signal
    return tone, max(total - fitted, 1e-12)


def sinad(x, nominal, rate):
    lo, hi = nominal * (1 - 2e-3), nominal * (1 + 2e-3)
    # A coarse scan finds the peak, golden sections refine it.
    best = min((fit_residual(x, f, rate)[1], f)
               for f in (lo + (hi - lo) * k / 40 for k in range(41)))[1]
    step = (hi - lo) / 40
    a, b = best - step, best + step
    g = (math.sqrt(5) - 1) / 2
    c1, c2 = b - g * (b - a), a + g * (b - a)
    r1, r2 = fit_residual(x, c1, rate)[1], fit_residual(x, c2, rate)[1]
    for _ in range(36):
        if r1 < r2:
            b, c2, r2 = c2, c1, r1
            c1 = b - g * (b - a)
            r1 = fit_residual(x, c1, rate)[1]
        else:
            a, c1, r1 = c1, c2, r2
            c2 = a + g * (b - a)
            r2 = fit_residual(x, c2, rate)[1]
    f = (a + b) / 2
    tone, rest = fit_residual(x, f, rate)
    return 10 * math.log10(tone / rest)


def note_windows(x, count, rate):
    """Sample ranges of the sustained part of each note: 1 s from 0.1 s after
    its start (a note starts after a silence; players may skip the first)."""
    out = []
    quiet = 0
    for i, v in enumerate(x):
        if v == 0:
            quiet += 1
            continue
        if quiet > rate // 10 or (i == quiet and not out):
            start = i + rate // 10
            out.append((start, start + rate))
            if len(out) == count:
                break
        quiet = 0
    if len(out) < count:
        sys.exit("found %d of %d notes" % (len(out), count))
    return out


def note_hz(n):
    return 440.0 * 2 ** ((n - 69) / 12.0)


def render(args, kind, work, peer):
    is_sf2 = kind.startswith("sf2")
    inst = os.path.join(work, kind + (".sf2" if is_sf2 else ".pat"))
    with open(inst, "wb") as f:
        f.write(sf2_font(kind) if is_sf2 else gus_patch(kind))
    cfg = os.path.join(work, kind + ".cfg")
    with open(cfg, "w") as f:
        if is_sf2:
            f.write("soundfont %s\n" % inst)
        else:
            f.write("dir %s\nbank 0\n0 %s\n" % (work, os.path.basename(inst)))
    mid = os.path.join(work, "notes.mid")
    with open(mid, "wb") as f:
        f.write(song(args.notes))
    out = os.path.join(work, kind + ".wav")
    if peer == "wildmidi":
        cmd = ["wildmidi", "-c", cfg, "-r", str(RATE), "-o", out, mid]
    else:
        cmd = [args.program, "-c", cfg, "-s", str(RATE), "-Ow", "-o", out] + args.options + [mid]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(
        os.environ, HOME=work))
    if r.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(cmd), r.stdout.decode(errors="replace")))
    return out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--program", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "sonavyre"))
    p.add_argument("--peer", choices=["wildmidi"])
    p.add_argument("--work")
    p.add_argument("--kinds", default="gus-loop,gus-oneshot,sf2-loop,sf2-oneshot")
    p.add_argument("--notes", default="95,100,105")
    p.add_argument("--label", default="")
    p.add_argument("options", nargs="*")
    args = p.parse_args(argv)
    args.notes = [int(n) for n in args.notes.split(",")]
    work = args.work or tempfile.mkdtemp(prefix="loop-sinad-")
    os.makedirs(work, exist_ok=True)
    label = args.label or (args.peer or " ".join(args.options) or "defaults")
    for kind in args.kinds.split(","):
        if args.peer and kind.startswith("sf2"):
            continue
        path = render(args, kind, work, args.peer)
        x, rate = left_channel(path)
        figures = []
        for n, (a, b) in zip(args.notes, note_windows(x, len(args.notes), rate)):
            figures.append(sinad(x[a:b], note_hz(n), rate))
        print("%-14s %-22s %s" % (kind, label,
                                  "  ".join("%3d: %6.2f dB" % (n, v)
                                            for n, v in zip(args.notes, figures))))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
