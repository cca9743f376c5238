#!/usr/bin/env bash
# A song with a WRD script played through the program: the dumb tracer shows
# each command in order, the terminal tracer drives the screen, and a file
# output reads no script.
set -u
program=$1
work=$(mktemp -d /tmp/sonavyre-wrd-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

export HOME="$work"
python3 tools/make_wrd_fixtures.py "$work" || { echo "cannot make fixtures"; exit 1; }
python3 tools/make_patch.py "$work/p.pat" --sample wave=sine,loop=0:1000 >/dev/null ||
  { echo "cannot make the patch"; exit 1; }
printf 'bank 0\n0 %s/p.pat\n' "$work" >"$work/test.cfg"
cd "$work"

# Real time on ALSA's null device, which needs no sound card.
timeout 60 "$program" -c test.cfg -Od -o null -Wd song.mid >out.txt 2>err.txt
status=$?
if [ "$status" = 2 ] && grep -q "Couldn't open ALSA" out.txt err.txt; then
  echo "SKIP: ALSA's null device cannot be opened here"
  exit 0
fi
[ "$status" = 0 ] || fail "-Wd: exit status $status"
expected='@STARTUP(0)
Hello from the script
@COLOR(2)
@REM a remark
Second line
@FADE(0,15,0)'
traced=$(grep -xF -e '@STARTUP(0)' -e 'Hello from the script' -e '@COLOR(2)' -e '@REM a remark' \
  -e 'Second line' -e '@FADE(0,15,0)' out.txt)
[ "$traced" = "$expected" ] || { fail "-Wd: traced lines"; sed 's/^/    /' out.txt; }

# The terminal tracer: start-up clears the screen, texts end their lines.
timeout 60 "$program" -c test.cfg -Od -o null -Wt song.mid >tty.txt 2>&1 || fail "-Wt: exit status $?"
esc=$(printf '\033')
grep -qF "${esc}[0m${esc}[H${esc}[JHello from the script" tty.txt ||
  { fail "-Wt: start-up and first line"; cat -v tty.txt | sed 's/^/    /'; }
grep -qF "${esc}[2mSecond line" tty.txt || { fail "-Wt: colour and second line"; cat -v tty.txt; }

# A file output is not real time: the script is not read.
"$program" -c test.cfg -Ow -o out.wav -Wd song.mid >wav.txt 2>&1 || fail "-Ow: exit status $?"
if grep -q "Hello from the script" wav.txt; then fail "-Ow: the script was traced"; fi

[ "$failures" = 0 ] || exit 1
echo "WRD program tests passed"
