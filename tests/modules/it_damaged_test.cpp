// Damaged Impulse Tracker files: cut short anywhere, with counts, offsets
// and sizes past what the file holds, packed data that overruns or does not
// decode, and random bytes changed.  Each loads whole and well formed or
// fails with the code of the part that is bad; none crashes, hangs or
// allocates what the file cannot back.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "it_fixture.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

namespace {

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// Everything the reader reads: a MIDI configuration, a message, two
// instruments, a packed 8-bit sample and a plain 16-bit one, two patterns.
std::string song_json() {
  std::string packed = "[";
  for (int i = 0; i < 3000; ++i) packed += (i ? "," : "") + std::to_string((i * i / 7) & 255);
  std::string plain = "[";
  for (int i = 0; i < 100; ++i) plain += (i ? "," : "") + std::to_string(i * 600);
  return R"({"title": "Damage", "cmwt": 534, "flags": 13, "message": "Hello\rthere",
    "midi": {"macros": ["F0F000z"], "settings": ["F0F00110"]},
    "samples": [{"name": "packed", "packed": true, "c5": 22050, "data": )" + packed + R"(]},
                {"name": "plain", "flags": 18, "loop_begin": 10, "loop_end": 90,
                 "data": )" + plain + R"(]}],
    "instruments": [
      {"name": "one", "nna": 2, "notes": {"sample": 1},
       "volume_envelope": {"flags": 3, "points": [[64, 0], [10, 30]], "loop": [0, 1]}},
      {"name": "two", "notes": {"sample": 2},
       "pitch_envelope": {"flags": 1, "points": [[5, 0], [-5, 9]]}}],
    "orders": [0, 1, 0, 255],
    "patterns": [
      {"rows": 16, "cells": [[0, 0, 60, 1, 64, 26, 128], [1, 3, 62, 2, 200, 20, 64],
                             [4, 0, 254, null, null, 19, 241], [8, 3, 255, 1, 80, 4, 15]]},
      {"rows": 32, "cells": [[0, 1, 48, 2, 160, 1, 3], [31, 1, 50, 1, 10, 26, 16]]}]})";
}

// Where the parts of a file made from song_json() begin.
struct Layout {
  size_t tables_end, instruments, samples, patterns, packed_data, plain_data;
};

Layout layout_of(const Bytes& b) {
  Layout l;
  const size_t offsets = 192 + 4;  // four orders
  l.instruments = le32(b, offsets);
  l.samples = le32(b, offsets + 8);
  l.patterns = le32(b, offsets + 16);
  l.tables_end = offsets + 4 * 6 + 2 + 288 + 144 * 32;
  l.packed_data = le32(b, l.samples + 72);
  l.plain_data = le32(b, l.samples + 80 + 72);
  return l;
}

// Loads the file; a failure must say why.  Returns the module or null.
ModulePtr load_checked(const Bytes& file, const std::string& what) {
  ModulePtr m = load_bytes(file, 32);
  if (!m) {
    EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << what;
    return nullptr;
  }
  expect_well_formed(*m, what);
  return m;
}

}  // namespace

TEST(ItDamaged, CutShortAnywhere) {
  const Bytes whole = make_it(song_json());
  const Layout l = layout_of(whole);
  ASSERT_TRUE(load_checked(whole, "whole"));
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const std::string what = "cut at " + std::to_string(n);
    ModulePtr m = load_checked(cut, what);
    const int error = last_load_error();
    if (n < 4) {
      EXPECT_EQ(error, MODULE_ERR_FORMAT) << what;  // not even recognised
    } else if (n < l.tables_end) {
      EXPECT_EQ(error, MODULE_ERR_HEADER) << what;
    } else if (n < l.patterns) {
      EXPECT_EQ(error, MODULE_ERR_SAMPLE_INFO) << what;  // instruments and samples
    } else if (n < l.packed_data) {
      EXPECT_EQ(error, MODULE_ERR_PATTERNS) << what;
    } else if (n < l.plain_data) {
      EXPECT_EQ(error, MODULE_ERR_PACKED) << what;
    } else {
      // The plain sample keeps the frames that are there.
      ASSERT_TRUE(m) << what;
      EXPECT_EQ(m->samples[1].length, (n - l.plain_data) / 2) << what;
      EXPECT_EQ(m->samples[0].length, 3000u) << what;
    }
  }
}

TEST(ItDamaged, CorpusFilesCutShort) {
  REQUIRE_CORPUS();
  for (const char* name : {"gd-ite.it", "the_big_march_in_space.it"}) {
    const Bytes whole = read_file(corpus_dir() + "/songs/it/" + name);
    for (size_t n = 0; n <= whole.size(); n += 331) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
      load_checked(cut, std::string(name) + " cut at " + std::to_string(n));
    }
  }
}

