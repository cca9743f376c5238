// UNI and APUN files: the old and new headers, samples and instruments in
// both generations, the opcodes of each version, malformed tracks and
// damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

// Builds a file from its JSON description; fields left out take the script's defaults, so even
// "{}" gives a file.
Bytes uni(const std::string& json) { return write_fixture("make_uni.py", json); }

// The stored bytes of the only track of a one-channel file of `version`
// whose track is `bytes` (in the file's numbering).
std::string stored_track(int version, const std::string& bytes) {
  // The track text goes in as a list element of its own, so a case may pass a byte list or an
  // object that also sets the length.
  const std::string json = R"({"version": )" + std::to_string(version) +
                           R"(, "channels": 1, "tracks": [)" + bytes + "]}";
  ModulePtr m = load_bytes(uni(json));
  // A failed load becomes text too, so one string comparison covers both the stored bytes and the
  // expected error.
  if (!m) return "error " + std::to_string(last_load_error());
  std::string text;
  // Bytes are joined in decimal with single spaces; an empty track gives an empty string.
  for (uint8_t b : m->tracks[0]) text += (text.empty() ? "" : " ") + std::to_string(b);
  return text;
}

}  // namespace

TEST(UniLoader, NewFileFields) {
  // Several values lie outside what the module keeps, to show how they are brought into range:
  // position 9 of two patterns, panning 512 and sample volume 80. Sample flags 51 are 0x33, that
  // is bits 0, 1, 4 and 5.
  ModulePtr m = load_bytes(uni(R"({"version": 6, "name": "New song", "message": "Hello",
      "flags": 7, "channels": 2, "voices": 12, "speed": 5, "tempo": 140, "volume": 100,
      "restart": 1, "positions": [1, 0, 9], "pannings": [10, 512], "channel_volumes": [64, 30],
      "patterns": [{"rows": 16, "tracks": [0, 1]}, {"rows": 32, "tracks": [1, 1]}],
      "tracks": [[3, 1, 48, 0], [1, 0]],
      "samples": [{"flags": 51, "speed": 8000, "volume": 80, "panning": 40, "length": 6,
                   "loop_start": 2, "loop_end": 6, "global_volume": 50, "vibrato": [1, 2, 3, 4, 5],
                   "name": "one", "data": [0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6]}],
      "instruments": [{"nna": 3, "fadeout": 500, "note_sample": [0, 0],
                       "envelopes": [{"flags": 1, "points": [[0, 256], [10, 0]]}],
                       "note_map": [12, 13], "name": "ins"}]})"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "new file");
  EXPECT_EQ(m->name, "New song");
  EXPECT_EQ(m->format_name, "MikCvt3");
  EXPECT_EQ(m->comment_text, std::optional<std::string>("Hello"));
  EXPECT_EQ(m->flags, 7);
  EXPECT_EQ(m->channel_count, 2);
  EXPECT_EQ(m->voice_count, 12);
  EXPECT_EQ(m->initial_speed, 5);
  EXPECT_EQ(m->initial_tempo, 140);
  EXPECT_EQ(m->initial_volume, 100);
  EXPECT_EQ(m->restart_position, 1);
  // A position past the patterns plays the empty one behind them.
  EXPECT_EQ(m->positions, (std::vector<uint16_t>{1, 0, 2}));
  EXPECT_EQ(m->channel_panning[1], MODULE_PANNING_SURROUND);
  EXPECT_EQ(m->channel_volume[1], 30);
  EXPECT_EQ(m->pattern_rows[1], 32);
  EXPECT_EQ(row_text(*m, 0, 0, 0), "1:48");
  // Channel 0 of pattern 1 plays track 1, whose only row is a bare header.
  EXPECT_EQ(row_text(*m, 1, 0, 0), "");
  const ModuleSample& s = m->samples[0];
  EXPECT_EQ(s.name, "one");
  EXPECT_EQ(s.speed, 8000);
  // The file's 80 is cut to 64.
  EXPECT_EQ(s.volume, 64);
  EXPECT_EQ(s.panning, 40);
  EXPECT_TRUE(s.looping());  // file bit 5 before version 0x102
  EXPECT_EQ(s.global_volume, 50);
  // The last of the five vibrato numbers.
  EXPECT_EQ(s.vibrato_rate, 5);
  // The length counts frames: 12 bytes of 16-bit data make 6. The check must stop the test here,
  // as data[5] is read next.
  ASSERT_EQ(s.length, 6u);
  EXPECT_EQ(s.data[5], 6);  // 16-bit (bit 0), signed (bit 1), big-endian (bit 4)
  const ModuleInstrument& ins = m->instruments[0];
  EXPECT_EQ(ins.name, "ins");
  EXPECT_EQ(ins.new_note_action, 3);
  EXPECT_EQ(ins.fadeout, 500);
  EXPECT_EQ(ins.note_map[1], 13);
  EXPECT_EQ(ins.volume_envelope.point_count, 2);
  EXPECT_EQ(ins.volume_envelope.points[0].value, 256);
}

