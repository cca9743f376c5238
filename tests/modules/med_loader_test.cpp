// OctaMED modules: both block layouts, the two tempo modes, samples with
// their loops, finetunes and names, the cell and effect conversion,
// synthetic sounds, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

namespace {

Bytes med(const std::string& json) { return write_fixture("make_med.py", json); }

// The opcodes of line 0, track 0 after one cell.
std::string cell_row(const std::string& layout, const std::string& cell, int flags = 0,
                     int flags2 = 0) {
  ModulePtr m = load_bytes(med(R"({"layout": ")" + layout + R"(", "flags": )" +
                               std::to_string(flags) + R"(, "flags2": )" + std::to_string(flags2) +
                               R"(, "sequence": [0, 0, 0], "blocks": [{"cells": [)" + cell + "]}]}"));
  if (!m) return "load failed " + std::to_string(last_load_error());
  return row_text(*m, 0, 0, 0);
}

}  // namespace

TEST(MedLoader, HeaderSongAndSamples) {
  ModulePtr m = load_bytes(med(R"({
    "song_name": "Tune\u0000x", "annotation": "one\rtwo",
    "samples": [
      {"length": 100, "repeat_start": 10, "repeat_length": 20, "finetune": 1, "name": "Piano"},
      {"absent": true},
      {"length": 8, "data": [0, 127, 128, 255, 1, 2, 3, 4], "repeat_length": 1}
    ],
    "sequence": [1, 0, 1, 7],
    "blocks": [{"tracks": 4, "lines": 64}, {"tracks": 8, "lines": 16,
                "cells": [[15, 7, 1, 2, 0, 0]]}]
  })"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->format_name, "OctaMED (MMD0)");
  EXPECT_EQ(m->name, "Tune");
  EXPECT_EQ(m->comment_text, std::optional<std::string>("one\ntwo"));
  EXPECT_EQ(m->channel_count, 8);
  ASSERT_EQ(m->pattern_count, 2);
  EXPECT_EQ(m->track_total, 16);
  EXPECT_EQ(m->pattern_rows[0], 64);
  EXPECT_EQ(m->pattern_rows[1], 16);
  ASSERT_EQ(m->position_count, 4);
  EXPECT_EQ(m->positions[0], 1);
  EXPECT_EQ(m->positions[3], 2);  // a block the file lacks plays the empty pattern
  // The 4-track block leaves channels 4..7 empty.
  EXPECT_EQ(row_text(*m, 0, 5, 0), "");
  EXPECT_EQ(row_text(*m, 1, 7, 15), "2:1 1:36");

  ASSERT_EQ(m->sample_count, 3);
  EXPECT_EQ(m->instrument_count, 3);
  const ModuleSample& piano = m->samples[0];
  EXPECT_EQ(piano.name, "Piano");
  EXPECT_EQ(piano.length, 100u);
  EXPECT_EQ(piano.loop_start, 20u);
  EXPECT_EQ(piano.loop_end, 60u);
  EXPECT_TRUE(piano.looping());
  EXPECT_EQ(piano.volume, 64);
  EXPECT_NE(piano.speed, 8363);  // finetune 1
  EXPECT_EQ(m->samples[1].length, 0u);
  const ModuleSample& third = m->samples[2];
  EXPECT_EQ(third.speed, 8363);
  EXPECT_FALSE(third.looping());  // a repeat of one word does not loop
  ASSERT_EQ(third.length, 8u);
  EXPECT_EQ(third.data[1], 0x7F00);
  EXPECT_EQ(third.data[2], -32768);
  EXPECT_EQ(third.data[3], -256);
}

TEST(MedLoader, TempoModes) {
  struct Case {
    int tempo, tempo2, flags2;
    int speed, bpm;
    bool high_tempo;
  } const cases[] = {
      {125, 6, 0, 6, 473, true},       // 125 x 125 / 33
      {11, 6, 0, 6, 41, true},
      // Soundtracker-compatible tempos: 734 / t, a line of 6 ticks near a
      // fiftieth of a second a tick at 6 (openmpt123 and xmp time them so).
      {10, 6, 0, 6, 73, true},
      {6, 3, 0, 3, 122, true},
      {1, 3, 0, 3, 734, true},
      {0, 6, 0, 6, 128, true},
      {120, 6, 0x20 | 7, 3, 120, false},  // 8 lines per beat: g = 2
      {120, 6, 0x20 | 3, 6, 120, false},  // 4 lines per beat
      {140, 5, 0x20 | 5, 5, 210, false},  // 6 lines: g = 1, 140 x 6 / 4
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(med("{\"tempo\": " + std::to_string(c.tempo) + ", \"tempo2\": " +
                                 std::to_string(c.tempo2) + ", \"flags2\": " +
                                 std::to_string(c.flags2) + "}"));
    ASSERT_TRUE(m) << c.tempo;
    EXPECT_EQ(m->initial_speed, c.speed) << c.tempo << " " << c.flags2;
    EXPECT_EQ(m->initial_tempo, c.bpm) << c.tempo << " " << c.flags2;
    EXPECT_EQ((m->flags & MODULE_HIGH_TEMPO) != 0, c.high_tempo) << c.tempo;
  }
}

