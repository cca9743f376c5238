#!/usr/bin/env bash
# Fewer than 8 lines: the full-screen interface refuses to start, the program
# ends with status 3, and the terminal is left as it was.
source "$(dirname "$0")/tmux_lib.bash" "$1"

start 80 7 "${CONFIG[@]}" -in -Ow -o "$WORK/out.wav" "$SONGS/busy_schedule.mid"
status=$(wait_exit)
[ "$status" = 3 ] || fail "exit status $status"
wait_for '^Error: Screen is too small\.$'
check_terminal_restored
echo PASS
