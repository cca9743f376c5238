// The STX reader on generated files: the two format versions and source
// trackers, samples, cells and commands, orders, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "readers/modules/module_error.h"
#include "scream_fixture.h"

namespace {

// Cells are [row, channel, note, instrument, volume, command, parameter], with null for an absent
// field. Flag 1 marks a loop and flag 4 16-bit data, so the flags 5 of "wide" turn twenty bytes
// into ten values. The cell on channel 5 is there to be dropped: row 3 must stay empty on the
// first four channels.
const char* const SONG = R"({
  "format": "stx", "title": "Interface kit", "version": "1.0", "speed": 80,
  "orders": [0, 1, 254, 0],
  "samples": [
    {"name": "first", "length": 30, "loop_start": 4, "loop_end": 20, "flags": 1, "c2": 8448},
    {"name": "wide", "length": 10, "loop_start": 2, "loop_end": 80, "flags": 5,
     "data": [0, 1, 255, 127, 0, 128, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]},
    {"name": "short", "length": 5, "loop_start": 5, "loop_end": 9, "flags": 1},
    {"name": [66, 0, 67], "length": 6, "loop_start": 3, "loop_end": 3, "flags": 1}
  ],
  "patterns": [
    [[0, 0, 50, 1, 80, 1, 64], [0, 1, 254, 2, 10, null, null], [1, 2, 0, 3, 20, null, null],
     [2, 3, 16, 4, null, 24, 128], [3, 5, 16, 1, 30, 3, 37]],
    [[63, 1, 35, 0, 64, 12, 3]]
  ]
})";

// Reads a little-endian word; the caller has to keep at + 1 inside the buffer. Pointers in the
// file count units of 16 bytes, so the tests multiply them by 16.
uint32_t le16(const Bytes& b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }

}  // namespace

TEST(StxLoader, HeaderSamplesAndVersion) {
  const Bytes file = make_scream(SONG);
  ModulePtr m = load_bytes(file, 32);
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->name, "Interface kit");
  EXPECT_EQ(m->format_name, "STM2STX 1.0 (Converted by MOD2STM (STM format))");
  EXPECT_EQ(m->channel_count, 4);
  EXPECT_EQ(m->initial_speed, 5);  // the high nibble of the tempo byte 0x50
  EXPECT_EQ(m->initial_tempo, 125);
  EXPECT_EQ(m->flags, MODULE_S3M_SLIDES);
  EXPECT_EQ(m->sample_count, 4);
  EXPECT_EQ(m->instrument_count, 4);
  EXPECT_EQ(m->track_total, 8);
  // Order 254 is skipped without ending the song, so the 0 behind it still gets a position.
  EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
            (std::vector<uint16_t>{0, 1, 0}));

  const ModuleSample& first = m->samples[0];
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.speed, 8363);
  EXPECT_TRUE(first.looping());
  EXPECT_EQ(first.loop_start, 4u);
  EXPECT_EQ(first.loop_end, 20u);
  EXPECT_EQ(first.data[0], 1 << 8);  // signed bytes (i * 7 + 1)
  EXPECT_EQ(first.data[3], 22 << 8);
  const ModuleSample& wide = m->samples[1];
  EXPECT_TRUE(wide.looping());
  EXPECT_EQ(wide.loop_end, 10u);  // limited to the length
  // Little-endian pairs: the bytes 0, 1 are 0x0100, 255, 127 the highest 16-bit value and 0, 128
  // the lowest.
  EXPECT_EQ(wide.data[0], 0x0100);
  EXPECT_EQ(wide.data[1], 0x7FFF);
  EXPECT_EQ(wide.data[2], static_cast<int16_t>(0x8000));
  EXPECT_FALSE(m->samples[2].looping());  // the loop begins at the end
  EXPECT_FALSE(m->samples[3].looping());  // an empty loop
  EXPECT_EQ(m->samples[3].name, "B");

  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Interface kit");
}

TEST(StxLoader, TheSpeedIsTheTempoBytesHighNibble) {
  struct Case {
    int byte, speed;
  };
  // 0xF3 shows that the low nibble is dropped, 0x06 that a high nibble of 0 is stored as it is and
  // does not fail the load.
  for (const Case& c : {Case{0x60, 6}, Case{0x10, 1}, Case{0xF3, 15}, Case{0x06, 0}}) {
    ModulePtr m = load_bytes(make_scream(R"({"format": "stx", "speed": )" + std::to_string(c.byte) +
                                         R"(, "patterns": [[]]})"));
    ASSERT_TRUE(m) << c.byte;
    EXPECT_EQ(m->initial_speed, c.speed) << c.byte;  // 0: the player's default of 6
  }
}

