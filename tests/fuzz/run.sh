#!/usr/bin/env bash
# tests/fuzz/run.sh SECONDS [TARGET...]
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every kept regression input, then
# fuzzes each target for SECONDS seconds from its seeds.  Exits non-zero on
# any finding; the crashing input is left in build-fuzz/findings/TARGET/.
# FUZZ_SEED fixes libFuzzer's random seed, so that a run can be repeated
# input for input (the test suite's short run uses one).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DSONAVYRE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

corpus=../shared/corpus
# Damaged and hostile files of every kind, made fresh (small, and they start
# the fuzzers at the size and count checks).
hostile=build-fuzz/hostile
rm -rf "$hostile"
python3 tools/make_hostile.py "$hostile" >/dev/null
# Real files: whole directories where every file is small enough to mutate.
mkdir -p build-fuzz/seeds/patch build-fuzz/seeds/sf2
for f in 033_Metronome_Click 075_Claves 115_Wood_Block 079_Ocarina; do
  [ -f "$corpus/instruments/freepats/Tone_000/$f.pat" ] &&
    cp "$corpus/instruments/freepats/Tone_000/$f.pat" build-fuzz/seeds/patch/
done
find "$corpus/external/sf2" -name '*.sf2' -size -400k -exec cp {} build-fuzz/seeds/sf2/ \; 2>/dev/null || true
# (libFuzzer takes only directories as corpora: single files are copied.)
mkdir -p build-fuzz/seeds/config build-fuzz/seeds/playlist
cp "$hostile"/*.cfg build-fuzz/seeds/config/
cp "$hostile/songs/list.m3u" build-fuzz/seeds/playlist/
for f in "$corpus/instruments/freepats/freepats.cfg" "$corpus/instruments/sf_GMbank.cfg"; do
  [ -f "$f" ] && cp "$f" build-fuzz/seeds/config/
done
seeds_for() { # target -> prints seed directories and files
  local t=$1
  [ -d "tests/fuzz/seeds/$t" ] && echo "tests/fuzz/seeds/$t"
  case "$t" in
    module_play_fuzz)
      for f in xm it s3m mod med ult mtm far stm imf amf okt c669 gdm dsm uni stx; do
        [ -d "tests/fuzz/seeds/${f}_fuzz" ] && echo "tests/fuzz/seeds/${f}_fuzz"
      done ;;
    play_fuzz) echo tests/fuzz/seeds/smf_fuzz
               [ -d "$corpus/external/midi-edge-cases" ] && echo "$corpus/external/midi-edge-cases" ;;
    smf_fuzz) [ -d "$corpus/songs/midi" ] && echo "$corpus/songs/midi"
              [ -d "$corpus/external/midi-edge-cases" ] && echo "$corpus/external/midi-edge-cases"
              echo "$hostile/songs" ;;
    patch_fuzz) echo build-fuzz/seeds/patch; echo "$hostile/patches" ;;
    sf2_fuzz|sf_builder_fuzz) echo build-fuzz/seeds/sf2; echo "$hostile/fonts" ;;
    config_fuzz) echo build-fuzz/seeds/config ;;
    playlist_fuzz) echo build-fuzz/seeds/playlist ;;
  esac
  return 0
}

status=0
for t in "${targets[@]}"; do
  bin=build-fuzz/tests/fuzz/$t
  [ -x "$bin" ] || { echo "no fuzz target $t"; status=1; continue; }
  reg=tests/fuzz/regressions/$t
  if [ -d "$reg" ] && [ -n "$(ls -A "$reg")" ]; then
    echo "== $t: regression inputs"
    "$bin" -timeout=10 -rss_limit_mb=2048 "$reg"/* >/dev/null 2>build-fuzz/$t.regress.log || {
      echo "regression failure in $t:"; tail -30 build-fuzz/$t.regress.log; status=1; continue; }
  fi
  work=build-fuzz/corpus/$t
  findings=build-fuzz/findings/$t
  mkdir -p "$work" "$findings"
  mapfile -t seeds < <(seeds_for "$t")
  dict=()
  case "$t" in
    smf_fuzz|play_fuzz) dict=(-dict=tests/fuzz/dict/midi.dict) ;;
    config_fuzz) dict=(-dict=tests/fuzz/dict/config.dict) ;;
    sf2_fuzz|sf_builder_fuzz) dict=(-dict=tests/fuzz/dict/sf2.dict) ;;
  esac
  seed=()
  [ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
  echo "== $t: fuzzing for ${seconds}s"
  if ! "$bin" "${seed[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=262144 \
       -artifact_prefix="$findings/" -print_final_stats=1 "${dict[@]}" "$work" "${seeds[@]}" \
       >build-fuzz/$t.log 2>&1; then
    echo "finding in $t:"; tail -40 build-fuzz/$t.log; status=1
  else
    grep -E '^stat::number_of_executed_units' build-fuzz/$t.log | sed "s/^/   $t /" || true
  fi
done
exit $status
