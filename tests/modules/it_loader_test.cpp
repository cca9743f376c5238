// The Impulse Tracker reader on generated files: the header and its channel
// map, format names, pannings, cells and the volume column, orders, sample
// headers and packed data, both instrument layouts with their envelopes,
// linear slides and the resonant-filter macros.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "it_fixture.h"
#include "readers/modules/it_loader.h"
#include "readers/modules/module_error.h"

namespace {

// A file with one 4-frame sample and one pattern; `fields` (JSON members)
// are added after those and replace them when they name the same key.
std::string song_json(const std::string& fields) {
  // The object is left without its closing brace so that more members can follow; the return adds
  // the brace.
  std::string json = R"({"samples": [{"name": "s", "data": [0, 16, 32, 48]}],
    "patterns": [{"rows": 4, "cells": [[0, 0, 60, 1, null, null, null]]}])";
  // The comma goes in only with a member after it, as a trailing comma would make the JSON
  // invalid.
  if (!fields.empty()) json += ", " + fields;
  return json + "}";
}
// Each call runs the generator once. Tests with many small cases collect song_json texts instead
// and turn them into files with one make_its call.
Bytes song(const std::string& fields) { return make_it(song_json(fields)); }

// One pattern of `rows` rows with the cells of `list` ("[row, channel,
// note, instrument, volume, command, value]" lists).
std::string cells_json(int rows, const std::string& list, const std::string& fields = "") {
  // This "patterns" member comes after the default one of song_json and so takes its place, while
  // the default sample stays. Members in `fields` come later still and can replace either.
  std::string more = R"("patterns": [{"rows": )" + std::to_string(rows) + R"(, "cells": [)" +
                     list + "]}]";
  if (!fields.empty()) more += ", " + fields;
  return song_json(more);
}
Bytes cells(int rows, const std::string& list, const std::string& fields = "") {
  return make_it(cells_json(rows, list, fields));
}

// A failed load is recorded with the module's error text, but the test goes on and gets a null
// pointer. Callers therefore need their own ASSERT_TRUE before they use the module.
ModulePtr load_ok(const Bytes& file, bool curious = false) {
  ModulePtr m = load_bytes(file, 32, curious);
  EXPECT_TRUE(m) << module_error_text(last_load_error());
  if (m) expect_well_formed(*m, "fixture");
  return m;
}

// Takes the first `length` frames only, so anything that data holds after them does not count in a
// comparison. data must hold at least `length` frames.
std::vector<int16_t> frames(const ModuleSample& s) {
  return std::vector<int16_t>(s.data.begin(), s.data.begin() + s.length);
}

// A volume-column word as rows show it: type, then value.
int volfx(int type, int value) { return type << 8 | value; }

}  // namespace

