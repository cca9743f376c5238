#!/usr/bin/env bash
# Faults while rendering: a full file system, a file-size limit, a pipe that
# closes early, SIGTERM and SIGINT in the middle of a file, and songs that
# fail in a play list.  Whatever was written stays a valid file whose header
# matches its length, and failures end with a message and a non-zero status.
set -u
program=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../../tools
work=$(mktemp -d /tmp/sonavyre-faults-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A looping sine as program 0, and a song of 2000 one-second notes: long
# enough that every fault below lands in the middle of it.
python3 "$tools/make_patch.py" sine.pat --sample wave=sine,freq=261.626,loop=0:1000 >/dev/null
printf 'dir %s\nbank 0\n0 sine.pat\n' "$work" >test.cfg
python3 - "$tools" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from smf import end_of_track, note_off, note_on, program, smf_file, tempo
events = [(0, tempo(500000)), (0, program(0, 0))]
for i in range(2000):
    events += [(0, note_on(0, 60 + i % 12, 100)), (192, note_off(0, 60 + i % 12))]
events.append((0, end_of_track()))
open("long.mid", "wb").write(smf_file(0, 96, [events]))
short = [(0, program(0, 0)), (0, note_on(0, 60, 100)), (96, note_off(0, 60)), (0, end_of_track())]
open("short.mid", "wb").write(smf_file(0, 96, [short]))
EOF

# check_wav NAME FILE: the RIFF and data sizes match the file, whole frames.
check_wav() {
  python3 - "$2" <<'EOF' || fail "$1: $2 is not a finished WAV file"
import os, struct, sys, wave
path = sys.argv[1]
size = os.path.getsize(path)
with open(path, "rb") as f:
    head = f.read(44)
riff, data = struct.unpack("<I", head[4:8])[0], struct.unpack("<I", head[40:44])[0]
if head[:4] != b"RIFF" or riff != size - 8 or data != size - 44:
    sys.exit("sizes %d/%d for a file of %d bytes" % (riff, data, size))
w = wave.open(path)
if w.getnframes() * w.getnchannels() * w.getsampwidth() != data:
    sys.exit("not whole frames")
EOF
}

# check_aiff NAME FILE: FORM size, sound-chunk size and frame count agree
# with the file.
check_aiff() {
  python3 - "$2" <<'EOF' || fail "$1: $2 is not a finished AIFF file"
import struct, sys
data = open(sys.argv[1], "rb").read()
if data[:4] != b"FORM" or struct.unpack(">I", data[4:8])[0] != len(data) - 8:
    sys.exit("FORM size does not match the file")
pos, frames, frame_bytes, sound = 12, None, None, None
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
    if cid == b"COMM":
        channels, frames, bits = struct.unpack(">hIh", data[pos + 8:pos + 16])
        frame_bytes = channels * ((bits + 7) // 8)
    elif cid == b"SSND":
        sound = size - 8
        if pos + 8 + size != len(data):
            sys.exit("sound chunk does not end with the file")
    pos += 8 + size + (size & 1)
if frames is None or sound is None or frames * frame_bytes != sound:
    sys.exit("frame count does not match the sound data")
EOF
}

# expect NAME FILE TEXT
expect() { grep -qF -- "$3" "$2" || fail "$1: no message '$3'"; }

# A full file system, mid-song.  A private mount namespace keeps the small
# file system from outliving the test; without one, /dev/full at least
# shows the failure to write the header.
if unshare -m true 2>/dev/null; then
  mkdir -p small
  unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs small && "$1" -c test.cfg -Ow -o small/out.wav long.mid >full.log 2>&1
                    echo $? >full.status; cp small/out.wav full.wav' sh "$program"
  status=$(cat full.status 2>/dev/null)
  if grep -q "mount" full.log 2>/dev/null || [ -z "$status" ]; then
    echo "note: no small file system could be mounted; full-disk case skipped"
  else
    [ "$status" = 2 ] || fail "full disk: exit status $status, expected 2"
    expect "full disk" full.log "small/out.wav: No space left on device"
    check_wav "full disk" full.wav
    # An AIFF header leaves the disk full in the middle of a frame: the file
    # is cut back to whole frames.
    unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs small && "$1" -c test.cfg -Oa -o small/out.aiff long.mid >full-aiff.log 2>&1
                      echo $? >full-aiff.status; cp small/out.aiff full.aiff' sh "$program"
    [ "$(cat full-aiff.status)" = 2 ] || fail "full disk (AIFF): exit status $(cat full-aiff.status)"
    check_aiff "full disk (AIFF)" full.aiff
  fi
fi
"$program" -c test.cfg -Ow -o /dev/full short.mid >devfull.log 2>&1
status=$?
[ "$status" = 2 ] || fail "/dev/full: exit status $status, expected 2"
expect "/dev/full" devfull.log "No space left on device"

# A file-size limit: the write fails (the signal is ignored), the file is
# finished at the limit.
(ulimit -f 1000; "$program" -c test.cfg -Ow -o limit.wav long.mid >limit.log 2>&1; echo $? >limit.status)
status=$(cat limit.status)
[ "$status" = 2 ] || fail "file-size limit: exit status $status, expected 2"
expect "file-size limit" limit.log "limit.wav: File too large"
check_wav "file-size limit" limit.wav

# Standard output into a pipe that closes after 100000 bytes: an error and
# status 2, in good time, not a silent death.
timeout -s KILL 60 "$program" -c test.cfg -Ow -o - long.mid long.mid 2>pipe.log | head -c 100000 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" = 2 ] || fail "closed pipe: exit status $status, expected 2"
expect "closed pipe" pipe.log "-: Broken pipe"

# A signal once the file has grown past 2 MB: the file is finished.
# signal_during NAME SIGNAL EXPECTED_STATUS TEXT
signal_during() {
  local name=$1 sig=$2 expected=$3 text=$4
  rm -f "$name.wav"
  "$program" -c test.cfg -Ow -o "$name.wav" long.mid >"$name.log" 2>&1 &
  local pid=$! waited=0
  while [ "$(stat -c %s "$name.wav" 2>/dev/null || echo 0)" -lt 2000000 ] && [ $waited -lt 3000 ]; do
    kill -0 $pid 2>/dev/null || break
    sleep 0.01
    waited=$((waited + 1))
  done
  if ! kill -0 $pid 2>/dev/null; then
    fail "$name: the render ended before the signal could be sent"
    return
  fi
  kill -"$sig" $pid
  local status=0
  wait $pid || status=$?
  [ "$status" = "$expected" ] || fail "$name: exit status $status, expected $expected"
  expect "$name" "$name.log" "$text"
  check_wav "$name" "$name.wav"
  local size
  size=$(stat -c %s "$name.wav")
  [ "$size" -lt 256013356 ] || fail "$name: the whole song was written"
}
signal_during sigterm TERM 1 "Terminated sig=0x0f"
signal_during sigint INT 0 "***BREAK"

# Songs that cannot be loaded do not stop the list: the last one is written,
# and the run's status says that not every song played.
printf 'MThd\0\0\0\6\0\0\0\1\0\0' >broken.mid
"$program" -c test.cfg -Ow -o list.wav missing.mid broken.mid short.mid >list.log 2>&1
status=$?
[ "$status" = 1 ] || fail "play list: exit status $status, expected 1"
expect "play list" list.log "missing.mid"
expect "play list" list.log "broken.mid"
check_wav "play list" list.wav
[ "$(stat -c %s list.wav)" -gt 44 ] || fail "play list: the good song was not written"

# Memory running out at every stage of a run, from loading the program up
# to playing (virtual memory limits rising until a run plays through): each
# run that ends with status 10 names the size it failed to get, and leaves
# no header-only file behind (none at all, or a finished one with audio).
# Sanitizer builds reserve far more address space and are skipped.
fonts=$here/../../../shared/corpus/instruments
if grep -qa __asan_init "$program"; then
  echo "memory limits: skipped (sanitizer build)"
else
  config=test.cfg song=short.mid
  if [ -f "$fonts/sf_GMbank.cfg" ] && [ -f "$here/../../../shared/corpus/songs/midi/5432gone_redfarn.mid" ]; then
    config="$fonts/sf_GMbank.cfg -L $fonts" song=$here/../../../shared/corpus/songs/midi/5432gone_redfarn.mid
  fi
  out_of_memory=0 played=0
  for limit in $(seq 8000 500 80000); do
    rm -f oom.wav
    # shellcheck disable=SC2086
    (ulimit -v $limit; "$program" -c $config -Ow -o oom.wav "$song" >oom.log 2>&1; echo $? >oom.status)
    status=$(cat oom.status)
    if [ "$status" = 0 ]; then
      played=1
      break
    fi
    [ "$status" = 127 ] && continue  # the program could not even be loaded
    [ "$status" = 10 ] || fail "memory limit $limit: exit status $status, expected 10 (or 0)"
    out_of_memory=$((out_of_memory + 1))
    grep -q "Sorry. Couldn't" oom.log || fail "memory limit $limit: no message"
    grep -q "Couldn't malloc 0 bytes" oom.log && fail "memory limit $limit: a size of 0 named"
    if [ -e oom.wav ]; then
      check_wav "memory limit $limit" oom.wav
      [ "$(stat -c %s oom.wav)" -gt 44 ] || fail "memory limit $limit: a header-only WAV left behind"
    fi
  done
  [ "$played" = 1 ] || fail "memory limits: no run played through"
  [ "$out_of_memory" -gt 0 ] || fail "memory limits: no run ran out of memory"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "run-time faults: all passed"
