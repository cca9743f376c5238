// General DigiMusic modules: the header, orders, channels and pannings, the
// samples and their data, the packed patterns and their effects, damaged
// files, and the corpus file.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

namespace {

Bytes gdm(const std::string& json) { return write_fixture("make_gdm.py", json); }

// The opcodes of row 0, channel 0 of a song whose only cell is `cell`.
std::string cell_row(const std::string& cell) {
  ModulePtr m = load_bytes(gdm(R"({"patterns": [{"cells": [)" + cell + "]}]}"));
  if (!m) return "load failed " + std::to_string(last_load_error());
  return row_text(*m, 0, 0, 0);
}

}  // namespace

TEST(GdmLoader, HeaderSamplesAndChannels) {
  const Bytes file = gdm(R"({"title": "A title of thirty characters..", "version": [1, 10],
      "pannings": [0, 8, 15, 16, 3, 8], "master_volume": 64, "speed": 4, "tempo": 140,
      "orders": [0, 1, 254, 2, 255],
      "patterns": [{"cells": [[0, 5, 65, 2, []]]}, {}, {}],
      "samples": [{"name": "eight", "length": 6, "loop_begin": 1, "loop_end": 9, "flags": 1,
                   "speed": 16000, "volume": 70, "panning": 15, "data": [0, 128, 255, 1, 2, 3]},
                  {"name": "wide", "length": 8, "flags": 10, "panning": 16,
                   "data": [0, 0, 255, 255, 0, 128, 1, 2]},
                  {"name": "pair", "length": 8, "flags": 16, "data": [0, 128, 128, 128, 4, 6, 8, 10]}]})");
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->format_name, "General DigiMusic 1.10");
  EXPECT_EQ(m->name, "A title of thirty characters..");
  EXPECT_EQ(m->initial_speed, 4);
  EXPECT_EQ(m->initial_tempo, 140);
  EXPECT_EQ(m->initial_volume, 128);
  EXPECT_TRUE(m->flags & MODULE_S3M_SLIDES);
  // Pan bytes 255 from channel 6 on: six channels.
  ASSERT_EQ(m->channel_count, 6);
  const int pannings[6] = {0, 136, 255, MODULE_PANNING_SURROUND, 51, 136};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(m->channel_panning[c], pannings[c]) << c;
  EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
            (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(row_text(*m, 0, 5, 0), "2:1 1:48");  // note byte 0x41

  ASSERT_EQ(m->sample_count, 3);
  const ModuleSample& eight = m->samples[0];
  EXPECT_EQ(eight.name, "eight");
  EXPECT_EQ(eight.speed, 16000);
  EXPECT_EQ(eight.volume, 64);
  EXPECT_EQ(eight.panning, 255);
  EXPECT_FALSE(eight.flags & SAMPLE_OWN_PANNING);  // flag bit 3 clear: the pan is not used
  EXPECT_TRUE(eight.looping());
  EXPECT_EQ(eight.loop_end, 6u);  // limited to the length
  const int16_t frames[6] = {-32768, 0, 0x7F00, -32512, -32256, -32000};  // unsigned data
  for (int i = 0; i < 6; ++i) EXPECT_EQ(eight.data[i], frames[i]) << i;
  // 16-bit and stereo lengths count bytes; the data follows in sample order.
  const ModuleSample& wide = m->samples[1];
  ASSERT_EQ(wide.length, 4u);
  EXPECT_EQ(wide.panning, MODULE_PANNING_SURROUND);
  EXPECT_TRUE(wide.flags & SAMPLE_OWN_PANNING);
  EXPECT_EQ(wide.data[0], -32768);
  EXPECT_EQ(wide.data[1], 0x7FFF);
  const ModuleSample& pair = m->samples[2];
  ASSERT_EQ(pair.length, 4u);
  EXPECT_EQ(pair.data[0], -16384);  // the mean of unsigned 0 and 128
  EXPECT_EQ(pair.data[2], static_cast<int16_t>(((5 << 8) ^ 0x8000)));

  // The title the player lists is the first 28 characters.
  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), std::optional<std::string>("A title of thirty characters"));
}

