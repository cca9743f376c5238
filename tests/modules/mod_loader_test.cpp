// The MOD readers on generated files: headers, samples, cells, positions,
// the signatures, the 15-sample heuristics and the channel limit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

// One pattern of cells on four channels, with samples to name.
const char* const CELLS_FILE = R"({
  "title": "Cells",
  "samples": [
    {"name": "one", "length": 8, "volume": 40},
    {"name": "two", "length": 8, "volume": 33},
    {"name": "three", "length": 8, "volume": 25},
    {"name": "empty", "length": 0}
  ],
  "orders": [0],
  "cells": [
    [0, 0, 0, 428, 1, 0, 0],
    [0, 1, 0, 1713, 0, 0, 0],
    [0, 2, 0, 13, 0, 0, 0],
    [0, 3, 0, 0, 3, 0, 0],
    [0, 4, 0, 0, 4, 12, 32],
    [0, 5, 0, 0, 0, 13, 37],
    [0, 6, 0, 0, 0, 10, 52],
    [0, 7, 0, 0, 0, 12, 80],
    [0, 8, 0, 0, 0, 1, 0],
    [0, 9, 0, 0, 0, 0, 55],
    [0, 10, 0, 0, 0, 15, 6],
    [0, 11, 0, 214, 2, 3, 0],
    [0, 12, 0, 0, 3, 4, 0],
    [0, 0, 3, 856, 2, 9, 8]
  ]
})";

}  // namespace

// A MOD header counts sample lengths and loops in words of two bytes, so the numbers expected here
// are twice those in the JSON. Length 4, loop start 1 and loop length 2 become 8 frames with a
// loop from 2 to (1 + 2) * 2 = 6.
TEST(ModLoader, HeaderAndSamples) {
  const Bytes file = make_mod(R"({
    "title": "Song title",
    "samples": [
      {"name": "first", "length": 4, "finetune": 1, "volume": 64, "loop_start": 1, "loop_length": 2},
      {"name": "second", "length": 10, "finetune": 15, "volume": 80, "loop_start": 3, "loop_length": 100},
      {"name": "third", "length": 3, "volume": 10, "loop_start": 0, "loop_length": 1,
       "data": [9, 9, 9, 9, 9, 9]}
    ],
    "orders": [0, 1, 0], "song_length": 3, "restart": 127
  })");
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  EXPECT_EQ(m->name, "Song title");
  EXPECT_EQ(m->format_name, "Protracker");
  EXPECT_EQ(m->channel_count, 4);
  EXPECT_EQ(m->initial_speed, 6);
  EXPECT_EQ(m->initial_tempo, 125);
  EXPECT_EQ(m->initial_volume, 128);
  EXPECT_EQ(m->sample_count, 31);
  EXPECT_EQ(m->instrument_count, 31);
  EXPECT_EQ(m->flags, 0);
  EXPECT_EQ(m->position_count, 3);
  // Orders 0, 1, 0 name patterns up to 1, which makes 2 patterns and, with four channels each, 8
  // tracks.
  EXPECT_EQ(m->positions, (std::vector<uint16_t>{0, 1, 0}));
  EXPECT_EQ(m->pattern_count, 2);
  EXPECT_EQ(m->track_total, 8);

  const ModuleSample& a = m->samples[0];
  EXPECT_EQ(a.name, "first");
  // Finetune is a signed nibble: 1 raises the speed above the usual 8363, while 15 stands for -1
  // and gives the 8280 expected of the second sample.
  EXPECT_EQ(a.speed, 8413);
  EXPECT_EQ(a.length, 8u);
  EXPECT_EQ(a.loop_start, 2u);
  EXPECT_EQ(a.loop_end, 6u);
  EXPECT_TRUE(a.looping());
  EXPECT_EQ(a.flags & SAMPLE_FORMAT_BITS, SAMPLE_16BIT | SAMPLE_SIGNED);
  // The data follows the two patterns; make_mod.py writes (i * 5 + 3) & 0xFF.
  ASSERT_EQ(a.data.size(), 8u + 16);
  EXPECT_EQ(a.data[0], 3 << 8);
  EXPECT_EQ(a.data[1], 8 << 8);
  // Frame 6 is where the loop ends, so it holds frame 2 again, 2 * 5 + 3 = 13, and not the file's
  // own byte 6, which is 33.
  EXPECT_EQ(a.data[6], a.data[2]);  // the padding repeats the loop

  const ModuleSample& b = m->samples[1];
  EXPECT_EQ(b.speed, 8280);
  EXPECT_EQ(b.volume, 64);        // 80 is out of range
  EXPECT_EQ(b.loop_start, 6u);
  EXPECT_EQ(b.loop_end, 20u);     // limited to the length
  const ModuleSample& c = m->samples[2];
  EXPECT_FALSE(c.looping());      // a loop of one word is no loop
  EXPECT_EQ(c.data[0], 9 << 8);  // after the data of the first two
  EXPECT_TRUE(m->samples[3].data.empty());

  // The title is read without loading the module, and the reader is left at its start, ready for a
  // load.
  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Song title");
  EXPECT_EQ(in.position(), 0u);
}