TEST(ItLoader, HeaderAndChannelMap) {
  // Cells on file channels 2 and 5 only: they become channels 0 and 1 and
  // take their pannings and volumes along.
  std::vector<int> title(26, 0);
  // The title is built as numbers, not as a string, because it needs zero bytes after the name and
  // a number in its last byte.
  const std::string name = "Song";
  for (size_t i = 0; i < name.size(); ++i) title[i] = name[i];
  // The last title byte carries the voice count less one: 7 here gives the 8 voices expected
  // below. The zeros before it end the name, so the byte does not show up in "Song".
  title[25] = 7;
  std::string title_json = "[";
  for (size_t i = 0; i < title.size(); ++i) title_json += (i ? "," : "") + std::to_string(title[i]);
  title_json += "]";
  const Bytes file = cells(4, "[0, 2, 60, 1, null, null, null], [1, 5, null, null, 32, null, null]",
                           R"("title": )" + title_json + R"(, "speed": 3, "tempo": 150,
      "global_volume": 100, "pannings": [0, 0, 16, 0, 0, 64], "volumes": [64, 64, 40, 64, 64, 20])");
  ModulePtr m = load_ok(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Song");
  EXPECT_EQ(m->format_name, "Compressed ImpulseTracker 2.14");
  EXPECT_EQ(m->initial_speed, 3);
  EXPECT_EQ(m->initial_tempo, 150);
  EXPECT_EQ(m->initial_volume, 100);
  // The whole flag word is compared, so a flag set without need fails here too.
  EXPECT_EQ(m->flags, MODULE_PT_MEMORY | MODULE_BG_SLIDES);
  EXPECT_EQ(m->channel_count, 2);
  EXPECT_EQ(m->voice_count, 8);
  // File channel 2 has panning 16, which becomes 16 x 4 = 64. File channel 5 has 64, which would
  // be 256 and is held at 255.
  EXPECT_EQ(m->channel_panning[0], 64);
  EXPECT_EQ(m->channel_panning[1], 255);
  EXPECT_EQ(m->channel_volume[0], 40);
  EXPECT_EQ(m->channel_volume[1], 20);
  // One pattern times two used channels. File channels 0, 1, 3 and 4 have no cells and get no
  // tracks.
  EXPECT_EQ(m->track_total, 2);
  EXPECT_EQ(m->pattern_rows[0], 4);
  // The song uses samples without instruments of its own, and the module then has as many
  // instruments as samples.
  EXPECT_EQ(m->instrument_count, m->sample_count);
  // Instruments count from 1 in the file and from 0 in the module, so the cell's instrument 1
  // reads back as 2:0.
  EXPECT_EQ(row_text(*m, 0, 0, 0), "1:60 2:0");
  // Volume 32 has type 1, so the word is 1 x 256 + 32 = 288.
  EXPECT_EQ(row_text(*m, 0, 1, 1), "30:" + std::to_string(volfx(1, 32)));
  // The title is also read straight from the bytes, apart from the loaded module, and has to end
  // at the same zero byte.
  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Song");

  // Without a voice count in the title the channels are the voices.
  ModulePtr plain = load_ok(song(R"("title": "Plain")"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->voice_count, plain->channel_count);
}

TEST(ItLoader, FormatNames) {
  struct Case {
    int cwt, cmwt;
    const char* name;
  };
  // In these cases the version in the name follows cwt, and "Compressed" goes with a cmwt of
  // 0x0214. The first two rows share a cwt to show the prefix by itself. The patch suffix does not
  // simply rise with cwt: 0x0217 and 0x0219 give p4, but 0x0215 and 0x0220 give p3.
  const Case cases[] = {
      {0x0214, 0x0200, "ImpulseTracker 2.14"},
      {0x0214, 0x0214, "Compressed ImpulseTracker 2.14"},
      {0x0100, 0x0100, "ImpulseTracker 1.00"},
      {0x0217, 0x0200, "ImpulseTracker 2.14p4"},
      {0x0219, 0x0214, "Compressed ImpulseTracker 2.14p4"},
      {0x0215, 0x0214, "Compressed ImpulseTracker 2.14p3"},
      {0x0220, 0x0200, "ImpulseTracker 2.14p3"},
  };
  std::vector<std::string> jsons;
  // JSON has no hexadecimal numbers, so both versions are written in decimal: 0x0214 goes out as
  // 532.
  for (const Case& c : cases)
    jsons.push_back(song_json(R"("cwt": )" + std::to_string(c.cwt) + R"(, "cmwt": )" +
                              std::to_string(c.cmwt)));
  // The files come back in the order of the texts, which is why index i below picks the matching
  // case.
  const std::vector<Bytes> files = make_its(jsons);
  for (size_t i = 0; i < files.size(); ++i) {
    ModulePtr m = load_ok(files[i]);
    ASSERT_TRUE(m) << cases[i].name;
    EXPECT_EQ(m->format_name, cases[i].name);
  }
}

TEST(ItLoader, ChannelPannings) {
  struct Case {
    int byte;
    int panning;  // -1: the header is refused
  };
  // Values 0 to 63 are multiplied by 4 (63 gives 252), 64 gives 255 and 100 gives 512, which lies
  // outside the normal range. The top bit does not change the result: 0xE4 is 100 with that bit
  // and 0xA0 is 32 with it. 127 gives the centre, 128. 70 is refused, and so is 0xC1, which is 65
  // with the top bit.
  const Case cases[] = {{0, 0},     {32, 128},  {63, 252}, {64, 255}, {100, 512},
                        {0xE4, 512}, {0xA0, 128}, {127, 128}, {70, -1},  {0xC1, -1}};
  std::vector<std::string> jsons;
  for (const Case& c : cases) jsons.push_back(song_json(R"("pannings": [)" + std::to_string(c.byte) + "]"));
  const std::vector<Bytes> files = make_its(jsons);
  for (size_t i = 0; i < files.size(); ++i) {
    const Case& c = cases[i];
    const Bytes& file = files[i];
    // A refused header must not reach load_ok, which would record the failed load as a test
    // failure.
    if (c.panning < 0) {
      EXPECT_EQ(load_error(file), MODULE_ERR_HEADER) << c.byte;
      continue;
    }
    ModulePtr m = load_ok(file);
    ASSERT_TRUE(m) << c.byte;
    EXPECT_EQ(m->channel_panning[0], c.panning) << c.byte;
  }
}

TEST(ItLoader, VolumeColumn) {
  struct Case {
    int v;
    int word;  // -1: no effect
  };
  // The cases sit mostly at the ends of each range. Type 3 takes four ranges of ten: 65 to 74 put
  // the step in the high nibble over a low 0xF (70 is step 5, so 0x5F), 75 to 84 put it below a
  // high 0xF, 85 to 94 in the high nibble and 95 to 104 in the low one. Type 2 is panning, (v -
  // 128) x 4, with 192 held at 255. Type 6 is not linear: step 7 gives 96 and step 9 gives 255.
  // The -1 cases probe the gaps between and after the ranges.
  const Case cases[] = {
      {0, volfx(1, 0)},      {64, volfx(1, 64)},     {65, volfx(3, 0x0F)},  {70, volfx(3, 0x5F)},
      {75, volfx(3, 0xF0)},  {84, volfx(3, 0xF9)},   {85, volfx(3, 0)},     {94, volfx(3, 0x90)},
      {95, volfx(3, 0)},     {104, volfx(3, 9)},     {105, volfx(4, 0)},    {114, volfx(4, 9)},
      {115, volfx(5, 0)},    {124, volfx(5, 9)},     {128, volfx(2, 0)},    {160, volfx(2, 128)},
      {191, volfx(2, 252)},  {192, volfx(2, 255)},   {193, volfx(6, 0)},    {200, volfx(6, 96)},
      {202, volfx(6, 255)},  {203, volfx(7, 0)},     {212, volfx(7, 9)},    {239, -1},
      {255, -1},             {125, -1},              {127, -1},             {213, -1},
      {238, -1},             {240, -1},              {254, -1},
  };
  std::vector<std::string> jsons;
  for (const Case& c : cases)
    jsons.push_back(cells_json(2, "[0, 0, null, null, " + std::to_string(c.v) + ", null, null]"));
  const std::vector<Bytes> files = make_its(jsons);
  for (size_t i = 0; i < files.size(); ++i) {
    const Case& c = cases[i];
    const Bytes& file = files[i];
    ModulePtr m = load_ok(file);
    ASSERT_TRUE(m) << c.v;
    // Volume 0 is an effect in its own right and reads "30:256", from type 1 and value 0. Only the
    // values without a meaning leave the row empty.
    EXPECT_EQ(row_text(*m, 0, 0, 0), c.word < 0 ? "" : "30:" + std::to_string(c.word)) << c.v;
  }
}

TEST(ItLoader, NotesInstrumentsAndCommands) {
  // One cell a row, all on channel 0, so the row number picks the expected text. Row 2 pairs note
  // 254 with a volume and row 4 has a note number out of range; rows 5 to 11 carry commands.
  const std::string list =
      "[0, 0, 60, 1, null, null, null], [1, 0, 255, null, null, null, null],"
      "[2, 0, 254, null, 30, null, null], [3, 0, null, 253, null, null, null],"
      "[4, 0, 130, null, null, null, null], [5, 0, null, null, null, 1, 6],"
      "[6, 0, null, null, null, 8, 68], [7, 0, null, null, null, 20, 16],"
      "[8, 0, null, null, null, 24, 128], [9, 0, null, null, null, 24, 164],"
      "[10, 0, 119, 99, 64, 4, 15], [11, 0, null, null, null, 19, 145]";
  struct Case {
    const char* what;
    const char* flags;
    std::vector<std::string> rows;
  };
  // Flags 1 and 17 differ in the bit of value 16, which turns on the old effects. Under it X 128
  // doubles to 256 and is held at 255, while X 164 becomes the same 54:145 that command 19 with
  // 145 gives on row 11. Rows 0 to 5, 10 and 11 must come out alike in both cases.
  const Case cases[] = {
      {"new effects", "1",
       {"1:60 2:0", "28", "15:255", "28", "", "19:6", "44:68", "49:16", "11:128", "11:164",
        "1:119 2:98 30:320 20:15", "54:145"}},
      // Old effects: H is the ProTracker vibrato, slow tempo slides are
      // dropped and X counts in halves, with surround above 128.
      {"old effects", "17",
       {"1:60 2:0", "28", "15:255", "28", "", "19:6", "7:68", "", "11:255", "54:145",
        "1:119 2:98 30:320 20:15", "54:145"}},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_ok(cells(12, list, std::string(R"("flags": )") + c.flags));
    ASSERT_TRUE(m) << c.what;
    // In row 2 the note 254 turns into volume 255 and the cell's own volume 30 does not appear.
    // Row 10 shows the normal volume word: 256 + 64 = 320.
    for (size_t r = 0; r < c.rows.size(); ++r)
      EXPECT_EQ(row_text(*m, 0, 0, static_cast<int>(r)), c.rows[r]) << c.what << " row " << r;
  }
}

// In the raw bytes below, a channel byte counts from 1, and its 128 bit says that a mask byte
// follows: 129 is channel 0 with a new mask, 1 is channel 0 with its old one. Mask bits 1, 2, 4
// and 8 announce a note, instrument, volume and command with its value; 16 to 128 repeat the last
// of each. Mask 15 thus reads five bytes and mask 240 reads none. A zero ends each row.
TEST(ItLoader, PackedRowsKeepMasksAndLastValues) {
  // Row 0 gives a mask with every field; row 1 reuses that mask; row 2
  // repeats every last value; row 3 reads a note 255 (note off) and row 4
  // repeats it; row 5 is on a second channel.
  const Bytes file = song(R"("patterns": [{"rows": 6, "raw": [
      129, 15, 255, 2, 30, 4, 18, 0,
      1, 60, 3, 40, 1, 5, 0,
      129, 240, 0,
      129, 17, 255, 0,
      129, 16, 0,
      130, 1, 50, 0]}])");
  ModulePtr m = load_ok(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel_count, 2);
  // The words are 256 + 30 = 286 and 256 + 40 = 296.
  const std::string vol30 = std::to_string(volfx(1, 30)), vol40 = std::to_string(volfx(1, 40));
  EXPECT_EQ(row_text(*m, 0, 0, 0), "28 2:1 30:" + vol30 + " 20:18");
  EXPECT_EQ(row_text(*m, 0, 0, 1), "1:60 2:2 30:" + vol40 + " 19:5");
  EXPECT_EQ(row_text(*m, 0, 0, 2), "1:60 2:2 30:" + vol40 + " 19:5");
  // Mask 17 both reads a note and asks for the last one, yet the row has one note off. The
  // remembered instrument, volume and command stay out, because their bits are not in the mask.
  EXPECT_EQ(row_text(*m, 0, 0, 3), "28");
  EXPECT_EQ(row_text(*m, 0, 0, 4), "28");
  // Row 5 starts with 130, so its note belongs to channel 1 and channel 0 stays empty.
  EXPECT_EQ(row_text(*m, 0, 0, 5), "");
  EXPECT_EQ(row_text(*m, 0, 1, 5), "1:50");
}

