// DSMI AMF modules: the header of each version, pannings, the pattern and
// track-number tables, stored tracks and their events, the effect
// conversion, the placement of sample data, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

// The script builds the file from the JSON, so a test spells out just the fields it is about.
Bytes amf(const std::string& json) { return write_fixture("make_amf.py", json); }

// The opcodes of rows 0 and 1 of a one-channel song whose only track has
// these events.
std::string track_rows(const std::string& events) {
  ModulePtr m = load_bytes(amf(R"({"channels": 1, "tracks": [{"events": [)" + events + "]}]}"));
  // A failed load becomes text, so the comparison reports the error number instead of row_text
  // being handed a null module.
  if (!m) return "load failed " + std::to_string(last_load_error());
  return row_text(*m, 0, 0, 0) + " | " + row_text(*m, 0, 0, 1);
}

}  // namespace

TEST(AmfLoader, VersionFourteenSong) {
  // Events are [row, command, value]. Commands such as 60 are notes with the value as their
  // volume, and 128 selects a sample. A pattern's tracks are entries in the track table, 0 meaning
  // none.
  ModulePtr m = load_bytes(amf(R"({
    "title": "Dsmi\u0000song", "channels": 6, "tempo": 140, "speed": 4,
    "pannings": [64, 65, -64, 0, 63, -100],
    "patterns": [{"rows": 128, "tracks": [1, 0, 2, 9, 1, 2]}, {"tracks": [2, 2, 1, 1, 0, 0]}],
    "tracks": [{"events": [[0, 60, 40], [0, 128, 1]]}, {"events": [[63, 48, 255]]}],
    "samples": [
      {"name": "one", "data_number": 2, "length": 6, "speed": 8368, "loop_start": 100,
       "loop_end": 102, "data": [0, 128, 255, 1, 2, 3]},
      {"name": "two", "data_number": 1, "length": 200, "loop_start": 100, "loop_end": 103},
      {"name": "none", "type": 0, "length": 50},
      {"name": "same", "data_number": 2, "length": 6}
    ]
  })"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "song", true);
  EXPECT_EQ(m->name, "Dsmi");
  EXPECT_EQ(m->format_name, "DSMI Module Format 1.4");
  EXPECT_EQ(m->initial_tempo, 140);
  EXPECT_EQ(m->initial_speed, 4);
  EXPECT_TRUE(m->flags & MODULE_S3M_SLIDES);
  EXPECT_EQ(m->channel_count, 6);
  // A panning p becomes 128 + 2 * p, kept within 0 to 255: 64 gives 256 and so 255, 63 gives 254,
  // -100 gives 0. 65 stands apart as surround. Index 6 is past the song's six channels and stays
  // in the middle.
  const int pannings[7] = {255, MODULE_PANNING_SURROUND, 0, 128, 254, 0, 128};
  for (int c = 0; c < 7; ++c) EXPECT_EQ(m->channel_panning[c], pannings[c]) << c;
  ASSERT_EQ(m->position_count, 2);
  EXPECT_EQ(m->positions[1], 1);
  EXPECT_EQ(m->pattern_rows[0], 128);
  EXPECT_EQ(m->pattern_rows[1], 64);

  // Opcodes print as type:value. Sample 1 is 2:1, note 60 loses 12 and becomes 48, and volume 40
  // is 256 + 40 = 296.
  EXPECT_EQ(row_text(*m, 0, 0, 0), "2:1 1:48 30:296");  // volume 40: type 1, value 40
  EXPECT_EQ(row_text(*m, 0, 0, 64), "none");            // rows past the track's 64
  EXPECT_EQ(row_text(*m, 0, 1, 0), "none");             // entry 0: no track
  EXPECT_EQ(row_text(*m, 0, 3, 0), "");                 // entry past the table: empty track
  EXPECT_EQ(row_text(*m, 1, 3, 0), "2:1 1:48 30:296");  // one track, many channels
  // A volume of 255 means none is given, so no 30 opcode follows the note 48 - 12 = 36.
  EXPECT_EQ(row_text(*m, 0, 2, 63), "1:36");

  ASSERT_EQ(m->sample_count, 4);
  const ModuleSample& one = m->samples[0];
  EXPECT_EQ(one.name, "one");
  EXPECT_EQ(one.speed, 8363);
  // The stored loop, 100 to 102, is two samples long and past the length of 6; the next sample
  // keeps its loop of three.
  EXPECT_FALSE(one.looping());
  ASSERT_EQ(one.length, 6u);
  // Data number 2 follows the 200 bytes of number 1; unsigned data.
  const int16_t values[6] = {-32768, 0, 0x7F00, -32512, -32256, -32000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(one.data[i], values[i]) << i;
  const ModuleSample& two = m->samples[1];
  EXPECT_TRUE(two.looping());
  EXPECT_EQ(two.loop_start, 100u);
  EXPECT_EQ(two.loop_end, 103u);
  EXPECT_EQ(two.data[1], (3 << 8) - 32768);
  // Type 0 yields no data, whatever length the header states.
  EXPECT_EQ(m->samples[2].length, 0u);
  EXPECT_EQ(m->samples[3].data, one.data);  // the same data number, the same data

  const Bytes titled = amf(R"({"title": "Named"})");
  ByteReader in(titled.data(), titled.size());
  EXPECT_EQ(module_read_title(in), std::optional<std::string>("Named"));
}

TEST(AmfLoader, OlderVersions) {
  struct Case {
    int version;
    int pan_bytes;       // in the file, each 32
    int pan0, pan16;     // the pannings of channels 0 and 16
    uint32_t loop_end;   // 1.0 has none: the sample's end
  } const cases[] = {
      {10, 0, 128, 128, 20}, {11, 16, 192, 128, 12}, {12, 16, 192, 128, 12}, {13, 32, 192, 192, 12}};
  for (const Case& c : cases) {
    std::string json = "{\"version\": " + std::to_string(c.version) + R"(, "pannings": [)";
    for (int i = 0; i < c.pan_bytes; ++i) json += i ? ", 32" : "32";
    json += R"(], "samples": [{"length": 20, "loop_start": 4, "loop_end": 12}]})";
    ModulePtr m = load_bytes(amf(json));
    ASSERT_TRUE(m) << c.version << " " << last_load_error();
    expect_well_formed(*m, "version " + std::to_string(c.version), true);
    EXPECT_EQ(m->initial_tempo, 125) << c.version;
    EXPECT_EQ(m->initial_speed, 6) << c.version;
    EXPECT_EQ(m->channel_panning[0], c.pan0) << c.version;
    // Versions 1.1 and 1.2 store 16 pannings, so channel 16 is the first without one and falls to
    // 128; 1.3 stores 32 and gives it 128 + 2 * 32 = 192.
    EXPECT_EQ(m->channel_panning[16], c.pan16) << c.version;
    EXPECT_EQ(m->samples[0].length, 20u) << c.version;
    EXPECT_EQ(m->samples[0].loop_end, c.loop_end) << c.version;
  }
}

TEST(AmfLoader, FormatZeroEightAndZeroNine) {
  // 0.9 is laid out as 1.0; 0.8 has four channels and no channel table.
  for (int version : {8, 9}) {
    const std::string what = "version " + std::to_string(version);
    ModulePtr m = load_bytes(amf("{\"version\": " + std::to_string(version) + R"(, "channels": 2,
        "samples": [{"name": "s", "length": 20, "loop_start": 4}, {"length": 3, "data": [1, 2, 3]}],
        "tracks": [{"events": [[0, 48, 63], [0, 128, 0], [9, 140, 0]]}, {"events": []},
                   {"events": []}, {"events": []}]})"));
    ASSERT_TRUE(m) << what << " " << last_load_error();
    expect_well_formed(*m, what, true);
    EXPECT_EQ(m->format_name, "DSMI Module Format 0." + std::to_string(version)) << what;
    // The JSON asks for two channels, yet 0.8 has four, which is why four tracks are supplied.
    EXPECT_EQ(m->channel_count, version == 8 ? 4 : 2) << what;
    EXPECT_EQ(row_text(*m, 0, 0, 0), "2:0 1:36 30:319") << what;
    EXPECT_EQ(row_text(*m, 0, 0, 9), "16:0") << what;
    EXPECT_EQ(m->samples[0].name, "s") << what;
    EXPECT_EQ(m->samples[0].loop_end, 20u) << what;  // no loop end: the sample's end
    // This value comes out only if the 20 bytes of the first sample were stepped over.
    EXPECT_EQ(m->samples[1].data[0], (1 << 8) - 32768) << what;
  }
  // Versions the format does not have.
  for (int version : {7, 15}) {
    const Bytes file = amf("{\"version\": " + std::to_string(version) + "}");
    ByteReader in(file.data(), file.size());
    EXPECT_EQ(module_recognise(in), nullptr) << version;
  }
}

TEST(AmfLoader, AsylumMusicFormat) {
  // Cells are [row, channel, note, sample, effect, parameter], with 0 for no note or no sample and
  // samples counted from 1.
  ModulePtr m = load_bytes(amf(R"({"asylum": true, "speed": 4, "tempo": 140, "restart": 1,
      "orders": [0, 1, 5], "pattern_count": 2,
      "patterns": [{"cells": [[0, 0, 48, 1, 12, 70], [1, 7, 60, 2, 13, 18], [2, 3, 0, 0, 10, 52]]},
                   {"cells": [[63, 1, 36, 0, 15, 3]]}],
      "samples": [{"name": "first", "finetune": 9, "volume": 70, "length": 6, "loop_start": 2,
                   "loop_length": 4, "data": [0, 1, 127, 128, 255, 5]},
                  {"name": "second", "transpose": -12, "length": 3}]})"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "asylum", true);
  EXPECT_EQ(m->format_name, "ASYLUM Music Format 1.0");
  EXPECT_EQ(m->channel_count, 8);
  EXPECT_EQ(m->initial_speed, 4);
  EXPECT_EQ(m->initial_tempo, 140);
  EXPECT_EQ(m->restart_position, 1);
  EXPECT_EQ(m->position_count, 2);  // order 5 is past the patterns: the song ends there
  // The volume of 70 in effect 12 is capped at 64.
  EXPECT_EQ(row_text(*m, 0, 0, 0), "2:0 1:48 15:64");  // note 48 plays period 428
  EXPECT_EQ(row_text(*m, 0, 7, 1), "2:1 1:60 16:12");  // the break row in decimal digits
  // 52 is hex 34, with both slide directions set; only the upper half survives, as hex 30 or 48.
  EXPECT_EQ(row_text(*m, 0, 3, 2), "13:48");
  EXPECT_EQ(row_text(*m, 1, 1, 63), "1:36 18:3");
  const ModuleSample& first = m->samples[0];
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.speed, 7941);  // finetune -7
  EXPECT_EQ(first.volume, 64);
  EXPECT_TRUE(first.looping());
  EXPECT_EQ(first.loop_start, 2u);
  // This format stores a loop length, not an end: 2 + 4 = 6.
  EXPECT_EQ(first.loop_end, 6u);
  // Bytes are signed here, unlike the DSMI samples above: 128 is -128 and 255 is -1.
  const int16_t values[6] = {0, 256, 127 * 256, -128 * 256, -256, 5 * 256};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(first.data[i], values[i]) << i;
  // A transpose makes instruments that move the notes of their sample.
  ASSERT_TRUE(m->flags & MODULE_INSTRUMENTS);
  // The second sample is transposed by -12, so its note 60 plays as 48; the first has no transpose
  // and leaves note 60 alone.
  EXPECT_EQ(m->instruments[1].note_map[60], 48);
  EXPECT_EQ(m->instruments[0].note_map[60], 60);
  EXPECT_EQ(m->instruments[1].note_sample[60], 1);
}