TEST(MedLoader, CellsAndEffects) {
  struct Case {
    const char* layout;
    const char* cell;  // line, track, note, instrument, effect, parameter
    int flags, flags2;
    const char* row;
  } const cases[] = {
      // Note 1, instrument 2 + 16 + 32, volume 0x40 in decimal digits.
      {"MMD0", "[0, 0, 1, 50, 12, 64]", 0, 0, "2:49 1:36 15:40"},
      {"MMD0", "[0, 0, 0, 0, 12, 64]", 0x10, 0, "15:64"},       // hex volumes
      // The mixing mode's range reaches the highest note.
      {"MMD2", "[0, 0, 84, 63, 1, 5]", 0, 0x80, "2:62 1:119 4:5"},
      {"MMD2", "[0, 0, 85, 0, 0, 0]", 0, 0x80, ""},              // past the highest note
      {"MMD0", "[0, 0, 0, 0, 5, 18]", 0, 0, "7:33"},             // vibrato, nibbles swapped
      {"MMD0", "[0, 0, 0, 0, 6, 18]", 0, 0, ""},
      {"MMD0", "[0, 0, 0, 0, 14, 18]", 0, 0, ""},
      // The secondary tempo (ticks a line) 1..32 in both modes; above, nothing.
      {"MMD0", "[0, 0, 0, 0, 9, 4]", 0, 0, "19:4"},
      {"MMD0", "[0, 0, 0, 0, 9, 32]", 0, 0, "19:32"},
      {"MMD0", "[0, 0, 0, 0, 9, 0]", 0, 0, "19:6"},
      {"MMD0", "[0, 0, 0, 0, 9, 33]", 0, 0, ""},
      {"MMD0", "[0, 0, 0, 0, 9, 132]", 0, 0, ""},
      {"MMD0", "[0, 0, 0, 0, 9, 5]", 0, 0x20, "19:5"},
      {"MMD0", "[0, 0, 0, 0, 9, 0]", 0, 0x20, "19:6"},
      {"MMD0", "[0, 0, 0, 0, 13, 33]", 0, 0, "13:33"},           // volume slide
      {"MMD0", "[0, 0, 0, 0, 15, 0]", 0, 0, "16:0"},             // pattern break
      {"MMD0", "[0, 0, 0, 0, 15, 241]", 0, 0, "57"},
      {"MMD0", "[0, 0, 0, 0, 15, 242]", 0, 0, "58"},
      {"MMD0", "[0, 0, 0, 0, 15, 243]", 0, 0, "59"},
      {"MMD0", "[0, 0, 0, 0, 15, 254]", 0, 0, "14:3"},           // jump past the 3 positions
      {"MMD0", "[0, 0, 0, 0, 15, 255]", 0, 0, "15:0"},
      {"MMD0", "[0, 0, 0, 0, 15, 10]", 0, 0, "56:73"},           // compatible tempo 10
      {"MMD0", "[0, 0, 0, 0, 15, 10]", 0, 0x20, "18:10"},
      {"MMD0", "[0, 0, 0, 0, 15, 33]", 0, 0, "56:125"},          // 33 x 125 / 33
      {"MMD0", "[0, 0, 0, 0, 15, 20]", 0, 0x20, "18:32"},
      {"MMD0", "[0, 0, 0, 0, 15, 100]", 0, 0x20, "18:100"},
      {"MMD0", "[0, 0, 0, 0, 15, 245]", 0, 0, ""},
      {"MMD0", "[0, 0, 0, 0, 3, 7]", 0, 0, "6:7"},               // tone portamento
      {"MMD0", "[0, 0, 0, 0, 11, 2]", 0, 0, "14:2"},
      // 4-byte cells have commands up to 0x1F.
      {"MMD1", "[0, 0, 0, 0, 17, 3]", 0, 0, "17:19"},            // fine slide up: E1x
      {"MMD1", "[0, 0, 0, 0, 18, 20]", 0, 0, "17:47"},           // fine slide down, at most 15
      {"MMD1", "[0, 0, 0, 0, 20, 72]", 0, 0, "7:72"},            // vibrato
      {"MMD1", "[0, 0, 0, 0, 22, 2]", 0, 0, "17:98"},            // loop
      {"MMD1", "[0, 0, 0, 0, 24, 3]", 0, 0, "17:195"},           // cut: ECx
      {"MMD1", "[0, 0, 0, 0, 25, 8]", 0, 0, "12:8"},             // sample offset
      {"MMD1", "[0, 0, 0, 0, 26, 4]", 0, 0, "17:164"},           // fine volume up
      {"MMD1", "[0, 0, 0, 0, 27, 4]", 0, 0, "17:180"},
      {"MMD1", "[0, 0, 0, 0, 29, 16]", 0, 0, "16:16"},           // next block, line 16
      {"MMD1", "[0, 0, 0, 0, 30, 3]", 0, 0, "17:227"},           // delay 3 lines
      {"MMD1", "[0, 0, 0, 0, 31, 48]", 0, 0, "17:211"},          // note delay 3 ticks
      {"MMD1", "[0, 0, 0, 0, 31, 2]", 0, 0, "17:146"},           // retrigger every 2
      {"MMD1", "[0, 0, 0, 0, 16, 3]", 0, 0, ""},                 // no meaning here
      {"MMD1", "[0, 0, 0, 0, 47, 3]", 0, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cell_row(c.layout, c.cell, c.flags, c.flags2), c.row) << c.layout << " " << c.cell;
}

TEST(MedLoader, SyntheticSoundsAreSkipped) {
  // Synthetic (-1) and hybrid (-2) instruments do not play; the song does,
  // with one warning.
  const Bytes file = med(R"({"samples": [{"length": 16, "type": -1}, {"length": 16},
      {"length": 16, "type": -2}, {"length": 16, "type": 7}]})");
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << last_load_error();
  EXPECT_EQ(last_load_report().warnings,
            std::vector<std::string>{"2 synthetic or hybrid instruments are not played"});
  const uint32_t lengths[4] = {0, 16, 0, 16};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m->samples[i].length, lengths[i]) << i;
}