TEST(ItLoader, InstrumentNumbersInCells) {
  // 0 names no instrument; numbers past Impulse Tracker's 99 are those of
  // other trackers (the player ignores one past the module's own).
  struct Case {
    int instrument;
    const char* row;
  };
  // A number from 1 to 252 loses one on its way into the module, so 252 becomes 251. 253 adds a
  // note off after the note, and 254 leaves the note alone, just as 0 does.
  const Case cases[] = {{0, "1:60"}, {1, "1:60 2:0"}, {100, "1:60 2:99"}, {199, "1:60 2:198"},
                        {252, "1:60 2:251"}, {253, "1:60 28"}, {254, "1:60"}};
  std::vector<std::string> jsons;
  for (const Case& c : cases)
    jsons.push_back(cells_json(2, "[0, 0, 60, " + std::to_string(c.instrument) + ", null, null, null]"));
  const std::vector<Bytes> files = make_its(jsons);
  for (size_t i = 0; i < files.size(); ++i) {
    ModulePtr m = load_ok(files[i]);
    ASSERT_TRUE(m) << cases[i].instrument;
    EXPECT_EQ(row_text(*m, 0, 0, 0), cases[i].row) << cases[i].instrument;
  }
}

TEST(ItLoader, SongsWithoutSamplesOrUsedChannelsLoad) {
  struct Case {
    const char* what;
    std::string json;
    int samples, instruments, channels;
  };
  // The later "samples" member replaces the default one, so an empty list really means no samples.
  // Flags 13 are 1 + 4 + 8, and the 4 says that the song uses instruments; as it has none, the
  // count is 0 although a sample exists. Without that bit the last case gets one instrument for
  // its sample. A pattern without cells still leaves one channel, and a lone cell on file channel
  // 2 also makes just one.
  const Case cases[] = {
      {"no samples", song_json(R"("samples": [], "patterns": [{"rows": 2, "cells": [[0, 0, 60, 1, null, null, null]]}])"), 0, 0, 1},
      {"instruments, none there", song_json(R"("flags": 13, "samples": [{"data": [1, 2]}],
         "patterns": [{"rows": 2, "cells": [[0, 2, 60, 1, null, null, null]]}])"), 1, 0, 1},
      {"no used channels", song_json(R"("samples": [{"data": [1, 2]}], "patterns": [{"rows": 4}])"), 1, 1, 1},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_ok(make_it(c.json));
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->sample_count, c.samples) << c.what;
    EXPECT_EQ(m->instrument_count, c.instruments) << c.what;
    EXPECT_EQ(m->channel_count, c.channels) << c.what;
  }
}

