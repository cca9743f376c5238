/*
 * Builds module files by running the Python writers on JSON, and checks what the loader makes of
 * them. The checker walks positions, tracks and samples of a loaded module and fails the test on
 * the first broken rule. The prefix loop feeds shortened copies to the loader: those that load go
 * through the same checker, the others must have set an error.
 */
#include "format_fixture.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "readers/modules/module_error.h"
#include "readers/modules/track.h"
#include "support/test_paths.h"

Bytes make_fixture(const std::string& tool, const std::string& json) {
  static int serial = 0;
  const std::string base = temp_dir() + "/" + tool + std::to_string(++serial);
  {
    // The inner scope closes the stream, so the JSON is on disk before the writer opens it.
    std::ofstream out(base + ".json");
    out << json;
  }
  const std::string command = "python3 '" + source_dir() + "/tools/" + tool + "' '" + base +
                              ".json' '" + base + ".bin'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(base + ".bin");
}

void expect_playable(const Module& m, const std::string& what) {
  ASSERT_GE(m.channel_count, 1) << what;
  ASSERT_LE(m.channel_count, MODULE_MAX_CHANNELS) << what;
  ASSERT_GE(m.positions.size(), m.position_count) << what;
  for (int p = 0; p < m.position_count; ++p)
    ASSERT_LE(m.positions[p], m.pattern_count) << what << " position " << p;
  ASSERT_EQ(m.tracks.size(), m.track_total) << what;
  // One entry beyond the last pattern is required, because a position may equal pattern_count.
  ASSERT_GE(m.pattern_rows.size(), size_t{m.pattern_count} + 1) << what;
  ASSERT_GE(m.pattern_tracks.size(), (size_t{m.pattern_count} + 1) * m.channel_count) << what;
  for (int p = 0; p < m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
      const ModuleTrack* t = m.track_of(p, c);
      if (!t) continue;
      for (uint32_t row = 0; row < m.pattern_rows[p]; ++row) {
        const auto bytes = track_seek_row(*t, row);
        if (!bytes) break;
        // Opcodes start at byte 1 of a row; byte 0 is not one.
        size_t at = 1;
        while (at < bytes->size()) {
          const int op = (*bytes)[at];
          ASSERT_TRUE(op >= 1 && op <= OP_LAST) << what << " opcode " << op;
          if (op == OP_NOTE && at + 1 < bytes->size()) {
            ASSERT_LT((*bytes)[at + 1], MODULE_NOTES) << what;
          }
          at += 1 + static_cast<size_t>(opcode_operand_size(op));
        }
        // An operand running past the row would leave `at` beyond the size.
        ASSERT_EQ(at, bytes->size()) << what << " row " << row;
      }
    }
  ASSERT_EQ(m.samples.size(), m.sample_count) << what;
  for (const ModuleSample& s : m.samples) {
    ASSERT_LE(s.loop_end, s.length) << what;
    if (s.looping()) {
      ASSERT_LT(s.loop_start, s.loop_end) << what;
    }
    if (s.length > 0) {
      ASSERT_EQ(s.data.size(), size_t{s.length} + MODULE_SAMPLE_PADDING) << what;
    }
    ASSERT_LE(s.volume, 64) << what;
  }
}

int load_every_prefix(const Bytes& whole, size_t step) {
  int loaded = 0;
  // Goes by `step`, then by single bytes over the last 64. A step from 1 to 65 cannot jump past
  // the whole file.
  for (size_t n = 0; n <= whole.size(); n += (n + 64 >= whole.size() ? 1 : step)) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const std::string what = "cut at " + std::to_string(n);
    if (ModulePtr m = load_bytes(cut, 32)) {
      expect_playable(*m, what);
      ++loaded;
    } else {
      EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << what;
    }
  }
  return loaded;
}
