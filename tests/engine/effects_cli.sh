#!/usr/bin/env bash
# Output effects from the command line: the anti-alias filter of -a reports
# its cutoff for patches recorded above the output rate, and only with -a;
# the effect options render a song to the end in every output encoding
# they touch.
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/../shared/corpus
patches=$corpus/instruments/freepats
if [ ! -r "$patches/freepats.cfg" ]; then
  echo "shared corpus missing: nothing to check"
  exit 0
fi
work=$(mktemp -d /tmp/sonavyre-effects-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

python3 - "$work/song.mid" "$root/tools" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from smf import smf_file, note_on, note_off, end_of_track
events = [(0, bytes([0xC0, 0]))]
for k in range(4):
    events += [(0, note_on(0, 60 + 4 * k, 100)), (240, note_off(0, 60 + 4 * k))]
with open(sys.argv[1], "wb") as f:
    f.write(smf_file(0, 480, [events + [(0, end_of_track())]]))
EOF

common=(-c "$patches/freepats.cfg" -L "$patches" -idv)

# The piano's waveforms are recorded at 44100 Hz or more: at 22050 Hz each
# one is filtered below half its rate.
"$program" "${common[@]}" -a -s 22050 -Ow -o "$work/aa.wav" "$work/song.mid" >"$work/aa.log" 2>&1 ||
  fail "-a: exit status $?"
grep -q '^Antialiasing: cutoff=[0-9.]*%$' "$work/aa.log" ||
  { fail "-a: no cutoff notice"; sed 's/^/    /' "$work/aa.log" | tail -20; }
grep -qx 'Antialiasing: cutoff=50.000000%' "$work/aa.log" ||
  fail "-a: no 50% cutoff for a 44100 Hz waveform at 22050 Hz"
"$program" "${common[@]}" -s 22050 -Ow -o "$work/plain.wav" "$work/song.mid" >"$work/plain.log" 2>&1 ||
  fail "no -a: exit status $?"
grep -q 'Antialiasing' "$work/plain.log" && fail "an anti-alias notice without -a"

# Every effect option plays the song to its end, for 16-bit, 8-bit and
# mono output.
for options in "-EFreverb=0" "-EFreverb=1,127" "-EFreverb=2" "-EFdelay=l" "-EFdelay=b,40" \
  "-EFns=4 -Ow8" "-EFns=2 -Ow8M" "-EFreverb=1,64 -OwM"; do
  # shellcheck disable=SC2086
  "$program" "${common[@]}" -Ow $options -o "$work/e.wav" "$work/song.mid" >"$work/e.log" 2>&1 ||
    { fail "$options: exit status $?"; sed 's/^/    /' "$work/e.log" | tail -10; continue; }
  grep -q 'Playing time' "$work/e.log" || fail "$options: the song did not end normally"
  [ "$(stat -c %s "$work/e.wav")" -gt 1000 ] || fail "$options: no audio written"
done

[ "$failures" -eq 0 ] && echo "effects from the command line: all checks passed"
exit $((failures > 0))
