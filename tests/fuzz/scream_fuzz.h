// What the Scream Tracker fuzz targets share: the input is a module file
// whose signature the target writes in (so that mutations reach the reader
// rather than recognition), loaded with a channel limit and curiosity that
// its last byte picks; a loaded module is walked the way the player walks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/track.h"

namespace scream_fuzz {

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

inline void walk(const Module& m) {
  check(m.channel_count >= 1 && m.channel_count <= MODULE_MAX_CHANNELS);
  check(m.positions.size() >= m.position_count && m.tracks.size() == m.track_total);
  check(m.samples.size() == m.sample_count);
  // A position may name the empty pattern behind the last (IT orders do).
  for (int p = 0; p < m.position_count; ++p) check(m.positions[p] <= m.pattern_count);
  long sum = 0;
  for (int p = 0; p <= m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
      // (An AMF file that the stamp turns into none of these may name no
      // track: 0xFFFF.)
      const uint16_t track = m.pattern_tracks[static_cast<size_t>(p) * m.channel_count + c];
      check(track < m.track_total || track == 0xFFFF || p == m.pattern_count);
      const ModuleTrack* t = m.track_of(p, c);
      if (!t) continue;
      for (uint32_t row = 0; row < m.pattern_rows[p]; ++row) {
        RowReader reader;
        reader.row_open(track_seek_row(*t, row));
        while (!reader.row_done()) {
          const int op = reader.row_byte();
          check(op >= 1 && op <= OP_LAST);
          reader.row_skip(op);
          sum += op;
        }
      }
    }
  for (const ModuleSample& s : m.samples) {
    check(s.loop_end <= s.length && (!s.looping() || s.loop_start < s.loop_end));
    check(s.volume <= 64);
    if (s.length == 0) continue;
    check(s.data.size() == size_t{s.length} + MODULE_SAMPLE_PADDING);
    for (int16_t v : s.data) sum += v;
  }
  volatile long sink = sum;
  (void)sink;
}

// Loads `data` with `stamp` written at `offset` (when the input reaches it).
inline void run(const uint8_t* data, size_t size, size_t offset, const char* stamp) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  std::vector<uint8_t> file(data, data + size);
  const size_t n = std::strlen(stamp);
  if (file.size() >= offset + n) std::memcpy(file.data() + offset, stamp, n);
  const uint8_t pick = size ? data[size - 1] : 0;
  static const int kLimits[] = {32, 0, 4, 64};

  ByteReader in(file.data(), file.size());
  ModuleLoadReport report;
  if (ModulePtr m = module_load(in, kLimits[pick & 3], pick & 4, &report))
    walk(*m);
  else
    check(report.error != MODULE_ERR_NONE);
  ByteReader again(file.data(), file.size());
  (void)module_read_title(again);
}

}  // namespace scream_fuzz
