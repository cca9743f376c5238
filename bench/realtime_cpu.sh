#!/usr/bin/env bash
# Processor time of real-time playback: a song played through the ALSA
# "null" device (paced by the program itself, as no card paces it), set
# against the same song written to a WAV file as fast as it renders.
#   bench/realtime_cpu.sh [PROGRAM] [SONG] [configuration options...]
# Defaults: build/sonavyre, a corpus song, the corpus freepats set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=$root/../shared/corpus
program=${1:-$root/build/sonavyre}
song=${2:-$corpus/songs/midi/tttheme2.mid}
shift $(($# > 2 ? 2 : $#))
config=("$@")
if [ ${#config[@]} -eq 0 ]; then
  config=(-c "$corpus/instruments/freepats/freepats.cfg" -L "$corpus/instruments/freepats")
fi
work=$(mktemp -d /tmp/sonavyre-rtcpu-XXXXXX)
trap 'rm -rf "$work"' EXIT

measure() { # LABEL ARGS...: elapsed and processor seconds of one run
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$program" "${config[@]}" "$@" "$song" \
    >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  read -r elapsed user sys <"$work/time"
  awk -v l="$label" -v e="$elapsed" -v u="$user" -v s="$sys" 'BEGIN {
    printf "%-10s elapsed %7.2f s  cpu %6.2f s (user %.2f, sys %.2f)  %5.2f%% of one core\n",
           l, e, u + s, u, s, (e > 0 ? (u + s) * 100 / e : 0) }'
}

measure "wav file" -Ow -o "$work/song.wav"
measure "real time" -Od -o null