TEST(AmfLoader, EventsAndEffects) {
  // Command 127 repeats an earlier row, -1 being the one before, and does nothing if that lies
  // before row 0. Portamento with 0 repeats the last one, so without an earlier one no opcode
  // appears. Where a row has several effects, the last is written first.
  struct Case {
    // The sign chooses the form. In a volume slide a positive step goes to the upper four bits, 4
    // giving 4 * 16 = 64, and a negative one to the lower, -3 giving 3. Fine slides fill the other
    // half with ones: -2 gives hex F2 = 242 and 3 gives hex 3F = 63. Portamento has two opcodes
    // instead, 21 for positive and 22 for negative, with hex F4 = 244 for command 146 and a step
    // of 4. Command 150 divides by 4 first: -20 gives hex E5 = 229.
    const char* events;  // [row, command, value]
    // Pannings follow 128 + 2 * p again: -60 gives 8 and 64 is held at 255, whereas 65 becomes
    // opcode 54.
    const char* rows;    // rows 0 and 1
  } const cases[] = {
      {"[0, 60, 255]", "1:48 | "},
      {"[0, 12, 9]", "30:265 | "},                   // no note, a volume all the same
      {"[0, 128, 2]", "2:2 | "},
      {"[0, 131, 63]", "30:319 | "},
      {"[0, 48, 9], [0, 128, 0], [1, 127, -1]", "2:0 1:36 30:265 | 2:0 1:36 30:265"},
      {"[1, 127, -2]", " | "},                        // a copy from before row 0
      {"[0, 129, 5]", "19:5 | "},
      {"[0, 130, -3], [1, 130, 4]", "20:3 | 20:64"},
      {"[0, 132, 7], [1, 132, 0]", "21:7 | 21:0"},    // 0 repeats the last portamento
      {"[0, 132, -5]", "22:5 | "},
      {"[1, 132, 0]", " | "},
      {"[0, 134, 9]", "43:9 | "},
      {"[0, 135, 17]", "23:17 | "},
      {"[0, 136, 55]", "3:55 | "},
      {"[0, 137, 34]", "7:34 | "},
      {"[0, 138, 2]", "6:0 20:32 | "},
      {"[0, 139, -1]", "7:0 20:1 | "},
      {"[0, 140, 16]", "16:16 | "},
      {"[0, 141, 3]", "14:3 | "},
      {"[0, 143, 37]", "24:5 | "},
      {"[0, 144, 8]", "12:8 | "},
      {"[0, 145, -2], [1, 145, 3]", "20:242 | 20:63"},
      {"[0, 146, -4], [1, 146, 4]", "22:244 | 21:244"},
      {"[0, 147, 19]", "17:211 | "},
      {"[0, 48, 30], [0, 148, 0]", "1:36 15:0 | "},  // note cut drops the volume
      {"[0, 149, 120]", "26:120 | "},
      {"[0, 150, -20]", "22:229 | "},
      {"[0, 151, 65], [1, 151, 64]", "54:145 | 11:255"},
      {"[0, 151, 0], [1, 151, -60]", "11:128 | 11:8"},
      {"[0, 133, 1], [0, 142, 1]", " | "},
      {"[0, 129, 3], [0, 130, 2]", "20:32 19:3 | "},  // the last effect first
      {"[0, 129, 3], [63, 48, 0], [255, 255, 255]", "19:3 | "},
  };
  for (const Case& c : cases) EXPECT_EQ(track_rows(c.events), c.rows) << c.events;
}

