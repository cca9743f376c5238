// Oktalyzer songs: channel pairs, sample headers and bodies, patterns with
// their own row counts, the cell and effect conversion, chunks out of order
// or missing, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

// The JSON names only what a test cares about; the script fills in the rest, so even "{}" gives a
// song that can be recognised.
Bytes okt(const std::string& json) { return write_fixture("make_okt.py", json); }

// One cell in pattern 0, row 0, channel 0, and the row's opcodes.
std::string cell_row(int note, int instrument, int effect, int parameter) {
  // A cell is listed as row, channel, note, instrument, effect, parameter. Three samples are
  // declared so that instrument numbers 0 to 2 all exist.
  const std::string json = R"({"samples": [{"name": "a", "length": 8}, {"name": "b", "length": 8},
    {"name": "c", "length": 8}], "patterns": [{"cells": [[0, 0, )" +
                           std::to_string(note) + ", " + std::to_string(instrument) + ", " +
                           std::to_string(effect) + ", " + std::to_string(parameter) + "]]}]}";
  ModulePtr m = load_bytes(okt(json));
  // A failed load comes back as text, so the caller's comparison reports it instead of
  // dereferencing a null module.
  if (!m) return "load failed";
  return row_text(*m, 0, 0, 0);
}

}  // namespace

TEST(OktLoader, SongHeaderSamplesAndPatterns) {
  const Bytes file = okt(R"({
    "cmod": [0, 1, 1, 0],
    "speed": 5,
    "samples": [
      {"name": "Bass\u0000junk", "length": 1000, "loop_start": 990, "loop_length": 20, "volume": 40},
      {"name": "empty", "length": 0},
      {"name": "lead", "length": 6, "data": [16, 255, 128, 127, 0, 1], "volume": 99}
    ],
    "positions": [1, 0, 1],
    "patterns": [{"rows": 64}, {"rows": 32, "cells": [[31, 5, 1, 0, 0, 0]]}]
  })");
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->format_name, "Amiga Oktalyzer");
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->initial_speed, 5);
  EXPECT_EQ(m->initial_tempo, 125);
  ASSERT_EQ(m->channel_count, 6);
  // Each cmod entry is a channel pair: 0 gives one channel, 1 gives two. So 0, 1, 1, 0 makes 1 + 2
  // + 2 + 1 = 6 channels, and both halves of a split pair share its panning.
  const uint16_t pannings[6] = {0, 255, 255, 255, 255, 0};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(m->channel_panning[c], pannings[c]) << c;
  ASSERT_EQ(m->position_count, 3);
  EXPECT_EQ(m->positions[0], 1);
  EXPECT_EQ(m->positions[2], 1);
  ASSERT_EQ(m->pattern_count, 2);
  EXPECT_EQ(m->pattern_rows[0], 64);
  EXPECT_EQ(m->pattern_rows[1], 32);
  // Two patterns of six channels, with a track for each.
  EXPECT_EQ(m->track_total, 12);
  // Row 31 and channel 5 are the last ones of this pattern. Note 1 becomes 36, and instrument 0 is
  // written out because the cell has a note.
  EXPECT_EQ(row_text(*m, 1, 5, 31), "1:36 2:0");

  ASSERT_EQ(m->sample_count, 3);
  EXPECT_EQ(m->instrument_count, 3);
  const ModuleSample& bass = m->samples[0];
  EXPECT_EQ(bass.name, "Bass");
  // One less than the header's length of 1000.
  EXPECT_EQ(bass.length, 999u);
  EXPECT_EQ(bass.loop_start, 990u);
  // 990 + 20 would be 1010, so the loop end is held at the shortened sample length.
  EXPECT_EQ(bass.loop_end, 999u);
  EXPECT_TRUE(bass.looping());
  EXPECT_EQ(bass.volume, 40);
  EXPECT_EQ(bass.speed, 8363);
  // The empty sample keeps its place in the list, so the instrument numbers behind it do not
  // shift.
  EXPECT_EQ(m->samples[1].length, 0u);
  // The third sample's body is the second SBOD chunk: empty samples take none.
  const ModuleSample& lead = m->samples[2];
  EXPECT_EQ(lead.length, 5u);
  EXPECT_FALSE(lead.looping());
  // The header's 99 is limited to 64.
  EXPECT_EQ(lead.volume, 64);
  // Stops the test before the loop below could read past the vector.
  ASSERT_GE(lead.data.size(), 5u);
  // Bytes are signed and move to the upper half of 16 bits: 255 is -1 and gives -256, 128 is -128
  // and gives -32768. The sixth byte, 1, falls to the shortened length.
  const int16_t expected[5] = {0x1000, -256, -32768, 0x7F00, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lead.data[i], expected[i]) << i;
}

