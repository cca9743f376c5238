#!/usr/bin/env bash
# Impulse Tracker's resonant filter, through the program: held white noise
# (a looped sample played at the output rate) rendered without a filter and
# with Zxx macros (the default ones: Z00-Z7F set the cutoff, Z80-Z8F the
# resonance in steps of 8), compared band by band.  Cutoff 64 is 3 dB down
# near 900 Hz and falls off above; a resonance of 120 lifts the band at the
# cutoff.  A GUS patch song with brightness controllers is not filtered
# (the filter is a module channel's only).
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/sonavyre-modfilter-XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.cfg"

python3 - "$work" <<'PY'
import json, random, sys
random.seed(1)
noise = [random.randint(-100, 100) for _ in range(16384)]
songs = {"none": [], "cutoff": [[0, 0, None, None, None, 26, 0x40]],
         "resonant": [[0, 0, None, None, None, 26, 0x40], [1, 0, None, None, None, 26, 0x8F]]}
out = []
for name, effects in songs.items():
    cells = [[0, 0, 60, 1, 64, None, None]] + effects
    if effects:
        cells[0][5:7] = effects[0][5:7]
        cells[1:] = effects[1:]
    out.append({"cmwt": 0x217, "orders": [0, 255],
                "samples": [{"flags": 17, "loop_begin": 0, "loop_end": 16384, "c5": 44100,
                             "data": noise}],
                "patterns": [{"rows": 32, "cells": cells}]})
json.dump(out, open(sys.argv[1] + "/songs.json", "w"))
PY
python3 "$root/tools/make_it.py" "$work/songs.json" "$work/song.it" || exit 1
i=0
for name in none cutoff resonant; do
  if ! "$program" -Ow -s 44100 -o "$work/$name.wav" -c "$work/empty.cfg" "$work/song.it.$i" \
       >"$work/log" 2>&1; then
    echo "FAIL: $name: the program failed"
    sed 's/^/    /' "$work/log"
    exit 1
  fi
  i=$((i + 1))
done

python3 - "$work" <<'PY'
import math, struct, sys, wave
def band_power(path, hz):
    w = wave.open(path)
    frames = w.readframes(w.getnframes())
    data = struct.unpack("<%dh" % (len(frames) // 2), frames)[0::2][22050:22050 + 32768]
    # Goertzel over blocks of 1024
    total, k = 0.0, 2 * math.cos(2 * math.pi * hz / 44100)
    for start in range(0, len(data) - 1024, 1024):
        s1 = s2 = 0.0
        for x in data[start:start + 1024]:
            s1, s2 = x + k * s1 - s2, s1
        total += s1 * s1 + s2 * s2 - k * s1 * s2
    return total
work = sys.argv[1]
failures = 0
def check(name, hz, low, high):
    global failures
    db = 10 * math.log10(band_power(f"{work}/{name}.wav", hz) / band_power(f"{work}/none.wav", hz))
    ok = low <= db <= high
    print(f"{name} {hz} Hz: {db:+.1f} dB" + ("" if ok else f"  FAIL: expected {low}..{high}"))
    failures += not ok
check("cutoff", 200, -1.5, 1.0)
check("cutoff", 900, -5.0, -1.5)
check("cutoff", 3000, -30, -15)
check("cutoff", 8000, -60, -30)
check("resonant", 900, 10, 30)
check("resonant", 8000, -60, -25)
sys.exit(failures > 0)
PY
status=$?

# A MIDI song on a GUS patch with brightness 0 and harmonic content 127
# sounds as without them.
patches=$root/../shared/corpus/instruments/freepats
if [ -f "$patches/freepats.cfg" ]; then
  python3 - "$work" <<'PY'
import struct, sys
def smf(controls):
    ev = b"\x00\xc0\x00" + controls + b"\x00\x90\x3c\x64\x83\x60\x80\x3c\x00\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(ev)) + ev
open(sys.argv[1] + "/plain.mid", "wb").write(smf(b""))
open(sys.argv[1] + "/bright.mid", "wb").write(smf(b"\x00\xb0\x4a\x00\x00\xb0\x47\x7f"))
PY
  for name in plain bright; do
    "$program" -Ow -s 44100 -o "$work/$name.wav" -c "$patches/freepats.cfg" -L "$patches" \
      "$work/$name.mid" >/dev/null 2>&1 || { echo "FAIL: $name.mid did not render"; status=1; }
  done
  if ! cmp -s <(tail -c +45 "$work/plain.wav") <(tail -c +45 "$work/bright.wav"); then
    echo "FAIL: brightness and harmonic content changed a GUS patch's sound"
    status=1
  fi
fi
exit $status