TEST(ModLoader, CellsBecomeOpcodes) {
  ModulePtr m = load_bytes(make_mod(CELLS_FILE));
  ASSERT_TRUE(m);
  struct Case {
    int channel, row;
    const char* expected;
    const char* what;
  };
  // A cell in CELLS_FILE is pattern, row, channel, period, instrument, effect and parameter.
  // Instruments count from 1 in the file and from 0 in opcode 2. Halving a period raises the note
  // by 12, so 856, 428 and 214 give 36, 48 and 60. Parameters are decimal in the JSON: 37 is 0x25,
  // which as BCD is row 25, and 52 is 0x34, of which the slide keeps 0x30 = 48.
  const Case cases[] = {
      {0, 0, "2:0 1:48", "period 428 with instrument 1"},
      {0, 1, "1:24", "period above the table"},
      {0, 2, "", "period below the table"},
      {0, 3, "2:2", "an instrument alone is kept (its volume, the sample swap)"},
      {0, 4, "2:3 15:32", "an empty sample's number is kept with its effect"},
      {0, 5, "16:25", "pattern break from BCD"},
      {0, 6, "13:48", "volume slide with both nibbles keeps the upper one"},
      {0, 7, "15:64", "volume above 64"},
      {0, 8, "", "portamento without a value is dropped"},
      {0, 9, "3:55", "arpeggio"},
      {0, 10, "18:6", "speed"},
      {0, 11, "2:1 1:60 6:0", "tone portamento without a value goes on at its speed"},
      {0, 12, "2:2 7:0", "an instrument with an effect is an instrument"},
      {0, 13, "", "empty row"},
      {3, 0, "2:1 1:36 12:8", "sample offset on the last channel"},
      {1, 0, "", "empty channel"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, 0, c.channel, c.row), c.expected) << c.what;
  // Row 63 exists although no cell was written there; row 64 has to be past the track's end and
  // not one more empty row.
  EXPECT_EQ(row_text(*m, 0, 0, 63), "");
  EXPECT_EQ(row_text(*m, 0, 0, 64), "none");
}

// An instrument without a note keeps opcode 2 alone, with no volume opcode for the 20 in its
// sample header. The 15-sample files tested further down turn such a cell into a volume instead.
TEST(ModLoader, EightChannelFilesKeepTheInstrument) {
  const Bytes file = make_mod(R"({
    "signature": "8CHN",
    "samples": [{"length": 4}, {"length": 4}, {"length": 4, "volume": 20}],
    "cells": [[0, 0, 7, 0, 3, 0, 0]]
  })");
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel_count, 8);
  EXPECT_EQ(m->format_name, "Fasttracker");
  EXPECT_EQ(row_text(*m, 0, 7, 0), "2:2");
}

