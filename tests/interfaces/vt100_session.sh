#!/usr/bin/env bash
# The VT100 interface on an 80x24 terminal with the channel view (-iTt):
# the channel rows, typed commands with counts, the 79-character line, and
# q acting at once with the terminal given back.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player

start 80 24 "${CONFIG[@]}" -iTt -Od -o null "$SONGS/relax_song.mid"
wait_row 4 '^Time:'
for ((ch = 1; ch <= 16; ch++)); do
  row $((ch + 7)) | grep -Eq "^$(printf '%02d' $ch)( |$)" || fail "row $((ch + 7)): $(row $((ch + 7)))"
done
row 6 | grep -q '^Ch c d ef g a b' || fail "row 6: $(row 6)"
wait_for '^Time: +0:0[2-9]'

# Paused, a seek only moves the position: "ff2" is three seconds.
keys s Enter
sleep 1
paused=$(seconds_at 4 6)
keys ff2 Enter
wait_seconds 4 6 $((paused + 3))
keys v Enter
wait_for 'Master volume: 060 %'

# A typed line keeps at most 79 characters.
keys "$(printf 'x%.0s' $(seq 80))"
wait_row 2 '^x{79}$'
keys Enter
keys s Enter

keys q
status=$(wait_exit 10)
[ "$status" = 0 ] || fail "exit status $status"
check_terminal_restored
echo PASS
