// Farandole Composer songs written by tools/make_far.py: header, message,
// patterns of their own length (and absent ones), the effect conversion
// with its remembered vibrato depth, the sample map, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

const char* const SONG = R"({
  "title": "Farandole song", "speed": 5, "pannings": [0, 15, 8],
  "message": "Line one\rLine two",
  "orders": [0, 1, 5, 0, 2], "song_length": 4, "header_gap": [9, 9, 9, 9, 9],
  "patterns": {
    "0": {"rows": 32, "cells": [[0, 0, 1, 2, 15, 0], [1, 0, 0, 0, 5, 82], [2, 0, 0, 0, 0, 99],
                                [3, 1, 0, 0, 0, 99], [4, 2, 0, 0, 0, 58], [5, 2, 0, 0, 0, 116],
                                [6, 2, 0, 0, 0, 132], [7, 2, 0, 0, 0, 243], [8, 2, 0, 0, 0, 145],
                                [9, 2, 0, 0, 0, 176], [10, 2, 0, 0, 0, 191],
                                [9, 3, 90, 1, 0, 0], [31, 15, 2, 0, 0, 0]]},
    "1": {"cells": [[0, 0, 12, 0, 0, 246]], "length": 4101, "extra": [1, 2, 3]},
    "5": {"rows": 16, "cells": [[15, 15, 3, 1, 4, 0]]}
  },
  "samples": [
    {"name": "first", "length": 20, "volume": 15, "loop_start": 4, "loop_end": 12, "loop_mode": 8,
     "data": [128, 127, 0]},
    null, null, null, null,
    {"name": "sixth", "length": 16, "volume": 16, "type": 1, "loop_start": 4, "loop_end": 12,
     "loop_mode": 8}
  ]
})";

// Where each part of SONG starts.
constexpr size_t MESSAGE = 98, SECOND_HEADER = MESSAGE + 17, PATTERNS = SECOND_HEADER + 771 + 5;
constexpr size_t MAP = PATTERNS + (2 + 32 * 64) + 4101 + (2 + 16 * 64);
constexpr size_t FIRST_SAMPLE = MAP + 8, SIXTH_SAMPLE = FIRST_SAMPLE + 48 + 20;
constexpr size_t END = SIXTH_SAMPLE + 48 + 16;

std::string with(const std::string& json, const std::string& extra) {
  return json.substr(0, json.rfind('}')) + ", " + extra + "}";
}

ModulePtr load_far(const std::string& json) { return load_bytes(write_fixture("make_far.py", json)); }

}  // namespace

TEST(LoaderFar, HeaderPatternsAndSamples) {
  const Bytes file = write_fixture("make_far.py", SONG);
  ASSERT_EQ(file.size(), END);
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "far");
  EXPECT_EQ(m->name, "Farandole song");
  EXPECT_EQ(m->format_name, "Farandole");
  ASSERT_TRUE(m->comment_text);
  EXPECT_EQ(*m->comment_text, "Line one\nLine two");
  EXPECT_EQ(m->channel_count, 16);
  EXPECT_EQ(m->initial_speed, 5);
  EXPECT_EQ(m->initial_tempo, 80);
  EXPECT_EQ(m->channel_panning[1], 240);
  EXPECT_EQ(m->channel_panning[2], 128);
  ASSERT_EQ(m->position_count, 4);
  EXPECT_EQ(m->positions[2], 5);
  // Patterns 0, 1 and 5 are there; 2 to 4 are empty patterns of 64 rows.
  EXPECT_EQ(m->pattern_count, 6);
  EXPECT_EQ(m->track_total, 96);
  const uint16_t rows[] = {32, 64, 64, 64, 64, 16};
  for (int p = 0; p < 6; ++p) EXPECT_EQ(m->pattern_rows[p], rows[p]) << p;

  ASSERT_EQ(m->sample_count, 6);
  EXPECT_EQ(m->instrument_count, 6);
  const ModuleSample& first = m->samples[0];
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.speed, 8363);
  EXPECT_EQ(first.volume, 60);
  EXPECT_EQ(first.length, 20u);
  EXPECT_TRUE(first.looping());
  EXPECT_EQ(first.loop_start, 4u);
  EXPECT_EQ(first.loop_end, 12u);
  EXPECT_EQ(first.data[0], -0x8000);  // signed bytes
  EXPECT_EQ(first.data[1], 0x7F00);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(m->samples[i].name, "") << i;
    EXPECT_EQ(m->samples[i].length, 0u) << i;
    EXPECT_TRUE(m->samples[i].data.empty()) << i;
  }
  const ModuleSample& sixth = m->samples[5];
  EXPECT_EQ(sixth.name, "sixth");
  EXPECT_EQ(sixth.volume, 64);
  EXPECT_EQ(sixth.length, 8u);  // 16 bytes of 16-bit data
  EXPECT_EQ(sixth.loop_start, 2u);
  EXPECT_EQ(sixth.loop_end, 6u);
  EXPECT_EQ(sixth.data[0], 0x0401);  // the ramp 1, 4 as one little-endian frame

  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Farandole song");
}