// A volume of 192, which is 128 + 64, makes the reader take the data as 16-bit, low byte first,
// and name another tracker than a plain 6CHN file gets. The length of 2 words then means 4 frames
// of two bytes, so all 8 bytes are used.
TEST(ModLoader, SixteenBitSamplesOfFasttrackerFiles) {
  const Bytes file = make_mod(R"({
    "signature": "6CHN",
    "samples": [{"length": 2, "volume": 192, "data": [1, 2, 3, 4, 5, 6, 7, 8]}]
  })");
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format_name, "Imago Orpheus (MOD format)");
  const ModuleSample& s = m->samples[0];
  EXPECT_EQ(s.volume, 64);
  ASSERT_EQ(s.length, 4u);
  EXPECT_EQ(s.data[0], 0x0201);
  EXPECT_EQ(s.data[3], 0x0807);
}

TEST(ModLoader, PositionsAndPatternCounts) {
  struct Case {
    const char* what;
    const char* json;
    bool curious;
    int patterns, positions;
  };
  // In the first two cases the largest order is 5, at index 10. The file therefore has 5 + 1 = 6
  // patterns even when two positions play, and a curious load plays through index 10, which is 11
  // positions. The order 200 in the third case rules out the whole tail, so orders 0 and 1 alone
  // count. A song length of 200 is cut to the 128 entries of the order list.
  const Case cases[] = {
      {"unused orders count for the patterns",
       R"({"orders": [0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 5], "song_length": 2, "patterns": 6})",
       false, 6, 2},
      {"a curious load plays them",
       R"({"orders": [0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 5], "song_length": 2, "patterns": 6})",
       true, 6, 11},
      {"unused orders that are no pattern numbers are ignored",
       R"({"orders": [0, 1, 2, 0, 200, 0, 0, 0, 0, 0, 5], "song_length": 2})", true, 2, 2},
      {"a song length past the order list",
       R"({"orders": [0, 1], "song_length": 200, "patterns": 2})", false, 2, 128},
      {"more than 128 patterns when the file holds them",
       R"({"orders": [0, 129], "song_length": 2, "patterns": 130})", false, 130, 2},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(make_mod(c.json), 0, c.curious);
    ASSERT_TRUE(m) << c.what << ": " << module_error_text(last_load_error());
    EXPECT_EQ(m->pattern_count, c.patterns) << c.what;
    EXPECT_EQ(m->position_count, c.positions) << c.what;
  }
}

