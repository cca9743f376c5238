// Impulse Tracker modules from arbitrary bytes: the input (behind a forced
// "IMPM" mark, so that every input reaches the IT reader) is the file; its
// last byte also picks the channel limit and curiosity.  Every loaded module
// is walked the way the player walks it; a failure must leave an error code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/track.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void walk(const Module& m) {
  check(m.channel_count >= 1 && m.channel_count <= MODULE_MAX_CHANNELS);
  check(m.positions.size() >= m.position_count && m.tracks.size() == m.track_total);
  check(m.samples.size() == m.sample_count);
  check(m.pattern_rows.size() > m.pattern_count &&
        m.pattern_tracks.size() >= (size_t{m.pattern_count} + 1) * m.channel_count);
  long sum = 0;
  for (int p = 0; p < m.position_count; ++p) check(m.positions[p] <= m.pattern_count);
  for (int p = 0; p <= m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
      // (The empty pattern behind the last one has no tracks of its own.)
      if (p < m.pattern_count)
        check(m.pattern_tracks[static_cast<size_t>(p) * m.channel_count + c] < m.track_total);
      const ModuleTrack* t = m.track_of(p, c);
      if (!t) continue;
      for (uint32_t row = 0; row < m.pattern_rows[p]; ++row) {
        RowReader reader;
        reader.row_open(track_seek_row(*t, row));
        while (!reader.row_done()) {
          const int op = reader.row_byte();
          check(op >= 1 && op <= OP_LAST);
          if (op == OP_NOTE) check(reader.row_byte() < MODULE_NOTES);
          else reader.row_skip(op);
          sum += op;
        }
      }
    }
  for (const ModuleInstrument& ins : m.instruments)
    for (const ModuleEnvelope* e : {&ins.volume_envelope, &ins.panning_envelope, &ins.pitch_envelope}) {
      check(e->point_count <= MODULE_ENVELOPE_POINTS);
      if (e->point_count) check(e->loop_end < e->point_count && e->sustain_end < e->point_count);
    }
  for (const ModuleSample& s : m.samples) {
    check(s.loop_end <= s.length && (!s.looping() || s.loop_start < s.loop_end));
    if (s.length == 0) continue;
    check(s.data.size() == size_t{s.length} + MODULE_SAMPLE_PADDING);
    for (int16_t v : s.data) sum += v;
  }
  volatile long sink = sum;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  std::vector<uint8_t> file(data, data + size);
  if (file.size() < 4) file.resize(4);
  std::copy_n("IMPM", 4, file.begin());
  const uint8_t pick = file.back();
  static const int kLimits[] = {32, 0, 4, 64};

  ByteReader in(file.data(), file.size());
  ModuleLoadReport report;
  if (ModulePtr m = module_load(in, kLimits[pick & 3], pick & 4, &report)) walk(*m);
  else check(report.error != MODULE_ERR_NONE);
  ByteReader again(file.data(), file.size());
  (void)module_read_title(again);
  return 0;
}
