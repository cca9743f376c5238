// Damaged XM files: cut short anywhere in either layout, with sizes and
// counts past what the file holds, packed data that overruns, and random
// bytes changed.  Each loads whole and well formed or fails with the code of
// the part it was reading; none crashes or hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>
#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"
#include "xm_fixture.h"

namespace {

// Two patterns of two channels, two instruments with three samples (6 + 8
// bytes of data, then 5).
std::string song(int version) {
  return R"({"title": "Damage", "channels": 2, "orders": [0, 1, 0], "version": )" +
         std::to_string(version) + R"(,
    "patterns": [{"rows": 4, "cells": [[0, 0, 49, 1, 64, 12, 32], [1, 1, 50, 2, 0, 10, 15],
                                       [3, 0, 97, 0, 0, 0, 0]]},
                 {"rows": 2, "cells": [[0, 1, 37, 2, 101, 4, 53]]}],
    "instruments": [
      {"name": "a", "samples": [{"data": [1, 2, 3, 4, 5, 6]},
                                {"bits": 16, "loop": 1, "loop_start": 2, "loop_length": 4,
                                 "data": [100, -100, 200, -200]}]},
      {"name": "b", "samples": [{"data": [9, 8, 7, 6, 5], "loop": 2, "loop_start": 1,
                                 "loop_length": 3}]}]})";
}

constexpr size_t HEADER = 336;
constexpr size_t PATTERNS = 26 + 17;            // two pattern headers and their cells
constexpr size_t INSTRUMENT_A = 263 + 2 * 40, DATA_A = 6 + 8;
constexpr size_t INSTRUMENT_B = 263 + 40, DATA_B = 5;
constexpr size_t WHOLE = HEADER + PATTERNS + INSTRUMENT_A + DATA_A + INSTRUMENT_B + DATA_B;

// Loads the file; a failure must say why.  Returns the module or null.
ModulePtr load_checked(const Bytes& file, const std::string& what) {
  ModulePtr m = load_bytes(file, 32);
  if (!m)
    EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << what;
  else
    expect_well_formed(*m, what);
  return m;
}

uint32_t kept_frames(const Module& m) {
  uint32_t n = 0;
  for (const ModuleSample& s : m.samples) n += s.length;
  return n;
}

}  // namespace

TEST(XmDamaged, CutShortAnywhere) {
  // A cut inside the header fails; anywhere after it the song loads with
  // what is there: the patterns before the cut, the instruments whose
  // headers are whole, and the sample data before the cut.
  struct Sample {
    size_t kept_from;   // the cut from which its instrument is kept
    size_t data_start;
    size_t bytes;
    size_t frame_size;
  };
  struct Layout {
    int version;
    std::vector<Sample> samples;
  };
  const size_t a_end = HEADER + PATTERNS + INSTRUMENT_A;      // 1.04
  const size_t b_end = a_end + DATA_A + INSTRUMENT_B;
  const size_t old_a = HEADER + INSTRUMENT_A, old_b = old_a + INSTRUMENT_B;  // 1.03
  const size_t old_data = old_b + PATTERNS;
  const Layout layouts[] = {
      {0x0104, {{a_end, a_end, 6, 1}, {a_end, a_end + 6, 8, 2}, {b_end, b_end, 5, 1}}},
      {0x0103,
       {{old_a, old_data, 6, 1}, {old_a, old_data + 6, 8, 2}, {old_b, old_data + 14, 5, 1}}},
  };
  for (const Layout& layout : layouts) {
    const Bytes whole = make_xm(song(layout.version));
    ASSERT_EQ(whole.size(), WHOLE);
    for (size_t n = 0; n <= whole.size(); ++n) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
      const std::string what = "version " + std::to_string(layout.version) + " cut at " +
                               std::to_string(n);
      ModulePtr m = load_checked(cut, what);
      if (n < HEADER) {
        EXPECT_FALSE(m) << what;
        EXPECT_EQ(last_load_error(), n < 38 ? MODULE_ERR_FORMAT : MODULE_ERR_HEADER) << what;
        continue;
      }
      ASSERT_TRUE(m) << what << ": error " << last_load_error();
      uint32_t frames = 0;
      size_t kept = 0;
      for (const Sample& s : layout.samples) {
        if (n < s.kept_from) continue;
        ++kept;
        frames += static_cast<uint32_t>(std::min(n - std::min(n, s.data_start), s.bytes) /
                                        s.frame_size);
      }
      EXPECT_EQ(m->sample_count, kept) << what;
      EXPECT_EQ(kept_frames(*m), frames) << what;
      // Whatever the cut left out of the headers is said.
      const bool whole_headers = n >= (layout.version == 0x0104 ? b_end : old_data);
      EXPECT_EQ(last_load_report().warnings.empty(), whole_headers) << what;
    }
  }
}

TEST(XmDamaged, CorpusFileCutShort) {
  REQUIRE_CORPUS();
  const Bytes whole = read_file(corpus_dir() + "/songs/xm/music_menu.xm");
  for (size_t n = 0; n <= whole.size(); n += 997) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    load_checked(cut, "music_menu.xm cut at " + std::to_string(n));
  }
}

