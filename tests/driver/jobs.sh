#!/usr/bin/env bash
# --jobs: a play list made into per-song files by several processes gives
# the files and the exit status of a serial run, each song's messages whole
# and in list order.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
patches=$root/../shared/corpus/instruments/freepats
if [ ! -f "$patches/freepats.cfg" ]; then
  echo "corpus not found: skipped"
  exit 0
fi
work=$(mktemp -d /tmp/sonavyre-jobs-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
config=(-c "$patches/freepats.cfg" -L "$patches" -s 22050)

python3 "$root/tools/make_bench_songs.py" "$work/made" --list 12 >/dev/null
mkdir -p "$work/serial" "$work/jobs"
for d in serial jobs; do
  cp "$work/made/list/"*.mid "$work/made/one_note.mid" "$work/$d/"
  # Two songs that would write the same file, the later one short: its
  # file is the one that stays.
  cp "$root/../shared/corpus/songs/midi/tttheme2.mid" "$work/$d/same.mid"
  gzip -c "$work/made/list/short_0007.mid" >"$work/$d/same.mid.gz"
done
list() { # DIR: the play list, with a song that cannot be read in it
  echo "$1"/short_00*.mid "$1/missing.mid" "$1/one_note.mid" "$1/same.mid" "$1/same.mid.gz"
}

# shellcheck disable=SC2046
"$program" "${config[@]}" -Ow $(list "$work/serial") >"$work/serial.out" 2>&1
serial_status=$?
# shellcheck disable=SC2046
"$program" --jobs 4 "${config[@]}" -Ow $(list "$work/jobs") >"$work/jobs.out" 2>&1
jobs_status=$?
[ "$serial_status" = 1 ] || fail "serial run: exit status $serial_status, expected 1 (a song is missing)"
[ "$jobs_status" = "$serial_status" ] || fail "--jobs 4: exit status $jobs_status, serial $serial_status"

count=0
for f in "$work/serial/"*.wav; do
  count=$((count + 1))
  cmp -s "$f" "$work/jobs/$(basename "$f")" || fail "--jobs 4: $(basename "$f") differs from the serial run"
done
[ "$count" = 14 ] || fail "serial run: $count files, expected 14"
[ "$(ls "$work/jobs/"*.wav | wc -l)" = "$count" ] || fail "--jobs 4: not the serial run's files"
[ "$(stat -c %s "$work/jobs/same.wav")" -lt 1000000 ] || fail "same.wav: not the later song's"

# Each song's lines whole: the songs and their files in list order, as in
# the serial run.
steps() { grep -E '^(Playing|Output) ' "$1" | sed "s#$2#DIR#"; }
if ! diff <(steps "$work/serial.out" "$work/serial") <(steps "$work/jobs.out" "$work/jobs") >"$work/diff"; then
  fail "--jobs 4: songs and files not shown in list order"
  sed 's/^/    /' "$work/diff"
fi
grep -qxF "$work/jobs/missing.mid: No such file or directory" "$work/jobs.out" ||
  fail "--jobs 4: the missing song is not reported"

# One output file named by -o: played one after the other, as without --jobs.
"$program" --jobs=3 "${config[@]}" -Ow -o "$work/one.wav" "$work/made/list/short_0001.mid" \
  "$work/made/list/short_0002.mid" >/dev/null 2>&1 || fail "-o with --jobs: failed"
"$program" "${config[@]}" -Ow -o "$work/one-serial.wav" "$work/made/list/short_0001.mid" \
  "$work/made/list/short_0002.mid" >/dev/null 2>&1
cmp -s "$work/one.wav" "$work/one-serial.wav" || fail "-o with --jobs: not the serial run's file"

# A value taken by an option is not the count.
(cd "$work" && "$program" "${config[@]}" -Ow -o --jobs "$work/made/one_note.mid" >/dev/null 2>&1) ||
  fail "-o --jobs: failed"
[ -s "$work/--jobs" ] || fail "-o --jobs: no file named --jobs"

for bad in "--jobs 0" "--jobs=1025" "--jobs x" "--jobs"; do
  # shellcheck disable=SC2086
  "$program" "${config[@]}" -Ow "$work/made/one_note.mid" $bad >"$work/out" 2>&1
  status=$?
  [ "$status" = 1 ] || fail "$bad: exit status $status, expected 1"
  grep -q "Try sonavyre -h for help" "$work/out" || fail "$bad: no hint"
done
grep -q "requires an argument" "$work/out" || fail "--jobs: no message"

# A termination signal ends the children too.
mkdir -p "$work/term"
for i in $(seq 1 40); do cp "$root/../shared/corpus/songs/midi/tttheme2.mid" "$work/term/t$i.mid"; done
"$program" --jobs 2 "${config[@]}" -Ow "$work/term/"*.mid >"$work/term.out" 2>&1 &
pid=$!
sleep 0.5
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 1 ] || fail "terminated: exit status $status, expected 1"
sleep 0.2
left=$(ps -eo ppid= | awk -v p="$pid" '$1 == p' | wc -l)
[ "$left" = 0 ] || fail "terminated: $left processes left running"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all passed"