// Row counts of 0 and 257 are refused. In the third case the bytes fill rows 0 and 1, and row 2
// has nothing left to read. In the fourth, mask 15 promises a note, instrument, volume and command
// with its value, but only the note 60 follows. Each must end in the pattern error and not in a
// partly filled module.
TEST(ItLoader, BadPatternsArePatternErrors) {
  const struct {
    const char* what;
    std::string json;
  } cases[] = {
      {"257 rows", cells_json(257, "[0, 0, 60, 1, null, null, null]")},
      {"0 rows", cells_json(0, "")},
      // (Samples without data: the pattern is the end of the file.)
      {"rows run out", song_json(R"("samples": [{"name": "x"}],
         "patterns": [{"rows": 3, "raw": [129, 1, 60, 0, 0]}])")},
      {"an entry cut short", song_json(R"("samples": [{"name": "x"}],
         "patterns": [{"rows": 1, "raw": [129, 15, 60]}])")},
  };
  // All the broken files come from a single generator run; the index ties each to its case.
  std::vector<std::string> jsons;
  for (const auto& c : cases) jsons.push_back(c.json);
  const std::vector<Bytes> files = make_its(jsons);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(load_error(files[i]), MODULE_ERR_PATTERNS) << cases[i].what;
}

TEST(ItLoader, OrdersAndEmptyPatterns) {
  // Five patterns, the second at offset 0.  Order 5 names the empty extra
  // pattern; order 6 is past it and ends the song.
  const Bytes file = make_it(R"({"samples": [{"data": [1, 2]}],
    "patterns": [{"rows": 2, "cells": [[0, 0, 60, 1, null, null, null]]}, null, {}, {}, {}],
    "orders": [0, 5, 1, 254, 6, 2]})");
  ModulePtr m = load_ok(file);
  ASSERT_TRUE(m);
  // The count covers the file's own patterns, 0 to 4. The empty extra pattern sits at index 5,
  // just after them, and is not counted.
  EXPECT_EQ(m->pattern_count, 5);
  // Order 254 is skipped and takes no position, so 0, 5 and 1 remain before order 6 ends the song.
  EXPECT_EQ(m->position_count, 3);
  EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + 3),
            (std::vector<uint16_t>{0, 5, 1}));
  // The pattern at offset 0 gets 64 empty rows, the same as the extra pattern.
  EXPECT_EQ(m->pattern_rows[1], 64);
  EXPECT_EQ(m->pattern_rows[5], 64);
  const ModuleTrack* empty = m->track_of(1, 0);
  // The track is dereferenced next, so a null pointer has to stop the test here.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(*empty, (ModuleTrack{0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0}));

  // Curious loads go on past the end.
  ModulePtr curious = load_ok(file, true);
  ASSERT_TRUE(curious);
  // Order 6 is left out even now, but the 2 after it is kept: 0, 5, 1, 2.
  EXPECT_EQ(curious->position_count, 4);
  EXPECT_EQ(curious->positions[3], 2);
}

TEST(ItLoader, SongMessage) {
  struct Case {
    int cwt;
    const char* message;
    std::optional<std::string> text;
  };
  // The message is read from cwt 0x0104 on, and 0x0103 is the last version without it. The doubled
  // backslashes reach the JSON as escapes, so the file gets a real carriage return, which turns
  // into a newline, and a zero byte, which ends the text.
  const Case cases[] = {
      {0x0214, "Line one\\rLine two\\u0000", "Line one\nLine two"},
      {0x0104, "Short", "Short"},
      {0x0103, "Too old a tracker", std::nullopt},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_ok(song(R"("cwt": )" + std::to_string(c.cwt) + R"(, "message": ")" +
                               c.message + "\""));
    ASSERT_TRUE(m) << c.message;
    // The comparison is between optionals: a version without messages must leave no text at all,
    // which differs from an empty one.
    EXPECT_EQ(m->comment_text, c.text) << c.message;
  }
}