TEST(GdmLoader, EffectsOfEverySlot) {
  struct Case {
    const char* effects;  // [slot, type, value]
    const char* row;
  } const cases[] = {
      {"[0, 1, 3]", "22:3"},          {"[0, 2, 4]", "21:4"},      {"[0, 3, 5]", "43:5"},
      {"[0, 4, 6]", "44:6"},          {"[0, 5, 7]", "43:0 20:7"}, {"[0, 6, 8]", "44:0 20:8"},
      {"[0, 7, 9]", "25:9"},          {"[0, 8, 10]", "23:10"},    {"[0, 9, 11]", "12:11"},
      {"[0, 10, 12]", "20:12"},       {"[0, 11, 2]", "14:2"},     {"[0, 12, 40]", "15:40"},
      {"[0, 13, 16]", "16:16"},       {"[0, 15, 3]", "19:3"},     {"[0, 16, 71]", "3:71"},
      {"[0, 18, 5]", "24:5"},         {"[0, 19, 32]", "37:32"},   {"[0, 20, 4]", "50:4"},
      {"[0, 31, 20]", ""},            {"[0, 31, 150]", "26:150"}, {"[0, 17, 1]", ""},
      {"[0, 14, 37]", "21:245"},      {"[0, 14, 101]", "54:181"}, {"[0, 14, 153]", "21:233"},
      {"[0, 14, 200]", "17:200"},     {"[0, 14, 0]", ""},         {"[0, 14, 240]", ""},
      {"[0, 14, 26]", "22:250"},      {"[0, 14, 132]", "11:68"},  {"[0, 30, 16]", "54:145"},
      // Several slots, in slot order whatever order the file gives.
      {"[2, 12, 40], [0, 1, 3]", "22:3 15:40"},
      {"[1, 1, 3], [3, 15, 6]", "22:3 19:6"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cell_row(std::string("[0, 0, null, null, [") + c.effects + "]]"), c.row) << c.effects;
  // A note 0 (no semitone) and an instrument 0 put nothing.
  EXPECT_EQ(cell_row("[0, 0, 0, 0, []]"), "");
}

TEST(GdmLoader, Failures) {
  struct Case {
    const char* what;
    const char* json;
    int error;
  } const cases[] = {
      {"256 orders", R"({"counts": {"orders": 255}})", MODULE_ERR_PATTERNS},
      {"a pattern longer than the file", R"({"patterns": [{"raw": [1, 2, 3]}], "patch": [[158, [255, 255]]]})",
       MODULE_ERR_PATTERNS},
      {"a cell cut by its pattern's end", R"({"patterns": [{"raw": [96, 65]}]})", MODULE_ERR_PATTERNS},
      {"sample headers past the file", R"({"counts": {"samples": 40}})", MODULE_ERR_SAMPLE_INFO},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_bytes(gdm(c.json))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
  // A file cut anywhere loads well formed or fails with a reason.
  const Bytes whole = gdm(R"({"orders": [0, 1], "patterns": [{"cells": [[3, 1, 65, 1, [[0, 12, 40]]]]},
      {"cells": [[63, 0, 50, 2, [[1, 4, 3], [2, 10, 5]]]]}],
      "samples": [{"length": 30}, {"length": 20, "flags": 2}]})");
  EXPECT_GT(load_every_prefix(whole, 1, "gdm"), 0);
}

TEST(GdmLoader, CorpusFile) {
  REQUIRE_CORPUS();
  const Bytes file = read_file(corpus_dir() + "/modules/format-tests/small.gdm");
  ModulePtr m = load_bytes(file, 32, false, "small.bin");
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "small.gdm");
  EXPECT_EQ(m->format_name, "General DigiMusic 1.00");
  EXPECT_EQ(m->channel_count, 1);
  EXPECT_EQ(m->sample_count, 1);
  EXPECT_EQ(row_text(*m, 0, 0, 0), "2:0 1:36");
  EXPECT_EQ(row_text(*m, 0, 0, 3), "15:0");
  EXPECT_EQ(row_text(*m, 0, 0, 7), "16:0");
}
