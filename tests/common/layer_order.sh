#!/usr/bin/env bash
# The folders of the program form layers, and an #include may only point to
# its own layer or one below it (docs/ARCHITECTURE.md, "Layers").  From low
# to high:
#   0 platform common
#   1 textconv streams
#   2 readers (with readers/modules) instruments wrd
#   3 output
#   4 engine
#   5 interfaces
#   6 driver
# A lower layer that must call up does so through a hook the driver
# installs, never through an include.  Every quoted include of the program's
# sources is checked; one naming no known folder fails too, so that a new
# folder must be given its layer here.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

layers="platform:0 common:0 textconv:1 streams:1 readers:2 instruments:2 wrd:2
        output:3 engine:4 interfaces:5 driver:6"
folders=$(for entry in $layers; do printf '%s ' "${entry%%:*}"; done)

# shellcheck disable=SC2086
find $folders -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z |
  xargs -0 awk -v layers="$layers" '
    BEGIN {
      n = split(layers, entries, /[ \n]+/)
      for (i = 1; i <= n; i++) {
        if (entries[i] == "") continue
        split(entries[i], pair, ":")
        level[pair[1]] = pair[2] + 0
      }
    }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
      split(FILENAME, from_path, "/")
      from = from_path[1]
      target = $0
      sub(/^[^"]*"/, "", target)
      sub(/".*$/, "", target)
      split(target, to_path, "/")
      to = to_path[1]
      if (!(to in level) || index(target, "/") == 0) {
        printf "%s:%d: includes \"%s\", which is in no layer\n", FILENAME, FNR, target
        bad++
      } else if (level[to] > level[from]) {
        printf "%s:%d: %s (layer %d) includes %s (layer %d, above it)\n",
               FILENAME, FNR, from, level[from], target, level[to]
        bad++
      }
      edges++
    }
    END {
      if (bad) { printf "%d of %d includes break the layer order\n", bad, edges; exit 1 }
      printf "ok: %d includes keep the layer order\n", edges
    }'

# The control path (channels, events, voice allocation) works on the engine
# it is given, and the render path (the per-voice mixers, envelopes,
# resampling, SoundFont voices) on the render context mix_block makes from
# it: neither includes the header of the one engine the program plays with,
# and no header of the program does (so that none brings it in).
control_path="engine/channel.cpp engine/voice.cpp engine/polyphony.cpp"
render_path="engine/mixer.cpp engine/envelope.cpp engine/resample.cpp engine/sf_voice.cpp"
# shellcheck disable=SC2086
if reached=$(grep -l '#include "engine/engine_state.h"' $control_path $render_path $(find $folders -name '*.h')); then
  printf '%s: includes engine/engine_state.h; pass the engine instead\n' $reached
  exit 1
fi
