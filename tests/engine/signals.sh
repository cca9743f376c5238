#!/usr/bin/env bash
# A termination signal or a console break while a long song is written to a
# WAV file: the message, the exit status, and a header that holds the sizes
# of what was written.
set -u
program=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
freepats=$root/../shared/corpus/instruments/freepats
if [ ! -f "$freepats/freepats.cfg" ]; then
  echo "shared corpus missing: skipped"
  exit 0
fi
work=$(mktemp -d /tmp/sonavyre-signals-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Three hours with a note every eight one-second beats, so that playing
# never ends early.
python3 - "$root/tools" "$work/long.mid" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from smf import smf_file, tempo, end_of_track
track = [(0, tempo(1000000))]
for i in range(1350):
    track.append((0 if i == 0 else 96 * 8 - 10, bytes([0x90, 60, 100])))
    track.append((10, bytes([0x80, 60, 64])))
track.append((0, end_of_track()))
open(sys.argv[2], "wb").write(smf_file(0, 96, [track]))
PY

header_matches() { # FILE: the RIFF and data sizes are those of the file
  python3 - "$1" <<'PY'
import struct, sys, os
data = open(sys.argv[1], "rb").read()
size = len(data)
ok = (size >= 44 and data[:4] == b"RIFF" and struct.unpack("<I", data[4:8])[0] == size - 8
      and data[36:40] == b"data" and struct.unpack("<I", data[40:44])[0] == size - 44)
sys.exit(0 if ok else 1)
PY
}

# interrupt SIGNAL [stdout]: starts a run, sends the signal once the file
# has grown, and leaves the status in $status and the streams in $work/out,
# $work/err.  With "stdout" the WAV file is written to standard output.
interrupt() {
  rm -f "$work/out.wav"
  if [ "${2:-}" = stdout ]; then
    "$program" -c "$freepats/freepats.cfg" -L "$freepats" -s 8000 -Ow -o - \
      "$work/long.mid" >"$work/out.wav" 2>"$work/err" &
  else
    "$program" -c "$freepats/freepats.cfg" -L "$freepats" -s 8000 -Ow -o "$work/out.wav" \
      "$work/long.mid" >"$work/out" 2>"$work/err" &
  fi
  local pid=$!
  local tries=0
  while [ "$(stat -c %s "$work/out.wav" 2>/dev/null || echo 0)" -lt 1000000 ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ $tries -gt 3000 ]; then
      fail "$1: the song ended before the signal"
      break
    fi
    tries=$((tries + 1))
    sleep 0.01
  done
  kill "-$1" "$pid" 2>/dev/null
  wait "$pid"
  status=$?
}

interrupt TERM
[ "$status" = 1 ] || fail "SIGTERM: exit status $status, expected 1"
grep -qx "Terminated sig=0x0f" "$work/err" || fail "SIGTERM: no 'Terminated sig=0x0f' on stderr"
header_matches "$work/out.wav" || fail "SIGTERM: WAV header sizes differ from the file"

interrupt INT
[ "$status" = 0 ] || fail "SIGINT: exit status $status, expected 0"
grep -q "\*\*\*BREAK" "$work/out" || fail "SIGINT: no ***BREAK on stdout"
header_matches "$work/out.wav" || fail "SIGINT: WAV header sizes differ from the file"
size=$(stat -c %s "$work/out.wav")
# Three hours at 8000 Hz would be 345 MB: playing stopped.
[ "$size" -lt 300000000 ] || fail "SIGINT: playing did not stop ($size bytes)"

# With the audio on standard output the break text goes to standard error.
interrupt INT stdout
[ "$status" = 0 ] || fail "SIGINT, audio on stdout: exit status $status, expected 0"
grep -q "\*\*\*BREAK" "$work/err" || fail "SIGINT, audio on stdout: no ***BREAK on stderr"
if grep -aq "\*\*\*BREAK" "$work/out.wav"; then
  fail "SIGINT, audio on stdout: ***BREAK in the audio"
fi

exit $((failures > 0))