// One file holds all the samples, each for a different header rule. For the stereo one, the left
// frames 10 and 20 and the right frames 30 and 40 average to 20 and 30.
TEST(ItLoader, SampleHeaders) {
  const Bytes file = make_it(R"({"samples": [
      {"name": "Lead", "global_volume": 50, "volume": 40, "panning": 144, "flags": 16,
       "loop_begin": 2, "loop_end": 8, "sustain_begin": 1, "sustain_end": 3, "c5": 22050,
       "vibrato": [5, 6, 7, 2], "data": [0, 16, 32, 48, 240, 224, 100, 156]},
      {"name": "NoLoop", "panning": 64, "loop_begin": 2, "loop_end": 6, "vibrato": [3, 4, 0, 1],
       "data": [1, 2, 3, 4, 5, 6, 7, 8]},
      {"name": "Bidi", "flags": 80, "loop_begin": 1, "loop_end": 3, "data": [1, 2, 3, 4]},
      {"name": "Wide", "flags": 2, "data": [4660, 65244, 32768]},
      {"name": "Unsigned", "convert": 0, "data": [128, 255, 0]},
      {"name": "Nothing"},
      {"name": "Stereo", "flags": 4, "length": 2, "data": [10, 20, 30, 40]}
    ], "patterns": [{"rows": 1, "cells": [[0, 0, 60, 1, null, null, null]]}]})");
  ModulePtr m = load_ok(file);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->sample_count, 7);
  const ModuleSample& lead = m->samples[0];
  EXPECT_EQ(lead.name, "Lead");
  // The speed is half the c5 rate: 22050 / 2 = 11025.
  EXPECT_EQ(lead.speed, 11025);
  EXPECT_EQ(lead.global_volume, 50);
  EXPECT_EQ(lead.volume, 40);
  // Panning 144 is 128 + 16: the 128 says that the sample has its own panning, and 16 x 4 gives
  // 64.
  EXPECT_EQ(lead.panning, 64);
  // The data is 8-bit in the file but is stored as signed 16-bit frames, so both of those flags
  // are set.
  EXPECT_EQ(lead.flags, SAMPLE_LOOP | SAMPLE_OWN_PANNING | SAMPLE_16BIT | SAMPLE_SIGNED);
  EXPECT_EQ(lead.length, 8u);
  EXPECT_EQ(lead.loop_start, 2u);
  EXPECT_EQ(lead.loop_end, 8u);
  EXPECT_EQ(lead.sustain_start, 1u);
  EXPECT_EQ(lead.sustain_end, 3u);
  EXPECT_EQ(lead.vibrato_flags, 1);
  EXPECT_EQ(lead.vibrato_type, 2);
  // The file's four vibrato numbers are rate, depth, sweep and type; the sweep is doubled, from 7
  // to 14, and the others are kept.
  EXPECT_EQ(lead.vibrato_sweep, 14);
  EXPECT_EQ(lead.vibrato_depth, 6);
  EXPECT_EQ(lead.vibrato_rate, 5);
  // Each signed byte moves into the high half of a frame: 240 is -16 and becomes -0x1000, 156 is
  // -100 and becomes -0x6400.
  EXPECT_EQ(frames(lead),
            (std::vector<int16_t>{0, 0x1000, 0x2000, 0x3000, -0x1000, -0x2000, 0x6400, -0x6400}));

  const ModuleSample& plain = m->samples[1];
  // Panning 64 lacks the 128 bit, so the sample has none of its own and 255 takes its place.
  EXPECT_EQ(plain.panning, 255);
  EXPECT_FALSE(plain.flags & (SAMPLE_LOOP | SAMPLE_OWN_PANNING));
  // The header names loop points 2 and 6, but without the loop flag they are cleared.
  EXPECT_EQ(plain.loop_start, 0u);
  EXPECT_EQ(plain.loop_end, 0u);
  // The third vibrato number is 0 here, and that turns vibrato off altogether: even the depth of 4
  // is dropped.
  EXPECT_EQ(plain.vibrato_flags, 0);
  EXPECT_EQ(plain.vibrato_depth, 0);

  const ModuleSample& bidi = m->samples[2];
  // Flags 80 are 16 for the loop and 64 for its back and forth direction.
  EXPECT_EQ(bidi.flags & (SAMPLE_LOOP | SAMPLE_BIDI), SAMPLE_LOOP | SAMPLE_BIDI);
  EXPECT_EQ(bidi.loop_start, 1u);
  EXPECT_EQ(bidi.loop_end, 3u);

  // 16-bit values keep their bits and are read as signed: 4660 is 0x1234, and 65244 - 65536 =
  // -292.
  EXPECT_EQ(frames(m->samples[3]), (std::vector<int16_t>{0x1234, -292, -32768}));
  // Unsigned bytes are centred on 128 first, so 128 gives 0, 255 gives 127 x 256 = 0x7F00 and 0
  // gives -32768.
  EXPECT_EQ(frames(m->samples[4]), (std::vector<int16_t>{0, 0x7F00, -32768}));
  EXPECT_EQ(m->samples[5].length, 0u);
  EXPECT_TRUE(m->samples[5].data.empty());
  // Stereo: the length is each channel's; the left frames, then the right,
  // mixed.
  EXPECT_EQ(frames(m->samples[6]), (std::vector<int16_t>{20 * 256, 30 * 256}));
}

TEST(ItLoader, OldTrackersIgnoreConversionAndPacking) {
  struct Case {
    const char* what;
    const char* json;
    std::vector<int16_t> frames;
  };
  // The cwt values are 0x0100 and 0x0213, the second just below 2.14. In the first case the byte
  // 128 must be silence, not -32768 as a signed reading would have it. In the second, flag 8 marks
  // packed data, yet 16 and 32 must come through as plain bytes.
  const Case cases[] = {
      // Before 2.00 the convert byte means nothing: data is unsigned.
      {"cwt 1.00", R"("cwt": 256, "cmwt": 256, "samples": [{"data": [128, 0]}])", {0, -32768}},
      // Before 2.14 the packed bit means nothing: the bytes are the data.
      {"cwt 2.13", R"("cwt": 531, "cmwt": 512, "samples": [{"flags": 8, "data": [16, 32]}])",
       {0x1000, 0x2000}},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_ok(song(c.json));
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(frames(m->samples[0]), c.frames) << c.what;
  }
}