TEST(ModLoader, EverySignature) {
  struct Case {
    const char* signature;
    int channels;
    const char* format_name;
  };
  // The channel count is one digit in front of CHN, two in front of CH or CN, and one behind TDZ.
  // Signatures such as M.K. or OCTA stand for a count of their own.
  const Case cases[] = {
      {"M.K.", 4, "Protracker"},   {"M!K!", 4, "Protracker"},   {"FLT4", 4, "Startracker"},
      {"2CHN", 2, "Fasttracker"},  {"4CHN", 4, "Fasttracker"},  {"6CHN", 6, "Fasttracker"},
      {"8CHN", 8, "Fasttracker"},  {"10CH", 10, "Fasttracker"}, {"12CH", 12, "Fasttracker"},
      {"14CH", 14, "Fasttracker"}, {"15CH", 15, "Fasttracker"}, {"16CH", 16, "Fasttracker"},
      {"18CH", 18, "Fasttracker"}, {"20CH", 20, "Fasttracker"}, {"22CH", 22, "Fasttracker"},
      {"24CH", 24, "Fasttracker"}, {"26CH", 26, "Fasttracker"}, {"28CH", 28, "Fasttracker"},
      {"30CH", 30, "Fasttracker"}, {"32CH", 32, "Fasttracker"}, {"CD81", 8, "Oktalyzer"},
      {"OKTA", 8, "Oktalyzer"},    {"16CN", 16, "TakeTracker"}, {"32CN", 32, "TakeTracker"},
      {"M&K!", 4, "Noisetracker"}, {"N.T.", 4, "Noisetracker"}, {"FEST", 4, "His Master's Noise"},
      {"NSMS", 4, "Unknown tracker"}, {"LARD", 4, "Unknown tracker"}, {"EXO4", 4, "Startracker"},
      {"CD61", 6, "Octalyser"},    {"OCTA", 8, "Oktalyzer"},    {"TDZ1", 1, "TakeTracker"},
      {"TDZ2", 2, "TakeTracker"},  {"TDZ3", 3, "TakeTracker"},  {"1CHN", 1, "Fasttracker"},
      {"9CHN", 9, "Fasttracker"},  {"11CH", 11, "Fasttracker"}, {"64CH", 64, "Fasttracker"},
      {"10CN", 10, "TakeTracker"},
  };
  // Room for one pattern of 32 channels, whatever the signature says.
  Bytes file = make_mod(R"({"signature": "32CH"})");
  for (const Case& c : cases) {
    // The signature stands at 1080, after 20 bytes of title, 31 sample headers of 30 bytes, the
    // song length, the restart byte and 128 orders.
    std::memcpy(file.data() + 1080, c.signature, 4);
    ModulePtr m = load_bytes(file);
    ASSERT_TRUE(m) << c.signature;
    EXPECT_EQ(m->channel_count, c.channels) << c.signature;
    EXPECT_EQ(m->format_name, c.format_name) << c.signature;
    // With one pattern the track total equals the channel count. For 64CH that pattern would take
    // 64 * 64 * 4 = 16384 bytes, twice what was made room for, and the load must still succeed.
    EXPECT_EQ(m->track_total, c.channels) << c.signature;
  }
  // Counts the record cannot hold, and digits that are not a count.
  for (const char* signature : {"0CHN", "65CH", "99CN", "08CH", "A2CH", "TDZ4", "FA05", "M.K "}) {
    // These miss an accepted form by little: 65 is one more than the largest count, 08 has a
    // leading zero, TDZ4 follows TDZ3, and the last ends in a space where M.K. has a dot.
    std::memcpy(file.data() + 1080, signature, 4);
    ByteReader in(file.data(), file.size());
    const ModuleLoader* loader = module_recognise(in);
    // Another reader may still claim the file, so only this type name is refused. The std::string
    // makes this a comparison of contents and not of pointers.
    EXPECT_TRUE(!loader || loader->type_name != std::string("Standard module")) << signature;
  }
}

