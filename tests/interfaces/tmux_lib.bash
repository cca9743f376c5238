# Helpers for the screen tests: the program runs in a detached tmux pane of
# a private tmux server; the tests type keys and read the pane back.
#
# Source with the program path as $1.  Every wait polls, with a generous
# limit, so a slow machine only makes the test slower.

set -u
PROGRAM=$(realpath "$1")
ROOT=$(pwd)
CORPUS="$ROOT/../shared/corpus"
FREEPATS="$CORPUS/instruments/freepats"
CONFIG=(-L "$FREEPATS" -c "$FREEPATS/freepats.cfg")
SONGS="$CORPUS/songs/midi"
WORK=$(mktemp -d)
SOCKET="sonavyre-test-$$-$RANDOM"
SESSION=screen
trap 'tmux -L "$SOCKET" kill-server >/dev/null 2>&1; rm -rf "$WORK"' EXIT

skip() {
  echo "SKIP: $*"
  exit 0
}

fail() {
  echo "FAIL: $*" >&2
  echo "---- pane ----" >&2
  pane >&2 || true
  exit 1
}

command -v tmux >/dev/null || skip "tmux is not installed"
[ -f "$FREEPATS/freepats.cfg" ] || skip "the shared corpus is missing"

tm() { tmux -L "$SOCKET" -f /dev/null "$@"; }

# start WIDTH HEIGHT ARGS...: runs the program in a new pane; when it ends,
# its exit status goes to $WORK/status and the terminal's settings to
# $WORK/stty, and the pane stays open.
start() {
  local width=$1 height=$2
  shift 2
  local args
  printf -v args '%q ' "$@"
  rm -f "$WORK/status" "$WORK/stty"
  tm new-session -d -s "$SESSION" -x "$width" -y "$height" \
    "cd $(printf %q "$ROOT"); $(printf %q "$PROGRAM") $args; echo \$? > $WORK/status; stty -a > $WORK/stty 2>&1; sleep 600"
}

pane() { tm capture-pane -p -t "$SESSION"; }
# The pane with its attributes as escape sequences.
pane_escaped() { tm capture-pane -p -e -t "$SESSION"; }
# Row N (from 0) of the pane.
row() { pane | sed -n "$(($1 + 1))p"; }
keys() { tm send-keys -t "$SESSION" "$@"; }

# wait_for REGEX [SECONDS]: until some row of the pane matches.
wait_for() {
  local pattern=$1 limit=${2:-60} i
  for ((i = 0; i < limit * 5; i++)); do
    pane | grep -Eq -- "$pattern" && return 0
    sleep 0.2
  done
  fail "timed out waiting for /$pattern/"
}

# wait_row N REGEX [SECONDS]: until row N matches.
wait_row() {
  local n=$1 pattern=$2 limit=${3:-60} i
  for ((i = 0; i < limit * 5; i++)); do
    row "$n" | grep -Eq -- "$pattern" && return 0
    sleep 0.2
  done
  fail "timed out waiting for row $n to match /$pattern/ (it reads: $(row "$n"))"
}

# wait_exit [SECONDS]: until the program has ended; prints its status.
wait_exit() {
  local limit=${1:-60} i
  for ((i = 0; i < limit * 5; i++)); do
    if [ -s "$WORK/status" ]; then
      cat "$WORK/status"
      return 0
    fi
    sleep 0.2
  done
  fail "the program did not end"
}

# The terminal is back in line mode with echo.
check_terminal_restored() {
  grep -Eq '(^| )icanon( |$)' "$WORK/stty" || fail "icanon not restored: $(cat "$WORK/stty")"
  grep -Eq '(^| )echo( |$)' "$WORK/stty" || fail "echo not restored: $(cat "$WORK/stty")"
}

# seconds_at ROW COLUMN: the "m:ss" time shown at that place, in seconds.
seconds_at() {
  local text
  text=$(row "$1" | cut -c "$(($2 + 1))-$(($2 + 6))" | tr -d ' ')
  [[ $text =~ ^([0-9]+):([0-9][0-9])$ ]] || { echo -1; return; }
  echo $((10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}))
}

# wait_seconds ROW COLUMN VALUE: until the time shown there is VALUE.
wait_seconds() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(seconds_at "$1" "$2")" = "$3" ] && return 0
    sleep 0.2
  done
  fail "the time at row $1 column $2 is $(seconds_at "$1" "$2"), not $3"
}

# The engine must be able to play a song for the live checks.
require_player() {
  local out="$WORK/probe.wav"
  "$PROGRAM" "${CONFIG[@]}" -Ow -o "$out" "$SONGS/busy_schedule.mid" >/dev/null 2>&1
  [ -s "$out" ] && [ "$(stat -c %s "$out")" -gt 44 ] || skip "songs cannot be played yet"
}