TEST(ItDamaged, CountsOffsetsAndSizesPastTheFile) {
  const Bytes whole = make_it(song_json());
  const Layout l = layout_of(whole);
  const size_t offsets = 192 + 4;
  struct Case {
    const char* what;
    void (*damage)(Bytes&, const Layout&, size_t offsets);
    int error;  // 0: loads
  };
  const Case cases[] = {
      {"order count past the file", [](Bytes& b, const Layout&, size_t) { put16(b, 32, 0xFFFF); },
       MODULE_ERR_HEADER},
      {"no orders", [](Bytes& b, const Layout&, size_t) { put16(b, 32, 0); }, MODULE_ERR_FORMAT},
      {"sample count past the file", [](Bytes& b, const Layout&, size_t) { put16(b, 36, 0xFFFF); },
       MODULE_ERR_HEADER},
      {"MIDI history past the file",
       [](Bytes& b, const Layout&, size_t o) { put16(b, o + 24, 0xFFFF); }, MODULE_ERR_HEADER},
      {"instrument offset past the file",
       [](Bytes& b, const Layout&, size_t o) { put32(b, o + 4, 0x7FFFFFFF); },
       MODULE_ERR_SAMPLE_INFO},
      {"sample offset past the file",
       [](Bytes& b, const Layout&, size_t o) { put32(b, o + 12, 0xFFFFFFF0); },
       MODULE_ERR_SAMPLE_INFO},
      {"C5 speed out of range",
       [](Bytes& b, const Layout& l, size_t) { put32(b, l.samples + 60, 0x80000); },
       MODULE_ERR_SAMPLE_INFO},
      {"length out of range",
       [](Bytes& b, const Layout& l, size_t) { put32(b, l.samples + 48, 0x10000000); },
       MODULE_ERR_SAMPLE_INFO},
      {"loop end out of range",
       [](Bytes& b, const Layout& l, size_t) { put32(b, l.samples + 80 + 56, 0x10000000); },
       MODULE_ERR_SAMPLE_INFO},
      {"pattern offset past the file",
       [](Bytes& b, const Layout&, size_t o) { put32(b, o + 16, 0x00FFFFFF); },
       MODULE_ERR_PATTERNS},
      {"65535 rows", [](Bytes& b, const Layout& l, size_t) { put16(b, l.patterns + 2, 0xFFFF); },
       MODULE_ERR_PATTERNS},
      {"packed sample longer than its data could hold",
       [](Bytes& b, const Layout& l, size_t) { put32(b, l.samples + 48, 0x0FFFFFFF); },
       MODULE_ERR_PACKED},
      // A width of 9 bits at the block's start, then the code for 10 bits.
      {"packed data that does not decode",
       [](Bytes& b, const Layout& l, size_t) {
         put16(b, l.packed_data + 2, 255 + 10);
       },
       MODULE_ERR_PACKED},
      {"message past the file", [](Bytes& b, const Layout&, size_t) { put32(b, 56, 0xFFFFFF00); },
       0},
      {"plain sample longer than the file",
       [](Bytes& b, const Layout& l, size_t) { put32(b, l.samples + 80 + 48, 0x0FFFFFFF); }, 0},
  };
  for (const Case& c : cases) {
    Bytes file = whole;
    c.damage(file, l, offsets);
    const auto start = std::chrono::steady_clock::now();
    ModulePtr m = load_checked(file, c.what);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    if (c.error == 0) {
      EXPECT_TRUE(m) << c.what << ": " << module_error_text(last_load_error());
    } else {
      EXPECT_FALSE(m) << c.what;
      EXPECT_EQ(last_load_error(), c.error) << c.what;
    }
  }
}

TEST(ItDamaged, SharedDataIsReadOnce) {
  // Many samples claiming the most frames, all on one small packed block,
  // would need far more memory than the file backs: refused.  Many
  // patterns on one pattern's data are read once and share its tracks.
  const Bytes samples = make_it(R"({"samples": [)" + [] {
    std::string s;
    for (int i = 0; i < 200; ++i)
      s += std::string(i ? "," : "") + R"({"packed": true, "length": 268435455, "data_offset": 100000})";
    return s;
  }() + R"(], "patterns": [{"rows": 1, "cells": [[0, 0, 60, 1, null, null, null]]}],
      "patch": [[100000, [255, 255]], [130000, [0]]]})");
  std::string patterns = R"({"samples": [{"data": [1, 2]}], "patterns": [)";
  for (int i = 0; i < 4000; ++i)
    patterns += std::string(i ? "," : "") +
                R"({"rows": 200, "cells": [[0, 0, 60, 1, 64, 1, 3], [199, 63, 61, 1, 30, 4, 9]]})";
  Bytes file = make_it(patterns + R"(], "orders": [0, 1, 200]})");
  // Point every pattern at the first one's data.
  const size_t offsets = 192 + 3 + 4;
  const uint32_t first = le32(file, offsets);
  for (int i = 1; i < 4000; ++i) put32(file, offsets + 4 * i, first);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load_error(samples), MODULE_ERR_SAMPLE_INFO);
  ModulePtr m = load_checked(file, "shared patterns");
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  EXPECT_EQ(m->channel_count, 2);
  EXPECT_EQ(m->track_of(3999, 1), m->track_of(0, 1));
  EXPECT_EQ(row_text(*m, 3999, 1, 199), "1:61 2:0 30:286 20:9");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ItDamaged, RandomBytesChanged) {
  const Bytes whole = make_it(song_json());
  std::mt19937 random(20261221);
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes file = whole;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) {
      // Mostly in the headers and tables, where the counts and offsets are.
      const size_t span = random() % 4 ? std::min<size_t>(file.size(), 1400) : file.size();
      file[random() % span] = static_cast<uint8_t>(random());
    }
    load_checked(file, "trial " + std::to_string(trial));
  }
}