TEST(ModLoader, LayoutsOfTheFamilies) {
  // Startrekker FLT8: an 8-channel pattern is two blocks of four channels,
  // and the orders count blocks two by two.
  ModulePtr flt8 = load_bytes(make_mod(R"({"signature": "FLT8", "orders": [0, 2, 3],
      "patterns": 4, "samples": [{"length": 8}],
      "cells": [[0, 5, 1, 428, 1, 0, 0], [1, 6, 2, 214, 1, 0, 0], [3, 7, 3, 856, 1, 0, 0]]})"));
  ASSERT_TRUE(flt8) << last_load_error();
  EXPECT_EQ(flt8->channel_count, 8);
  // Four blocks make 4 / 2 = 2 patterns, and the orders are halved with them: 0, 2 and 3 become 0,
  // 1 and 1.
  EXPECT_EQ(flt8->pattern_count, 2);
  EXPECT_EQ(flt8->positions, (std::vector<uint16_t>{0, 1, 1}));
  EXPECT_EQ(row_text(*flt8, 0, 1, 5), "2:0 1:48");  // block 0, channel 1
  EXPECT_EQ(row_text(*flt8, 0, 6, 6), "2:0 1:60");  // block 1, channel 2 is channel 6
  EXPECT_EQ(row_text(*flt8, 1, 7, 7), "2:0 1:36");  // block 3, channel 3 is channel 7

  // Digital Tracker: four bytes follow the signature.
  ModulePtr dt = load_bytes(make_mod(R"({"signature": "FA04", "after_signature": [0, 64, 0, 0],
      "samples": [{"length": 4, "data": [1, 2, 3, 4, 5, 6, 7, 8]}],
      "cells": [[0, 0, 0, 428, 1, 0, 0]]})"));
  ASSERT_TRUE(dt) << last_load_error();
  EXPECT_EQ(dt->format_name, "Digital Tracker");
  // If the four extra bytes were taken for pattern data, this cell would turn up on channel 1, and
  // the sample would start four bytes early.
  EXPECT_EQ(row_text(*dt, 0, 0, 0), "2:0 1:48");
  EXPECT_EQ(dt->samples[0].data[0], 1 << 8);

  // Soundtracker 2.6 and Ice Tracker: positions name four tracks each.
  for (const char* signature : {"IT10", "MTN"}) {
    ModulePtr ice = load_bytes(make_mod(std::string(R"({"signature": ")") + signature +
                                        R"(", "orders": [0, 0], "samples": [{"length": 4}],
        "track_table": [[0, 1, 2, 0], [2, 2, 7, 1]],
        "tracks": [[[0, 428, 1, 0, 0]], [[1, 214, 1, 12, 20]], [[2, 856, 0, 13, 0]]]})"));
    ASSERT_TRUE(ice) << signature << ": " << last_load_error();
    EXPECT_EQ(ice->format_name, std::string(signature) == "IT10" ? "Ice Tracker" : "Soundtracker 2.6");
    EXPECT_EQ(ice->channel_count, 4);
    EXPECT_EQ(ice->position_count, 2);
    // Each position gets a pattern of its own from its row of track_table, so there are two
    // patterns although both orders are 0.
    EXPECT_EQ(ice->pattern_count, 2);
    EXPECT_EQ(row_text(*ice, 0, 0, 0), "2:0 1:48");
    EXPECT_EQ(row_text(*ice, 0, 1, 1), "2:0 1:60 15:20");
    EXPECT_EQ(row_text(*ice, 1, 0, 2), "1:36 16:0");
    EXPECT_EQ(row_text(*ice, 1, 2, 0), "");  // track 7 is not in the file: empty
    // Track 1 serves twice, as channel 1 of the first position and channel 3 of the second, and
    // reads the same in both.
    EXPECT_EQ(row_text(*ice, 1, 3, 1), "2:0 1:60 15:20");
    EXPECT_EQ(ice->samples[0].length, 8u);
  }
}

TEST(ModLoader, ModPlugAdpcmSamples) {
  // "ADPCM", 16 deltas, then two indexes a byte (the low nibble first).
  ModulePtr m = load_bytes(make_mod(R"({"samples": [
      {"length": 3, "loop_start": 1, "loop_length": 2,
       "adpcm": {"table": [0, 1, 2, 4, 8, 16, 32, 64, -1, -2, -4, -8, -16, -32, -64, -128],
                 "indexes": [7, 7, 1, 15, 2, 0]}},
      {"length": 2, "data": [5, 6, 7, 8]}]})"));
  ASSERT_TRUE(m) << last_load_error();
  // Deltas 64, 64, 1, -128, 2, 0 in eight bits: the sum wraps.
  const int8_t frames[6] = {64, -128, -127, 1, 3, 3};
  // The indexes pick table entries that are added up: 64, then 128, which wraps to -128, then
  // -127, then -255, which wraps to 1, then 3 and 3. The factor 256 widens each sum to the 16-bit
  // frame.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m->samples[0].data[i], frames[i] * 256) << i;
  EXPECT_EQ(m->samples[0].flags & SAMPLE_FORMAT_BITS, SAMPLE_16BIT | SAMPLE_SIGNED);
  // The next sample's data follows the packed bytes.
  EXPECT_EQ(m->samples[1].data[0], 5 << 8);
}

TEST(ModLoader, ChannelLimitTurnsOnNewNoteActions) {
  const Bytes wide = make_mod(R"({"signature": "32CH"})");
  const Bytes narrow = make_mod(R"({"signature": "M.K."})");
  struct Case {
    const Bytes* file;
    int limit;
    bool nna;
  };
  // The flag is set when the file has more channels than the limit: 32 over 16 and 4 over 2 set
  // it, 32 against 32 does not. A limit of 0 means none.
  const Case cases[] = {{&wide, 16, true}, {&wide, 32, false}, {&wide, 0, false},
                        {&narrow, 32, false}, {&narrow, 2, true}};
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(*c.file, c.limit);
    ASSERT_TRUE(m);
    EXPECT_EQ((m->flags & MODULE_NNA) != 0, c.nna) << int(m->channel_count) << " " << c.limit;
  }
}

