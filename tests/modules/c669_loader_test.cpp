// Composer 669 songs written by tools/make_669.py: header, message,
// samples, per-pattern speed and break rows, the cell conversion with its
// remembered commands, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

// Offset of the first sample header. The headers take 25 bytes apiece and the patterns follow
// straight after the last one.
constexpr size_t SAMPLE_HEADERS = 497;
// 64 rows of 8 channels at 3 bytes a cell, 1536 bytes. A pattern with an early break row still
// takes this much room in the file.
constexpr size_t PATTERN_BYTES = 64 * 8 * 3;

// `extra` lands just before the closing brace, so it has to start with a comma. An entry of
// "cells" holds pattern, row, channel and then the three stored bytes, while the table in
// CellConversion puts the channel before the row.
std::string song(const std::string& extra = "") {
  std::string data = "[128, 255, 0";
  for (int i = 3; i < 40; ++i) data += ", " + std::to_string((i * 11) & 0xFF);
  data += "]";
  return R"({
    "message": ["Song title here", "second line", ""],
    "samples": [{"name": "kick.smp", "length": 40, "loop_begin": 10, "loop_end": 30,
                 "data": )" + data + R"(},
                {"name": "pad.smp", "length": 20}],
    "orders": [0, 1, 0], "speeds": [5, 3], "breaks": [63, 31], "loop": 1,
    "cells": [[0, 0, 0, 49, 37, 255], [0, 1, 0, 254, 10, 255], [0, 2, 0, 255, 0, 19],
              [0, 5, 0, 49, 37, 255],
              [0, 2, 1, 255, 0, 53], [0, 2, 2, 255, 0, 80], [0, 3, 2, 255, 0, 87],
              [0, 2, 3, 255, 0, 66], [0, 3, 3, 255, 0, 4], [0, 2, 4, 255, 0, 96],
              [1, 31, 7, 8, 240, 255]])" + extra + "}";
}

ModulePtr load_669(const std::string& json) { return load_bytes(write_fixture("make_669.py", json)); }

}  // namespace

TEST(Loader669, HeaderSamplesAndPatterns) {
  const Bytes file = write_fixture("make_669.py", song());
  // 497 + 50 + 3072 + 60 = 3679, where 60 is the data of both samples, 40 and 20 bytes.
  ASSERT_EQ(file.size(), SAMPLE_HEADERS + 2 * 25 + 2 * PATTERN_BYTES + 60);
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "669");
  EXPECT_EQ(m->name, "Song title here");
  EXPECT_EQ(m->format_name, "Composer 669");
  ASSERT_TRUE(m->comment_text);
  // Every message line ends in a carriage return, the empty third one included. The first line
  // doubles as the name.
  EXPECT_EQ(*m->comment_text, "Song title here\rsecond line\r\r");
  EXPECT_EQ(m->channel_count, 8);
  EXPECT_EQ(m->flags, MODULE_XM_PERIODS | MODULE_LINEAR);
  EXPECT_EQ(m->initial_speed, 4);
  EXPECT_EQ(m->initial_tempo, 78);
  EXPECT_EQ(m->pattern_count, 2);
  EXPECT_EQ(m->track_total, 16);
  EXPECT_EQ(m->sample_count, 2);
  EXPECT_EQ(m->instrument_count, 2);
  ASSERT_EQ(m->position_count, 3);
  EXPECT_EQ(m->positions[1], 1);
  EXPECT_EQ(m->restart_position, 1);
  EXPECT_EQ(m->pattern_rows[0], 64);
  EXPECT_EQ(m->pattern_rows[1], 32);  // break row 31

  const ModuleSample& kick = m->samples[0];
  EXPECT_EQ(kick.name, "kick.smp");
  EXPECT_EQ(kick.length, 40u);
  EXPECT_EQ(kick.loop_start, 10u);
  EXPECT_EQ(kick.loop_end, 30u);
  EXPECT_TRUE(kick.looping());
  EXPECT_EQ(kick.speed, 0);
  EXPECT_EQ(kick.volume, 64);
  // Unsigned bytes: 0x80 is silence, 0xFF the top.
  EXPECT_EQ(kick.data[0], 0);
  // (255 - 128) * 256 = 0x7F00, and the 0 that follows gives -128 * 256 = -0x8000.
  EXPECT_EQ(kick.data[1], 0x7F00);
  EXPECT_EQ(kick.data[2], -0x8000);
  // The 16 frames from the loop end on repeat those from the loop start, in place of the file's
  // own data: byte 30 is 74 in the file, but frame 30 has to equal frame 10, made from 110.
  for (int t = 0; t < 16; ++t) EXPECT_EQ(kick.data[30 + t], kick.data[10 + t]) << t;
  const ModuleSample& pad = m->samples[1];
  EXPECT_EQ(pad.length, 20u);
  EXPECT_FALSE(pad.looping());  // loop end 0xFFFFF: none
  EXPECT_EQ(pad.data[0], 0);    // the ramp starts at 128

  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Song title here");
}

