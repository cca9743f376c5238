#!/usr/bin/env bash
# The program reads songs and patches from inside archives: one corpus song
# rendered from every archive kind, and with its patch taken from a zip,
# gives the same WAV file as from the plain files.  An archive named on the
# command line plays its members; a missing one is reported; a member whose
# name looks like a command is only a name.
set -euo pipefail

program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/../shared/corpus
patches=$corpus/instruments/freepats
song=$corpus/songs/midi/5432gone_redfarn.mid
patch=$patches/Tone_000/079_Ocarina.pat
if [ ! -f "$song" ] || [ ! -f "$patches/freepats.cfg" ]; then
  echo "corpus not found: skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the program away from the build directory, so that the default
# configuration beside it cannot change these renders.
mkdir -p "$work/bin"
cp "$program" "$work/bin/sonavyre"
program=$work/bin/sonavyre
python3 "$root/tools/make_archive_fixtures.py" "$work/fx" --song "$song" --patch "$patch"
fx=$work/fx

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

render() { # output, arguments...
  local out=$1
  shift
  "$program" -c "$patches/freepats.cfg" -L "$patches" -Ow -s 11025 -S0 -EFreverb=0 -idvv \
    -o "$out" "$@" >"$out.log" 2>&1 || true
}

render "$work/plain.wav" "$song"
[ -s "$work/plain.wav" ] || { cat "$work/plain.wav.log"; echo "FAIL: no plain render"; exit 1; }

for archive in songs.tar songs.tgz songs.zip songs-implode.zip songs-lh5.lzh songs-lh6.lzh \
               songs-lh1.lzh songs-lz5.lzh songs.mime; do
  render "$work/$archive.wav" "$fx/$archive#song.mid"
  cmp -s "$work/plain.wav" "$work/$archive.wav" || fail "$archive#song.mid renders differently"
done
render "$work/mail.wav" "mail:$fx/songs.mime#uu.mid"
cmp -s "$work/plain.wav" "$work/mail.wav" || fail "mail:songs.mime#uu.mid renders differently"

# Every program played with one patch, from the file and from a zip member.
render "$work/patch-plain.wav" -P "$patch" "$song"
render "$work/patch-zip.wav" -P "$fx/songs.zip#inst/patch.pat" "$song"
cmp -s "$work/patch-plain.wav" "$work/patch-zip.wav" || fail "the patch from the zip sounds different"
cmp -s "$work/patch-plain.wav" "$work/plain.wav" && fail "-P changed nothing"

# An archive on the command line stands for its members.
python3 - "$work" "$song" <<'EOF'
import sys, zipfile
work, song = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(work + '/only.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.write(song, 'only.mid')
with zipfile.ZipFile(work + '/named.zip', 'w') as z:
    z.writestr('touch ' + work + '/flag |', open(song, 'rb').read())
EOF
render "$work/only.wav" "$work/only.zip"
cmp -s "$work/plain.wav" "$work/only.wav" || fail "only.zip does not play its member"
grep -q "only.zip#only.mid" "$work/only.wav.log" || fail "only.zip#only.mid not named"

render "$work/missing.wav" "$work/missing.zip"
grep -q "missing.zip: Can't open" "$work/missing.wav.log" || fail "no report of the missing archive"

# Members named like commands, from the command line and from a play list.
printf '%s\n' "$work/named.zip" >"$work/list.m3u"
render "$work/named.wav" "$work/named.zip"
render "$work/listed.wav" "$work/list.m3u"
[ -e "$work/flag" ] && fail "a member's name ran a command"
cmp -s "$work/plain.wav" "$work/named.wav" || fail "the member named like a command did not play"
cmp -s "$work/plain.wav" "$work/listed.wav" || fail "the archive in the play list did not play"

if [ "$failures" -ne 0 ]; then
  for log in "$work"/*.log; do echo "== $log"; tail -5 "$log"; done
  exit 1
fi
echo "archive renders: all equal"
