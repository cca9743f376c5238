// Damaged MOD files: cut short anywhere, with sizes and counts past what
// the file holds, with bad loops, and with random bytes changed.  Each loads
// whole and well formed or fails with a reason; none crashes or hangs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

namespace {

// Two patterns with notes and effects on every channel, three samples.
const char* const SONG = R"({
  "title": "Damage",
  "samples": [
    {"name": "a", "length": 40, "loop_start": 4, "loop_length": 10},
    {"name": "b", "length": 30},
    {"name": "c", "length": 25, "volume": 30, "loop_start": 0, "loop_length": 25}
  ],
  "orders": [0, 1, 1, 0],
  "cells": [[0, 0, 0, 428, 1, 12, 40], [0, 1, 1, 214, 2, 10, 52], [0, 5, 2, 856, 3, 13, 37],
            [1, 0, 3, 320, 1, 4, 68], [1, 63, 0, 0, 2, 15, 3], [1, 20, 2, 113, 3, 0, 71]]
})";

constexpr size_t PATTERNS_START = 1084;
constexpr size_t SAMPLES_START = 1084 + 2 * 1024;

// Loads the file; a failure must say why.  Returns whether it loaded.
bool load_checked(const Bytes& file, const std::string& what) {
  ModulePtr m = load_bytes(file, 32);
  if (!m) {
    EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << what;
    return false;
  }
  expect_well_formed(*m, what);
  return true;
}

}  // namespace

TEST(ModDamaged, CutShortAnywhere) {
  const Bytes whole = make_mod(SONG);
  ASSERT_EQ(whole.size(), SAMPLES_START + 2 * (40 + 30 + 25));
  for (size_t n = 0; n <= whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const std::string what = "cut at " + std::to_string(n);
    const bool loaded = load_checked(cut, what);
    if (n < PATTERNS_START) {
      EXPECT_FALSE(loaded) << what;
    } else if (n < SAMPLES_START) {
      // The cells that are there, no sample data, and a warning.
      ASSERT_TRUE(loaded) << what;
      ModulePtr m = load_bytes(cut);
      EXPECT_EQ(m->samples[0].length + m->samples[1].length + m->samples[2].length, 0u) << what;
      EXPECT_EQ(last_load_report().warnings.size(), 1u) << what;
      if (n >= PATTERNS_START + 4) EXPECT_EQ(row_text(*m, 0, 0, 0), "2:0 1:48 15:40") << what;
    } else {
      // What is there of the samples is kept.
      ASSERT_TRUE(loaded) << what;
      ModulePtr m = load_bytes(cut);
      const uint32_t kept = m->samples[0].length + m->samples[1].length + m->samples[2].length;
      EXPECT_EQ(kept, n - SAMPLES_START) << what;
    }
  }
}

TEST(ModDamaged, CorpusFilesCutShort) {
  REQUIRE_CORPUS();
  for (const char* name : {"tecnoballz.mod", "gamesong.mod"}) {
    const Bytes whole = read_file(corpus_dir() + "/songs/mod/" + name);
    // 997 is prime, so the cuts drift across the 1024-byte patterns instead of meeting them at the
    // same place. Loading and failing are both accepted.
    for (size_t n = 0; n <= whole.size(); n += 997) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
      load_checked(cut, std::string(name) + " cut at " + std::to_string(n));
    }
  }
}

TEST(ModDamaged, SizesAndCountsPastTheFile) {
  struct Case {
    const char* what;
    const char* json;
    int error;  // 0: loads
  };
  const Case cases[] = {
      {"sample length past the data",
       R"({"samples": [{"length": 65535, "data": [1, 2, 3]}]})", 0},
      {"every sample length at its largest",
       R"({"samples": [{"length": 65535, "loop_start": 65535, "loop_length": 65535}]})", 0},
      {"loop start past the sample",
       R"({"samples": [{"length": 10, "loop_start": 50, "loop_length": 4}]})", 0},
      {"loop longer than the sample",
       R"({"samples": [{"length": 10, "loop_start": 2, "loop_length": 65535}]})", 0},
      {"pattern past 64 that the file does not hold",
       R"({"orders": [0, 100], "patterns": 2})", 0},
      {"pattern past 128 that the file does not hold",
       R"({"orders": [0, 255], "patterns": 2})", 0},
      {"unused orders naming patterns the file lacks",
       R"({"orders": [0, 0, 0, 0, 90], "song_length": 1, "patterns": 1})", 0},
      {"song length 0", R"({"orders": [0], "song_length": 0, "patterns": 1})", MODULE_ERR_FORMAT},
      {"song length 255", R"({"orders": [0], "song_length": 255, "patterns": 1})", 0},
  };
  for (const Case& c : cases) {
    const Bytes file = make_mod(c.json);
    const bool loaded = load_checked(file, c.what);
    EXPECT_EQ(loaded, c.error == 0) << c.what;
    if (!loaded) {
      EXPECT_EQ(last_load_error(), c.error) << c.what;
    }
  }

  // Patterns that only unused orders name count when the file holds them:
  // otherwise their bytes are the samples' data, which stays the samples'.
  struct Unused {
    int patterns_written;
    int pattern_count;
  };
  for (const Unused& u : {Unused{1, 1}, Unused{4, 4}}) {
    const Bytes file = make_mod(R"({"orders": [0, 0, 0, 3], "song_length": 1, "patterns": )" +
                                std::to_string(u.patterns_written) +
                                R"(, "samples": [{"length": 600}]})");
    ModulePtr m = load_bytes(file);
    ASSERT_TRUE(m) << u.patterns_written;
    EXPECT_EQ(m->pattern_count, u.pattern_count) << u.patterns_written;
    EXPECT_EQ(m->samples[0].data[0], 3 << 8) << u.patterns_written;  // make_mod.py's ramp
    EXPECT_EQ(m->samples[0].length, 1200u) << u.patterns_written;
    EXPECT_TRUE(last_load_report().warnings.empty()) << u.patterns_written;
  }
}

// Start 2 becomes byte 4, and the length of 65535 words is held at the sample's end, byte 20. A
// start of 50 words lies at byte 100, past the end, so that loop is dropped rather than moved.
TEST(ModDamaged, BadLoopsArePlayable) {
  ModulePtr m = load_bytes(make_mod(R"({"samples": [
      {"length": 10, "loop_start": 50, "loop_length": 4},
      {"length": 10, "loop_start": 2, "loop_length": 65535},
      {"length": 0, "loop_start": 2, "loop_length": 8}]})"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->samples[0].looping());
  EXPECT_TRUE(m->samples[1].looping());
  EXPECT_EQ(m->samples[1].loop_start, 4u);
  EXPECT_EQ(m->samples[1].loop_end, 20u);
  EXPECT_FALSE(m->samples[2].looping());
  EXPECT_TRUE(m->samples[2].data.empty());
}

TEST(ModDamaged, RandomBytesChanged) {
  const Bytes original = make_mod(SONG);
  std::mt19937 random(5061);
  for (int i = 0; i < 4000; ++i) {
    Bytes file = original;
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int c = 0; c < changes; ++c) {
      // Mostly the header, where the sizes and counts are.
      const size_t at = random() % 4 ? random() % PATTERNS_START : random() % file.size();
      file[at] = static_cast<uint8_t>(random());
    }
    load_checked(file, "mutation " + std::to_string(i));
    if (::testing::Test::HasFatalFailure()) return;
  }
}
