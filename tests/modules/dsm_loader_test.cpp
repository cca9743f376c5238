// DSIK modules: the song block, instrument and pattern blocks in any order,
// blocks of other kinds, packed patterns and their budget, the cell
// conversion, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

Bytes dsm(const std::string& json) { return write_fixture("make_dsm.py", json); }

// Reads back channel 1 of row 2 in pattern 0, so `cell` has to start with 2, 1. There are three
// samples so that instrument 3 exists. A failed load comes back as text, which puts the error code
// into the failed comparison.
std::string cell_row(const std::string& cell) {
  ModulePtr m = load_bytes(dsm(R"({"samples": [{"length": 4}, {"length": 4}, {"length": 4}],
    "patterns": [{"cells": [)" + cell + "]}]}"));
  if (!m) return "load failed " + std::to_string(last_load_error());
  return row_text(*m, 0, 1, 2);
}

}  // namespace

// Blocks are numbered within their own kind by their place in the file, so "order" can mix them:
// the first PATT is pattern 0 and the first INST is sample 0, whatever lies between. The unknown
// JUNK block is skipped.
TEST(DsmLoader, SongSamplesAndPatterns) {
  ModulePtr m = load_bytes(dsm(R"({
    "title": "Dsik tune", "channels": 6, "speed": 4, "tempo": 140,
    "pannings": [0, 64, 127, 128, 200, 164, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    "orders": [1, 254, 0, 255, 1],
    "samples": [
      {"name": "kick", "flags": 3, "volume": 50, "length": 40, "loop_start": 8, "loop_end": 99,
       "speed": 16000},
      {"name": "snare", "flags": 0, "length": 4, "data": [0, 128, 255, 127]}
    ],
    "patterns": [{"cells": [[5, 5, 49, 2, null, null, null]]}, {}],
    "order": ["SONG", "PATT", "JUNK", "INST", "PATT", "INST"]
  })"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->name, "Dsik tune");
  EXPECT_EQ(m->format_name, "DSIK DSM-format");
  EXPECT_EQ(m->initial_speed, 4);
  EXPECT_EQ(m->initial_tempo, 140);
  EXPECT_EQ(m->channel_count, 6);
  // Values up to 127 are doubled, so 64 gives 128 and 127 gives 254. 128 would give 256 and is
  // held at 255, as is 200; 164 stands apart as surround. The file has 16 values, of which the six
  // channels use the first six.
  const int pannings[6] = {0, 128, 254, 255, 255, MODULE_PANNING_SURROUND};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(m->channel_panning[c], pannings[c]) << c;
  // 254 and 255 are passed over.
  ASSERT_EQ(m->position_count, 3);
  EXPECT_EQ(m->positions[0], 1);
  EXPECT_EQ(m->positions[1], 0);
  // The order behind 255 still counts, so 255 does not end the list here.
  EXPECT_EQ(m->positions[2], 1);
  ASSERT_EQ(m->pattern_count, 2);
  // Two patterns of 6 channels; the pattern without cells has its tracks as well.
  EXPECT_EQ(m->track_total, 12);
  // The pattern block before the instruments is pattern 0.
  EXPECT_EQ(row_text(*m, 0, 5, 5), "2:1 1:48");
  EXPECT_EQ(row_text(*m, 1, 5, 5), "");

  ASSERT_EQ(m->sample_count, 2);
  const ModuleSample& kick = m->samples[0];
  EXPECT_EQ(kick.name, "kick");
  EXPECT_EQ(kick.speed, 16000);
  EXPECT_EQ(kick.volume, 50);
  EXPECT_EQ(kick.length, 40u);
  EXPECT_EQ(kick.loop_start, 8u);
  // The file says 99, which is cut back to the sample's 40 frames.
  EXPECT_EQ(kick.loop_end, 40u);
  EXPECT_TRUE(kick.looping());
  EXPECT_EQ(kick.data[1], 9 << 8);  // signed data
  const ModuleSample& snare = m->samples[1];
  EXPECT_FALSE(snare.looping());
  ASSERT_EQ(snare.length, 4u);
  // Unsigned bytes lose 128 before they are scaled by 256: 0 gives -32768, 128 gives 0, 255 gives
  // 127 * 256 = 0x7F00 and 127 gives -256.
  const int16_t unsigned_values[4] = {-32768, 0, 0x7F00, -256};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(snare.data[i], unsigned_values[i]) << i;

  const Bytes titled = dsm(R"({"title": "Dsik tune"})");
  ByteReader in(titled.data(), titled.size());
  EXPECT_EQ(module_read_title(in), std::optional<std::string>("Dsik tune"));
}

// Fields outside their range drop out without failing the load, and the cases sit on both sides of
// the limits: volume 64 is kept and 65 dropped, panning 128 is kept and 129 dropped.
TEST(DsmLoader, Cells) {
  struct Case {
    // A null field is left out of the cell. Notes and instruments count from 1 here and from 0 in
    // the row text, so 25 and 3 become 24 and 2.
    const char* cell;  // row, channel, note, instrument, volume, command, value
    const char* row;
  } const cases[] = {
      {"[2, 1, 25, 3, 40, null, null]", "2:2 1:24 15:40"},
      {"[2, 1, 0, 0, 65, null, null]", ""},      // no note 0, instrument 0, volume 65
      {"[2, 1, 121, null, 64, null, null]", "15:64"},
      {"[2, 1, null, null, null, 8, 164]", "54:145"},  // surround
      {"[2, 1, null, null, null, 8, 64]", "11:128"},
      {"[2, 1, null, null, null, 8, 128]", "11:255"},
      {"[2, 1, null, null, null, 8, 129]", ""},
      {"[2, 1, null, null, null, 11, 5]", "14:5"},
      {"[2, 1, null, null, null, 11, 128]", ""},
      {"[2, 1, null, null, null, 13, 18]", "16:12"},   // pattern break 0x12: row 12
      {"[2, 1, null, null, null, 10, 33]", "13:33"},
      {"[2, 1, null, null, null, 0, 0]", ""},
      {"[2, 1, null, null, null, 60, 1]", ""},          // no such effect
  };
  for (const Case& c : cases) EXPECT_EQ(cell_row(c.cell), c.row) << c.cell;
}

TEST(DsmLoader, Failures) {
  struct Case {
    const char* what;
    // Settings for the writer that may contradict the blocks it writes, such as a sample_count of
    // 2 with a single INST block. "truncate" cuts the finished file to that many bytes.
    const char* json;
    // Missing blocks and impossible counts are header errors; a pattern block that is there but
    // has damaged contents is a pattern error.
    int error;
  } const cases[] = {
      {"no song block first", R"({"order": ["INST", "SONG", "PATT"]})", MODULE_ERR_HEADER},
      {"song block cut", R"({"truncate": 100})", MODULE_ERR_HEADER},
      {"blocks run out", R"({"order": ["SONG", "INST"]})", MODULE_ERR_HEADER},
      {"more samples than blocks", R"({"sample_count": 2, "order": ["SONG", "INST", "PATT"]})",
       MODULE_ERR_HEADER},
      {"counts the file cannot hold", R"({"pattern_count": 60000})", MODULE_ERR_HEADER},
      {"no orders", R"({"order_count": 0})", MODULE_ERR_FORMAT},
      {"pattern cut short", R"({"patterns": [{"cells": [[63, 0, 1, 1, 1, 1, 1]]}],
        "truncate": 330})", MODULE_ERR_PATTERNS},
      {"pattern over its budget", R"({"patterns": [{"budget": 63}]})", MODULE_ERR_PATTERNS},
      {"negative budget", R"({"patterns": [{"budget": -5}]})", MODULE_ERR_PATTERNS},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_bytes(dsm(c.json))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
  // Surplus blocks and a second song block change nothing.
  ModulePtr m = load_bytes(dsm(R"({"order": ["SONG", "SONG", "PATT", "INST", "PATT"]})"));
  ASSERT_TRUE(m);
  // The file holds two PATT blocks, and the second must not raise the count.
  EXPECT_EQ(m->pattern_count, 1);
}

TEST(DsmLoader, WideSongsAndLongSamplesAreLimited) {
  // 20 channels: the pattern data addresses 16.
  ModulePtr m = load_bytes(dsm(R"({"channels": 20, "patterns": [{"cells": [[0, 15, 30, 1, null,
    null, null]]}]})"));
  ASSERT_TRUE(m) << last_load_error();
  // Channel 15 is the last one kept, so the cell placed there also shows that nothing is lost at
  // the edge.
  EXPECT_EQ(m->channel_count, 16);
  EXPECT_EQ(row_text(*m, 0, 15, 0), "2:0 1:29");
  // A sample longer than its block keeps the block's data only.
  m = load_bytes(dsm(R"({"samples": [{"length": 1000, "data": [1, 2, 3]}]})"));
  ASSERT_TRUE(m) << last_load_error();
  EXPECT_EQ(m->samples[0].length, 3u);
}