TEST(MedLoader, MultiOctaveInstrumentsPlayTheirLowestOctave) {
  // The same sound over 2 (type 3), 3 (type 2) or 5 (type 1) octaves, each
  // twice as long as the one before: the longest plays, its loop scaled;
  // type 1 keeps one octave more above it.
  struct Case {
    int type, octaves;
    int32_t speed;
  } const cases[] = {{3, 2, 8363}, {2, 3, 8363}, {1, 5, 2 * 8363}};
  for (const Case& c : cases) {
    const int first = 4, total = first * ((1 << c.octaves) - 1);
    std::string data;
    for (int i = 0; i < total; ++i) data += (i ? ", " : "") + std::to_string(i);
    ModulePtr m = load_bytes(med(R"({"samples": [{"type": )" + std::to_string(c.type) +
                                 R"(, "length": )" + std::to_string(total) +
                                 R"(, "repeat_start": 1, "repeat_length": 1, "data": [)" + data + "]}]}"));
    ASSERT_TRUE(m) << c.type << " " << last_load_error();
    const ModuleSample& s = m->samples[0];
    const uint32_t longest = first << (c.octaves - 1);
    ASSERT_EQ(s.length, longest) << c.type;
    EXPECT_EQ(s.data[0], static_cast<int16_t>((total - longest) << 8)) << c.type;
    EXPECT_EQ(s.loop_start, 2u << (c.octaves - 1)) << c.type;
    EXPECT_EQ(s.speed, c.speed) << c.type;
    EXPECT_TRUE(last_load_report().warnings.empty()) << c.type;
  }
}

