#!/usr/bin/env bash
# "SaveAs>" writes a byte-identical copy of the song being played, the
# decompressed song for a gzip file, and refuses to write over the song.
source "$(dirname "$0")/tmux_lib.bash" "$1"
require_player

ORIGINAL="$SONGS/relax_song.mid"
gzip -c "$ORIGINAL" > "$WORK/packed.mid.gz"
cp "$WORK/packed.mid.gz" "$WORK/packed.before"

start 100 30 "${CONFIG[@]}" -in -Od -o null "$ORIGINAL" "$WORK/packed.mid.gz"
wait_row 4 '^Time:'

save_as() {
  keys S C-u
  keys -l "$1"
  keys Enter
}

save_as "$WORK/copy.mid"
wait_for "Save as $WORK/copy.mid\.\.\.Done"
cmp -s "$ORIGINAL" "$WORK/copy.mid" || fail "the copy differs from the song"

keys n
wait_row 2 'packed.mid.gz'
save_as "$WORK/unpacked.mid"
wait_for "Save as $WORK/unpacked.mid\.\.\.Done"
cmp -s "$ORIGINAL" "$WORK/unpacked.mid" || fail "the gzip song was not saved decompressed"

save_as "$WORK/packed.mid.gz"
wait_for "$WORK/packed.mid.gz: Can't save file"
cmp -s "$WORK/packed.before" "$WORK/packed.mid.gz" || fail "the song itself was overwritten"

keys q
status=$(wait_exit)
[ "$status" = 0 ] || fail "exit status $status"
echo PASS
