// What the fuzz targets of the module formats check of a loaded module: the
// promises the player relies on, with every row read opcode by opcode and
// every sample frame touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "readers/modules/module_loader.h"
#include "readers/modules/track.h"

inline void fuzz_check(bool condition) {
  if (!condition) __builtin_trap();
}

inline void fuzz_walk_module(const Module& m) {
  fuzz_check(m.channel_count >= 1 && m.channel_count <= MODULE_MAX_CHANNELS);
  fuzz_check(m.positions.size() >= m.position_count && m.tracks.size() == m.track_total);
  fuzz_check(m.samples.size() == m.sample_count);
  fuzz_check(m.pattern_rows.size() > m.pattern_count);
  fuzz_check(m.pattern_tracks.size() >= (size_t{m.pattern_count} + 1) * m.channel_count);
  for (int p = 0; p < m.position_count; ++p) fuzz_check(m.positions[p] <= m.pattern_count);
  long sum = 0;
  for (int p = 0; p <= m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
      const ModuleTrack* t = m.track_of(p, c);
      if (!t) continue;
      // Row by row from the track's start (a seek for each row would take
      // the square of a MED pattern's 65536 lines).
      size_t at = 0;
      for (uint32_t row = 0; row < m.pattern_rows[p] && at < t->size();) {
        const size_t length = (*t)[at] & 0x1F;
        if (length == 0 || length > t->size() - at) break;
        RowReader reader;
        reader.row_open(std::span<const uint8_t>(*t).subspan(at, length));
        row += ((*t)[at] >> 5) + 1u;
        at += length;
        while (!reader.row_done()) {
          const int op = reader.row_byte();
          fuzz_check(op >= 1 && op <= OP_LAST);
          if (op == OP_NOTE) {
            fuzz_check(reader.row_byte() < MODULE_NOTES);
            continue;
          }
          reader.row_skip(op);
          sum += op;
        }
      }
    }
  for (const ModuleSample& s : m.samples) {
    fuzz_check(s.loop_end <= s.length && (!s.looping() || s.loop_start < s.loop_end));
    fuzz_check(s.volume <= 64);
    if (s.length == 0) continue;
    fuzz_check(s.data.size() == size_t{s.length} + MODULE_SAMPLE_PADDING);
    for (int16_t v : s.data) sum += v;
  }
  volatile long sink = sum;
  (void)sink;
}

// Loads `data` as a module with a channel limit and curiosity picked by its
// last byte, walks what loads, and reads the title.
inline void fuzz_module_input(const uint8_t* data, size_t size) {
  static const int kLimits[] = {32, 0, 4, 64};
  const uint8_t pick = size ? data[size - 1] : 0;
  ByteReader file(data, size);
  ModuleLoadReport report;
  if (ModulePtr m = module_load(file, kLimits[pick & 3], pick & 4, &report))
    fuzz_walk_module(*m);
  else
    fuzz_check(report.error != MODULE_ERR_NONE && file.position() == 0);
  ByteReader again(data, size);
  (void)module_read_title(again);
}
