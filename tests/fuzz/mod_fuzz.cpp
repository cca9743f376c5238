// Tracker modules from arbitrary bytes: recognition, the readers, the sample
// data and the title.  The whole input is the file; its last byte also picks
// the channel limit and curiosity.  Every loaded module is walked the way
// the player walks it.  The input is then read once more as raw sample data
// in a format its first byte picks (the decoders reached by formats whose
// readers come later).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/sample_data.h"
#include "readers/modules/track.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The promises of a loaded module, and every row read opcode by opcode.
void walk(const Module& m) {
  check(m.channel_count >= 1 && m.channel_count <= MODULE_MAX_CHANNELS);
  check(m.positions.size() >= m.position_count && m.tracks.size() == m.track_total);
  check(m.samples.size() == m.sample_count);
  long sum = 0;
  for (int p = 0; p <= m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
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
  const uint8_t pick = size ? data[size - 1] : 0;
  static const int kLimits[] = {32, 0, 4, 64};

  ByteReader file(data, size);
  ModuleLoadReport report;
  if (ModulePtr m = module_load(file, kLimits[pick & 3], pick & 4, &report)) walk(*m);
  else check(report.error != MODULE_ERR_NONE && file.position() == 0);
  ByteReader again(data, size);
  (void)module_read_title(again);

  if (size >= 4) {
    ModuleSample s;
    s.flags = static_cast<uint16_t>((data[0] & SAMPLE_FORMAT_BITS) | ((data[0] & 0xC0) << 2));
    s.length = (uint32_t{data[1]} << 8 | data[2]) * (1u + (data[3] & 0x0F));
    s.loop_start = data[3] >> 4;
    s.loop_end = s.length / 2;
    ByteReader in(data + 4, size - 4);
    normalise_sample_loops(s);
    if (load_sample_data(in, s) == 0 && s.length) {
      check(s.data.size() == size_t{s.length} + MODULE_SAMPLE_PADDING);
      check((s.flags & SAMPLE_FORMAT_BITS) == SAMPLE_MEMORY_FORMAT);
    }
  }
  return 0;
}
