#!/usr/bin/env bash
# Modules sound where their trackers put them, through the program: the share
# of a held square wave's level in the right channel.  The Amiga formats mix
# their hard-panned channels half way in (a left channel: 1/4 right); Scream
# Tracker's default left is pan position 3 of 0..15 (51/255 right), and every
# channel in the middle in a file without its stereo bit; an IT
# sample whose default pan is not in use leaves the channel's pan alone
# (centre), and one whose pan is in use takes it (fully left).  FastTracker
# splits by square roots: pan 64 puts sqrt(1/4) right against sqrt(3/4) left.
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/sonavyre-modstereo-XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.cfg"
failures=0

# name | writer | expected right share | description (SQUARE8: signed bytes, SQUARE: values)
cases="
mod-left-channel|make_mod.py|0.25|{\"samples\": [{\"length\": 16, \"volume\": 64, \"loop_start\": 0, \"loop_length\": 16, \"data\": SQUARE8}], \"orders\": [0], \"cells\": [[0, 0, 0, 428, 1, 0, 0]]}
s3m-default-left|make_s3m.py|0.2|{\"sample_format\": 1, \"samples\": [{\"length\": 32, \"loop_start\": 0, \"loop_end\": 32, \"flags\": 1, \"data\": SQUARE8}], \"orders\": [0, 255], \"patterns\": [[[0, 0, 64, 1, null, null, null]]]}
s3m-mono|make_s3m.py|0.5|{\"sample_format\": 1, \"master_volume\": 48, \"samples\": [{\"length\": 32, \"loop_start\": 0, \"loop_end\": 32, \"flags\": 1, \"data\": SQUARE8}], \"orders\": [0, 255], \"patterns\": [[[0, 0, 64, 1, null, null, null]]]}
it-pan-not-in-use|make_it.py|0.5|{\"samples\": [{\"flags\": 17, \"panning\": 0, \"loop_begin\": 0, \"loop_end\": 32, \"data\": SQUARE}], \"orders\": [0, 255], \"patterns\": [{\"cells\": [[0, 0, 60, 1, null, null, null]]}]}
xm-pan-64|make_xm.py|0.366|{\"channels\": 1, \"orders\": [0], \"patterns\": [{\"rows\": 64, \"cells\": [[0, 0, 49, 1, 0, 0, 0]]}], \"instruments\": [{\"samples\": [{\"loop\": 1, \"loop_start\": 0, \"loop_length\": 32, \"panning\": 64, \"data\": SQUARE}]}]}
it-pan-in-use|make_it.py|0.0|{\"samples\": [{\"flags\": 17, \"panning\": 128, \"loop_begin\": 0, \"loop_end\": 32, \"data\": SQUARE}], \"orders\": [0, 255], \"patterns\": [{\"cells\": [[0, 0, 60, 1, null, null, null]]}]}
"

while IFS='|' read -r name writer expected description; do
  [ -n "$name" ] || continue
  python3 - "$description" >"$work/song.json" <<'PY'
import json, sys
square = [100] * 16 + [-100] * 16
text = sys.argv[1].replace("SQUARE8", json.dumps([v & 0xFF for v in square]))
print(text.replace("SQUARE", json.dumps(square)))
PY
  song=$work/$name.${writer#make_}
  song=${song%.py}
  python3 "$root/tools/$writer" "$work/song.json" "$song" || exit 1
  if ! "$program" -Ow -o "$work/out.wav" -c "$work/empty.cfg" -EFreverb=0 -EFchorus=0 \
       "$song" >"$work/log" 2>&1; then
    echo "FAIL: $name: the program failed"
    sed 's/^/    /' "$work/log"
    failures=$((failures + 1))
    continue
  fi
  # Mean absolute level of each side over seconds 1..3.
  measured=$(python3 - "$work/out.wav" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate = w.getframerate()
frames = w.readframes(w.getnframes())
data = struct.unpack("<%dh" % (len(frames) // 2), frames)[2 * rate:6 * rate]
left = sum(abs(v) for v in data[0::2])
right = sum(abs(v) for v in data[1::2])
print("%.3f" % (right / max(left + right, 1)))
PY
)
  if ! python3 -c "import sys; sys.exit(abs($measured - $expected) > 0.03)"; then
    echo "FAIL: $name: right share $measured, expected $expected"
    failures=$((failures + 1))
  fi
done <<<"$cases"
exit $((failures > 0))
