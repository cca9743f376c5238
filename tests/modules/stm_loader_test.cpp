// The STM reader on generated files: header, signatures, samples and where
// their data lies, cells and commands, orders, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "readers/modules/module_error.h"
#include "scream_fixture.h"

namespace {

// 48 header bytes, 31 sample headers of 32 bytes and 128 one-byte orders: 48 + 992 + 128 = 1168.
constexpr size_t PATTERNS_AT = 1168;

// Cells are [pattern, row, channel, fields], while the cases of CellsBecomeOpcodes name the
// channel before the row. The samples cover a plain loop, a length of 1, a loop that starts past
// the data and one that ends past it, so HeaderAndSamples depends on these lengths and loops.
const char* const SONG = R"({
  "format": "stm", "title": "Two patterns", "orders": [0, 1, 0], "pattern_count": 2,
  "samples": [
    {"file_name": "bass.smp", "length": 37, "loop_start": 5, "loop_end": 30, "volume": 50,
     "c2": 8448},
    {"file_name": "one", "length": 1},
    {"file_name": "lead", "length": 20, "loop_start": 25, "loop_end": 40, "c2": 16896},
    {"file_name": "pad", "length": 10, "loop_start": 0, "loop_end": 200, "volume": 99}
  ],
  "cells": [
    [0, 0, 0, {"note": 35, "instrument": 1, "volume": 40, "command": 1, "parameter": 96}],
    [0, 1, 1, {"note": 254, "volume": 20}],
    [0, 2, 2, {"note": 252, "instrument": 3}],
    [0, 3, 3, {"volume": 64}],
    [0, 4, 0, {"note": 251, "volume": 65}],
    [1, 63, 3, {"note": 0, "instrument": 31, "volume": 0, "command": 3, "parameter": 18}]
  ],
  "raw_cells": [[1, 0, 0, 255, 13, 81, 112]]
})";

}  // namespace

TEST(StmLoader, HeaderAndSamples) {
  const Bytes file = make_scream(SONG);
  ModulePtr m = load_bytes(file, 32);
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->name, "Two patterns");
  EXPECT_EQ(m->format_name, "Screamtracker 2");
  EXPECT_EQ(m->channel_count, 4);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(m->channel_panning[c], c & 1 ? 64 : 192) << c;
  EXPECT_EQ(m->initial_speed, 6);  // tempo byte 0x60
  EXPECT_EQ(m->initial_tempo, 125);
  EXPECT_EQ(m->flags, MODULE_S3M_SLIDES);
  // The sample table has 31 fixed slots, so the count stays 31 though SONG describes only four
  // samples.
  EXPECT_EQ(m->sample_count, 31);
  EXPECT_EQ(m->instrument_count, 31);
  EXPECT_EQ(m->pattern_count, 2);
  EXPECT_EQ(m->track_total, 8);
  EXPECT_EQ(m->position_count, 3);

  const ModuleSample& bass = m->samples[0];
  EXPECT_EQ(bass.name, "bass.smp");
  EXPECT_EQ(bass.speed, 8363);  // 8448 x 8363 / 8448
  EXPECT_EQ(bass.volume, 50);
  EXPECT_EQ(bass.length, 37u);
  EXPECT_TRUE(bass.looping());
  EXPECT_EQ(bass.loop_start, 5u);
  EXPECT_EQ(bass.loop_end, 30u);
  EXPECT_EQ(bass.flags & SAMPLE_FORMAT_BITS, SAMPLE_16BIT | SAMPLE_SIGNED);
  // The first data starts at the first multiple of 16 after the patterns;
  // make_s3m.py writes the bytes (i * 7 + 1) there.
  const size_t data_at = PATTERNS_AT + 2 * 1024;
  EXPECT_EQ(bass.file_offset, data_at);
  EXPECT_EQ(file[data_at], 1);
  EXPECT_EQ(bass.data[0], 1 << 8);
  // The last value inside the loop: 29 x 7 + 1 = 204, or 0xCC, which is negative as the high byte
  // of an int16_t.
  EXPECT_EQ(bass.data[29], static_cast<int16_t>(((29 * 7 + 1) & 0xFF) << 8));

  EXPECT_EQ(m->samples[1].length, 0u);  // a length of 1 is no sample
  // Data blocks start on multiples of 16: bass fills bytes 3216 to 3252, so the next block is at
  // 3264. The one-byte sample still takes up room, which puts lead at 3280.
  EXPECT_EQ(m->samples[1].file_offset, (data_at + 37 + 15) / 16 * 16);
  const ModuleSample& lead = m->samples[2];
  EXPECT_EQ(lead.file_offset, (m->samples[1].file_offset + 1 + 15) / 16 * 16);
  EXPECT_EQ(lead.speed, 16726);
  EXPECT_FALSE(lead.looping());  // the loop begins past the sample
  EXPECT_EQ(lead.data[0], 1 << 8);
  const ModuleSample& pad = m->samples[3];
  EXPECT_TRUE(pad.looping());
  EXPECT_EQ(pad.loop_end, 10u);  // limited to the length
  EXPECT_EQ(pad.volume, 64);
  EXPECT_FALSE(m->samples[4].looping());  // loop end 0xFFFF: no loop

  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Two patterns");
}

