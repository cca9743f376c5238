#!/usr/bin/env bash
# Renders corpus IT modules (instruments and samples alone, packed and plain
# data) to WAV and checks them: the program succeeds, the sound is not
# silent, lasts a plausible time and has no sustained clipping (fewer than
# 0.1% of the samples at full scale).  A sanitizer build renders one file.
set -euo pipefail

program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/../shared/corpus
patches=$corpus/instruments/freepats
if [ ! -d "$corpus/songs/it" ] || [ ! -f "$patches/freepats.cfg" ]; then
  echo "corpus not found: skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cp "$program" "$work/bin/sonavyre"
program=$work/bin/sonavyre

# file, shortest and longest plausible length in seconds
songs=("success_1.it 5 20" "gd-ite.it 15 45" "gd-cancn.it 15 45")
case "${SONAVYRE_BINARY_DIR:-}" in
  *asan*) songs=("${songs[@]:0:1}") ;;
esac

failures=0
for entry in "${songs[@]}"; do
  read -r name shortest longest <<<"$entry"
  out=$work/${name%.it}.wav
  if ! "$program" -Ow -o "$out" -c "$patches/freepats.cfg" -L "$patches" \
       "$corpus/songs/it/$name" >"$work/log" 2>&1; then
    echo "FAIL: $name: the program failed"; sed 's/^/    /' "$work/log"
    failures=$((failures + 1)); continue
  fi
  if ! python3 - "$out" "$shortest" "$longest" <<'PY'
import array, math, sys, wave
path, shortest, longest = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
w = wave.open(path)
frames = w.getnframes()
seconds = frames / w.getframerate()
data = array.array("h", w.readframes(frames))
rms = math.sqrt(sum(v * v for v in data) / max(len(data), 1)) / 32768
clipped = sum(1 for v in data if v >= 32767 or v <= -32768) / max(len(data), 1)
print("%s: %.1f s, rms %.3f, clipped %.5f" % (path, seconds, rms, clipped))
ok = shortest <= seconds <= longest and rms > 0.01 and clipped < 0.001
sys.exit(0 if ok else 1)
PY
  then
    echo "FAIL: $name: silent, clipped or of the wrong length"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "all IT renders sound"
exit $((failures > 0))