TEST(OktLoader, CellsAndEffects) {
  struct Case {
    int note, instrument, effect, parameter;
    // Pairs of opcode and value, or a lone opcode when it takes no value. Notes gain 35 (13 gives
    // 48). An instrument is written only beside a valid note, so note 90 loses its instrument too.
    const char* row;
  } const cases[] = {
      {13, 2, 0, 0, "1:48 2:2"},
      {1, 0, 1, 0x12, "1:36 2:0 4:18"},   // portamento up
      {0, 0, 2, 0x34, "5:52"},            // portamento down
      {0, 0, 10, 0x37, "3:55"},           // arpeggio
      {0, 0, 10, 0, ""},                  // arpeggio without value
      {0, 0, 25, 3, "14:3"},              // position jump
      {0, 0, 27, 0, "28"},                // key off
      {0, 0, 28, 4, "18:4"},              // speed
      {0, 0, 31, 0x40, "15:64"},          // set volume
      {0, 0, 31, 0x45, "32:5"},           // slide down
      {0, 0, 31, 0x55, "32:80"},          // slide up: (0x55 - 80) x 16
      {0, 0, 31, 0x65, "36:5"},           // fine down
      {0, 0, 31, 0x75, "35:5"},           // fine up
      {0, 0, 31, 0x81, ""},
      {0, 0, 13, 9, ""},                  // an effect the format does not play
      {90, 1, 0, 0, ""},                  // past the highest note
  };
  for (const Case& c : cases)
    EXPECT_EQ(cell_row(c.note, c.instrument, c.effect, c.parameter), c.row)
        << c.note << " " << c.effect << " " << c.parameter;
}

TEST(OktLoader, OtherChunksArePassedOver) {
  ModulePtr m = load_bytes(okt(R"({"order": ["CMOD", "NAME", "SAMP", "SPEE", "SLEN", "PLEN",
    "XTRA", "PATT", "PBOD", "SBOD"], "positions": [0, 3]})"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "extra chunks");
  EXPECT_EQ(m->samples[0].length, 15u);
  // A position on a pattern the file does not have plays the empty one.
  EXPECT_EQ(m->positions[1], m->pattern_count);
  // "none" means there is no such row, whereas an empty row would give "".
  EXPECT_EQ(row_text(*m, m->positions[1], 0, 0), "none");
}

TEST(OktLoader, SampleBodyEndsWithItsChunk) {
  // The header says 100 bytes, the body chunk holds 10 and a song follows.
  ModulePtr m = load_bytes(okt(R"({"samples": [{"length": 100, "data": [1,2,3,4,5,6,7,8,9,10]}],
    "order": ["CMOD", "SAMP", "SLEN", "PLEN", "PATT", "SBOD", "PBOD"]})"));
  ASSERT_TRUE(m) << last_load_error();
  // All ten bytes stay: the header's length is shortened first, to 99, and only then limited by
  // the chunk.
  EXPECT_EQ(m->samples[0].length, 10u);
  // The last byte still comes from the body and not from the PBOD chunk behind it.
  EXPECT_EQ(m->samples[0].data[9], 10 << 8);
}