TEST(LoaderFar, CellConversion) {
  ModulePtr m = load_far(SONG);
  ASSERT_TRUE(m);
  struct Case {
    int pattern, channel, row;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "2:2 1:36 15:60"},  // note 1 is note 36; volume 15
      {0, 0, 1, "15:20"},           // vibrato depth 2, nothing played
      {0, 0, 2, "7:50"},            // vibrato speed 3 with depth 2
      {0, 1, 3, "7:49"},            // another track starts at depth 1
      {0, 2, 4, "6:160"},           // tone portamento
      {0, 2, 5, "13:64"},           // volume slide up
      {0, 2, 6, "13:4"},            // ... and down
      {0, 2, 7, "18:3"},            // speed
      {0, 2, 8, ""},                // not converted
      {0, 2, 9, "11:0"},            // balance 0: left
      {0, 2, 10, "11:255"},         // balance 15: right
      {0, 3, 9, "2:1"},             // a note past the range keeps its instrument
      {0, 15, 31, "2:0 1:37"},
      {0, 15, 32, "none"},
      {1, 0, 0, "2:0 1:47 18:6"},
      {2, 7, 0, "none"},  // an absent pattern has no tracks: its rows are empty
      {5, 15, 15, "2:1 1:38 15:16"},  // read in step behind a part cell
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, c.pattern, c.channel, c.row), c.text)
        << "pattern " << c.pattern << " channel " << c.channel << " row " << c.row;
}

TEST(LoaderFar, OrdersAndHeaderLength) {
  // An order past the last present pattern plays an empty pattern.
  ModulePtr m = load_far(with(SONG, R"("orders": [0, 9], "song_length": 3)"));
  ASSERT_TRUE(m);
  expect_well_formed(*m, "order 9");
  EXPECT_EQ(m->pattern_count, 10);
  ASSERT_EQ(m->position_count, 3);
  EXPECT_EQ(m->positions[1], 9);
  EXPECT_EQ(m->positions[2], 0);  // past the end mark: 0
  EXPECT_EQ(m->pattern_rows[9], 64);

  // A header length short of the headers skips nothing.
  m = load_far(with(SONG, R"("header_gap": [], "header_length": 100)"));
  ASSERT_TRUE(m);
  EXPECT_EQ(row_text(*m, 5, 15, 15), "2:1 1:38 15:16");
  EXPECT_EQ(m->samples[5].length, 8u);
}

TEST(LoaderFar, BadFiles) {
  struct Case {
    const char* what;
    const char* extra;
    int error;
  };
  const Case cases[] = {
      {"no patterns", R"("patterns": {})", MODULE_ERR_FORMAT},
      {"song length 0", R"("song_length": 0)", MODULE_ERR_FORMAT},
      {"no samples", R"("samples": [])", MODULE_ERR_FORMAT},
      {"a pattern short of its rows", R"("patterns": {"0": {"rows": 32, "length": 2049}})",
       MODULE_ERR_PATTERNS},
      {"a pattern length of 1", R"("patterns": {"0": {"rows": 0, "length": 1}})",
       MODULE_ERR_PATTERNS},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_far(with(SONG, c.extra))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
}

TEST(LoaderFar, CutShortAnywhere) {
  const Bytes file = write_fixture("make_far.py", SONG);
  for (size_t n = 47; n <= file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
    ModulePtr m = load_bytes(cut, 32);
    const std::string what = "cut at " + std::to_string(n);
    const int error = n < PATTERNS       ? MODULE_ERR_HEADER
                      : n < MAP          ? MODULE_ERR_PATTERNS
                      : n < FIRST_SAMPLE  ? MODULE_ERR_HEADER
                      : n < SIXTH_SAMPLE + 48 ? MODULE_ERR_SAMPLE_INFO
                                          : MODULE_ERR_NONE;
    if (error) {
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), error) << what;
      continue;
    }
    ASSERT_TRUE(m) << what;
    expect_well_formed(*m, what);
    EXPECT_EQ(m->samples[5].length, (n - SIXTH_SAMPLE - 48) / 2) << what;
  }
}