TEST(ItLoader, PackedSamples) {
  // Runs of small steps and large jumps, so the packed data changes its bit
  // width both ways; long enough for two blocks.
  auto values = [](size_t n, int bits) {
    std::vector<int> v;
    // A fixed seed gives the same data on every run, so a failure can be repeated. Unsigned
    // arithmetic lets the product wrap without undefined behaviour.
    uint32_t x = 12345;
    int level = 0;
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245 + 12345;
      // The kind of step changes every 300 values: first -2 to 2, then jumps of up to 24 bits,
      // then -100 to 99.
      const int step = (i / 300) % 3 == 0 ? static_cast<int>(x >> 16) % 5 - 2
                       : (i / 300) % 3 == 1 ? static_cast<int>(x >> 8)
                                            : static_cast<int>(x >> 20) % 200 - 100;
      // The mask keeps the level inside the sample's width and wraps negative sums: with 8 bits,
      // -1 becomes 255.
      level = (level + step) & ((1 << bits) - 1);
      v.push_back(level);
    }
    return v;
  };
  auto list = [](const std::vector<int>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
  };
  struct Case {
    const char* what;
    int flags, convert, bits;
    size_t n;
  };
  // Convert 5 is the signed bit 1 plus 4 for delta values. A packed block covers 0x8000 bytes of
  // sound, that is 32768 frames of 8 bits or 16384 of 16, so 33000 and 17000 reach just into the
  // second block.
  const Case cases[] = {
      {"8-bit", 0, 1, 8, 40000},
      {"16-bit", 2, 1, 16, 20000},
      {"8-bit delta", 0, 5, 8, 33000},
      {"16-bit delta", 2, 5, 16, 17000},
  };
  for (const Case& c : cases) {
    const std::vector<int> v = values(c.n, c.bits);
    const Bytes file = song(R"("samples": [{"packed": true, "flags": )" + std::to_string(c.flags) +
                            R"(, "convert": )" + std::to_string(c.convert) +
                            R"(, "data": )" + list(v) + "}]");
    ModulePtr m = load_ok(file);
    ASSERT_TRUE(m) << c.what;
    const ModuleSample& s = m->samples[0];
    ASSERT_EQ(s.length, c.n) << c.what;
    std::vector<int16_t> expected;
    // 8-bit values are shifted up and then read as signed: 200 x 256 = 51200 becomes -14336. The
    // delta cases expect the same plain values, since the reader has to add the steps up again.
    for (int x : v) expected.push_back(static_cast<int16_t>(c.bits == 8 ? x << 8 : x));
    EXPECT_EQ(frames(s), expected) << c.what;
  }
}

