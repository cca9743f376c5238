#!/usr/bin/env bash
# The full-screen interface on a 100x40 terminal, playing on ALSA's null
# device: the header, the clock, the list, the keys, the channel view, the
# help screen, and the terminal given back on quit.  The session traces
# (-int): the null device takes audio as fast as it comes, so only the
# traced display follows the clock.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player

FIRST="$SONGS/relax_song.mid"
SECOND="$SONGS/linns_basket.mid"
start 100 40 "${CONFIG[@]}" -int -Od -o null "$FIRST" "$SECOND"

wait_row 4 '^Time:'
row 0 | grep -q '^Sonavyre v[0-9]' || fail "row 0: $(row 0)"
row 4 | cut -c 41- | grep -q '^Voices:' || fail "row 4: $(row 4)"
row 5 | grep -q '^-\{34\} Audio queue:' || fail "row 5: $(row 5)"
row 2 | grep -q 'relax_song.mid' || fail "row 2: $(row 2)"

# The channel view with the sounding notes in reverse video.
wait_row 6 '^Ch cCdDefFgGaAb'
row 6 | grep -q 'Prg Vol Exp Pan S B$' || fail "row 6: $(row 6)"
row 7 | grep -Eq '^01( |$)' || fail "row 7: $(row 7)"
found=0
for ((i = 0; i < 100; i++)); do
  if pane_escaped | sed -n '8,39p' | cut -c 1-300 | grep -q $'\e\[7m'; then
    found=1
    break
  fi
  sleep 0.2
done
[ $found = 1 ] || fail "no note shown in reverse video"

# The clock runs with the music.
wait_for '^Time: +0:0[2-9]'
t0=$(seconds_at 4 5)
sleep 2.5
t1=$(seconds_at 4 5)
[ "$t1" -gt "$t0" ] || fail "the time did not advance ($t0 then $t1)"

# Volume: V and v step by 10 percent, Ctrl-U doubles the step.
keys V
wait_for 'Master volume: 080 %'
keys v v
wait_for 'Master volume: 060 %'
keys C-u V
wait_for 'Master volume: 080 %'

# Paused, a seek only moves the position, so the shown time is exact:
# Ctrl-U Ctrl-U f moves four seconds.
keys s
sleep 1
paused=$(seconds_at 4 5)
keys C-u C-u f
wait_seconds 4 5 $((paused + 4))
keys f
wait_seconds 4 5 $((paused + 5))
keys s

# The file list: the playing entry is marked, Down moves the cursor.
keys l
wait_row 7 '^001\*.*\(relax_song.mid\)'
row 8 | grep -q '^002 .*(linns_basket.mid)' || fail "row 8: $(row 8)"
pane_escaped | sed -n 8p | grep -q $'\e\[7m' || fail "the cursor is not on entry 1"
keys Down
sleep 0.5
pane_escaped | sed -n 9p | grep -q $'\e\[7m' || fail "the cursor did not move to entry 2"
pane | grep -q 'Master volume: 080 %' || fail "Down in the list changed the volume"
keys l

# Jump to entry 2.
keys J 2 Enter
wait_row 2 'linns_basket.mid'

# Help, and back.
keys h
wait_for 'NEW ncurses interface Help'
keys h
wait_row 6 '^Ch '


keys q
status=$(wait_exit)
[ "$status" = 0 ] || fail "exit status $status"
check_terminal_restored
tm kill-session -t "$SESSION"

# t leaves the channel view for the message window.  (Untraced, the engine
# then renders ahead to the song's end at once on the null device, and
# the queue sleeps until it would have been heard: nothing is polled
# meanwhile, so this run ends here.)
start 100 40 "${CONFIG[@]}" -int -Od -o null "$FIRST"
wait_row 6 '^Ch cCdDefFgGaAb'
keys t
wait_row 6 '^([^C]|C[^h]|$)'
echo PASS
