#!/usr/bin/env python3
"""Renders songs with the pre-resampling cache on (the default) and off
(-S 0) and prints, per song, the correlation of the two renderings and the
level of their difference against the rendering without cache.  With
--against OTHER, renders each song with both programs under the same
options instead and compares them (the difference against OTHER's).

    cache_correlation.py [--program PATH] [--against OTHER] [--bank gus|sf]
                         [--jobs N] [--option OPT ...] [SONG...]

Without songs: every MIDI file of the corpus.  Both renderings are 16-bit
stereo at 44.1 kHz, with time() fixed by a preloaded shim (built here with
cc) so that random pans and chorus sides are drawn alike.  The last line
gives the lowest correlation.
"""

import argparse
import array
import concurrent.futures
import math
import operator
import os
import subprocess
import sys
import tempfile
import wave

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CORPUS = os.path.join(ROOT, "..", "shared", "corpus")


def values(path):
    with wave.open(path, "rb") as w:
        data = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    return data


def render(program, bank, song, out, extra):
    if bank == "gus":
        patches = os.path.join(CORPUS, "instruments", "freepats")
        config = ["-c", os.path.join(patches, "freepats.cfg"), "-L", patches]
    else:
        fonts = os.path.join(CORPUS, "instruments")
        config = ["-c", os.path.join(fonts, "sf_GMbank.cfg"), "-L", fonts]
    cmd = [program] + config + ["-s", "44100", "-Ow", "-o", out] + extra + [song]
    env = dict(os.environ, HOME=os.path.dirname(out),
               LD_PRELOAD=os.path.join(os.path.dirname(out), "fixed_time.so"))
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def compare(args, song, work):
    name = os.path.basename(song)
    cached = os.path.join(work, name + ".cached.wav")
    plain = os.path.join(work, name + ".plain.wav")
    if args.against:
        render(args.program, args.bank, song, cached, args.option)
        render(args.against, args.bank, song, plain, args.option)
    else:
        render(args.program, args.bank, song, cached, args.option)
        render(args.program, args.bank, song, plain, args.option + ["-S", "0"])
    a, b = values(cached), values(plain)
    os.remove(cached)
    os.remove(plain)
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    sa = sum(map(operator.mul, a, a))
    sb = sum(map(operator.mul, b, b))
    sab = sum(map(operator.mul, a, b))
    r = sab / math.sqrt(sa * sb) if sa and sb else 0.0
    diff = sa + sb - 2 * sab
    level = 10 * math.log10(diff / sb) if diff > 0 and sb else -math.inf
    return name, r, level, len(a) == len(b)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--program", default=os.path.join(ROOT, "build", "sonavyre"))
    p.add_argument("--against")
    p.add_argument("--bank", choices=["gus", "sf"], default="gus")
    p.add_argument("--option", action="append", default=[],
                   help="an option for every rendering (repeat for more)")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("songs", nargs="*")
    args = p.parse_args(argv)
    songs = args.songs or sorted(
        os.path.join(CORPUS, "songs", "midi", f)
        for f in os.listdir(os.path.join(CORPUS, "songs", "midi")) if f.endswith(".mid"))
    work = tempfile.mkdtemp(prefix="cache-correlation-")
    shim = os.path.join(work, "fixed_time")
    with open(shim + ".c", "w") as f:
        f.write("#include <time.h>\ntime_t time(time_t* t) { if (t) *t = 1000000000; "
                "return 1000000000; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim + ".so", shim + ".c"], check=True)
    worst = 1.0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, r, level, same in pool.map(
                lambda s: compare(args, s, work), songs):
            worst = min(worst, r)
            print("%-32s correlation %.7f  difference %7.1f dB%s" %
                  (name, r, level, "" if same else "  (lengths differ)"))
            sys.stdout.flush()
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    os.rmdir(work)
    print("lowest correlation %.7f" % worst)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