TEST(StxLoader, VersionsAndSourceTrackers) {
  struct Case {
    const char* signature;
    const char* version;
    const char* name;
  };
  // A signature that names no known tracker, such as PLAYER12, still loads and changes only the
  // format name.
  const Case cases[] = {
      {"BMOD2STM", "1.0", "STM2STX 1.0 (Converted by MOD2STM (STM format))"},
      {"!Scream!", "1.1", "STM2STX 1.1 (Screamtracker 2)"},
      {"WUZAMOD!", "1.0", "STM2STX 1.0 (Wuzamod (STM format))"},
      {"PLAYER12", "1.1", "STM2STX 1.1 (unknown tracker)"},
  };
  for (const Case& c : cases) {
    // Note 64 is 0x40, octave 4 and semitone 0: 4 x 12 + 0 + 24 = 72.
    ModulePtr m = load_bytes(make_scream(std::string(R"({"format": "stx", "signature": ")") +
                                         c.signature + R"(", "version": ")" + c.version +
                                         R"(", "patterns": [[[1, 0, 64, 1, null, null, null]]]})"));
    ASSERT_TRUE(m) << c.name << ": " << module_error_text(last_load_error());
    EXPECT_EQ(m->format_name, c.name);
    // Both versions find the pattern's rows.
    EXPECT_EQ(row_text(*m, 0, 0, 1), "2:0 1:72") << c.name;
  }
}

TEST(StxLoader, CellsBecomeOpcodes) {
  ModulePtr m = load_bytes(make_scream(SONG));
  ASSERT_TRUE(m);
  struct Case {
    int pattern, channel, row;
    const char* expected;
    const char* what;
  };
  // The cell of pattern 1 has instrument 0, so its row has no instrument opcode. Its command 12
  // gives a portamento with argument 0 and passes the parameter 3 to the volume slide.
  const Case cases[] = {
      {0, 0, 0, "2:0 1:62 15:64 18:4", "note 0x32 is 3 x 12 + 2 + 24; volume 80 is 64"},
      {0, 1, 0, "2:1 15:0", "note cut ignores the volume"},
      {0, 2, 1, "2:2 15:20", "note 0 is no note"},
      {0, 3, 2, "2:3 1:36 11:128", "command 24: ProTracker panning"},
      {1, 1, 63, "1:51 15:64 6:0 20:3", "command L: tone portamento and volume slide"},
      {0, 0, 5, "", "an empty row"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, c.pattern, c.channel, c.row), c.expected) << c.what;
  // Channels past the fourth are dropped.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(row_text(*m, 0, c, 3), "") << c;
}

TEST(StxLoader, OrdersAndPositions) {
  struct Case {
    const char* orders;
    bool curious;
    std::vector<uint16_t> positions;
  };
  // By default the first 255 ends the song; a curious load skips 255 just as it skips 254, so the
  // same orders give five positions and not three. A missing pattern ends the song at once, where
  // the STM reader would still add pattern 0.
  const Case cases[] = {
      {"[0, 1, 254, 2, 255, 3, 255, 1]", false, {0, 1, 2}},
      {"[0, 1, 254, 2, 255, 3, 255, 1]", true, {0, 1, 2, 3, 1}},  // past every end mark
      {"[0, 9, 1]", false, {0}},  // a pattern the file lacks ends the song
      {"[255]", false, {}},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(make_scream(std::string(R"({"format": "stx", "orders": )") +
                                         c.orders + R"(, "patterns": [[], [], [], []]})"),
                             32, c.curious);
    ASSERT_TRUE(m) << c.orders << ": " << module_error_text(last_load_error());
    EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
              c.positions)
        << c.orders << (c.curious ? " curious" : "");
  }
}

