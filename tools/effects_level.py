#!/usr/bin/env python3
"""Loudness of songs with the effects on (the defaults) and off
(-EFreverb=0 -EFchorus=0): per song the RMS level of each rendering in dB
of full scale, their difference, and how many samples each clips.

    effects_level.py [--program PATH] [--jobs N] [--kinds gus,sf,modules] [SONG...]

Without songs: the corpus MIDI files with the freepats patches (gus) and with
sf_GMbank.sf2 (sf), and the modules under songs/ (modules).  16-bit stereo
at 44.1 kHz, time() fixed by a preloaded shim (built here with cc).  The
last lines count the songs that clip in each rendering.
"""

import argparse
import array
import concurrent.futures
import math
import os
import subprocess
import sys
import tempfile
import wave

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CORPUS = os.path.join(ROOT, "..", "shared", "corpus")
OFF = ["-EFreverb=0", "-EFchorus=0"]


def config(kind):
    # Modules need no instruments, but the program needs a configuration.
    if kind in ("gus", "modules"):
        patches = os.path.join(CORPUS, "instruments", "freepats")
        return ["-c", os.path.join(patches, "freepats.cfg"), "-L", patches]
    fonts = os.path.join(CORPUS, "instruments")
    return ["-c", os.path.join(fonts, "sf_GMbank.cfg"), "-L", fonts]


def measure(path):
    with wave.open(path, "rb") as w:
        data = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    power = sum(v * v for v in data) / max(len(data), 1)
    clipped = sum(1 for v in data if v >= 32767 or v <= -32768)
    return (10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf), clipped


def render(program, kind, song, extra, work):
    out = os.path.join(work, "%s-%s-%d.wav" % (kind, os.path.basename(song), len(extra)))
    env = dict(os.environ, HOME=work, LD_PRELOAD=os.path.join(work, "fixed_time.so"))
    subprocess.run([program] + config(kind) + ["-s", "44100", "-Ow", "-o", out] + extra + [song],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    result = measure(out)
    os.remove(out)
    return result


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--program", default=os.path.join(ROOT, "build", "sonavyre"))
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--kinds", default="gus,sf,modules")
    p.add_argument("songs", nargs="*")
    args = p.parse_args(argv)
    cases = []
    for kind in args.kinds.split(","):
        if args.songs:
            cases += [(kind, s) for s in args.songs]
        elif kind == "modules":
            top = os.path.join(CORPUS, "songs")
            for folder in sorted(os.listdir(top)):
                if folder == "midi":
                    continue
                for f in sorted(os.listdir(os.path.join(top, folder))):
                    if not f.startswith("COPYING"):
                        cases.append((kind, os.path.join(top, folder, f)))
        else:
            midi = os.path.join(CORPUS, "songs", "midi")
            cases += [(kind, os.path.join(midi, f)) for f in sorted(os.listdir(midi))
                      if f.endswith(".mid")]
    work = tempfile.mkdtemp(prefix="effects-level-")
    shim = os.path.join(work, "fixed_time")
    with open(shim + ".c", "w") as f:
        f.write("#include <time.h>\ntime_t time(time_t* t) { if (t) *t = 1000000000; "
                "return 1000000000; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim + ".so", shim + ".c"], check=True)

    def one(case):
        kind, song = case
        return (kind, os.path.basename(song), render(args.program, kind, song, [], work),
                render(args.program, kind, song, OFF, work))

    clip_on = clip_off = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for kind, name, (rms_on, c_on), (rms_off, c_off) in pool.map(one, cases):
            clip_on += c_on > 0
            clip_off += c_off > 0
            print("%-8s %-34s on %6.1f dB (%6d clipped)  off %6.1f dB (%6d clipped)  off-on %+5.1f dB"
                  % (kind, name, rms_on, c_on, rms_off, c_off, rms_off - rms_on))
            sys.stdout.flush()
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    os.rmdir(work)
    print("songs that clip: %d of %d with the effects on, %d with them off"
          % (clip_on, len(cases), clip_off))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