TEST(DsmLoader, DamagedFilesFailCleanly) {
  const Bytes whole = dsm(R"({"channels": 3, "orders": [0, 1],
    "samples": [{"length": 30, "flags": 1, "loop_start": 4, "loop_end": 20}, {"length": 12}],
    "patterns": [{"cells": [[0, 0, 13, 1, 40, 8, 164], [9, 2, 20, 2, null, 13, 16]]},
                 {"cells": [[63, 1, 50, null, 20, null, null]]}]})");
  // Some cut lengths have to load, or the test would also pass with a loader that refuses
  // everything.
  EXPECT_GT(load_every_prefix(whole), 0);
  // One byte is changed per copy, every third from 12 on; the first twelve stay as written.
  for (size_t at = 12; at < whole.size(); at += 3) {
    Bytes bad = whole;
    // Flips the two highest and two lowest bits, so 0x00 becomes 0xC3 and the byte always differs
    // from the original.
    bad[at] ^= 0xC3;
    // Damage may go unnoticed as long as the module is still consistent; a refusal has to leave an
    // error code behind.
    if (ModulePtr m = load_bytes(bad, 32)) expect_well_formed(*m, "changed at " + std::to_string(at));
    else EXPECT_NE(last_load_error(), MODULE_ERR_NONE);
  }
}