TEST(StxDamaged, CutShortAnywhere) {
  const Bytes whole = make_scream(SONG);
  // The header words at 32, 34 and 36 point to the pattern, sample and order tables.
  const size_t sample_table = le16(whole, 34) * size_t{16};
  const size_t order_table = le16(whole, 36) * size_t{16};
  // The orders begin 32 bytes into their table and take five bytes each, here for SONG's four
  // orders.
  const size_t orders_end = order_table + 32 + 5 * 4;
  // Offset 6 is the fourth two-byte pointer, that of SONG's last sample; likewise offset 2 below
  // is the second and last pattern.
  const size_t last_header = le16(whole, sample_table + 6) * size_t{16};
  const size_t last_pattern = le16(whole, le16(whole, 32) * size_t{16} + 2) * size_t{16};
  const size_t patterns_end = last_pattern + le16(whole, last_pattern);  // 1.0: the length word
  const size_t data_at = le16(whole, le16(whole, sample_table) * size_t{16} + 14) * size_t{16};
  // The chain of error cases below compares n with these bounds in ascending order, so it holds
  // only while the file has its orders, sample headers, patterns and sample data in this sequence.
  ASSERT_LT(orders_end, last_header);
  ASSERT_LT(last_header, last_pattern);
  ASSERT_LE(patterns_end, data_at);
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const std::string what = "cut at " + std::to_string(n);
    ModulePtr m = load_bytes(cut, 32);
    int error = 0;
    if (n < 30)  // the signature and the file type tell an STX file
      error = MODULE_ERR_FORMAT;
    else if (n < orders_end)
      error = MODULE_ERR_HEADER;
    else if (n < last_header + 80)
      error = MODULE_ERR_SAMPLE_INFO;
    else if (n < patterns_end)
      error = MODULE_ERR_PATTERNS;
    // No error is set once the last pattern is complete, so cuts from there on must load.
    if (error) {
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), error) << what;
      continue;
    }
    ASSERT_TRUE(m) << what << ": " << module_error_text(last_load_error());
    expect_well_formed(*m, what);
    // The file already loads when it ends between the patterns and the sample data. There n -
    // data_at would wrap to a huge unsigned value, so the length is taken as 0.
    EXPECT_EQ(m->samples[0].length, std::min<size_t>(30, n > data_at ? n - data_at : 0)) << what;
  }
}

TEST(StxDamaged, CountsAndPointersPastTheFile) {
  struct Case {
    const char* what;
    const char* json;
    int error;  // 0: loads
  };
  // A count of 60000 fails while the tables are read, and a pointer of 9000 means byte 144000,
  // past the end. A pattern pointer of 0 is no error, unlike one past the file, and missing sample
  // data does not stop the load either.
  const Case cases[] = {
      {"pattern count past the file", R"({"format": "stx", "pattern_count": 60000})",
       MODULE_ERR_HEADER},
      {"sample count past the file", R"({"format": "stx", "sample_count": 60000})",
       MODULE_ERR_HEADER},
      {"order count past the file", R"({"format": "stx", "order_count": 60000})",
       MODULE_ERR_HEADER},
      {"no samples", R"({"format": "stx", "samples": []})", MODULE_ERR_FORMAT},
      {"sample header past the file", R"({"format": "stx", "sample_pointers": [9000]})",
       MODULE_ERR_SAMPLE_INFO},
      {"pattern past the file", R"({"format": "stx", "pattern_pointers": [9000]})",
       MODULE_ERR_PATTERNS},
      {"a pattern the file does not hold plays empty",
       R"({"format": "stx", "patterns": [[[0, 0, 64, 1, null, null, null]], []],
           "pattern_pointers": [null, 0], "orders": [0, 1]})", 0},
      {"sample data past the file",
       R"({"format": "stx", "samples": [{"length": 900000, "data": [1, 2]}]})", 0},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(make_scream(c.json), 32);
    if (c.error == 0) {
      ASSERT_TRUE(m) << c.what << ": " << module_error_text(last_load_error());
      expect_well_formed(*m, c.what);
    } else {
      EXPECT_FALSE(m) << c.what;
      EXPECT_EQ(last_load_error(), c.error) << c.what;
    }
  }
}

TEST(StxDamaged, RandomBytesChanged) {
  const Bytes original = make_scream(SONG);
  // The first entry of the pattern table gives the start of the first pattern. Three changes in
  // four land between byte 28 and that point, where the counts, pointers and orders are.
  const size_t tables_end = le16(original, le16(original, 32) * size_t{16}) * size_t{16};
  std::mt19937 random(1995);
  for (int i = 0; i < 3000; ++i) {
    Bytes file = original;
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int c = 0; c < changes; ++c) {
      const size_t at = random() % 4 ? 28 + random() % (tables_end - 28) : random() % file.size();
      file[at] = static_cast<uint8_t>(random());
    }
    const std::string what = "mutation " + std::to_string(i);
    // Even rounds load in curious mode, so damaged orders are also read past their end marks.
    ModulePtr m = load_bytes(file, 32, i % 2 == 0);
    if (m) {
      expect_well_formed(*m, what);
    } else {
      EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << what;
    }
    // A fatal failure inside a helper leaves only that helper, so the loop has to stop itself or
    // it would run through the remaining mutations.
    if (::testing::Test::HasFatalFailure()) return;
  }
}