TEST(ItLoader, InstrumentsNewLayout) {
  const Bytes file = make_it(R"({"flags": 5,
    "samples": [{"data": [1, 2]}, {"data": [3, 4]}],
    "instruments": [
      {"name": "Piano", "nna": 3, "dct": 1, "dca": 2, "fadeout": 256, "pps": 8, "ppc": 60,
       "global_volume": 100, "panning": 16, "random_volume": 10, "random_panning": 20,
       "notes": [[0, 0], [1, 5], [2, 1], [3, 2], [72, 2]],
       "volume_envelope": {"flags": 7, "points": [[64, 0], [32, 10], [0, 20]],
                           "loop": [0, 2], "sustain": [1, 1]},
       "panning_envelope": {"flags": 1, "points": [[-32, 0], [0, 5], [32, 9]]},
       "pitch_envelope": {"flags": 1, "points": [[-32, 0], [32, 4]]}},
      {"name": "Drum", "pps": -1, "panning": 160,
       "volume_envelope": {"flags": 1, "points": [[64, 0]]},
       "pitch_envelope": {"flags": 129, "points": [[10, 0], [20, 4]]}}
    ],
    "patterns": [{"rows": 1, "cells": [[0, 0, 60, 1, null, null, null]]}]})");
  ModulePtr m = load_ok(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags & (MODULE_INSTRUMENTS | MODULE_NNA), MODULE_INSTRUMENTS | MODULE_NNA);
  ASSERT_EQ(m->instrument_count, 2);
  const ModuleInstrument& piano = m->instruments[0];
  EXPECT_EQ(piano.name, "Piano");
  EXPECT_EQ(piano.new_note_action, 3);
  EXPECT_EQ(piano.duplicate_check, 1);
  EXPECT_EQ(piano.duplicate_action, 2);
  // The new layout's fadeout is multiplied by 32: 256 x 32 = 8192.
  EXPECT_EQ(piano.fadeout, 8192);
  EXPECT_EQ(piano.flags, INSTRUMENT_PANNING | INSTRUMENT_PITCH_PAN);
  // The separation is multiplied by 4, from 8 to 32. The global volume goes the other way and is
  // halved, from 100 to 50.
  EXPECT_EQ(piano.pitch_pan_separation, 32);
  EXPECT_EQ(piano.pitch_pan_center, 60);
  EXPECT_EQ(piano.global_volume, 50);
  EXPECT_EQ(piano.panning, 64);
  EXPECT_EQ(piano.random_volume, 10);
  EXPECT_EQ(piano.random_panning, 20);
  // No sample, a sample past the count, then samples 1 and 2.
  EXPECT_EQ(piano.note_map[0], 255);
  EXPECT_EQ(piano.note_map[1], 255);
  EXPECT_EQ(piano.note_map[2], 2);
  EXPECT_EQ(piano.note_sample[2], 0);
  EXPECT_EQ(piano.note_sample[3], 1);
  EXPECT_EQ(piano.note_map[4], 72);
  EXPECT_EQ(piano.note_sample[4], 1);

  const ModuleEnvelope& v = piano.volume_envelope;
  // Flags 7 ask for on, loop and sustain only; the reader adds the fade at the end for volume
  // envelopes. The panning envelope below has no such flag.
  EXPECT_EQ(v.flags, ENVELOPE_ON | ENVELOPE_LOOP | ENVELOPE_SUSTAIN | ENVELOPE_FADE_AT_END);
  ASSERT_EQ(v.point_count, 3);
  EXPECT_EQ(v.loop_start, 0);
  EXPECT_EQ(v.loop_end, 2);
  EXPECT_EQ(v.sustain_start, 1);
  EXPECT_EQ(v.sustain_end, 1);
  // Volume points are multiplied by 4, so the full 64 becomes 256.
  const int16_t volume_values[] = {256, 128, 0}, volume_ticks[] = {0, 10, 20};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v.points[i].value, volume_values[i]) << i;
    EXPECT_EQ(v.points[i].tick, volume_ticks[i]) << i;
  }
  const ModuleEnvelope& p = piano.panning_envelope;
  EXPECT_EQ(p.flags, ENVELOPE_ON);
  ASSERT_EQ(p.point_count, 3);
  // Panning points run from -32 to 32 and map to 0 to 255: the centre 0 gives 128, and 32 would
  // give 256 but is held at 255.
  EXPECT_EQ(p.points[0].value, 0);
  EXPECT_EQ(p.points[1].value, 128);
  EXPECT_EQ(p.points[2].value, 255);
  const ModuleEnvelope& pitch = piano.pitch_envelope;
  ASSERT_EQ(pitch.point_count, 2);
  // Pitch points are shifted up by 32, not scaled, so -32 to 32 becomes 0 to 64.
  EXPECT_EQ(pitch.points[0].value, 0);
  EXPECT_EQ(pitch.points[1].value, 64);
  EXPECT_EQ(pitch.points[1].tick, 4);

  const ModuleInstrument& drum = m->instruments[1];
  // Panning 160 is 128 + 32. In an instrument the 128 bit means that the panning is not used, the
  // opposite of a sample header, but the value is still stored as 32 x 4 = 128. The separation of
  // -1 is cut to 0 and sets no flag either.
  EXPECT_EQ(drum.flags, 0);
  EXPECT_EQ(drum.pitch_pan_separation, 0);
  EXPECT_EQ(drum.panning, 128);
  // One point is no envelope; a filter envelope is no pitch envelope.
  EXPECT_EQ(drum.volume_envelope.flags & ENVELOPE_ON, 0);
  // Flags 129 are on plus the 128 bit that marks a filter envelope, and its points are dropped as
  // well.
  EXPECT_EQ(drum.pitch_envelope.flags & ENVELOPE_ON, 0);
  EXPECT_EQ(drum.pitch_envelope.point_count, 0);
  EXPECT_EQ(drum.note_map[60], 60);
  EXPECT_EQ(drum.note_sample[60], 0);
}

TEST(ItLoader, InstrumentsOldLayout) {
  const Bytes file = make_it(R"({"cwt": 256, "cmwt": 256, "flags": 5,
    "samples": [{"data": [1, 2]}],
    "instruments": [{"name": "Old", "flags": 7, "loop": [0, 1], "sustain": [1, 2],
      "fadeout": 100, "nna": 2, "dnc": 1, "nodes": [[0, 64], [5, 32], [9, 0]]},
      {"name": "Bare", "nodes": [[255, 0], [4, 10]]}],
    "patterns": [{"rows": 1, "cells": [[0, 0, 60, 1, null, null, null]]}]})");
  ModulePtr m = load_ok(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format_name, "ImpulseTracker 1.00");
  const ModuleInstrument& old = m->instruments[0];
  EXPECT_EQ(old.name, "Old");
  // The old layout multiplies its fadeout by 64, twice the factor of the new one: 100 x 64 = 6400.
  EXPECT_EQ(old.fadeout, 6400);
  EXPECT_EQ(old.new_note_action, 2);
  // The old layout has a single on or off value for duplicates; it sets the check, and the action
  // stays 0.
  EXPECT_EQ(old.duplicate_check, 1);
  EXPECT_EQ(old.duplicate_action, 0);
  const ModuleEnvelope& v = old.volume_envelope;
  EXPECT_EQ(v.flags, ENVELOPE_ON | ENVELOPE_LOOP | ENVELOPE_SUSTAIN | ENVELOPE_FADE_AT_END);
  ASSERT_EQ(v.point_count, 3);
  EXPECT_EQ(v.loop_end, 1);
  EXPECT_EQ(v.sustain_start, 1);
  EXPECT_EQ(v.sustain_end, 2);
  EXPECT_EQ(v.points[1].tick, 5);
  EXPECT_EQ(v.points[1].value, 128);
  EXPECT_EQ(v.points[0].value, 256);
  // A tick of 255 ends the nodes, even as the first.
  EXPECT_EQ(m->instruments[1].volume_envelope.point_count, 0);
  EXPECT_EQ(m->instruments[1].duplicate_check, 0);
}