namespace {

struct Case15 {
  const char* what;
  std::string json;
};

// A 15-sample file: sample names, the first pattern's cells and one sample
// header given; the other names are digits.
std::string fifteen(const std::string& first_name, const std::string& cells,
                    const std::string& first_sample_extra = "") {
  // The extra text lands behind the length in the same JSON object, so it has to start with a
  // comma. It may repeat a key: Python's JSON reader keeps the last value, which is how a test
  // replaces the length of 10 by 5000.
  std::string samples = R"([{"name": ")" + first_name + R"(", "length": 10)" +
                        first_sample_extra + "}";
  for (int i = 1; i < 15; ++i) samples += R"(, {"name": ")" + std::to_string(i) + R"(x"})";
  samples += "]";
  // An entry of raw_cells is pattern, row and channel, then the four bytes of the cell as the file
  // holds them. Bytes 1, 172, 16, 0 are period 0x1AC = 428 with instrument 1, whose low half is
  // the upper nibble of the third byte.
  return R"({"samples15": true, "title": "old", "orders": [0], "restart": 120,
             "samples": )" + samples + R"(, "raw_cells": )" + cells + "}";
}

// Every cell of the pattern with effect 3 and parameter 0, which leaves the
// Ultimate Soundtracker mark as the names set it.
std::string neutral_cells() {
  // All 64 * 4 = 256 cells have to be written, because an empty one clears the mark.
  std::string cells = "[";
  for (int row = 0; row < 64; ++row)
    for (int channel = 0; channel < 4; ++channel)
      cells += std::string(cells.size() > 1 ? "," : "") + "[0," + std::to_string(row) + "," +
               std::to_string(channel) + ",0,0,3,0]";
  return cells + "]";
}

}  // namespace

TEST(Mod15Loader, UltimateSoundtrackerMark) {
  struct Case {
    const char* what;
    std::string json;
    const char* format_name;
  };
  // The names set the mark first, and the cells can then change it until one settles the matter:
  // effect 1 with 40 in the first cell wins although the cells after it are empty. Loop start 8
  // and loop length 4 end at 12, past the length of 10 but within 20, and that decides before the
  // empty cells can clear the mark.
  const Case cases[] = {
      {"st- name, neutral cells", fifteen("st-01:bass", neutral_cells()), "Soundtracker"},
      {"capital B sets the mark", fifteen("Bass", neutral_cells()), "Ultimate Soundtracker"},
      {"s without st- sets the mark", fifteen("snare", neutral_cells()), "Ultimate Soundtracker"},
      {"an empty cell clears the mark", fifteen("Bass", "[]"), "Soundtracker"},
      {"effect 1 above 31 sets it", fifteen("st-01", "[[0,0,0,0,0,1,40]]"),
       "Ultimate Soundtracker"},
      {"effect 2 up to 31 clears it", fifteen("Bass", "[[0,0,0,0,0,2,31]]"), "Soundtracker"},
      {"a loop past the length but within twice it accepts at once",
       fifteen("st-01", "[]", R"(, "loop_start": 8, "loop_length": 4)"),
       "Ultimate Soundtracker"},
      {"a long sample clears the mark",
       fifteen("Bass", neutral_cells(), R"(, "length": 5000)"), "Soundtracker"},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(make_mod(c.json));
    ASSERT_TRUE(m) << c.what << ": " << module_error_text(last_load_error());
    EXPECT_EQ(m->format_name, c.format_name) << c.what;
    EXPECT_EQ(m->sample_count, 15) << c.what;
    EXPECT_EQ(m->channel_count, 4) << c.what;
    EXPECT_EQ(m->name, "old") << c.what;
  }
}

