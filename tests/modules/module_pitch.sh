#!/usr/bin/env bash
# A MOD plays at the pitch of its periods through the program: a 32-frame
# sine sample at period 428 (8287 frames a second) sounds at 259 Hz, and with
# finetune +7 (a period between two notes, reached with a pitch bend of 64
# steps per semitone) at 271 Hz.
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/sonavyre-modpitch-XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.cfg"
failures=0

for case in "0 259" "7 271.5"; do
  set -- $case
  finetune=$1 expected=$2
  python3 - "$finetune" >"$work/song.json" <<'PY'
import json, math, sys
wave = [int(100 * math.sin(2 * math.pi * i / 32)) & 0xFF for i in range(32 * 16)]
print(json.dumps({"samples": [{"length": len(wave) // 2, "volume": 64,
                               "finetune": int(sys.argv[1]), "loop_start": 0,
                               "loop_length": len(wave) // 2, "data": wave}],
                  "orders": [0], "cells": [[0, 0, 0, 428, 1, 0, 0]]}))
PY
  python3 "$root/tools/make_mod.py" "$work/song.json" "$work/song.mod" || exit 1
  if ! "$program" -Ow -o "$work/out.wav" -c "$work/empty.cfg" "$work/song.mod" >"$work/log" 2>&1; then
    echo "FAIL: finetune $finetune: the program failed"
    sed 's/^/    /' "$work/log"
    failures=$((failures + 1))
    continue
  fi
  # Rising zero crossings of the left channel over seconds 1..3, halved.
  measured=$(python3 - "$work/out.wav" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate, channels = w.getframerate(), w.getnchannels()
frames = w.readframes(w.getnframes())
left = struct.unpack("<%dh" % (len(frames) // 2), frames)[::channels][rate:3 * rate]
print(sum(1 for a, b in zip(left, left[1:]) if a < 0 <= b) / 2.0)
PY
)
  if ! python3 -c "import sys; sys.exit(abs($measured - $expected) > 1.5)"; then
    echo "FAIL: finetune $finetune: $measured Hz, expected $expected Hz"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
