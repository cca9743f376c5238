#!/usr/bin/env bash
# With the audio on standard output (-o -) the screen goes to the terminal
# and not a byte of it into the audio.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player

for interface in -in -iTt; do
  rm -f "$WORK/out.wav" "$WORK/tty.log" "$WORK/status"
  tm new-session -d -s "$SESSION" -x 100 -y 30 \
    "sleep 1; cd $(printf %q "$ROOT"); $(printf %q "$PROGRAM") ${CONFIG[*]} $interface -Ow -o - $(printf %q "$SONGS/train_filled_with_cash.mid") > $WORK/out.wav; echo \$? > $WORK/status; sleep 600"
  tm pipe-pane -t "$SESSION" -o "cat >> $WORK/tty.log"
  status=$(wait_exit 120)
  [ "$status" = 0 ] || fail "$interface: exit status $status"
  grep -aq 'Sonavyre v' "$WORK/tty.log" || fail "$interface: no screen on the terminal"
  [ "$(head -c 4 "$WORK/out.wav")" = RIFF ] || fail "$interface: the output does not start with a WAV header"
  if grep -aq -e 'Sonavyre v' -e 'Master volume' -e 'Audio queue' "$WORK/out.wav"; then
    fail "$interface: screen text in the audio"
  fi
  tm kill-session -t "$SESSION"
done
echo PASS
