#!/usr/bin/env bash
# Renders corpus and generated songs under several configurations and compares
# each output file bit for bit with the checksum kept in
# data/render_reference.txt, so that work on the engine's speed cannot change
# what is heard.  Covered: patches and SoundFonts, the pre-resampling cache on
# and off, 4-point and linear interpolation, per-channel reverb and chorus,
# mono output, 8-bit, mu-law, A-law and byte-swapped encodings, portamento,
# vibrato and pitch bends, and 213 held notes with 256 voices.
#
#   render_reference.sh PROGRAM            check
#   render_reference.sh PROGRAM --write    rewrite the reference file (only
#                                          when a change of sound is intended)
set -euo pipefail

program=$1
mode=${2:-check}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
corpus=$root/../shared/corpus
reference=$here/data/render_reference.txt
patches=$corpus/instruments/freepats
fonts=$corpus/instruments
if [ ! -d "$corpus/songs/midi" ] || [ ! -f "$patches/freepats.cfg" ]; then
  echo "corpus not found: skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the program away from the build directory, so the default
# configuration written beside it cannot add instruments to these renders.
mkdir -p "$work/bin"
cp "$program" "$work/bin/sonavyre"
program=$work/bin/sonavyre
python3 "$root/tools/make_bench_songs.py" "$work/songs" >/dev/null

midi=$corpus/songs/midi
edge=$corpus/external/midi-edge-cases
gus="-c $patches/freepats.cfg -L $patches"
sf="-c $fonts/sf_GMbank.cfg -L $fonts"
# name | instruments | options | song  (the first block also runs under the
# sanitizers; the rest only in optimised builds)
cases="
gus-default-chugga|$gus|-Ow|$midi/chuggachugga.mid
gus-plain-portamento|$gus|-Ow -S0 -EFreverb=0 -EFchorus=0|$edge/test-control-41-portamento.mid
sf-default-modulation|$sf|-Ow|$edge/test-rpn-00-05-modulation-depth-range.mid
gus-mono-ulaw-bend|$gus|-OrUM|$edge/test-rpn-00-00-pitch-bend-range.mid
--
gus-default-5432|$gus|-Ow|$midi/5432gone_redfarn.mid
gus-default-harp|$gus|-Ow|$midi/harp_harmony.mid
gus-plain-city|$gus|-Ow -S0 -EFreverb=0 -EFchorus=0|$midi/city_blues_redfarn.mid
gus-linear-wood|$gus|-Ow -4|$midi/wood_whistles.mid
gus-linear-nocache-harp|$gus|-Ow -4 -S0|$midi/harp_harmony.mid
gus-allsounds|$gus|-Ow|$edge/test-all-gm-sounds.mid
gus-percussion|$gus|-Ow|$edge/test-all-gm-percussion.mid
gus-portamento-control|$gus|-Ow|$edge/test-control-54-portamento-control.mid
gus-mono-mode|$gus|-Ow|$edge/test-control-7e-mono-mode-on.mid
gus-8bit-careless|$gus|-Or8|$midi/careless_perc_redfarn.mid
gus-alaw-swap-train|$gus|-OrA|$midi/train_filled_with_cash.mid
gus-swapped-slow|$gus|-Or1sx|$midi/slow_neasy_redfarn.mid
gus-mono-say|$gus|-OwM|$midi/say_what_redfarn.mid
gus-global-reverb|$gus|-Ow -EFreverb=1,90|$midi/chuggachugga.mid
gus-heavy|$gus|-Ow -p 256|$work/songs/heavy.mid
sf-default-5432|$sf|-Ow|$midi/5432gone_redfarn.mid
sf-default-city|$sf|-Ow|$midi/city_blues_redfarn.mid
sf-plain-wood|$sf|-Ow -S0 -EFreverb=0 -EFchorus=0|$midi/wood_whistles.mid
sf-allsounds|$sf|-Ow|$edge/test-all-gm-sounds.mid
sf-mono-careless|$sf|-OwM|$midi/careless_perc_redfarn.mid
sf-heavy|$sf|-Ow -p 256|$work/songs/heavy.mid
"
case "${SONAVYRE_BINARY_DIR:-}" in
  *asan*) [ "$mode" = check ] && cases=${cases%%--*} ;;
esac

list=$work/cases
printf '%s\n' "$cases" | grep -v -e '^$' -e '^--$' >"$list"
render_one() { # name instruments options song
  # shellcheck disable=SC2086
  "$program" $2 $3 -s 44100 -id -o "$work/$1.out" "$4" >"$work/$1.log" 2>&1 || true
}
export -f render_one
export program work
tr '|' '\n' <"$list" | xargs -d '\n' -n 4 -P "$(nproc)" bash -c 'render_one "$0" "$1" "$2" "$3"'

actual=$work/actual.txt
while IFS='|' read -r name _ _ _; do
  if [ -s "$work/$name.out" ]; then
    echo "$(md5sum <"$work/$name.out" | cut -d' ' -f1) $name"
  else
    echo "missing $name"
  fi
done <"$list" >"$actual"

if [ "$mode" = --write ]; then
  cp "$actual" "$reference"
  echo "wrote $reference"
  exit 0
fi

failures=0
while read -r sum name; do
  want=$(awk -v n="$name" '$2 == n { print $1 }' "$reference")
  if [ -z "$want" ]; then
    echo "FAIL $name: no reference"; failures=$((failures + 1))
  elif [ "$sum" != "$want" ]; then
    echo "FAIL $name: output differs from the reference"; tail -3 "$work/$name.log"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done <"$actual"
[ "$failures" -eq 0 ]