TEST(ItLoader, LinearSlidesMoveNotesOntoTheSampleSpeed) {
  struct Case {
    uint32_t c5;
    int32_t finetune;
    int note_index;
  };
  // The note index is the nearest whole note and the finetune the signed rest. 8363 gives -11, and
  // twice a rate adds 12 with the same finetune, as 22050 and 44100 show. 22050 lies just under 17
  // semitones above 8363, hence -11 + 17 = 6 and a negative finetune. The rate 2 is twelve octaves
  // down, but its index stops at -48.
  const Case cases[] = {{8363, 0, -11},   {16726, 0, 1}, {22050, -27, 6}, {44100, -27, 18},
                        {8000, 30, -12},  {10000, 14, -8}, {2, 0, -48},   {0x7FFFF, -45, 61}};
  for (const Case& c : cases) {
    int index = 0;
    EXPECT_EQ(it_linear_finetune(c.c5, &index), c.finetune) << c.c5;
    EXPECT_EQ(index, c.note_index) << c.c5;
  }

  // Instruments: each note moves by its sample's note index, within 0..255.
  const Bytes with_instruments = make_it(R"({"flags": 13,
    "samples": [{"c5": 8363, "data": [1]}, {"c5": 22050, "data": [1]}, {"c5": 8000, "data": [1]}],
    "instruments": [{"notes": [[0, 0], [5, 1], [60, 2], [70, 3]]}],
    "patterns": [{"rows": 1, "cells": [[0, 0, 60, 1, null, null, null]]}]})");
  ModulePtr m = load_ok(with_instruments);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags & (MODULE_XM_PERIODS | MODULE_LINEAR), MODULE_XM_PERIODS | MODULE_LINEAR);
  // With linear slides the speed field holds the finetune, not a rate, so 0 is a normal value for
  // a sample at 8363.
  EXPECT_EQ(m->samples[0].speed, 0);
  EXPECT_EQ(m->samples[1].speed, -27);
  EXPECT_EQ(m->samples[2].speed, 30);
  // Note 0 has no sample to take an index from and keeps the 255 that marks an empty entry.
  EXPECT_EQ(m->instruments[0].note_map[0], 255);
  EXPECT_EQ(m->instruments[0].note_map[1], 0);   // 5 - 11
  EXPECT_EQ(m->instruments[0].note_map[2], 66);  // 60 + 6
  EXPECT_EQ(m->instruments[0].note_map[3], 58);  // 70 - 12

  // Samples alone: one instrument per sample carries the note index.
  const Bytes samples_only = make_it(R"({"flags": 9,
    "samples": [{"c5": 16726, "data": [1]}, {"c5": 44100, "data": [1]}],
    "patterns": [{"rows": 1, "cells": [[0, 0, 60, 1, null, null, null]]}]})");
  ModulePtr s = load_ok(samples_only);
  ASSERT_TRUE(s);
  // Flags 9 do not ask for instruments, yet the module needs them to hold the note maps. New note
  // actions stay off, as the file has no settings for them.
  EXPECT_EQ(s->flags & (MODULE_INSTRUMENTS | MODULE_NNA), MODULE_INSTRUMENTS);
  ASSERT_EQ(s->instrument_count, 2);
  // 16726 has index 1, so the whole map moves up by one, from 0 to 1 and from 119 to 120. For
  // 44100 the index is 18, hence 60 + 18 = 78 below.
  EXPECT_EQ(s->instruments[0].note_map[0], 1);
  EXPECT_EQ(s->instruments[0].note_map[119], 120);
  EXPECT_EQ(s->instruments[1].note_map[60], 78);
  EXPECT_EQ(s->instruments[1].note_sample[60], 1);
}

TEST(ItLoader, ResonantFilterMacros) {
  // Z commands on rows 0..4, an SF1 on row 5, Z 10 again on row 6.
  const std::string list =
      "[0, 0, null, null, null, 26, 128], [1, 0, null, null, null, 26, 129],"
      "[2, 0, null, null, null, 26, 143], [3, 0, null, null, null, 26, 16],"
      "[4, 0, null, null, null, 26, 144], [5, 0, null, null, null, 19, 241],"
      "[6, 0, null, null, null, 26, 16]";
  // Builds the expected row text: the filter byte f goes above the value v, so 0x81 with 8 reads
  // "53:33032".
  auto filter = [](int f, int v) { return "53:" + std::to_string(f << 8 | v); };
  struct Case {
    const char* what;
    std::string fields;
    std::vector<std::string> rows;
  };
  // By default Z 128 to 143 set 0x81 in steps of 8, so 143 gives 15 x 8 = 120, while Z 16 goes
  // through macro 0 to 0x80. SF1 (241 is 0xF1) selects macro 1, which does nothing by default, so
  // the second Z 16 is silent. The configured case gives macro 1 a meaning, written in lower case
  // with spaces, and its settings replace the fixed ones: entry 0 sets 0x35, entry 1 has no value
  // and counts as 0, and entry 15 has the single digit 7.
  const Case cases[] = {
      {"defaults", R"("cmwt": 534)",
       {filter(0x81, 0), filter(0x81, 8), filter(0x81, 120), filter(0x80, 16), "", "", ""}},
      {"before 2.16 there are none", R"("cmwt": 532)", {"", "", "", "", "", "", ""}},
      {"the file's configuration", R"("cmwt": 534, "midi": {"history": 2,
         "macros": ["F0F000z", "f0 f0 01 z"], "settings": ["F0F00035", "F0F001", "", "", "", "",
         "", "", "", "", "", "", "", "", "", "F0F0017"]})",
       {filter(0x80, 0x35), filter(0x81, 0), filter(0x81, 7), filter(0x80, 16), "", "",
        filter(0x81, 16)}},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_ok(cells(7, list, c.fields));
    ASSERT_TRUE(m) << c.what;
    // The rows are checked in order because SF1 on row 5 changes what the same Z command does on
    // row 6.
    for (size_t r = 0; r < c.rows.size(); ++r)
      EXPECT_EQ(row_text(*m, 0, 0, static_cast<int>(r)), c.rows[r]) << c.what << " row " << r;
  }
}
