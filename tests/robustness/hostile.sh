#!/usr/bin/env bash
# Damaged and hostile files (made by tools/make_hostile.py): every song, with
# a configuration that names the damaged patches and fonts, renders to
# /dev/null within 10 seconds with its messages and exit status 0, or 1 when
# the damage leaves nothing to play; so does the whole play list, whose
# "command |" line must not run; configurations that loop or nest too deep
# stop at once with an error.
set -u
program=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/sonavyre-hostile-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

python3 "$here/../../tools/make_hostile.py" "$work" || { echo "FAIL: generator"; exit 1; }
cd "$work"

# Under the sanitizers (the test run sets ASAN_OPTIONS) everything takes a
# few times longer: the limits are for a plain build.
scale=1
[ -n "${ASAN_OPTIONS:-}" ] && scale=4

# run NAME LIMIT EXPECTED_STATUS ARGS...: output of both streams in $work/out
# (EXPECTED_STATUS "0|1": played, or refused with a message)
run() {
  local name=$1 limit=$(($2 * scale)) expected=$3
  shift 3
  timeout -s KILL "$limit" "$program" "$@" >"$work/out" 2>&1
  local status=$?
  if [ "$status" = 137 ]; then
    fail "$name: still running after ${limit}s"
  elif [ "$status" != "$expected" ] && [ "$expected" != "0|1" -o "$status" -gt 1 ]; then
    fail "$name: exit status $status, expected $expected"
    tail -5 "$work/out" | sed 's/^/    /'
  fi
}

expect() { # NAME TEXT: the output holds TEXT
  grep -qF -- "$2" "$work/out" || fail "$1: no message '$2'"
}

while IFS=$'\t' read -r song fault; do
  run "$song ($fault)" 10 "0|1" -c hostile.cfg -Ow -o /dev/null "songs/$song"
  expect "$song" "songs/$song"
done <MANIFEST

# Faults with a message of their own, beyond the file's name.
declare -A message=(
  [empty.mid]="Not a MIDI file!"
  [not_midi.mid]="Not a MIDI file!"
  [division_zero.mid]="division 0"
  [header_length_huge.mid]="header size"
  [vlq_runaway.mid]="Variable-length quantity"
  [truncated.mid]="Too shorten midi file"
  [many_events.mid]="Maxmum number of events is exceeded"
  [bomb.mid.gz]="bomb.mid.gz: File too large"
)
for song in "${!message[@]}"; do
  # Nothing of the song can be played, or what is there plays.
  case $song in
    many_events.mid | truncated.mid | vlq_runaway.mid | header_length_huge.mid) expected=0 ;;
    *) expected=1 ;;
  esac
  run "$song" 10 "$expected" -c hostile.cfg -Ow -o /dev/null "songs/$song"
  expect "$song" "${message[$song]}"
done

# Every damaged instrument is loaded by this one; each gets its report.
run every_instrument 10 0 -c hostile.cfg -Ow -o /dev/null songs/every_instrument.mid
expect every_instrument "Error reading sample 1"
expect every_instrument "rate_zero.pat"
expect every_instrument "sample_past_data.sf2"
expect every_instrument "chunk_size_huge.sf2"
expect every_instrument "bomb.pat.gz: File too large"

# The whole list, the list naming itself and a command line.
run play_list 60 1 -c hostile.cfg -Ow -o /dev/null @songs/list.m3u
expect play_list "Probable loop in playlist files"
expect play_list "songs/vlq_runaway.mid"
[ -e "$work/command-ran" ] && fail "a play-list line ran a command"
run multiplying_lists 10 0 -c hostile.cfg -Ow -o /dev/null @lists/l0.m3u
expect multiplying_lists "Probable loop in playlist files"

# Damaged files played in place of the synthesis.
for pcm in pcm/short.wav pcm/nossnd.aiff; do
  run "-M $pcm" 10 0 -c hostile.cfg -M "$pcm" -Ow -o /dev/null songs/pitch_and_rpn.mid
done

# Configurations that cannot be read end the run with status 1 at once.
run bad.cfg 10 1 -c bad.cfg -Ow -o /dev/null songs/empty.mid
expect bad.cfg "bad.cfg: line 1: Tone bank must be between 0 and 127"
for cfg in loop.cfg nested/n0.cfg; do
  run "$cfg" 10 1 -c "$cfg" -Ow -o /dev/null songs/empty.mid
  expect "$cfg" "Probable source loop in configuration files"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "hostile files: all passed"