// Each case breaks one thing, and the error tells which stage of loading stopped. The truncations
// at 30, 80, 100 and 152 bytes end the file in the header, the pattern table, the sample headers
// and the track numbers in turn. The channel limit depends on the version: 17 is already too many
// for 1.1.
TEST(AmfLoader, Failures) {
  struct Case {
    const char* what;
    const char* json;
    int error;
  } const cases[] = {
      {"no channels", R"({"channels": 0})", MODULE_ERR_FORMAT},
      {"17 channels in 1.1", R"({"version": 11, "channels": 17})", MODULE_ERR_FORMAT},
      {"33 channels", R"({"channels": 33})", MODULE_ERR_FORMAT},
      {"slow tempo", R"({"tempo": 31})", MODULE_ERR_FORMAT},
      {"high speed", R"({"speed": 33})", MODULE_ERR_FORMAT},
      {"header cut", R"({"truncate": 30})", MODULE_ERR_HEADER},
      {"pattern table cut", R"({"truncate": 80})", MODULE_ERR_HEADER},
      {"sample header cut", R"({"truncate": 100})", MODULE_ERR_SAMPLE_INFO},
      {"track numbers cut", R"({"truncate": 152})", MODULE_ERR_TRACKS},
      {"no patterns", R"({"patterns": []})", MODULE_ERR_FORMAT},
      {"end mark not last", R"({"channels": 1, "tracks": [{"events": [[255, 255, 255], [0, 48, 1]]}]})",
       MODULE_ERR_TRACKS},
      {"row 64", R"({"channels": 1, "tracks": [{"events": [[64, 48, 1]]}]})", MODULE_ERR_TRACKS},
      {"four effects", R"({"channels": 1, "tracks": [{"events": [[0, 129, 1], [0, 130, 1],
        [0, 132, 1], [0, 134, 1]]}]})", MODULE_ERR_TRACKS},
      {"command 152", R"({"channels": 1, "tracks": [{"events": [[0, 152, 1]]}]})", MODULE_ERR_TRACKS},
      {"events past the file", R"({"channels": 1, "tracks": [{"events": [], "count": 70000}]})",
       MODULE_ERR_TRACKS},
      {"more tracks than stored", R"({"channels": 1, "track_numbers": [1, 2, 3],
        "tracks": [{"events": []}]})", MODULE_ERR_TRACKS},
      {"track numbers past the file", R"({"channels": 1, "track_numbers": [60000],
        "tracks": [{"events": []}]})", MODULE_ERR_TRACKS},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_bytes(amf(c.json))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
}