TEST(StmLoader, SignaturesNameTheTracker) {
  struct Case {
    const char* signature;
    const char* name;
  };
  for (const Case& c : {Case{"!Scream!", "Screamtracker 2"},
                        Case{"BMOD2STM", "Converted by MOD2STM (STM format)"},
                        Case{"WUZAMOD!", "Wuzamod (STM format)"}}) {
    ModulePtr m = load_bytes(make_scream(std::string(R"({"format": "stm", "signature": ")") +
                                         c.signature + R"(", "title": [65, 0, 66]})"));
    ASSERT_TRUE(m) << c.signature;
    EXPECT_EQ(m->format_name, c.name);
    EXPECT_EQ(m->name, "A");  // the name ends at its first zero byte
  }
}

// row_text gives a row as opcode:argument pairs. Instruments count from 1 in the file and from 0
// in the opcode, so instrument 31 shows as 2:30.
TEST(StmLoader, CellsBecomeOpcodes) {
  ModulePtr m = load_bytes(make_scream(SONG));
  ASSERT_TRUE(m);
  struct Case {
    int pattern, channel, row;
    const char* expected;
    const char* what;
  };
  // The raw cell's volume is split over two bytes: the low three bits of 0x0D give 5 and the high
  // nibble of 0x51 gives 0x50 / 2 = 40, together 45. The upper bits, 13 >> 3, are instrument 1.
  const Case cases[] = {
      {0, 0, 0, "2:0 1:51 15:40 18:6", "note 0x23 is 2 x 12 + 3 + 24, speed from the high nibble"},
      {0, 1, 1, "15:0", "note cut 254 ignores the volume"},
      {0, 2, 2, "2:2 15:0", "note cut 252"},
      {0, 3, 3, "15:64", "volume 64 without a note"},
      {0, 0, 4, "", "251 is no note, 65 no volume"},
      {1, 3, 63, "2:30 1:24 15:0 16:12", "instrument 31, volume 0, break 0x12 is row 12"},
      {1, 0, 0, "2:0 15:45 18:7", "b1 0x0D, b2 0x51: instrument 1, volume 45, command A"},
      {0, 1, 0, "", "an empty cell"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, c.pattern, c.channel, c.row), c.expected) << c.what;
}

TEST(StmLoader, Commands) {
  // Row r holds command r with parameter 0x34 (no note, no volume).
  std::string cells;
  // The bytes 1 and 0x80 make instrument 0 and volume 64 + 1 = 65, which both count as none, so
  // only the command's opcodes remain in the row.
  for (int command = 0; command < 16; ++command)
    cells += (command ? ", " : "") + std::string("[0, ") + std::to_string(command) +
             ", 0, 255, 1, " + std::to_string(0x80 | command) + ", 52]";
  cells += ", [0, 16, 0, 255, 1, 128, 0]";  // command 0 without a parameter
  ModulePtr m = load_bytes(make_scream(R"({"format": "stm", "raw_cells": [)" + cells + "]}"));
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  // Indexed by row. Command 1 takes the high nibble of 0x34 as speed 3, command 3 reads it as the
  // decimal digits 34, and commands 11 and 12 give two opcodes each. Commands 13 to 15 give none.
  const char* const expected[] = {
      "3:52",       "18:3",       "14:52", "16:34", "20:52", "21:52", "22:52", "6:52",
      "7:52",       "23:52",      "3:52",  "7:0 20:52", "6:0 20:52", "", "", "", ""};
  for (int row = 0; row <= 16; ++row)
    EXPECT_EQ(row_text(*m, 0, 0, row), expected[row]) << "row " << row;
}

