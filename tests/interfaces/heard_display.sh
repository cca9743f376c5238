#!/usr/bin/env bash
# What the screens show follows what is heard, on ALSA's null device (which
# plays in real time): karaoke lyrics in the plain interface, the clock of
# the message view across a pause, the voice limit after O and o, a rate
# change at the R prompt, and the channel columns after a seek.  Timings are
# one-sided or loose: a loaded machine makes the sound late, never early.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player
python3 "$ROOT/tools/make_screen_fixtures.py" "$WORK" || fail "fixtures"

now() { echo "$EPOCHREALTIME"; }

# --- Lyrics in the plain interface, each line when it is sung -------------
# The lines begin at 1, 4 and 7 seconds of the song.  Rendering runs seconds
# ahead of the device, so lyrics shown when rendered would come all at once.
out="$WORK/plain.txt"
"$PROGRAM" "${CONFIG[@]}" -Od -o null "$WORK/karaoke.kar" > "$out" 2>&1 &
pid=$!
first="" last=""
for ((i = 0; i < 600; i++)); do
  [ -n "$last" ] && break
  [ -z "$first" ] && grep -q 'Morning comes' "$out" && first=$(now)
  grep -q 'Evening falls' "$out" && last=$(now)
  sleep 0.05
done
wait $pid || fail "plain run failed: $(cat "$out")"
[ -n "$first" ] && [ -n "$last" ] || fail "lyrics missing: $(cat "$out")"
awk -v a="$first" -v b="$last" 'BEGIN { exit !(b - a >= 4.5) }' ||
  fail "the third line came $(awk -v a="$first" -v b="$last" 'BEGIN { print b - a }') s after the first (sung 6 s apart)"
grep -q '^Title: Morning Song$' "$out" || fail "no karaoke title: $(cat "$out")"
grep -q '^Morning comes$' "$out" || fail "lyric line: $(cat "$out")"
grep -q '^over the hill$' "$out" || fail "lyric line: $(cat "$out")"
grep -q '^Evening falls$' "$out" || fail "a message ran on after the last lyric: $(cat "$out")"

# --- The clock of the message view (tracing off) across a pause -----------
# clock_log ROW COL SECONDS: "time value" at every change of the clock,
# and "time value end" at the end.
clock_log() {
  local end last=-2 v t
  end=$(awk -v t="$(now)" -v d="$3" 'BEGIN { printf "%.6f", t + d }')
  while :; do
    t=$(now)
    if awk -v t="$t" -v e="$end" 'BEGIN { exit !(t >= e) }'; then
      echo "$t $(seconds_at "$1" "$2") end"
      break
    fi
    v=$(seconds_at "$1" "$2")
    if [ "$v" != "$last" ]; then
      echo "$t $v"
      last=$v
    fi
    sleep 0.05
  done
}

# check_clock LOG LAUNCH PAUSE RESUME: the clock never shows more than has
# been played (wall time since launch, less the pause), nor falls behind
# the pace of its first step before the pause and after the resume, steps
# by one, at most once in half a second, holds still while paused and has
# moved on.
check_clock() {
  awk -v launch="$2" -v pause="$3" -v resume="$4" '
    function bad(why) { print why " (at " $1 - launch " s: " $2 ")"; failed = 1; exit 1 }
    {
      t = $1; v = $2
      if (v < 0) next
      played = t - launch
      if (t > resume) played -= resume - pause
      if (t > pause && t < resume) played = pause - launch
      if (v > played + 0.5) bad("the clock runs ahead of the sound")
      # The sound plays on at one second a second from the first step of
      # each stretch: the clock keeps up within its truncation and half a
      # second (and the sampling of the pane).
      segment = (t < pause) ? 1 : (t > resume ? 2 : 0)
      if (segment && n > 0 && v == pv + 1 && !(segment in anchor_t)) {
        anchor_t[segment] = t; anchor_v[segment] = v
      }
      if (segment in anchor_t && v < anchor_v[segment] + (t - anchor_t[segment]) - 1.7)
        bad("the clock falls behind the sound")
      if ($3 == "end") next
      if (n > 0) {
        if (t > pause + 0.3 && t < resume && v != pv) bad("the clock moved while paused")
        if (v != pv + 1 && !(t > pause && v == pv)) bad("the clock jumped from " pv)
        if (pt > resume + 0.3 && pt < t && t - pt < 0.5 && !(pt <= pause && t > pause)) bad("two steps within half a second")
      }
      pv = v; pt = t; n++
    }
    END { if (!failed && pv < 6) { print "the clock only reached " pv; exit 1 } }' "$1"
}

