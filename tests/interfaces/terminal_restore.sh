#!/usr/bin/env bash
# A termination signal ends the program through its orderly exit (status 1),
# and both screen interfaces give the terminal back in line mode with echo.
# So does a second signal right after the first, which ends the process at
# once unless the orderly exit came first.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player

for signals in 1 2; do
  for interface in -int -iTt; do
    start 80 24 "${CONFIG[@]}" "$interface" -Od -o null "$SONGS/relax_song.mid"
    wait_for '^Time: +0:0[1-9]'
    shell=$(tm display-message -p -t "$SESSION" '#{pane_pid}')
    pid=$(pgrep -P "$shell" -x sonavyre) || fail "$interface: the program is not running"
    if [ $signals = 1 ]; then
      kill -TERM "$pid"
    else
      kill -TERM "$pid"; kill -TERM "$pid" 2>/dev/null
    fi
    status=$(wait_exit 30)
    [ "$status" = 1 ] || fail "$interface, $signals signals: exit status $status"
    check_terminal_restored
    tm kill-session -t "$SESSION"
  done
done
echo PASS