// The loop bits moved up by one between versions 0x101 and 0x102, so 0x40 means a bidirectional
// loop before the move and a plain loop after it.
TEST(UniLoader, SampleFlagsOfEachGeneration) {
  struct Case {
    int version;
    int bits;
    uint16_t flags;  // the loop bits of the record
  } const cases[] = {
      {6, 0x20, SAMPLE_LOOP},          {6, 0x40, SAMPLE_BIDI},
      {0x101, 0x60, SAMPLE_LOOP | SAMPLE_BIDI},
      {0x102, 0x40, SAMPLE_LOOP},      {0x102, 0x80, SAMPLE_BIDI},
      {0x104, 0xC0, SAMPLE_LOOP | SAMPLE_BIDI},
  };
  for (const Case& c : cases) {
    // Frames 2 to 6 of 8 form a real loop for the flags to describe.
    ModulePtr m = load_bytes(uni(R"({"version": )" + std::to_string(c.version) +
                                 R"(, "samples": [{"flags": )" + std::to_string(c.bits) +
                                 R"(, "length": 8, "loop_start": 2, "loop_end": 6}]})"));
    ASSERT_TRUE(m) << c.version << " " << last_load_error();
    // The mask leaves the sample's other flags out of the comparison.
    EXPECT_EQ(m->samples[0].flags & (SAMPLE_LOOP | SAMPLE_BIDI), c.flags) << c.version << " " << c.bits;
  }
}

TEST(UniLoader, FormatNames) {
  struct Case {
    // JSON has no hexadecimal numbers, so 257 and 258 stand for versions 0x101 and 0x102.
    std::string json;
    const char* name;
  } const cases[] = {
      {R"({"version": 257, "converted_from": "MOD"})", "APlayer (was MOD)"},
      {R"({"version": 258})", "APlayer"},
      {R"({"version": 6, "converted_from": "XM"})", "MikCvt2 (was XM)"},
      {R"({"version": 5})", "MikCvt3"},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(uni(c.json));
    ASSERT_TRUE(m) << c.json << " " << last_load_error();
    EXPECT_EQ(m->format_name, c.name) << c.json;
  }
  // Titles without loading, from each header's own place.
  for (int version : {4, 5, 6, 0x101, 0x103}) {
    const Bytes file = uni(R"({"name": "Titled", "version": )" + std::to_string(version) + "}");
    ByteReader in(file.data(), file.size());
    EXPECT_EQ(module_read_title(in), std::optional<std::string>("Titled")) << version;
  }
  const Bytes untitled = uni("{}");
  ByteReader in(untitled.data(), untitled.size());
  // A file without a name gives no title at all rather than an empty one.
  EXPECT_EQ(module_read_title(in), std::nullopt);
}

TEST(UniLoader, OldFilesAndTheirInstruments) {
  // Each instrument plays its own single sample untransposed: a module
  // without instruments whose samples carry the instruments' names.
  ModulePtr plain = load_bytes(uni(R"({"version": 5, "restart": 1, "positions": [0, 0],
      "instruments": [{"name": "First", "samples": [{"name": "a", "length": 4, "flags": 2,
                                                     "data": [1, 2, 3, 4]}]},
                      {"name": "Second", "table": [0], "samples": [{"name": "b", "length": 2}]}]})"));
  ASSERT_TRUE(plain) << last_load_error();
  expect_well_formed(*plain, "plain");
  EXPECT_FALSE(plain->flags & MODULE_INSTRUMENTS);
  EXPECT_FALSE(plain->flags & MODULE_FT_JUMPS);
  // The count still says 2 although the list below is empty, so a count above zero does not mean
  // that instruments can be indexed.
  EXPECT_EQ(plain->instrument_count, 2);
  EXPECT_TRUE(plain->instruments.empty());
  // The instrument's name replaces the sample's own "a".
  EXPECT_EQ(plain->samples[0].name, "First");
  EXPECT_EQ(plain->samples[1].name, "Second");
  EXPECT_EQ(plain->restart_position, 1);
  // 8-bit data is kept in the high byte of a 16-bit value: 4 becomes 1024.
  EXPECT_EQ(plain->samples[0].data[3], 4 << 8);

  // A transpose keeps the instruments, with the notes moved.
  ModulePtr kept = load_bytes(uni(R"({"version": 4, "flags": 3,
      "instruments": [{"name": "Up", "envelopes": [{"flags": 1, "count": 2, "points": [[0, 64], [5, 0]]}],
                       "samples": [{"transpose": 12, "length": 4, "flags": 17, "loop_start": 1,
                                    "loop_end": 3}, {"length": 2}],
                       "table": [1, 1, 0]}]})"));
  ASSERT_TRUE(kept) << last_load_error();
  expect_well_formed(*kept, "kept");
  // The file sets only two flag bits; the loader has to add the rest.
  EXPECT_EQ(kept->flags, MODULE_XM_PERIODS | MODULE_LINEAR | MODULE_INSTRUMENTS | MODULE_FT_JUMPS);
  ASSERT_EQ(kept->instruments.size(), 1u);
  const ModuleInstrument& up = kept->instruments[0];
  // The table [1, 1, 0] sends notes 0 and 1 to sample 1 and note 2 to sample 0. Only sample 0 has
  // the transpose of 12, so note 2 becomes 14 while note 0 stays 0.
  EXPECT_EQ(up.note_sample[0], 1);
  EXPECT_EQ(up.note_sample[2], 0);
  EXPECT_EQ(up.note_map[2], 14);
  EXPECT_EQ(up.note_map[0], 0);
  EXPECT_EQ(up.note_map[100], 255);  // notes 96..119 have no sample
  EXPECT_EQ(up.volume_envelope.point_count, 2);
  // The file's 17 is bits 0 and 4. Bit 4 marks a loop in this old version, whereas in the version
  // 6 file above it marks big-endian data.
  EXPECT_EQ(kept->samples[0].flags & (SAMPLE_16BIT | SAMPLE_LOOP), SAMPLE_16BIT | SAMPLE_LOOP);
}