TEST(MedLoader, SectionedSongsAndWideSamples) {
  // MMD2 and MMD3: the sections' play sequences one after the other, their
  // commands left out; 16-bit lengths in bytes, stereo data's left channel.
  for (const char* layout : {"MMD2", "MMD3"}) {
    ModulePtr m = load_bytes(med(std::string(R"({"layout": ")") + layout + R"(",
        "blocks": [{"cells": [[0, 1, 13, 2, 12, 32]]}, {"tracks": 2, "lines": 8}],
        "play_sequences": [[0, 1], [1, 65534, 0]], "sections": [1, 0, 7],
        "samples": [{"length": 8, "type": 16, "volume": 40, "repeat_start": 1, "repeat_length": 2,
                     "data": [1, 2, 3, 4, 5, 6, 7, 8]},
                    {"length": 4, "type": 32, "data": [10, 20, 30, 40, 50, 60, 70, 80]}]})"));
    ASSERT_TRUE(m) << layout << " " << last_load_error();
    expect_well_formed(*m, layout);
    EXPECT_EQ(m->format_name, std::string("OctaMED (") + layout + ")");
    EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
              (std::vector<uint16_t>{1, 0, 0, 1})) << layout;
    EXPECT_EQ(m->channel_count, 4) << layout;
    EXPECT_EQ(m->pattern_rows[1], 8) << layout;
    // MMD3 numbers its notes two octaves higher.
    EXPECT_EQ(row_text(*m, 0, 1, 0), std::string(layout) == "MMD3" ? "2:1 1:24 15:20" : "2:1 1:48 15:20")
        << layout;
    const ModuleSample& wide = m->samples[0];
    EXPECT_EQ(wide.length, 4u) << layout;
    EXPECT_EQ(wide.volume, 40) << layout;
    EXPECT_EQ(wide.loop_start, 1u) << layout;
    EXPECT_EQ(wide.loop_end, 3u) << layout;
    EXPECT_EQ(wide.data[0], 0x0102) << layout;  // big-endian
    const ModuleSample& stereo = m->samples[1];
    ASSERT_EQ(stereo.length, 4u) << layout;
    EXPECT_EQ(stereo.data[3], 40 << 8) << layout;
  }
}