TEST(XmDamaged, SizesAndCountsPastTheFile) {
  struct Case {
    const char* what;
    const char* json;
    int error;  // 0: loads
  };
  const Case cases[] = {
      {"pattern header shorter than its fields", R"({"patterns": [{"header_size": 5}]})",
       MODULE_ERR_PATTERNS},
      {"packing type 1", R"({"patterns": [{"packing": 1}]})", MODULE_ERR_PATTERNS},
      // Counts and sizes larger than the file holds keep what is there.
      {"packed size past the file", R"({"patterns": [{"rows": 4, "packed_size": 60000}]})", 0},
      {"pattern header size past the file", R"({"patterns": [{"header_size": 2147483647}]})", 0},
      {"a packed cell runs past the packed size",
       R"({"patterns": [{"rows": 1, "packed": [159, 1, 2]}]})", 0},
      {"a full cell runs past the packed size",
       R"({"patterns": [{"rows": 1, "packed": [49, 1, 2, 3]}]})", 0},
      {"more patterns than the file holds", R"({"pattern_count": 5000, "instruments": []})", 0},
      {"more instruments than the file holds", R"({"instrument_count": 60000})", 0},
      {"instrument header size past the file",  // 0x00FF0107 over the instrument's 263
       R"({"patterns": [{"rows": 1}], "patch": [[349, [7, 1, 255, 0]]]})", 0},
      {"96 samples, one header", R"({"instruments": [{"sample_count": 96, "samples": [{}]}]})",
       0},
      {"a huge sample before the next instrument",
       R"({"instruments": [{"samples": [{"length": 4294967280, "data": [1, 2]}]},
                           {"samples": [{}]}]})",
       0},
      {"a huge sample in the older layout",
       R"({"version": 259, "instruments": [{"samples": [{"length": 4294967280, "data": [1, 2]}]},
                                           {"samples": [{}]}]})",
       0},
      {"sample length past the data",
       R"({"instruments": [{"samples": [{"length": 4000000000, "data": [1, 2, 3]}]}]})", 0},
      {"loop past the sample",
       R"({"instruments": [{"samples": [{"loop": 1, "loop_start": 1000, "loop_length": 50}]}]})",
       0},
      {"loop longer than the sample",
       R"({"instruments": [{"samples": [{"loop": 2, "loop_start": 4,
                                         "loop_length": 4294967295}]}]})",
       0},
      {"rows 0 with packed data", R"({"patterns": [{"rows": 0, "packed": [129, 5]}]})", 0},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_checked(make_xm(c.json), c.what);
    EXPECT_EQ(m != nullptr, c.error == 0) << c.what;
    if (!m) {
      EXPECT_EQ(last_load_error(), c.error) << c.what;
    }
  }

  // A count larger than the file holds is said, with what was kept.
  struct Kept {
    const char* json;
    const char* warning;
    int instruments, samples;
  };
  const Kept kept[] = {
      {R"({"instrument_count": 60000})", "the file holds 1 of its 60000 instruments", 1, 1},
      {R"({"pattern_count": 5000, "instruments": []})", "the file holds 1 of its 5000 patterns",
       0, 0},
      {R"({"instruments": [{"sample_count": 96, "samples": [{}]}]})",
       "the file holds 0 of its 1 instruments", 0, 0},
      {R"({"instruments": [{"samples": [{"length": 4294967280, "data": [1, 2]}]},
                           {"samples": [{}]}]})",
       "the file holds 1 of its 2 instruments", 1, 1},
  };
  for (const Kept& k : kept) {
    ModulePtr m = load_checked(make_xm(k.json), k.json);
    ASSERT_TRUE(m) << k.json;
    EXPECT_EQ(last_load_report().warnings, std::vector<std::string>{k.warning}) << k.json;
    EXPECT_EQ(m->instrument_count, k.instruments) << k.json;
    EXPECT_EQ(m->sample_count, k.samples) << k.json;
  }

  // What such samples keep: the frames that are there, and loops inside them.
  ModulePtr m = load_bytes(make_xm(R"({"instruments": [{"samples": [
      {"length": 4000000000, "loop": 1, "loop_start": 2, "loop_length": 4000000000,
       "data": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]}]}]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->samples[0].length, 10u);
  EXPECT_TRUE(m->samples[0].looping());
  EXPECT_EQ(m->samples[0].loop_start, 2u);
  EXPECT_EQ(m->samples[0].loop_end, 10u);
  EXPECT_EQ(m->samples[0].data[10], m->samples[0].data[2]);
}

TEST(XmDamaged, RandomBytesChanged) {
  const Bytes whole = make_xm(song(0x0104));
  std::mt19937 random(2026);
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes file = whole;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i)
      // Past the signature, so that the reader sees every damaged file.
      file[38 + random() % (file.size() - 38)] = static_cast<uint8_t>(random());
    if (load_checked(file, "round " + std::to_string(round))) ++loaded;
  }
  // Most single bytes are sample data or names: many files still load.
  EXPECT_GT(loaded, 300);
}