TEST(Mod15Loader, LoopsAndEffectsOfBothTrackers) {
  // Row 0 decides the tracker (effect 1 above 31 marks Ultimate
  // Soundtracker, an empty cell clears the mark); rows 1..8 are the same.
  const std::string rows =
      "[0,1,0,0,0,1,40], [0,2,0,0,0,2,37], [0,3,0,0,0,3,5], [0,4,0,0,0,0,7],"
      " [0,5,0,0,0,16,0], [0,6,0,1,172,16,0], [0,7,0,0,0,12,99], [0,8,0,0,0,15,3]]";
  const std::string loop = R"(, "length": 100, "volume": 50, "loop_start": 20, "loop_length": 10)";
  // The text in rows closes its bracket but does not open it, so that each file can put its own
  // start in front. The second file leaves row 0 empty, which clears the mark before row 1, where
  // effect 1 with 40 would set it.
  ModulePtr ust = load_bytes(make_mod(fifteen("Bass", "[[0,0,0,0,0,1,40], " + rows, loop)));
  ModulePtr st = load_bytes(make_mod(fifteen("Bass", "[" + rows, loop)));
  ASSERT_TRUE(ust && st);
  ASSERT_EQ(ust->format_name, "Ultimate Soundtracker");
  ASSERT_EQ(st->format_name, "Soundtracker");
  // Ultimate Soundtracker loop starts are in bytes, and notes start there.
  EXPECT_EQ(ust->samples[0].loop_start, 20u);
  // Only the start is in bytes: the loop length of 10 words is still 20 bytes, so the end is 20 +
  // 20 = 40. For the later tracker the start is 20 * 2 = 40 and the end 60.
  EXPECT_EQ(ust->samples[0].loop_end, 40u);
  EXPECT_TRUE(ust->samples[0].flags & SAMPLE_FROM_LOOP_START);
  EXPECT_EQ(st->samples[0].loop_start, 40u);
  EXPECT_EQ(st->samples[0].loop_end, 60u);
  EXPECT_FALSE(st->samples[0].flags & SAMPLE_FROM_LOOP_START);

  struct Case {
    int row;
    const char* ultimate;
    const char* later;
  };
  // The same bytes give different opcodes in rows 1 to 4 and equal ones from row 5 on. In row 5 an
  // instrument without a note becomes the volume 50 of its sample header, and in row 7 the volume
  // 99 is limited to 64.
  const Case cases[] = {
      {1, "3:40", "4:40"},           // 1: arpeggio / portamento up
      {2, "4:5 5:9", "5:37"},        // 2: both slides / portamento down
      {3, "", "6:5"},                // 3: nothing / tone portamento
      {4, "", "3:7"},                // 0: nothing / arpeggio
      {5, "15:50", "15:50"},         // instrument alone: its volume
      {6, "2:0 1:48", "2:0 1:48"},   // period 428 (0x1AC) with instrument 1
      {7, "15:64", "15:64"},
      {8, "18:3", "18:3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row_text(*ust, 0, 0, c.row), c.ultimate) << "row " << c.row;
    EXPECT_EQ(row_text(*st, 0, 0, c.row), c.later) << "row " << c.row;
  }
}

TEST(Mod15Loader, ImplausibleFilesAreNotModules) {
  // Two patterns' worth of cells: instrument 16 and periods off the table
  // are not Soundtracker cells.
  std::string odd_instruments = "[", odd_periods = "[";
  // Each of the 64 rows gets one bad cell. The 16 in the first byte is the upper half of the
  // instrument number, so it names instrument 16, one more than the file has; 7 and 208 make 7 *
  // 256 + 208 = 2000.
  for (int row = 0; row < 64; ++row) {
    const std::string sep = row ? "," : "";
    odd_instruments += sep + "[0," + std::to_string(row) + ",0,16,0,0,0]";
    odd_periods += sep + "[0," + std::to_string(row) + ",1,7,208,0,0]";  // period 2000
  }
  odd_instruments += "]";
  odd_periods += "]";
  struct Case {
    const char* what;
    std::string json;
  };
  // A header of 600 bytes and a pattern of 1024 need 1624 bytes, so the file cut to 1000 lacks
  // part of its first pattern. The doubled backslash in the name hands the JSON reader an escape;
  // a raw string needs just one.
  const Case cases[] = {
      {"volume above 64", fifteen("Bass", "[]", R"(, "volume": 65)")},
      {"finetune above 15", fifteen("Bass", "[]", R"(, "finetune": 16)")},
      {"sample longer than 32768 words", fifteen("Bass", "[]", R"(, "length": 40000)")},
      {"control byte in a name", fifteen("Ba\\u0001s", "[]")},
      {"order above 63", R"({"samples15": true, "orders": [64], "restart": 120})"},
      {"song length 0", R"({"samples15": true, "orders": [0], "song_length": 0})"},
      {"control byte in the title", R"({"samples15": true, "title": "ab\u0007cd"})"},
      {"CAKEWALK title", R"({"samples15": true, "title": "CAKEWALK song"})"},
      {"cells naming sample 16", fifteen("Bass", odd_instruments)},
      {"cells with periods off the table", fifteen("Bass", odd_periods)},
      {"no room for the first pattern", R"({"samples15": true, "truncate": 1000})"},
  };
  for (const Case& c : cases) {
    const Bytes file = make_mod(c.json);
    EXPECT_FALSE(load_bytes(file)) << c.what;
    EXPECT_EQ(last_load_error(), MODULE_ERR_FORMAT) << c.what;
    ByteReader in(file.data(), file.size());
    // The refusal has to come from the recognition itself and not from a reader that took the file
    // and failed later.
    EXPECT_EQ(module_recognise(in), nullptr) << c.what;
  }
}

TEST(Mod15Loader, RealFilesPassRandomDataFails) {
  // What Soundtracker files hold besides the song: bytes behind the zero
  // that ends a name, a finetune, a tempo byte in the restart position.
  const Case15 real[] = {
      {"junk behind the zero of a name", fifteen("st-01:bass\u0000\u0011\u00ff", "[]")},
      {"junk behind the zero of the title",
       R"({"samples15": true, "title": "song\u0000\u00e4x", "orders": [0]})"},
      {"a finetune", fifteen("Bass", "[]", R"(, "finetune": 3)")},
      {"a song longer than the restart byte",
       R"({"samples15": true, "orders": [0, 0, 0], "restart": 2})"},
      {"a restart byte of 0", R"({"samples15": true, "orders": [0, 1], "restart": 0})"},
      {"a restart byte above 127", R"({"samples15": true, "orders": [0], "restart": 200})"},
      {"sample data cut short", R"({"samples15": true, "samples": [{"length": 900}],
                                   "orders": [0], "truncate": 1700})"},
  };
  // The cut file loads because its pattern is whole: that ends at 1624, which leaves 76 of the
  // 1800 sample bytes.
  for (const Case15& c : real) {
    ModulePtr m = load_bytes(make_mod(c.json));
    ASSERT_TRUE(m) << c.what << ": " << module_error_text(last_load_error());
    EXPECT_EQ(m->sample_count, 15) << c.what;
  }

  // Random bytes, with or without a 15-sample module's size, are no module.
  std::mt19937 random(15);
  // The fixed seed gives the same files on every run, with sizes from 600 to 9599 bytes.
  for (int round = 0; round < 3000; ++round) {
    Bytes file(600 + random() % 9000);
    for (uint8_t& b : file) b = static_cast<uint8_t>(random());
    // Odd rounds clear the bytes from somewhere between 20 and 519 up to 600, so zeros replace
    // random volumes and orders that would be out of range.
    if (round % 2) std::fill(file.begin() + 20 + random() % 500, file.begin() + 600, 0);
    ByteReader in(file.data(), file.size());
    const ModuleLoader* loader = module_recognise(in);
    // The message is built only when the check fails, and then loader is not null.
    EXPECT_EQ(loader, nullptr) << "round " << round << ": " << loader->type_name;
  }
}