for interface in -in -iT; do
  if [ "$interface" = -in ]; then clock_row=4 clock_col=5; else clock_row=4 clock_col=6; fi
  launch=$(now)
  start 100 30 "${CONFIG[@]}" "$interface" -Od -o null "$SONGS/relax_song.mid"
  wait_row 4 '^Time:'
  log="$WORK/clock$interface.txt"
  clock_log $clock_row $clock_col 5 > "$log"
  keys s
  [ "$interface" = -iT ] && keys Enter
  pause=$(now)
  clock_log $clock_row $clock_col 2 >> "$log"
  keys s
  [ "$interface" = -iT ] && keys Enter
  resume=$(now)
  clock_log $clock_row $clock_col 5 >> "$log"
  why=$(check_clock "$log" "$launch" "$pause" "$resume") ||
    fail "$interface: $why; clock log: $(awk -v l="$launch" '{ printf "%.2f:%s%s ", $1 - l, $2, $3 }' "$log")"
  keys q
  [ "$interface" = -iT ] && keys Enter
  [ "$(wait_exit 20)" = 0 ] || fail "$interface: exit status"
  tm kill-session -t "$SESSION"
done

# --- The voice limit after O and o, traced and not ------------------------
for interface in -int -in; do
  start 100 30 "${CONFIG[@]}" "$interface" -Od -o null "$SONGS/relax_song.mid"
  wait_row 4 'Voices: *[0-9]+ /256'
  wait_for '^Time: +0:0[1-9]'
  keys O O O
  wait_row 4 'Voices: *[0-9]+ /259' 20
  keys o
  wait_row 4 'Voices: *[0-9]+ /258' 20
  keys q
  [ "$(wait_exit 20)" = 0 ] || fail "$interface: exit status"
  tm kill-session -t "$SESSION"
done

# --- A new sample rate at the R prompt --------------------------------------
# The device opens again at the rate typed, and the song goes on from the
# moment it had reached.
start 100 30 "${CONFIG[@]}" -in -Od -o null "$SONGS/relax_song.mid"
wait_for '^Time: +0:(0[6-9]|1[0-9])'
keys R
wait_row 29 '^Sample rate> 33075'
before=$(seconds_at 4 5)
t0=$(now)
keys C-u 2 2 0 5 0 Enter
sleep 2
pane | grep -q "Can't change sample rate" && fail "the rate was refused"
keys R
wait_row 29 '^Sample rate> 22050'
keys Escape
after=$(seconds_at 4 5)
most=$(awk -v b="$before" -v t0="$t0" -v t="$(now)" 'BEGIN { printf "%d", b + (t - t0) + 1 }')
[ "$after" -ge "$before" ] && [ "$after" -le "$most" ] ||
  fail "the clock read $before before the change and $after after it (at most $most)"
keys q
[ "$(wait_exit 20)" = 0 ] || fail "exit status"
tm kill-session -t "$SESSION"

# --- The channel columns after a seek --------------------------------------
# The song sets program, volume, expression and pan once, at its start; a
# seek clears the columns, and only the state it passed over can fill them.
start 100 30 "${CONFIG[@]}" -int -Od -o null "$WORK/held_chord.mid"
wait_row 7 '^01 .* 100 120 -32'
keys C-u C-u C-u f
for ((i = 0; i < 150; i++)); do
  [ "$(seconds_at 4 5)" -ge 8 ] && break
  sleep 0.2
done
[ "$(seconds_at 4 5)" -ge 8 ] || fail "no seek"
wait_row 7 '^01 .* 100 120 -32' 10
keys q
[ "$(wait_exit 20)" = 0 ] || fail "exit status"
echo PASS
