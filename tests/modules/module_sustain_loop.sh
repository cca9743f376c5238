#!/usr/bin/env bash
# Impulse Tracker sample sustain loops, through the program.  A sample of
# 2000 frames holds a square wave in its first half and silence in the other; one
# note plays from row 0 and is let go (===) on row 8 (0.96 s).  While it is
# held the sustain loop plays; let go, the sample goes on into its normal
# loop, a position past the normal loop's end brought back into it.  With
# only the normal loop played, each case sounds where it should be silent.
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/sonavyre-modsustain-XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.cfg"

# name, sustain loop, normal loop, loud while held, loud once let go
cases="square-held 0,1000 1000,2000 1 0
square-after 1000,2000 0,1000 0 1
no-normal-loop 0,1000 - 1 0"

python3 - "$work" "$cases" <<'PY'
import json, sys
work, cases = sys.argv[1], sys.argv[2]
square = [100 if (i // 10) % 2 else -100 for i in range(1000)]
out = []
for line in cases.splitlines():
    name, sustain, loop, _, _ = line.split()
    sb, se = map(int, sustain.split(","))
    data = square + [0] * 1000
    sample = {"flags": 0x20, "sustain_begin": sb, "sustain_end": se, "c5": 8363, "data": data}
    if loop != "-":
        sample["flags"] |= 0x10
        sample["loop_begin"], sample["loop_end"] = map(int, loop.split(","))
    out.append({"cmwt": 0x214, "speed": 6, "tempo": 125, "orders": [0, 255],
                "samples": [sample],
                "patterns": [{"rows": 16, "cells": [[0, 0, 60, 1, 64, None, None],
                                                     [8, 0, 255, None, None, None, None]]}]})
json.dump(out, open(work + "/songs.json", "w"))
PY
python3 "$root/tools/make_it.py" "$work/songs.json" "$work/song.it" || exit 1

failures=0
i=0
while read -r name _ _ held released; do
  if ! "$program" -Ow -s 44100 -o "$work/$name.wav" -c "$work/empty.cfg" "$work/song.it.$i" \
       >"$work/log" 2>&1; then
    echo "FAIL: $name: the program failed"
    sed 's/^/    /' "$work/log"
    exit 1
  fi
  i=$((i + 1))
  python3 - "$work/$name.wav" "$name" "$held" "$released" <<'PY' || failures=$((failures + 1))
import math, struct, sys, wave
path, name, held, released = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4] == "1"
w = wave.open(path)
frames = w.readframes(w.getnframes())
left = struct.unpack("<%dh" % (len(frames) // 2), frames)[0::2]
def rms(a, b):
    part = left[int(a * 44100):int(b * 44100)]
    return math.sqrt(sum(x * x for x in part) / max(len(part), 1))
ok = True
for what, a, b, loud in (("held", 0.3, 0.9, held), ("let go", 1.1, 1.8, released)):
    level = rms(a, b)
    good = level > 1000 if loud else level < 50
    ok = ok and good
    print(f"{name}: {what} {a}-{b} s RMS {level:.0f}" +
          ("" if good else f"  FAIL: expected {'sound' if loud else 'silence'}"))
sys.exit(0 if ok else 1)
PY
done <<<"$cases"
exit $((failures > 0))
