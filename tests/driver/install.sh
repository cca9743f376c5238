#!/usr/bin/env bash
# cmake --install into a temporary prefix gives a program that plays a song
# from anywhere (with the default configuration it installs beside itself
# when the build found a General MIDI SoundFont), a manual page that man
# renders, and the default configuration in <prefix>/share/sonavyre.
set -u
program=$1
build=${SONAVYRE_BINARY_DIR:-$(dirname "$program")}
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
corpus=$root/../shared/corpus
[ -d "$corpus/songs/midi" ] || { echo "SKIP: the shared corpus is missing"; exit 0; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
for f in bin/sonavyre share/man/man1/sonavyre.1 share/sonavyre/sonavyre.cfg; do
  [ -s "$prefix/$f" ] || fail "$f was not installed: $(cat "$work/install.log")"
done
[ -x "$prefix/bin/sonavyre" ] || fail "the program is not executable"

# Played from elsewhere, with an empty home: only what was installed counts.
song=$corpus/songs/midi/relax_song.mid
mkdir -p "$work/home" "$work/elsewhere"
options=()
if [ -f "$build/SONAVYRE.CFG" ]; then
  [ -f "$prefix/bin/SONAVYRE.CFG" ] || fail "no SONAVYRE.CFG beside the installed program"
  grep -q "^source $prefix/share/sonavyre/sonavyre.cfg\$" "$prefix/bin/SONAVYRE.CFG" ||
    fail "SONAVYRE.CFG: $(cat "$prefix/bin/SONAVYRE.CFG")"
else
  echo "no General MIDI SoundFont in this build: played with the freepats set"
  options=(-L "$corpus/instruments/freepats" -c "$corpus/instruments/freepats/freepats.cfg")
fi
(cd "$work/elsewhere" && HOME=$work/home "$prefix/bin/sonavyre" "${options[@]}" \
   -Ow -o "$work/song.wav" "$song" >"$work/play.log" 2>&1) || fail "play: $(tail -5 "$work/play.log")"
size=$(stat -c %s "$work/song.wav" 2>/dev/null || echo 0)
[ "$size" -gt 1000000 ] || fail "the song gave $size bytes: $(tail -5 "$work/play.log")"
if command -v sox >/dev/null; then
  rms=$(sox "$work/song.wav" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')
  awk -v r="$rms" 'BEGIN { exit !(r > 0.001) }' || fail "the song is silent (RMS $rms)"
fi

if command -v man >/dev/null; then
  MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/sonavyre.1" >"$work/man.txt" 2>"$work/man.err" ||
    fail "man: $(cat "$work/man.err")"
  grep -q '^NAME' "$work/man.txt" && grep -q 'sonavyre - MIDI' "$work/man.txt" &&
    grep -q '^OPTIONS' "$work/man.txt" || fail "the page rendered as: $(head -20 "$work/man.txt")"
else
  echo "man is not installed: the page is not rendered"
fi
echo PASS