TEST(Loader669, CellConversion) {
  ModulePtr m = load_669(song());
  ASSERT_TRUE(m);
  struct Case {
    int pattern, channel, row;
    // Pairs of opcode and operand in the order they are stored. A row without opcodes gives an
    // empty text, a row past the end of the track "none".
    const char* text;
  };
  // Bytes 49, 37, 255 show the packing: 49 >> 2 = 12, plus 24 is note 36; the low two bits of 49
  // and the high four of 37 make instrument 16 + 2 = 18; the low four bits, 5, times 4 are volume
  // 20. The third byte holds a command above its value, so 19 is command 1 with value 3.
  const Case cases[] = {
      // Row 0 sets the fixed tempo and the pattern's speed, then the cell.
      {0, 0, 0, "18:78 18:5 2:18 1:36 15:20"},
      {0, 0, 1, "15:40"},          // volume only
      {0, 0, 2, "5:3"},            // portamento down
      {0, 0, 3, "5:3"},            // ... goes on over rows without a command
      {0, 0, 4, "5:3"},
      {0, 0, 5, "2:18 1:36 15:20"},  // until a note
      {0, 0, 6, ""},
      {0, 1, 0, "18:78 18:5"},
      {0, 1, 2, "22:245"},         // frequency adjust: a fine slide, not repeated
      {0, 1, 3, ""},
      {0, 2, 2, ""},               // speed 0 is ignored
      {0, 2, 3, "18:7"},
      {0, 3, 2, "7:2"},            // vibrato, then portamento up replaces it
      {0, 3, 3, "4:4"},
      {0, 3, 4, "4:4"},
      {0, 4, 2, ""},               // unknown command
      {1, 0, 0, "18:78 18:3"},
      {1, 7, 31, "2:15 1:26 15:0"},
      {1, 7, 32, "none"},          // past the break row
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, c.pattern, c.channel, c.row), c.text)
        << "pattern " << c.pattern << " channel " << c.channel << " row " << c.row;
}

TEST(Loader669, OrdersLoopAndMarker) {
  // Orders stop at the first that names no pattern; a loop position past
  // the song restarts at 0.
  ModulePtr m = load_669(R"({"marker": "JN", "samples": [{"length": 4}], "patterns": 2,
                             "orders": [1, 0, 1, 2, 0], "loop": 5})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format_name, "Extended 669");
  // Of the orders 1, 0, 1, 2, 0 the first three count: 2 is outside patterns 0 and 1, and the
  // valid 0 behind it is dropped too.
  EXPECT_EQ(m->position_count, 3);
  EXPECT_EQ(m->restart_position, 0);
  EXPECT_FALSE(m->comment_text);  // three empty lines
  EXPECT_EQ(m->name, "");
}

TEST(Loader669, BadSampleHeaders) {
  // A header starts with a 13-byte name; length, loop begin and loop end follow as little-endian
  // 32-bit values at 13, 17 and 21.
  const size_t length_at = SAMPLE_HEADERS + 13;
  struct Case {
    const char* what;
    size_t offset;
    // Read by index, as some of these hold zero bytes and would end early as C strings.
    const char* bytes;  // four bytes
    int error;          // 0: loads
  };
  const Case cases[] = {
      {"negative length", length_at, "\xF0\xFF\xFF\xFF", MODULE_ERR_HEADER},
      {"loop begin below -1", length_at + 4, "\xFE\xFF\xFF\xFF", MODULE_ERR_HEADER},
      {"loop end below -1", length_at + 8, "\x00\x00\x00\x80", MODULE_ERR_HEADER},
      {"loop begin -1", length_at + 4, "\xFF\xFF\xFF\xFF", 0},
      {"loop end -1", length_at + 8, "\xFF\xFF\xFF\xFF", 0},
      {"length past the file", length_at, "\x00\x00\x00\x40", 0},
  };
  for (const Case& c : cases) {
    std::string patch = "[";
    // Without the cast to uint8_t, 0xF0 would come out as -16 where char is signed, and not as the
    // byte value 240.
    for (int i = 0; i < 4; ++i)
      patch += (i ? ", " : "") + std::to_string(static_cast<uint8_t>(c.bytes[i]));
    patch += "]";
    ModulePtr m = load_669(song(", \"patch\": [[" + std::to_string(c.offset) + ", " + patch + "]]"));
    if (c.error) {
      EXPECT_FALSE(m) << c.what;
      EXPECT_EQ(last_load_error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(m) << c.what;
    expect_well_formed(*m, c.what);
    // The length becomes 0x40000000, far more than the 60 bytes of data left.
    if (c.offset == length_at) {
      // The sample keeps the data there is, its loop, and leaves none to the next.
      EXPECT_EQ(m->samples[0].length, 60u) << c.what;
      EXPECT_TRUE(m->samples[0].looping()) << c.what;
      EXPECT_EQ(m->samples[1].length, 0u) << c.what;
    } else {
      // A loop begin or end of -1 means no loop and is no error, unlike the values below it.
      EXPECT_FALSE(m->samples[0].looping()) << c.what;
    }
  }
}

TEST(Loader669, CutShortAnywhere) {
  const Bytes file = write_fixture("make_669.py", song());
  const size_t data_at = SAMPLE_HEADERS + 2 * 25 + 2 * PATTERN_BYTES;
  // The expected error changes where a part ends: up to 496 bytes the format, up to 546 the sample
  // headers, up to 3618 the patterns. From 3619 on the song loads with whatever sample data is
  // left.
  for (size_t n = 0; n <= file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
    ModulePtr m = load_bytes(cut, 32);
    const std::string what = "cut at " + std::to_string(n);
    if (n < SAMPLE_HEADERS) {
      EXPECT_EQ(last_load_error(), MODULE_ERR_FORMAT) << what;
    } else if (n < SAMPLE_HEADERS + 50) {
      EXPECT_EQ(last_load_error(), MODULE_ERR_SAMPLE_INFO) << what;
    } else if (n < data_at) {
      EXPECT_EQ(last_load_error(), MODULE_ERR_PATTERNS) << what;
    } else {
      ASSERT_TRUE(m) << what;
      expect_well_formed(*m, what);
      // A cut at 3664 leaves 45 bytes, which the two samples have to share without loss.
      EXPECT_EQ(m->samples[0].length + m->samples[1].length, n - data_at) << what;
      continue;
    }
    EXPECT_FALSE(m) << what;
  }
}
