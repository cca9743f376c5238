#!/usr/bin/env bash
# --help and --version: exit status 0 and their texts, also where no
# configuration can be read; the long spellings of options work and an
# unknown one is an option error.
set -u
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# A copy of the program where no configuration is, with an empty home.
mkdir -p "$work/bin" "$work/home"
cp "$program" "$work/bin/sonavyre"
export HOME=$work/home
run() { "$work/bin/sonavyre" "$@" >"$work/out" 2>"$work/err"; }

run --help || fail "--help: status $? $(cat "$work/err")"
grep -q '^Usage:$' "$work/out" || fail "--help: no usage: $(head -5 "$work/out")"
grep -q '^  -s f    Set sampling frequency to f (Hz or kHz)$' "$work/out" || fail "--help: -s line"
grep -q '^  --output-mode=mode       -O$' "$work/out" || fail "--help: no long options"
cmp -s "$work/out" <("$work/bin/sonavyre" -h) || fail "--help and -h differ"

run --version || fail "--version: status $? $(cat "$work/err")"
grep -Eq '^sonavyre \(Sonavyre\) [0-9]+\.[0-9]+' "$work/out" || fail "--version: $(head -1 "$work/out")"
grep -q '^Build options:' "$work/out" || fail "--version: no build options"
grep -Eq '^  libraries: zlib [0-9]' "$work/out" || fail "--version: no libraries"
grep -q '^Configuration files, read in this order:' "$work/out" || fail "--version: no configuration files"
for path in /etc/SONAVYRE.CFG "$work/bin/SONAVYRE.CFG" /usr/local/share/sonavyre/sonavyre.cfg; do
  grep -qF "  $path" "$work/out" || fail "--version does not name $path: $(cat "$work/out")"
done
grep -qF "the first of $HOME/{sonavyre.cfg,_sonavyre.cfg,.sonavyre.cfg}  (none found)" "$work/out" ||
  fail "--version: the home files: $(cat "$work/out")"
[ ! -s "$work/err" ] || fail "--version wrote to standard error: $(cat "$work/err")"
# The limits it states are the ones the options hold to.
limits=$(grep -E '^  voices: [0-9]+ at most[^;]*; sample rates [0-9]+ to [0-9]+ Hz$' "$work/out") ||
  fail "--version: no voice and rate limits: $(cat "$work/out")"
read -r voices low high < <(echo "$limits" | sed -E 's/^  voices: ([0-9]+) [^;]*; sample rates ([0-9]+) to ([0-9]+) Hz$/\1 \2 \3/')
run -p "$voices" --version || fail "-p $voices (the stated most) refused: $(cat "$work/err")"
run -p $((voices + 1)) --version && fail "-p $((voices + 1)) (past the stated most) accepted"
for rate in "$low" "$high"; do
  run -s "$rate" --version || fail "-s $rate (a stated limit) refused: $(cat "$work/err")"
done
run -s $((low - 1)) --version && fail "-s $((low - 1)) (below the stated rates) accepted"
run -s $((high + 1)) --version && fail "-s $((high + 1)) (above the stated rates) accepted"

# --version stops the option pass where it stands, as -h does.
run -A 90 --version x.mid || fail "--version after an option: status $?"
run --no-such-option x.mid && fail "an unknown long option was accepted"
grep -q "unrecognized option '--no-such-option'" "$work/err" || fail "unknown: $(cat "$work/err")"
echo PASS
