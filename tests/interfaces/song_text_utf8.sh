#!/usr/bin/env bash
# Song texts in Shift-JIS, EUC-JP and Latin-1 reach a UTF-8 terminal as the
# right characters: the titles in the full-screen and VT100 headers and the
# texts the plain interface prints.  -t keeps its meaning, and a locale
# that is not UTF-8 gets Shift-JIS as before.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player
python3 "$ROOT/tools/make_screen_fixtures.py" "$WORK" || fail "fixtures"
export LANG=C.UTF-8 LC_ALL=
TITLE="夜明けのスキャット"

for interface in -in -iT; do
  start 100 30 "${CONFIG[@]}" "$interface" -Od -o null "$WORK/sjis_title.mid"
  if [ "$interface" = -in ]; then
    wait_row 3 "^Title: $TITLE\$"
  else
    wait_row 3 "^File: .*sjis_title.mid  \($TITLE\)\$"
  fi
  keys q
  [ "$interface" = -iT ] && keys Enter
  [ "$(wait_exit 20)" = 0 ] || fail "$interface: exit status"
  tm kill-session -t "$SESSION"
done

# plain SONG ARGS...: the "Sequence:" line the plain interface prints.
plain() {
  local song=$1
  shift
  "$PROGRAM" "${CONFIG[@]}" "$@" -Ow -o "$WORK/out.wav" "$WORK/$song" 2>&1 | grep -a '^Sequence: '
}
for song in sjis_title.mid euc_title.mid; do
  [ "$(plain $song)" = "Sequence: $TITLE" ] || fail "$song: $(plain $song | od -c | head -3)"
done
[ "$(plain latin1_title.mid)" = "Sequence: Café Élégant" ] || fail "latin1: $(plain latin1_title.mid)"

sjis=$(printf 'Sequence: %s' "$TITLE" | iconv -f UTF-8 -t SHIFT_JIS)
[ "$(plain euc_title.mid -t sjis)" = "$sjis" ] || fail "-t sjis: $(plain euc_title.mid -t sjis | od -c | head -3)"
[ "$(LANG=C plain euc_title.mid)" = "$sjis" ] || fail "LANG=C: $(LANG=C plain euc_title.mid | od -c | head -3)"
echo PASS