TEST(AmfLoader, TrackNumbersPastTheTable) {
  // Six stored tracks for a table of 2 x 1 entries: the table grows to hold them.
  ModulePtr m = load_bytes(amf(R"({"channels": 1, "patterns": [{"tracks": [1]}, {"tracks": [2]}],
    "track_numbers": [6, 3], "tracks": [{}, {}, {"events": [[0, 60, 1]]}, {}, {},
    {"events": [[0, 72, 1]]}]})"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "grown table", true);
  EXPECT_EQ(m->track_total, 7);
  // Table entry 1 names stored track 6 and entry 2 names track 3, so note 72 appears as 60 in the
  // first pattern and note 60 as 48 in the second.
  EXPECT_EQ(row_text(*m, 0, 0, 0), "1:60 30:257");
  EXPECT_EQ(row_text(*m, 1, 0, 0), "1:48 30:257");
}

TEST(AmfLoader, DamagedFilesFailCleanly) {
  const Bytes whole = amf(R"({"channels": 2, "patterns": [{"rows": 32, "tracks": [1, 2]},
    {"tracks": [2, 3]}], "tracks": [{"events": [[0, 60, 40], [0, 128, 0], [1, 130, 4]]},
    {"events": [[5, 48, 255], [6, 127, -1], [63, 151, 64]]}, {"events": [[2, 132, -3]]}],
    "samples": [{"length": 30, "loop_start": 4, "loop_end": 20}, {"length": 12, "data_number": 3}]})");
  EXPECT_GT(load_every_prefix(whole), 0);
  // The first four bytes stay as they are. Each round starts from a fresh copy, so one byte is
  // damaged at a time, and XOR with a nonzero value is certain to change it.
  for (size_t at = 4; at < whole.size(); at += 2) {
    Bytes bad = whole;
    bad[at] ^= 0x96;
    // A changed byte can be harmless, so loading is allowed, but then the module has to be
    // consistent; otherwise an error must have been recorded.
    if (ModulePtr m = load_bytes(bad, 32)) expect_well_formed(*m, "changed at " + std::to_string(at), true);
    else EXPECT_NE(last_load_error(), MODULE_ERR_NONE);
  }
}
