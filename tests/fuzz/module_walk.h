// What the format fuzz targets check of every module they load: the
// promises the player relies on, with every row read opcode by opcode and
// every sample frame touched.
#pragma once

#include <cstdint>

#include "readers/modules/module_loader.h"
#include "readers/modules/track.h"

inline void walk_check(bool condition) {
  if (!condition) __builtin_trap();
}

inline void walk_module(const Module& m) {
  walk_check(m.channel_count >= 1 && m.channel_count <= MODULE_MAX_CHANNELS);
  walk_check(m.positions.size() >= m.position_count && m.tracks.size() == m.track_total);
  walk_check(m.samples.size() == m.sample_count);
  walk_check(m.pattern_rows.size() > m.pattern_count);
  // A position may name the empty pattern behind the last.
  for (int i = 0; i < m.position_count; ++i) walk_check(m.positions[i] <= m.pattern_count);
  for (int c = 0; c < m.channel_count; ++c)
    walk_check(m.channel_panning[c] <= 255 || m.channel_panning[c] == MODULE_PANNING_SURROUND);
  long sum = 0;
  for (int p = 0; p < m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
      // No track (an AMF or UNI file may name none): empty rows.
      const ModuleTrack* t = m.track_of(p, c);
      if (!t) continue;
      for (uint32_t row = 0; row < m.pattern_rows[p]; ++row) {
        RowReader reader;
        reader.row_open(track_seek_row(*t, row));
        while (!reader.row_done()) {
          const int op = reader.row_byte();
          walk_check(op >= 1 && op <= OP_LAST);
          if (op == OP_NOTE) walk_check(reader.row_byte() < MODULE_NOTES);
          else reader.row_skip(op);
          sum += op;
        }
      }
    }
  for (const ModuleSample& s : m.samples) {
    walk_check(s.loop_end <= s.length && (!s.looping() || s.loop_start < s.loop_end));
    walk_check(s.volume <= 64);
    if (s.length == 0) continue;
    walk_check(s.data.size() == size_t{s.length} + MODULE_SAMPLE_PADDING);
    for (int16_t v : s.data) sum += v;
  }
  volatile long sink = sum;
  (void)sink;
}