TEST(StmLoader, OrdersAndPositions) {
  struct Case {
    const char* orders;
    int patterns;
    std::vector<uint16_t> positions;
  };
  // Order 99 ends the song, so the 1 behind it is not played. Order 7 of a song with five patterns
  // gives one position of pattern 0 and drops the order after it.
  const Case cases[] = {
      {"[0, 1, 99, 1]", 2, {0, 1}},
      {"[0, 1, 7, 1]", 5, {0, 1, 0}},  // a pattern the file lacks: pattern 0, then the end
      {"[99]", 1, {}},
      {"[1, 0]", 2, {1, 0}},           // the rest of the 128 orders are 99
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(make_scream(std::string(R"({"format": "stm", "orders": )") +
                                         c.orders + R"(, "pattern_count": )" +
                                         std::to_string(c.patterns) + "}"));
    ASSERT_TRUE(m) << c.orders;
    EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
              c.positions)
        << c.orders;
  }
  // All 128 orders in use.
  std::string all;
  // No 99 stands in the table here, so the song has to end with the table itself.
  for (int i = 0; i < 128; ++i) all += (i ? ", " : "") + std::to_string(i % 3);
  ModulePtr m = load_bytes(
      make_scream(R"({"format": "stm", "pattern_count": 3, "orders": [)" + all + "]}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->position_count, 128);
}

TEST(StmDamaged, CutShortAndBadHeaders) {
  const Bytes whole = make_scream(SONG);
  const size_t data_at = PATTERNS_AT + 2 * 1024;
  // A cut must give the error of the part it falls in. Once the patterns are complete the song
  // loads, with its sample data shortened.
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const std::string what = "cut at " + std::to_string(n);
    ModulePtr m = load_bytes(cut, 32);
    if (n < 64) {
      // Too short for the test of the STM reader, and a song is never the
      // STX reader's.
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), MODULE_ERR_FORMAT) << what;
    } else if (n < PATTERNS_AT) {
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), MODULE_ERR_HEADER) << what;
    } else if (n < data_at) {
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), MODULE_ERR_PATTERNS) << what;
    } else {
      ASSERT_TRUE(m) << what << ": " << module_error_text(last_load_error());
      expect_well_formed(*m, what);
      // This branch has n >= data_at, so the subtraction cannot wrap; a cut right at data_at
      // leaves an empty sample.
      EXPECT_EQ(m->samples[0].length, std::min<size_t>(37, n - data_at)) << what;
    }
  }

  // A zero tempo byte or pattern count means that the file is not taken for an STM, hence the
  // format error and not the header error.
  EXPECT_EQ(load_error(make_scream(R"({"format": "stm", "tempo": 0})")), MODULE_ERR_FORMAT);
  EXPECT_EQ(load_error(make_scream(R"({"format": "stm", "pattern_count": 0})")),
            MODULE_ERR_FORMAT);
  // More patterns than the file holds.
  EXPECT_EQ(load_error(make_scream(R"({"format": "stm", "pattern_count": 1, "patch": [[33, [200]]]})")),
            MODULE_ERR_PATTERNS);
}

TEST(StmDamaged, RandomBytesChanged) {
  const Bytes original = make_scream(SONG);
  // The fixed seed repeats the same changes on each run, so the mutation number in a failure
  // message is enough to find the file again.
  std::mt19937 random(2021);
  for (int i = 0; i < 3000; ++i) {
    Bytes file = original;
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int c = 0; c < changes; ++c) {
      // Three changes in four hit bytes 30 to 1167, the header fields, sample headers and orders
      // that steer the reader; the others may hit any byte.
      const size_t at = random() % 4 ? 30 + random() % (PATTERNS_AT - 30) : random() % file.size();
      file[at] = static_cast<uint8_t>(random());
    }
    const std::string what = "mutation " + std::to_string(i);
    ModulePtr m = load_bytes(file, 32);
    // Loading and refusing are both accepted: a loaded module must be well formed, a refusal must
    // leave an error.
    if (m) {
      expect_well_formed(*m, what);
    } else {
      EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << what;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}