TEST(MedLoader, NotesAsTheyPlay) {
  // The play transpose, then notes above the third octave in the third
  // (not for multi-octave instruments, nor in the mixing mode of MMD2 and
  // MMD3), then the instrument's transpose; notes as openmpt123 and xmp
  // pitch them (note 25 is opcode 60).
  struct Case {
    const char* layout;
    int flags2, play_transpose, transpose, type, note;
    int played;  // the note opcode, 0 for none
  } const cases[] = {
      {"MMD1", 0, 0, 0, 0, 25, 60},
      {"MMD1", 0, 0, 0, 0, 37, 60},   // C-4 plays as C-3
      {"MMD1", 0, 0, 0, 0, 64, 63},
      {"MMD0", 0, 0, 0, 0, 63, 62},
      {"MMD1", 0x80, 0, 0, 0, 61, 60},  // no mixing mode before MMD2
      {"MMD2", 0x80, 0, 0, 0, 61, 96},
      {"MMD3", 0, 0, 0, 0, 49, 60},
      {"MMD3", 0, 0, 0, 0, 61, 60},
      {"MMD3", 0x80, 0, 0, 0, 61, 72},
      {"MMD3", 0, 0, 0, 0, 1, 12},
      {"MMD1", 0, 12, 0, 0, 30, 65},   // 42 folds to 30
      {"MMD1", 0, 0, 12, 0, 30, 77},   // the instrument's transpose after the fold
      {"MMD1", 0, 12, 12, 0, 13, 72},
      {"MMD1", 0, 0, -12, 0, 40, 51},
      {"MMD1", 0, 0, 0, 1, 61, 96},    // a multi-octave instrument
      {"MMD1", 0, 0, 60, 0, 36, 0},    // past the highest note
  };
  for (const Case& c : cases) {
    const int length = c.type == 1 ? 31 * 4 : 16;
    ModulePtr m = load_bytes(med(std::string(R"({"layout": ")") + c.layout + R"(", "flags2": )" +
                                 std::to_string(c.flags2) + R"(, "play_transpose": )" +
                                 std::to_string(c.play_transpose) + R"(, "samples": [{"length": )" +
                                 std::to_string(length) + R"(, "type": )" + std::to_string(c.type) +
                                 R"(, "transpose": )" + std::to_string(c.transpose) +
                                 R"(}], "blocks": [{"cells": [[0, 0, 0, 1, 0, 0], [1, 0, )" +
                                 std::to_string(c.note) + R"(, 0, 0, 0]]}]})"));
    ASSERT_TRUE(m) << c.layout << " " << c.note;
    // Line 1 names no instrument: the channel's instrument of line 0 counts.
    EXPECT_EQ(row_text(*m, 0, 0, 1), c.played ? "1:" + std::to_string(c.played) : "")
        << c.layout << " flags2 " << c.flags2 << " note " << c.note;
  }
}

TEST(MedLoader, TrackVolumesAndPannings) {
  ModulePtr old = load_bytes(med(R"({"layout": "MMD1", "track_volumes": [32, 64, 0, 70],
                                     "master_volume": 48})"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->initial_volume, 96);
  EXPECT_EQ(std::vector<int>(old->channel_volume.begin(), old->channel_volume.begin() + 4),
            (std::vector<int>{32, 64, 0, 64}));
  // MMD2 and MMD3: pannings -16..16 where the song has them; LRRL otherwise.
  ModulePtr panned = load_bytes(med(R"({"layout": "MMD3", "track_pannings": [-16, 16, 8, 0]})"));
  ASSERT_TRUE(panned);
  EXPECT_EQ(std::vector<int>(panned->channel_panning.begin(), panned->channel_panning.begin() + 4),
            (std::vector<int>{0, 255, 192, 128}));
  ModulePtr plain = load_bytes(med(R"({"layout": "MMD2"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->channel_panning[0], Module().channel_panning[0]);
  EXPECT_EQ(plain->channel_volume[0], 64);
}

TEST(MedLoader, NoTitleWithoutLoading) {
  const Bytes file = med(R"({"song_name": "Named"})");
  ByteReader in(file.data(), file.size());
  EXPECT_FALSE(module_read_title(in));
  EXPECT_EQ(last_load_error(), MODULE_ERR_NONE);
  EXPECT_EQ(module_recognise(in)->type_name, std::string("MED"));
}

TEST(MedLoader, DamagedStructures) {
  struct Case {
    const char* what;
    const char* json;
    int error;
  } const cases[] = {
      {"song structure cut", R"({"truncate": 500})", MODULE_ERR_HEADER},
      {"song offset past the file", R"({"patch": [[8, [0, 1, 0, 0]]]})", MODULE_ERR_HEADER},
      {"expansion past the file", R"({"song_name": "x", "patch": [[32, [0, 1, 0, 0]]]})",
       MODULE_ERR_HEADER},
      {"no positions", R"({"sequence": []})", MODULE_ERR_FORMAT},
      {"no samples", R"({"samples": []})", MODULE_ERR_FORMAT},
      {"sample past the file", R"({"samples": [{"length": 8}], "patch": [[24, [0, 1, 0, 0]]]})",
       MODULE_ERR_SAMPLE_INFO},
      {"block cells past the file", R"({"blocks": [{"tracks": 200, "lines": 256}],
        "patch": [[840, [255]]]})", MODULE_ERR_PATTERNS},
      {"blocks without tracks", R"({"blocks": [{"tracks": 0}]})", MODULE_ERR_PATTERNS},
      {"block array past the file", R"({"patch": [[16, [0, 1, 0, 0]]]})", MODULE_ERR_PATTERNS},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_bytes(med(c.json))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
}

TEST(MedLoader, WideBlocksAreLimited) {
  // 70 tracks: the record holds 64 channels, the rest are left out.
  ModulePtr m = load_bytes(med(R"({"layout": "MMD1", "blocks": [{"tracks": 70, "lines": 4,
    "cells": [[0, 63, 10, 1, 0, 0], [0, 69, 10, 1, 0, 0]]}]})"));
  ASSERT_TRUE(m) << last_load_error();
  EXPECT_EQ(m->channel_count, 64);
  EXPECT_EQ(row_text(*m, 0, 63, 0), "2:0 1:45");
}

TEST(MedLoader, DamagedFilesFailCleanly) {
  for (const char* layout : {"MMD0", "MMD1"}) {
    const Bytes whole = med(std::string(R"({"layout": ")") + layout + R"(", "song_name": "cut",
      "annotation": "text", "samples": [{"length": 40, "repeat_start": 2, "repeat_length": 8,
      "name": "a"}, {"length": 20}], "sequence": [0, 1],
      "blocks": [{"tracks": 2, "lines": 8, "cells": [[0, 0, 13, 1, 15, 3], [7, 1, 20, 2, 12, 16]]},
                 {"tracks": 3, "lines": 4}]})");
    EXPECT_GT(load_every_prefix(whole, 7), 0) << layout;
    for (size_t at = 0; at < whole.size(); at += 5) {
      Bytes bad = whole;
      bad[at] ^= 0x5A;
      if (ModulePtr m = load_bytes(bad, 32)) expect_well_formed(*m, "changed at " + std::to_string(at));
      else EXPECT_NE(last_load_error(), MODULE_ERR_NONE);
    }
  }
}

// MED 2.00 and 2.10 files: packed headers, nibble-packed blocks and masked
// samples, the tempo as these versions give it.
TEST(MedLoader, PackedLayoutsOfMed200And210) {
  REQUIRE_CORPUS();
  struct Case {
    const char* file;
    const char* format;
    int sample;   // where the one sample is
    int speed;
  } const cases[] = {
      {"med3_compat_tempo.med", "MED 2.00 (MED3)", 1, 10},
      {"med4_compat_tempo.med", "MED 2.10 (MED4)", 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = read_file(corpus_dir() + "/modules/format-tests/" + c.file);
    ModulePtr m = load_bytes(file, 32, false, "song.bin");
    ASSERT_TRUE(m) << last_load_error();
    expect_well_formed(*m, c.file);
    EXPECT_EQ(m->format_name, c.format);
    EXPECT_EQ(m->channel_count, 4);
    ASSERT_EQ(m->pattern_count, 1);
    EXPECT_EQ(m->pattern_rows[0], 64);
    ASSERT_EQ(m->position_count, 1);
    EXPECT_EQ(m->initial_speed, c.speed);
    EXPECT_EQ(m->initial_tempo, 125);
    ASSERT_GT(m->sample_count, c.sample);
    EXPECT_EQ(m->samples[c.sample].name, "popsnare");
    EXPECT_EQ(m->samples[c.sample].length, 3000u);
    for (int i = 0; i < m->sample_count; ++i) {
      if (i == c.sample) continue;
      EXPECT_EQ(m->samples[i].length, 0u) << i;
    }
    // Notes on tracks 0 and 1, "play twice", "delay half", tempo 17 and
    // speed 9, and the break on line 23.
    const std::string note = "2:" + std::to_string(c.sample) + " 1:48";
    EXPECT_EQ(row_text(*m, 0, 0, 0), note);
    EXPECT_EQ(row_text(*m, 0, 1, 0), note);
    EXPECT_EQ(row_text(*m, 0, 2, 0), "");
    EXPECT_EQ(row_text(*m, 0, 0, 1), note + " 57");
    EXPECT_EQ(row_text(*m, 0, 1, 2), note + " 58");
    EXPECT_EQ(row_text(*m, 0, 0, 3), note + " 57");
    EXPECT_EQ(row_text(*m, 0, 1, 3), "");
    EXPECT_EQ(row_text(*m, 0, 2, 4), "56:64");
    EXPECT_EQ(row_text(*m, 0, 2, 8), "18:9");
    EXPECT_EQ(row_text(*m, 0, 2, 23), "16:0");
    EXPECT_EQ(row_text(*m, 0, 0, 20), "");
  }
}

TEST(MedLoader, PackedLayoutsDamaged) {
  REQUIRE_CORPUS();
  for (const char* name : {"med3_compat_tempo.med", "med4_compat_tempo.med"}) {
    SCOPED_TRACE(name);
    const Bytes whole = read_file(corpus_dir() + "/modules/format-tests/" + name);
    // Cut inside the sample data, the file still loads; cut before, it fails.
    EXPECT_GT(load_every_prefix(whole, 3, name), 0);
    for (size_t at = 4; at < 0x110; ++at) {
      Bytes bad = whole;
      bad[at] ^= 0xA5;
      if (ModulePtr m = load_bytes(bad, 32)) expect_well_formed(*m, "changed at " + std::to_string(at));
      else EXPECT_NE(last_load_error(), MODULE_ERR_NONE);
    }
  }
  // A block flag that no known file has is refused, not guessed at.
  Bytes odd = read_file(corpus_dir() + "/modules/format-tests/med3_compat_tempo.med");
  ASSERT_EQ(odd[0x80], 0xA0);
  odd[0x80] = 0xA1;
  EXPECT_FALSE(load_bytes(odd));
  EXPECT_EQ(last_load_error(), MODULE_ERR_PATTERNS);
}
