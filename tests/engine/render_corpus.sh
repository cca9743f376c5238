#!/usr/bin/env bash
# Renders every corpus MIDI file with the freepats patches and checks the WAV
# files: not silent, about as long as the song (plus its release tail), and
# without sustained clipping (fewer than 0.1% of the samples at full scale).
# With a sanitizer build only a few songs are rendered, to keep the time sane.
set -euo pipefail

program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/../shared/corpus
patches=$corpus/instruments/freepats
if [ ! -d "$corpus/songs/midi" ] || [ ! -f "$patches/freepats.cfg" ]; then
  echo "corpus not found: skipped"
  exit 0
fi
command -v sox >/dev/null || { echo "sox is needed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the program away from the build directory, so the default
# configuration written beside it cannot add instruments to these renders.
mkdir -p "$work/bin"
cp "$program" "$work/bin/sonavyre"
program=$work/bin/sonavyre

songs=("$corpus"/songs/midi/*.mid)
case "${SONAVYRE_BINARY_DIR:-}" in
  *asan*) songs=("${songs[@]:0:3}") ;;
esac

render_one() { # song, output
  "$program" -c "$patches/freepats.cfg" -L "$patches" -Ow -s 44100 -S0 -EFreverb=0 \
    -idvv -o "$2" "$1" >"$2.log" 2>&1
}
export -f render_one
export program patches

printf '%s\n' "${songs[@]}" | nl -nln -w1 -s' ' |
  xargs -P "$(nproc)" -L1 bash -c 'render_one "$1" "'"$work"'/$0.wav"' || true

failures=0
index=0
for song in "${songs[@]}"; do
  index=$((index + 1))
  wav=$work/$index.wav
  name=$(basename "$song")
  if ! grep -q "Playing time" "$wav.log" || [ ! -s "$wav" ]; then
    echo "FAIL $name: no output"; cat "$wav.log"; failures=$((failures + 1)); continue
  fi
  expected=$(sed -n 's/.* supported events, \([0-9]*\) samples.*/\1/p' "$wav.log" | head -1)
  stat_out=$(sox "$wav" -n stat 2>&1)
  stats_out=$(sox "$wav" -n stats 2>&1)
  frames=$(awk '/Samples read/ { print $3 / 2 }' <<<"$stat_out")
  rms=$(awk '/RMS +amplitude/ { print $3 }' <<<"$stat_out")
  peak=$(awk '/Pk lev dB/ { print $4 }' <<<"$stats_out")
  peak_count=$(awk '/Pk count/ { print $3 }' <<<"$stats_out")
  verdict=$(awk -v f="$frames" -v e="${expected:-0}" -v rms="$rms" -v pk="$peak" \
      -v pc="$peak_count" 'BEGIN {
    if (e <= 0) { print "no song length reported"; exit }
    if (f < 0.9 * e || f > e + 7 * 44100) { printf "length %d frames for a song of %d\n", f, e; exit }
    if (rms < 0.001) { printf "silent (RMS %f)\n", rms; exit }
    # Peak count multipliers such as "1.2k" mean thousands.
    n = pc; if (pc ~ /k$/) n = pc * 1000; if (pc ~ /M$/) n = pc * 1000000
    if (pk >= -0.01 && n > 0.001 * 2 * f) { printf "clipping: %s samples at full scale\n", pc; exit }
    print "ok"
  }')
  if [ "$verdict" = ok ]; then
    echo "ok   $name: $frames frames, RMS $rms, peak $peak dB"
  else
    echo "FAIL $name: $verdict"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
