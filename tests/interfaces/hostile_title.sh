#!/usr/bin/env bash
# A song whose title and texts carry terminal escape sequences (here: "set the
# window title") is shown without them: the pane's title stays as it was, in
# both screen interfaces.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player

SONG="$WORK/hostile.mid"
python3 - "$SONG" <<'PY'
import struct, sys

def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)

def meta(kind, text):
    return b"\x00\xff" + bytes([kind]) + vlq(len(text)) + text

track = meta(3, b"\x1b]2;HACKED\x07Evil song\x1b[2J")
track += meta(1, b"\x1b]0;HACKED-TEXT\x07text")
for i in range(40):
    track += b"\x00\x90" + bytes([60 + i % 12, 100])
    track += vlq(240) + b"\x80" + bytes([60 + i % 12, 0])
    track += meta(5, b"\x1b]2;LY\x07a")
track += b"\x00\xff\x2f\x00"
data = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96)
data += b"MTrk" + struct.pack(">I", len(track)) + track
open(sys.argv[1], "wb").write(data)
PY

for interface in -int -iTt; do
  start 80 24 "${CONFIG[@]}" "$interface" -Od -o null "$SONG"
  before=$(tm display-message -p -t "$SESSION" '#{pane_title}')
  wait_for 'Evil song'
  sleep 3
  after=$(tm display-message -p -t "$SESSION" '#{pane_title}')
  [ "$after" = "$before" ] || fail "$interface: the pane title changed to '$after'"
  keys q
  wait_exit >/dev/null
  after=$(tm display-message -p -t "$SESSION" '#{pane_title}')
  [ "$after" = "$before" ] || fail "$interface: the pane title changed to '$after'"
  tm kill-session -t "$SESSION"
done
echo PASS