TEST(OktLoader, ChunksRepeatedMissingOrOutOfOrder) {
  struct Case {
    const char* what;
    // "order" lists the chunks to write, so a name can be repeated, moved or left out; "slen"
    // overrides the announced pattern count, which must match the PBOD chunks exactly.
    const char* json;
    int error;
  } const cases[] = {
      {"two patterns of three", R"({"slen": 3, "patterns": [{}, {}]})", MODULE_ERR_HEADER},
      {"a pattern too many", R"({"slen": 1, "patterns": [{}, {}]})", MODULE_ERR_HEADER},
      {"two CMOD", R"({"order": ["CMOD", "CMOD", "SAMP", "SLEN", "PLEN", "PATT", "PBOD"]})",
       MODULE_ERR_HEADER},
      {"two SPEE", R"({"order": ["CMOD", "SPEE", "SAMP", "SPEE", "SLEN", "PLEN", "PATT", "PBOD"]})",
       MODULE_ERR_HEADER},
      {"no CMOD", R"({"order": ["SAMP", "SLEN", "PLEN", "PATT", "PBOD", "SBOD"]})", MODULE_ERR_HEADER},
      {"PBOD before CMOD", R"({"order": ["SAMP", "SLEN", "PBOD", "CMOD", "PLEN", "PATT"]})",
       MODULE_ERR_HEADER},
      {"PATT before PLEN", R"({"order": ["CMOD", "SAMP", "SLEN", "PATT", "PLEN", "PBOD"]})",
       MODULE_ERR_HEADER},
      {"no PATT", R"({"order": ["CMOD", "SAMP", "SLEN", "PLEN", "PBOD"]})", MODULE_ERR_HEADER},
      {"SBOD before SAMP", R"({"order": ["CMOD", "SBOD", "SAMP", "SLEN", "PLEN", "PATT", "PBOD"]})",
       MODULE_ERR_HEADER},
      {"SBOD without a sample", R"({"order": ["CMOD", "SAMP", "SLEN", "PLEN", "PATT", "PBOD",
        "SBOD", "SBOD"]})", MODULE_ERR_HEADER},
      {"no positions", R"({"plen": 0})", MODULE_ERR_FORMAT},
      {"SAMP past the file", R"({"order": ["CMOD", "SLEN", "PLEN", "PATT", "PBOD", "SAMP"],
        "lengths": {"5": 3200}})", MODULE_ERR_SAMPLE_INFO},
      {"pattern rows past the file", R"({"patterns": [{"rows": 64}], "order": ["CMOD", "SAMP",
        "SLEN", "PLEN", "PATT", "PBOD"], "truncate": 600})", MODULE_ERR_PATTERNS},
      {"patterns the file cannot hold", R"({"slen": 60000})", MODULE_ERR_HEADER},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_bytes(okt(c.json))) << c.what;
    // Read before the next load, which would replace the error.
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
}

TEST(OktLoader, TitleIsEmptyAndRecognition) {
  const Bytes file = okt("{}");
  ByteReader in(file.data(), file.size());
  // The title must be present but empty, which differs from an optional without a value.
  EXPECT_EQ(module_read_title(in), std::optional<std::string>(""));
  // The same reader is used again without a rewind, so recognition must not depend on where the
  // title call left it.
  EXPECT_EQ(module_recognise(in)->type_name, std::string("OKT"));
}

TEST(OktLoader, DamagedFilesFailCleanly) {
  const Bytes whole = okt(R"({"cmod": [1, 0, 0, 1],
    "samples": [{"length": 30, "loop_start": 4, "loop_length": 10}, {"length": 20}],
    "positions": [0, 1], "patterns": [{"rows": 16, "cells": [[0, 0, 13, 1, 31, 40]]},
    {"rows": 8, "cells": [[7, 5, 20, 2, 28, 3]]}]})");
  EXPECT_GT(load_every_prefix(whole), 0);
  // Bytes changed here and there.
  for (size_t at = 8; at < whole.size(); at += 3) {
    // A fresh copy each time, so exactly one byte differs from the good file. The first eight
    // bytes are never touched.
    Bytes bad = whole;
    // XOR with a nonzero value changes the byte whatever it was.
    bad[at] ^= 0xA5;
    // Either outcome is accepted: a module that loads must be well formed, and a refusal must
    // leave an error code.
    if (ModulePtr m = load_bytes(bad, 32)) expect_well_formed(*m, "changed at " + std::to_string(at));
    else EXPECT_NE(last_load_error(), MODULE_ERR_NONE);
  }
}
