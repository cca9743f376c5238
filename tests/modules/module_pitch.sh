#!/usr/bin/env bash
# Modules play at the pitch their trackers give them, through the program: a
# looped 32-frame sine at the middle note sounds at the format's middle rate
# over 32.  The Amiga formats play period 428 at 8287 frames a second (259
# Hz; finetune +7 lies between two notes, reached with a pitch bend of 64
# steps per semitone: 271.5 Hz); the PC trackers play their middle C at 8363
# (261.3 Hz), with Amiga or linear periods.
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/sonavyre-modpitch-XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.cfg"
failures=0

# name | writer | expected Hz | description (JSON, with WAVE for the sine)
cases="
mod-finetune-0|make_mod.py|259|{\"samples\": [{\"length\": 256, \"volume\": 64, \"finetune\": 0, \"loop_start\": 0, \"loop_length\": 256, \"data\": WAVE8}], \"orders\": [0], \"cells\": [[0, 0, 0, 428, 1, 0, 0]]}
mod-finetune-7|make_mod.py|271.5|{\"samples\": [{\"length\": 256, \"volume\": 64, \"finetune\": 7, \"loop_start\": 0, \"loop_length\": 256, \"data\": WAVE8}], \"orders\": [0], \"cells\": [[0, 0, 0, 428, 1, 0, 0]]}
s3m-c4|make_s3m.py|261.3|{\"sample_format\": 1, \"samples\": [{\"length\": 512, \"loop_start\": 0, \"loop_end\": 512, \"c2\": 8363, \"flags\": 1, \"data\": WAVE8}], \"orders\": [0, 255], \"patterns\": [[[0, 0, 64, 1, null, null, null]]]}
xm-amiga-c4|make_xm.py|261.3|{\"linear\": false, \"channels\": 2, \"instruments\": [{\"table\": [1], \"samples\": [{\"loop\": 1, \"loop_start\": 0, \"loop_length\": 512, \"data\": WAVE}]}], \"patterns\": [{\"cells\": [[0, 0, 49, 1, 0, 0, 0]]}], \"orders\": [0]}
xm-linear-c4|make_xm.py|261.3|{\"channels\": 2, \"instruments\": [{\"samples\": [{\"loop\": 1, \"loop_start\": 0, \"loop_length\": 512, \"data\": WAVE}]}], \"patterns\": [{\"cells\": [[0, 0, 49, 1, 0, 0, 0]]}], \"orders\": [0]}
it-c5|make_it.py|261.3|{\"samples\": [{\"flags\": 17, \"loop_begin\": 0, \"loop_end\": 512, \"data\": WAVE}], \"orders\": [0, 255], \"patterns\": [{\"cells\": [[0, 0, 60, 1, null, null, null]]}]}
"

while IFS='|' read -r name writer expected description; do
  [ -n "$name" ] || continue
  python3 - "$description" >"$work/song.json" <<'PY'
import json, math, sys
wave = [int(100 * math.sin(2 * math.pi * i / 32)) for i in range(32 * 16)]
text = sys.argv[1].replace("WAVE8", json.dumps([v & 0xFF for v in wave]))
print(text.replace("WAVE", json.dumps(wave)))
PY
  song=$work/$name.${writer#make_}
  song=${song%.py}
  python3 "$root/tools/$writer" "$work/song.json" "$song" || exit 1
  if ! "$program" -Ow -o "$work/out.wav" -c "$work/empty.cfg" "$song" >"$work/log" 2>&1; then
    echo "FAIL: $name: the program failed"
    sed 's/^/    /' "$work/log"
    failures=$((failures + 1))
    continue
  fi
  # Rising zero crossings of the louder channel over seconds 1..5, quartered.
  measured=$(python3 - "$work/out.wav" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate, channels = w.getframerate(), w.getnchannels()
frames = w.readframes(w.getnframes())
data = struct.unpack("<%dh" % (len(frames) // 2), frames)
best = 0
for c in range(channels):
    side = data[c::channels][rate:5 * rate]
    if max(side, default=0) > 1000:
        best = max(best, sum(1 for a, b in zip(side, side[1:]) if a < 0 <= b) / 4.0)
print(best)
PY
)
  if ! python3 -c "import sys; sys.exit(abs($measured - $expected) > 0.6)"; then
    echo "FAIL: $name: $measured Hz, expected $expected Hz"
    failures=$((failures + 1))
  fi
done <<<"$cases"
exit $((failures > 0))
