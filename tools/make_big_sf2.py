#!/usr/bin/env python3
"""Writes a large General MIDI SoundFont for memory and start-up benchmarks.

    tools/make_big_sf2.py OUT.sf2 [MEGABYTES]     (default 148)

The bank has the shape of a real one: 128 melodic presets in bank 0 and 64
variations in banks 8 and 16, each an instrument of several key splits with
two velocity layers over its own looping samples (one to three seconds,
stereo-like pairs panned apart), and eight drum kits of 47 keys each.  The
sample data are tones with a few harmonics and a decay, so that rendering
from the bank sounds and costs like rendering from a real one.  The sample
sizes are scaled so that the file comes out at about the requested size.
"""
import math
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_sf2 import build_font  # noqa: E402

RATE = 44100


def tone(frames, period, seed):
    """A decaying tone with harmonics, built from one period repeated (fast
    enough in plain Python for 150 MB)."""
    rnd = random.Random(seed)
    harmonics = [(k, rnd.uniform(0.1, 1.0) / k) for k in range(1, 6)]
    norm = sum(a for _, a in harmonics)
    cycle = [int(12000 * sum(a * math.sin(2 * math.pi * k * i / period)
                             for k, a in harmonics) / norm) for i in range(period)]
    one = struct.pack("<%dh" % period, *cycle)
    # Eight loudness steps from full to a quarter, each a run of whole periods.
    out = bytearray()
    steps = 8
    per_step = max(1, frames // period // steps)
    for s in range(steps):
        scale = 1.0 - 0.75 * s / (steps - 1)
        scaled = struct.pack("<%dh" % period, *[int(v * scale) for v in cycle])
        out += scaled * per_step
    missing = frames - len(out) // 2
    if missing > 0:
        out += (one * (missing // period + 1))[:2 * missing]
    return bytes(out[:2 * frames])


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    target = float(argv[2]) if len(argv) == 3 else 148.0
    rnd = random.Random(1234)
    # Frames per sample before scaling: about a second and a half.
    melodic = [(bank, program) for program in range(128) for bank in (0,)] + \
              [(8, p) for p in range(0, 128, 4)] + [(16, p) for p in range(0, 128, 4)]
    splits = 6
    kits = [0, 8, 16, 24, 25, 32, 40, 48]
    melodic_samples = len(melodic) * splits * 2
    drum_samples = len(kits) * 47
    budget_frames = target * 1024 * 1024 / 2
    # Drum samples are about a third of a melodic sample's length.
    unit = budget_frames / (melodic_samples + drum_samples / 3.0)

    samples, instruments, presets = [], [], []
    for index, (bank, program) in enumerate(melodic):
        layers = []
        for split in range(splits):
            low = split * 128 // splits
            high = (split + 1) * 128 // splits - 1
            root = (low + high) // 2
            for velocity in range(2):
                frames = int(unit * rnd.uniform(0.6, 1.4))
                period = max(16, int(RATE / (440.0 * 2 ** ((root - 69) / 12.0))))
                period = min(period, 2000)
                loop_end = frames - frames % period
                loop_start = max(0, loop_end - period * max(1, (frames // 4) // period))
                samples.append({"name": "m%d_%d_%d" % (index, split, velocity),
                                "pcm": tone(frames, period, len(samples)),
                                "key": root, "rate": RATE,
                                "loop": [loop_start, loop_end]})
                layers.append({"keyRange": [low, high],
                               "velRange": [0, 79] if velocity == 0 else [80, 127],
                               "attackVolEnv": -7000, "decayVolEnv": 1200,
                               "sustainVolEnv": 200, "releaseVolEnv": -1200,
                               "pan": -250 if velocity == 0 else 250,
                               "sampleModes": 1, "sampleID": len(samples) - 1})
        instruments.append({"name": "Inst %d/%d" % (bank, program), "layers": layers})
        presets.append({"name": "Preset %d/%d" % (bank, program), "preset": program,
                        "bank": bank, "layers": [{"instrument": len(instruments) - 1}]})
    for kit in kits:
        layers = []
        for key in range(35, 82):
            frames = int(unit / 3.0 * rnd.uniform(0.5, 1.5))
            samples.append({"name": "d%d_%d" % (kit, key),
                            "pcm": tone(frames, 40 + key, len(samples)),
                            "key": 60, "rate": RATE, "loop": [0, frames]})
            layers.append({"keyRange": [key, key], "sampleModes": 0,
                           "sampleID": len(samples) - 1})
        instruments.append({"name": "Kit %d" % kit, "layers": layers})
        presets.append({"name": "Kit %d" % kit, "preset": kit, "bank": 128,
                        "layers": [{"instrument": len(instruments) - 1}]})

    font = build_font({"name": "Large benchmark bank", "samples": samples,
                       "instruments": instruments, "presets": presets})
    with open(argv[1], "wb") as f:
        f.write(font)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
