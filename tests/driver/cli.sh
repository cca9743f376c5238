#!/usr/bin/env bash
# The program's start-up as a user sees it: banner, configuration search,
# option errors and their exit statuses, the usage text, termination.
set -u
program=$1
work=$(mktemp -d /tmp/sonavyre-cli-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/bin"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run NAME EXPECTED_STATUS COMMAND...: output of both streams in $work/out
run() {
  local name=$1 expected=$2
  shift 2
  "$@" >"$work/out" 2>&1
  local status=$?
  if [ "$status" != "$expected" ]; then
    fail "$name: exit status $status, expected $expected"
    sed 's/^/    /' "$work/out"
  fi
}

expect_text() { # NAME TEXT: $work/out contains the line TEXT
  grep -qxF -- "$2" "$work/out" || {
    fail "$1: no line '$2'"
    sed 's/^/    /' "$work/out"
  }
}

export HOME="$work/home"
unset SONAVYRE_OUTPUT_ID PAGER

# A song without notes, which plays with any configuration.
song="$work/song.mid"
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\4\0\377\057\0' >"$song"

# No arguments: the banner, even with no configuration anywhere.
run banner 0 "$program"
grep -q "Sonavyre version" "$work/out" || fail "banner: no version line"

# A copy of the program where no configuration is: both default places named.
cp "$program" "$work/bin/sonavyre"
run no-config 1 "$work/bin/sonavyre" x.mid
expect_text no-config "sonavyre: Can't read any configuration file."
expect_text no-config "Please check /etc/SONAVYRE.CFG or $work/bin/SONAVYRE.CFG"

# A home configuration alone does not count.
echo "dir /tmp" >"$work/home/.sonavyre.cfg"
run home-only 1 "$work/bin/sonavyre" x.mid
expect_text home-only "sonavyre: Can't read any configuration file."
rm "$work/home/.sonavyre.cfg"

# The program's own directory does.
printf 'bank 0\n0 piano.pat\n' >"$work/bin/SONAVYRE.CFG"
run program-dir 0 "$work/bin/sonavyre" -Ow -o "$work/x.wav" "$song"
rm "$work/bin/SONAVYRE.CFG"

# Invoked under another name: the messages use that name.
cp "$program" "$work/bin/other"
run other-name 1 "$work/bin/other" -x 'dir /tmp'
expect_text other-name "Try other -h for help"

# Options but no file.
run no-file 1 "$program" -x 'dir /tmp'
expect_text no-file "Try sonavyre -h for help"

# Option errors: the message, then the hint, exit status 1.
while IFS='|' read -r option message; do
  # shellcheck disable=SC2086
  run "option $option" 1 "$program" -x 'dir /tmp' $option -Ow -o "$work/x.wav" x.mid
  expect_text "option $option" "$message"
  expect_text "option $option" "Try sonavyre -h for help"
done <<'EOF'
-s 3000|Resampling frequency must be between 4000 and 65000
-O z|Playmode `z' is not compiled in.
-Owq|Unknown format modifier `q'
-Em|-Em: Illegal value
-I 5/33|Default program channel must be between 1 and 32
-D 33|Drum channel must be between 1 and 32, or between -1 and -32, or 0
-EFns=5|-EFns argument range is 0 to 4
-w r|-wr option is not supported
-ix|Interface `x' is not compiled in.
-idz|Unknown interface option `z'
-b 1|-b option is obsoleted.  Please use -EFdelay=b
-n 1|-n option is obsoleted.  Please use -EFns=<n>
-r|-r option is obsoleted.  Please use -EFreverb=1
-g 1|-g option is not supported
-W z|WRD Tracer `z' is not compiled in.
EOF

# A failing configuration text fails the run; a warning does not.
run bad-x 1 "$program" -x 'nonsense' -Ol x.mid
expect_text bad-x "(configuration): line 1: syntax error"
run warn-x 0 "$program" -x 'mailaddr x' -Ow -o "$work/x.wav" "$song"
expect_text warn-x "(configuration): line 1: Warning: Mail address x is not valid"

# Configuration texts with escapes read as several lines.
run escapes 0 "$program" -x 'bank 0\n0 piano.pat\nmailaddr a@b' -Ow -o "$work/x.wav" "$song"

# The freepats configuration reads without a message of its own.
freepats="$(cd "$(dirname "$0")/../.." && pwd)/../shared/corpus/instruments/freepats"
if [ -d "$freepats" ]; then
  run freepats 0 "$program" -L "$freepats" -c "$freepats/freepats.cfg" -idv -Ow -o "$work/x.wav" "$song"
  if grep -q "freepats.cfg" "$work/out"; then
    fail "freepats: the configuration reported something"
    sed 's/^/    /' "$work/out"
  fi
fi

# Usage text, through a pipe (not the pager).
PAGER=false "$program" -h | cat >"$work/out"
[ "${PIPESTATUS[0]}" = 0 ] || fail "usage: exit status"
expect_text usage "Usage:"
expect_text usage "  sonavyre [options] filename [...]"
expect_text usage "  -T n    Adjust tempo to n%; 120=play MOD files with an NTSC Amiga's timing"
for line in "  -Ow     RIFF WAVE file" "  -Ol     List MIDI event" "  -W-     No WRD trace" \
            "  -id     dumb interface"; do
  expect_text usage "$line"
done

# An output mode that cannot be opened; every WRD tracer opens.
run wav-dir 2 "$program" -x 'dir /tmp' -Ow -o "$work/no/such/dir/x.wav" x.mid
expect_text wav-dir "Couldn't open RIFF WAVE file (\`w')"
run wrd-open 0 "$program" -x 'dir /tmp' -Wt -Ol "$song"
# An interface that cannot be opened (no terminal in a new session).
if command -v setsid >/dev/null; then
  run no-terminal 3 setsid -w "$program" -x 'dir /tmp' -iT -Ol x.mid </dev/null
  expect_text no-terminal "Couldn't open vt100 interface (\`T')"
fi

# A -B for a mode without fragments is only a warning.
run fragments 0 "$program" -x 'dir /tmp' -B 4 -Ow -o "$work/x.wav" "$song"
expect_text fragments "RIFF WAVE file: -B option is ignored"

# A termination signal: its text at once, then the main thread ends the run
# with status 1 once it is free (here once the output, a named pipe that
# nobody reads yet, could be opened).  The signal is sent once the handler
# is in place, which the first debug message of the opening shows.  SIGHUP
# (the terminal went away) ends the run as SIGTERM does.  Every wait is
# bounded, and the pipe gets its reader by an open that cannot block (read
# and write), so a run that ends before it opens the pipe hangs nothing.
# (The first debug message seen was once the last run's: the signal then
# reached the shell's child before the program started, under load.)
mkfifo "$work/fifo"
# wait_for_text FILE TEXT SECONDS: whether TEXT appeared in FILE in time.
wait_for_text() {
  local i
  for ((i = 0; i < $3 * 10; ++i)); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
signal_ends_run() { # NAME SIGNAL TEXT
  # The last run's output goes first: text found is this run's own, so the
  # program has started (a signal before that would end the shell's child).
  rm -f "$work/out"
  "$program" -x 'dir /tmp' -idvvvv -Ow -o "$work/fifo" x.mid >"$work/out" 2>&1 &
  local pid=$! status i drainer
  if ! wait_for_text "$work/out" "Initialize for Critical Section" 60; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    fail "$1: the run never began to open its output"
    return
  fi
  kill -"$2" "$pid"
  wait_for_text "$work/out" "$3" 30 || fail "$1: no \"$3\" after the signal"
  exec 3<>"$work/fifo"
  cat <&3 >/dev/null &
  drainer=$!
  for ((i = 0; i < 600; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "$1: the run did not end within 60 s of the signal"
  fi
  wait "$pid"
  status=$?
  exec 3<&-
  kill "$drainer" 2>/dev/null
  wait "$drainer" 2>/dev/null
  [ "$status" = 1 ] || fail "$1: exit status $status, expected 1"
  expect_text "$1" "$3"
}
signal_ends_run terminate TERM "Terminated sig=0x0f"
signal_ends_run hangup HUP "Terminated sig=0x01"

# Exit status 1 when any named song could not be played; an output file
# that no song reached is not left behind (standard output and devices are
# never removed); per-song files exist only for songs that played.
run one-missing 1 "$program" -x 'dir /tmp' -Ow -o "$work/some.wav" "$song" "$work/missing.mid"
expect_text one-missing "$work/missing.mid: No such file or directory"
[ -s "$work/some.wav" ] || fail "one-missing: the played song's file is gone"
run all-missing 1 "$program" -x 'dir /tmp' -Ow -o "$work/none.wav" "$work/missing.mid"
[ -e "$work/none.wav" ] && fail "all-missing: a header-only file is left"
printf 'not a song' >"$work/junk.mid"
run unreadable 1 "$program" -x 'dir /tmp' -Ow -o "$work/junk.wav" "$work/junk.mid"
[ -e "$work/junk.wav" ] && fail "unreadable: a header-only file is left"
# A module that its reader refuses: the reader's message is the only one
# about the file (it is not read as a MIDI file after it), and the run
# fails without leaving a header-only file.
{ printf 'UN05'; head -c 200 /dev/zero; } >"$work/junk.uni"
run module-refused 1 "$program" -x 'dir /tmp' -Ow -o "$work/junk-module.wav" "$work/junk.uni"
[ -e "$work/junk-module.wav" ] && fail "module-refused: a header-only file is left"
[ "$(grep -c 'junk.uni:' "$work/out")" = 1 ] || fail "module-refused: not one message about the file"
grep -q "cannot read the APUN (APlayer) and UNI module" "$work/out" ||
  fail "module-refused: no message from the module reader"
grep -q "Not a MIDI file" "$work/out" && fail "module-refused: read as a MIDI file too"
"$program" -x 'dir /tmp' -Ow -o - "$work/missing.mid" >"$work/stdout.wav" 2>/dev/null
status=$?
[ "$status" = 1 ] || fail "stdout: exit status $status, expected 1"
[ -e "$work/stdout.wav" ] || fail "stdout: the redirected output was removed"
run device 1 "$program" -x 'dir /tmp' -Ow -o /dev/null "$work/missing.mid"
[ -c /dev/null ] || fail "device: /dev/null is gone"
mkdir "$work/songs"
cp "$song" "$work/songs/good.mid"
cp "$work/junk.mid" "$work/songs/bad.mid"
run per-song 1 "$program" -x 'dir /tmp' -Ow "$work/songs/good.mid" "$work/songs/bad.mid"
[ -s "$work/songs/good.wav" ] || fail "per-song: no file for the song that played"
[ -e "$work/songs/bad.wav" ] && fail "per-song: a file for the song that failed"
run all-good 0 "$program" -x 'dir /tmp' -Ow -o "$work/good.wav" "$song" "$song"
# An archive or a pattern that gives no song fails the run too.
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").write(sys.argv[2], "a.mid")' \
  "$work/songs.zip" "$song"
run no-member 1 "$program" -x 'dir /tmp' -Ow -o "$work/m.wav" "$work/songs.zip#b*.mid"
expect_text no-member "$work/songs.zip#b*.mid: No such member in the archive"
run one-member 1 "$program" -x 'dir /tmp' -Ow -o "$work/m.wav" "$work/songs.zip#a.mid" \
  "$work/missing.zip"
[ -s "$work/m.wav" ] || fail "one-member: the member that exists did not play"

# Control characters in a song's name: escaped in every message, never in an
# output file's name.
mkdir "$work/names"
odd=$(printf '%s/names/a\033[2Jb\007' "$work")
cp "$song" "$odd.mid"
run odd-name 1 "$program" -x 'dir /tmp' -idvv -Ow "$odd.mid" "$odd-missing.mid"
if grep -q "$(printf '\033')" "$work/out" || grep -q "$(printf '\007')" "$work/out"; then
  fail "odd-name: a raw control character reached the terminal"
fi
grep -qF 'a\x1B[2Jb\x07-missing.mid' "$work/out" || fail "odd-name: the name is not shown escaped"
[ -e "$work/names/a_[2Jb_.wav" ] || fail "odd-name: no per-song file a_[2Jb_.wav"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all start-up checks passed"