// Opcode numbers shift from version to version, so the loader renumbers them while row headers and
// operands stay: 25 in version 5 is stored as 26, and 49 in version 6 as 50.
TEST(UniLoader, OpcodesOfEachVersion) {
  struct Case {
    int version;
    // Row headers are written as in stored tracks. 67 is 0x43, length 3 with two repeats, so the
    // last case holds an empty row followed by three rows of note 5, and its header must pass
    // unchanged.
    const char* track;
    // Either the stored bytes in decimal or "error" with the load error's number, as stored_track
    // writes them.
    const char* stored;
  } const cases[] = {
      {4, "[3, 26, 7, 0]", "3 32 7 0"},   {5, "[3, 25, 7, 0]", "3 26 7 0"},
      {5, "[3, 29, 7, 0]", "3 40 7 0"},   {5, "[3, 30, 7, 0]", "error 8"},
      {0x101, "[3, 50, 7, 0]", "3 51 7 0"}, {0x101, "[3, 52, 7, 0]", "3 54 7 0"},
      {0x102, "[3, 51, 7, 0]", "3 52 7 0"}, {0x103, "[3, 52, 7, 0]", "3 52 7 0"},
      {0x104, "[3, 50, 7, 0]", "3 50 7 0"}, {6, "[3, 49, 7, 0]", "3 50 7 0"},
      {0x102, "[3, 52, 7, 0]", "error 8"},  // 53 takes two bytes, the row has one
      {6, "[0]", ""},                      // a track of its end byte alone is empty
      {6, R"({"bytes": [], "length": 0})", "error 8"},
      {6, "[3, 0, 7, 0]", "error 8"},      // opcode 0
      {0x104, "[3, 60, 7, 0]", "error 8"},
      {6, "[2, 1, 48]", "error 8"},         // no end byte
      {6, "[2, 1, 48, 0]", "error 8"},     // an operand past its row
      {6, "[3, 1, 120, 0]", "error 8"},    // not a note
      {6, "[1, 67, 1, 5, 0]", "1 67 1 5 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stored_track(c.version, c.track), c.stored) << c.version << " " << c.track;
}

TEST(UniLoader, Failures) {
  std::string positions = "[";
  // 257 entries are one more than the 256 positions of an old file; the first takes no comma so
  // that the list stays valid JSON.
  for (int i = 0; i < 257; ++i) positions += i ? ", 0" : "0";
  positions += "]";
  struct Case {
    const char* what;
    std::string json;
    int error;
  } const cases[] = {
      {"257 positions in an old file", R"({"version": 5, "positions": )" + positions + "}",
       MODULE_ERR_HEADER},
      {"33 channels in an old file", R"({"version": 5, "channels": 33})", MODULE_ERR_HEADER},
      {"an old file without samples", R"({"version": 5, "instruments": [{}]})",
       MODULE_ERR_SAMPLE_INFO},
      {"no positions", R"({"positions": []})", MODULE_ERR_FORMAT},
      {"more tracks than the file holds", R"({"tracks": [[0], [0]], "patch": [[13, [0, 90]]]})",
       MODULE_ERR_TRACKS},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_bytes(uni(c.json))) << c.what;
    // Checked right after the failed load, before the next case can replace the error.
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
  for (int version : {5, 6, 0x103}) {
    // One description serves both generations: old files take the samples inside the instrument,
    // new ones the list at the top. The second track packs two opcodes, each with a one-byte
    // operand, into a row of length 5.
    const Bytes whole = uni(R"({"version": )" + std::to_string(version) + R"(, "channels": 2,
        "positions": [0, 1], "patterns": [{"tracks": [0, 1]}, {"rows": 8, "tracks": [1, 0]}],
        "tracks": [[3, 1, 48, 0], [5, 2, 0, 1, 50, 0]], "flags": 4,
        "samples": [{"length": 20}, {"length": 9}],
        "instruments": [{"name": "i", "note_sample": [1], "samples": [{"length": 12}]}]})");
    EXPECT_GT(load_every_prefix(whole, 1, "version " + std::to_string(version)), 0) << version;
  }
}
