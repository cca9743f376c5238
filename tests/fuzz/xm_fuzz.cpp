// XM modules from arbitrary bytes.  An input that does not start with the
// XM identification gets one in front (so that mutations go to the header,
// patterns, instruments and samples, not to the signature); its last byte
// picks the channel limit.  Every loaded module is walked the way the player
// walks it, and the input's bytes are also run through the cell unpacker and
// converter on their own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/track.h"
#include "readers/modules/xm_loader.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void walk(const Module& m) {
  check(m.channel_count >= 1 && m.channel_count <= MODULE_MAX_CHANNELS);
  check(m.positions.size() >= m.position_count && m.tracks.size() == m.track_total);
  check(m.samples.size() == m.sample_count && m.instruments.size() == m.instrument_count);
  for (uint16_t p : m.positions) check(p < m.pattern_count || p == MODULE_END_POSITION);
  long sum = 0;
  for (int p = 0; p <= m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
      const ModuleTrack* t = m.track_of(p, c);
      if (!t) continue;
      for (uint32_t row = 0; row < m.pattern_rows[p] && row < 512; ++row) {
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
  for (const ModuleInstrument& ins : m.instruments)
    for (int n = 0; n < MODULE_NOTES; ++n) {
      check(ins.note_map[n] < MODULE_NOTES || ins.note_map[n] == 255);
      check(ins.note_sample[n] < m.sample_count || ins.note_sample[n] == 0xFFFF);
      sum += ins.volume_envelope.point_count + ins.panning_envelope.point_count;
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
  static const char kId[] = "Extended Module: ";
  std::vector<uint8_t> file;
  if (size < 17 || std::memcmp(data, kId, 17) != 0) {
    file.assign(kId, kId + 17);
    file.resize(37, ' ');
    file.push_back(0x1A);
  }
  file.insert(file.end(), data, data + size);
  const uint8_t pick = size ? data[size - 1] : 0;
  static const int kLimits[] = {32, 0, 4, 64};

  ByteReader in(file.data(), file.size());
  ModuleLoadReport report;
  if (ModulePtr m = module_load(in, kLimits[pick & 3], false, &report)) walk(*m);
  else check(report.error != MODULE_ERR_NONE);
  ByteReader again(file.data(), file.size());
  (void)module_read_title(again);

  // The cells of the input on their own, into one track.
  ByteReader cells(data, size < 4096 ? size : 4096);
  ModuleLoad load(cells);
  load.module.flags = MODULE_XM_PERIODS | MODULE_INSTRUMENTS;
  load.trackbuf_reset();
  XmCell cell;
  while (!cells.at_end() && xm_unpack_cell(cells, cell)) {
    xm_convert_cell(load, cell);
    load.trackbuf_end_row();
  }
  const ModuleTrack track = load.trackbuf_finish();
  for (uint32_t row = 0;; ++row) {
    const auto bytes = track_seek_row(track, row);
    if (!bytes) break;
    RowReader reader;
    reader.row_open(bytes);
    while (!reader.row_done()) {
      const int op = reader.row_byte();
      check(op >= 1 && op <= OP_LAST);
      reader.row_skip(op);
    }
  }
  return 0;
}
