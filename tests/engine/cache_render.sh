#!/usr/bin/env bash
# The pre-resampling cache as a user meets it: a corpus song sounds the same
# with the cache and without it (-S0), the cache's report appears only with
# the cache on, and a song whose notes are all bent finds nothing to cache.
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/../shared/corpus
patches=$corpus/instruments/freepats
song=$corpus/songs/midi/harp_harmony.mid
if [ ! -r "$song" ] || [ ! -r "$patches/freepats.cfg" ]; then
  echo "shared corpus missing: nothing to check"
  exit 0
fi
work=$(mktemp -d /tmp/sonavyre-cache-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

common=(-c "$patches/freepats.cfg" -L "$patches" -s 44100 -Ow -idv)

render() { # NAME OPTIONS... : renders $song into $work/NAME.wav, log in $work/NAME.log
  local name=$1
  shift
  "$program" "${common[@]}" "$@" -o "$work/$name.wav" "$song" >"$work/$name.log" 2>&1 ||
    fail "$name: exit status $?"
}

render cached
render plain -S0

grep -q '^Resample cache: Key [0-9]*/[0-9]*([0-9.]*%) Sample [0-9.]*[KM]/[0-9.]*[KM]([0-9.]*%)$' \
  "$work/cached.log" || { fail "no cache report with the cache on"; sed 's/^/    /' "$work/cached.log" | tail -20; }
grep -q 'Resample cache:\|pre-resampling cache hit' "$work/plain.log" &&
  fail "a cache report with -S0"

# Same length, and the same sound within the copies' interpolation.
python3 - "$work/cached.wav" "$work/plain.wav" <<'EOF' || fail "the cached rendering differs"
import array, math, operator, sys, wave

def frames(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 2, path
        data = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    return data

a, b = frames(sys.argv[1]), frames(sys.argv[2])
if len(a) != len(b):
    sys.exit("lengths differ: %d and %d values" % (len(a), len(b)))
sa = sum(map(operator.mul, a, a))
sb = sum(map(operator.mul, b, b))
sab = sum(map(operator.mul, a, b))
if sa == 0 or sb == 0:
    sys.exit("silent rendering")
r = sab / math.sqrt(sa * sb)
print("correlation %.6f over %d values" % (r, len(a)))
if r <= 0.999:
    sys.exit("correlation %.6f" % r)
EOF

# Two small songs on the piano (a looping sample): in the first every note
# is bent before it starts, so no pair can use a copy; in the second a note
# held for three seconds is cut from the count by a pitch-wheel event after
# one second (44100 samples, shown as 43.1K).
python3 - "$work" "$root/tools" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from smf import smf_file, note_on, note_off, end_of_track
bent = [(0, bytes([0xE0, 0x00, 0x50]))]
for k in range(8):
    bent += [(0, note_on(0, 60 + k, 100)), (240, note_off(0, 60 + k))]
held = [(0, note_on(0, 60, 100)), (960, bytes([0xE0, 0x00, 0x40])), (1920, note_off(0, 60))]
for name, events in (("bent", bent), ("held", held)):
    with open("%s/%s.mid" % (sys.argv[1], name), "wb") as f:
        f.write(smf_file(0, 480, [events + [(0, end_of_track())]]))
EOF
for name in bent held; do
  "$program" "${common[@]}" -o "$work/$name.wav" "$work/$name.mid" >"$work/$name.log" 2>&1 ||
    fail "$name: exit status $?"
done
grep -qx 'No pre-resampling cache hit' "$work/bent.log" ||
  { fail "bent song: no 'No pre-resampling cache hit'"; sed 's/^/    /' "$work/bent.log" | tail -20; }
grep -qx 'Resample cache: Key 1/1(100.0%) Sample 43.1K/43.1K(100.0%)' "$work/held.log" ||
  { fail "held note: not counted up to the pitch wheel"; sed 's/^/    /' "$work/held.log" | tail -20; }

[ "$failures" -eq 0 ] && echo "cache rendering: all checks passed"
exit $((failures > 0))
