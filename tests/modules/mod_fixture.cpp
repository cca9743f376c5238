/*
 * Helpers for module tests: they build a file from JSON, load it from memory, print a row as text
 * and check that a loaded module is consistent. Loads made through load_bytes share one report, so
 * a test has to read it before the next load. The prefix helper ties these together, loading ever
 * longer cuts of a file and checking each result.
 */
#include "mod_fixture.h"

#include <gtest/gtest.h>

#include "readers/modules/track.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

Bytes make_mod(const std::string& json) { return write_fixture("make_mod.py", json); }

namespace {
ModuleLoadReport last_report;
}

// Returns null when the load fails; the report is passed along either way.
ModulePtr load_bytes(const Bytes& file, int max_channels, bool curious, const std::string& name) {
  ByteReader in(file.data(), file.size());
  return module_load(in, max_channels, curious, &last_report, name);
}

// The reference is to the shared report, so a later load changes what it shows.
const ModuleLoadReport& last_load_report() { return last_report; }

// Gives each opcode as its number, with ":value" if it has an operand, as in "2:0 1:48 15:40". A
// missing track or row gives "none", while a row without opcodes gives an empty string.
std::string row_text(const Module& m, int pattern, int channel, int row) {
  const ModuleTrack* track = m.track_of(pattern, channel);
  if (!track) return "none";
  const auto bytes = track_seek_row(*track, static_cast<uint32_t>(row));
  if (!bytes) return "none";
  RowReader reader;
  reader.row_open(bytes);
  std::string text;
  while (!reader.row_done()) {
    const int op = reader.row_byte();
    const int size = opcode_operand_size(op);
    const int value = size == 2 ? reader.row_word() : size == 1 ? reader.row_byte() : 0;
    if (!text.empty()) text += ' ';
    text += std::to_string(op);
    if (size) {
      text += ':';
      text += std::to_string(value);
    }
  }
  return text;
}

// A failed ASSERT leaves only this function, so the caller carries on. Table sizes are checked
// before the loops index into them.
void expect_well_formed(const Module& m, const std::string& what, bool tracks_may_be_absent) {
  ASSERT_GE(m.channel_count, 1) << what;
  ASSERT_LE(m.channel_count, MODULE_MAX_CHANNELS) << what;
  ASSERT_GE(m.positions.size(), m.position_count) << what;
  // (A position may name the empty pattern behind the last one.)
  for (int p = 0; p < m.position_count; ++p)
    ASSERT_LE(m.positions[p], m.pattern_count) << what << " position " << p;
  ASSERT_EQ(m.tracks.size(), m.track_total) << what;
  // One entry more than the count, for the empty pattern behind the last.
  ASSERT_GE(m.pattern_rows.size(), size_t{m.pattern_count} + 1) << what;
  ASSERT_GE(m.pattern_tracks.size(), (size_t{m.pattern_count} + 1) * m.channel_count) << what;
  for (int p = 0; p < m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c) {
      const ModuleTrack* t = m.track_of(p, c);
      // Has to come before the index check, which an absent track may fail.
      if (tracks_may_be_absent && !t) continue;
      ASSERT_LT(m.pattern_tracks[static_cast<size_t>(p) * m.channel_count + c], m.track_total)
          << what;
      ASSERT_NE(t, nullptr) << what;
      for (uint32_t row = 0; row < m.pattern_rows[p]; ++row) {
        const auto bytes = track_seek_row(*t, row);
        if (!bytes) continue;
        // Every opcode stands whole inside its row, and notes are notes.
        size_t at = 1;
        // Starts at 1 because the row's first byte is not an opcode. An operand running past the
        // row leaves at beyond the size, which the equality check after the loop catches.
        while (at < bytes->size()) {
          const int op = (*bytes)[at];
          ASSERT_TRUE(op >= 1 && op <= OP_LAST) << what << " opcode " << op;
          if (op == OP_NOTE && at + 1 < bytes->size()) {
            ASSERT_LT((*bytes)[at + 1], MODULE_NOTES) << what;
          }
          at += 1 + static_cast<size_t>(opcode_operand_size(op));
        }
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

// Returns how many cuts loaded. step must be at least 1, or the loop would not advance.
int load_every_prefix(const Bytes& whole, size_t step, const std::string& what) {
  int loaded = 0;
  // Near the end the cuts grow by single bytes: with 1000 bytes and step 10, n goes 930, 940, 941
  // and on to 1000.
  for (size_t n = 0; n <= whole.size(); n += (n + 64 >= whole.size() ? 1 : step)) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const std::string label = what + " cut at " + std::to_string(n);
    if (ModulePtr m = load_bytes(cut, 32)) {
      expect_well_formed(*m, label, true);
      ++loaded;
    } else {
      EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << label;
    }
  }
  return loaded;
}
