// The XM reader on small files from tools/make_xm.py: header fields, the
// pattern cells and their opcodes, instruments with their note maps and
// envelopes, samples, and the three layouts of versions 1.02 to 1.04.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/modules/module_error.h"
#include "readers/modules/xm_loader.h"
#include "xm_fixture.h"

namespace {

// The opcodes that one cell becomes, as row text.
std::string converted(const XmCell& cell) {
  // The cell is handed over directly, so the load needs no file data and gets an empty reader.
  ByteReader nothing;
  ModuleLoad load(nothing);
  // No header is read here, so the flags are set by hand; both are among those that
  // FieldsOfTheSong expects on a loaded file.
  load.module.flags = MODULE_XM_PERIODS | MODULE_INSTRUMENTS;
  // The calls must keep this order: the buffer is reset, the cell adds its opcodes, the row is
  // ended, and only then does finishing the buffer give a track whose row 0 can be read back.
  load.trackbuf_reset();
  xm_convert_cell(load, cell);
  load.trackbuf_end_row();
  return track_row_text(load.trackbuf_finish(), 0);
}

ModulePtr load_xm(const std::string& json) {
  ModulePtr m = load_bytes(make_xm(json));
  EXPECT_TRUE(m) << json << ": error " << last_load_error();
  if (m) expect_well_formed(*m, json);
  return m;
}

// "a,b,c" for a JSON list.
std::string joined(const std::vector<int>& values) {
  // An empty list gives an empty string, and no comma is written before the first value.
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(values[i]);
  }
  return text;
}

int load_error(const std::string& json) {
  ModulePtr m = load_bytes(make_xm(json));
  return m ? MODULE_ERR_NONE : last_load_error();
}

}  // namespace

// With bit 7 set, bits 0 to 4 of the first byte tell which of note, instrument, volume, effect and
// parameter follow; without it the first byte is itself the note and the other four must follow.
// For example, 0x83 has bits 0 and 1 set, so 0x31 and 0x02 are taken, the reader stops at position
// 3 and 0x77 stays unread.
TEST(XmCells, UnpackTakesTheBytesItsFirstByteNames) {
  struct Case {
    std::vector<uint8_t> bytes;
    XmCell cell;
    size_t used;  // 0: runs out
  } cases[] = {
      {{0x83, 0x31, 0x02, 0x77}, {0x31, 2, 0, 0, 0}, 3},
      {{0x31, 0x01, 0x20, 0x0F, 0x7D}, {0x31, 1, 0x20, 0x0F, 0x7D}, 5},
      {{0x9F, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 6},
      {{0x98, 0x0A, 0x04}, {0, 0, 0, 0x0A, 0x04}, 3},
      {{0x80, 0x50}, {}, 1},
      {{0xE0}, {}, 1},  // bits 5..7 name nothing
      {{0x83, 0x31}, {}, 0},
      {{0x31, 1, 2}, {}, 0},
  };
  for (const Case& c : cases) {
    ByteReader data(c.bytes.data(), c.bytes.size());
    XmCell cell;
    const bool ok = xm_unpack_cell(data, cell);
    EXPECT_EQ(ok, c.used != 0) << int(c.bytes[0]);
    // After a failed unpack neither the partly filled cell nor the reader's position is checked.
    if (!ok) continue;
    EXPECT_EQ(data.position(), c.used) << int(c.bytes[0]);
    EXPECT_EQ(cell.note, c.cell.note);
    EXPECT_EQ(cell.instrument, c.cell.instrument);
    EXPECT_EQ(cell.volume, c.cell.volume);
    EXPECT_EQ(cell.effect, c.cell.effect);
    EXPECT_EQ(cell.parameter, c.cell.parameter);
  }
}

namespace {

// The row text of a volume-column byte and of an effect as the cells keep them.
std::string vol(int v) { return "30:" + std::to_string(VOLFX_XM * 256 + v); }
std::string fx(int effect, int param) { return "60:" + std::to_string(effect * 256 + param); }

}  // namespace

TEST(XmCells, EachFieldBecomesItsOpcodes) {
  struct Case {
    XmCell cell;
    std::string row;
  } cases[] = {
      // Notes, key off, instruments; the order is note, instrument, volume, effect.
      {{0x31, 2, 0, 0, 0}, "1:48 2:1"},
      {{96, 0, 0, 0, 0}, "1:95"},
      {{97, 0, 0, 0, 0}, "28"},
      {{200, 0, 0, 0, 0}, "28"},
      {{1, 1, 0x20, 0xF, 0x7D}, "1:0 2:0 " + vol(0x20) + " " + fx(0xF, 0x7D)},
      // The volume column as it stands; below 0x10 it holds nothing.
      {{0, 0, 0x10, 0, 0}, vol(0x10)},
      {{0, 0, 0x51, 0, 0}, vol(0x51)},
      {{0, 0, 0xFF, 0, 0}, vol(0xFF)},
      {{0, 0, 0x0F, 0, 0}, ""},
      // Effects up to Z with their parameters as they stand (the pattern
      // break's row too); 0 with 0 is no effect.
      {{0, 0, 0, 0x0, 0x00}, ""},
      {{0, 0, 0, 0x0, 0x37}, fx(0, 0x37)},
      {{0, 0, 0, 0x4, 0x00}, fx(4, 0)},
      {{0, 0, 0, 0xD, 0x12}, fx(0xD, 0x12)},
      {{0, 0, 0, 35, 0x11}, fx(35, 0x11)},
      {{0, 0, 0, 36, 0x11}, ""},
      {{0, 0, 0, 200, 0x11}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(converted(c.cell), c.row)
        << "cell " << int(c.cell.note) << " " << int(c.cell.instrument) << " "
        << int(c.cell.volume) << " " << int(c.cell.effect) << " " << int(c.cell.parameter);
}

TEST(XmHeader, FieldsOfTheSong) {
  ModulePtr m = load_xm(R"({"title": "Song\u00e9 of mine   ", "tracker": "Our Tracker 1.0  ",
      "channels": 6, "speed": 262, "tempo": 140, "restart": 2, "orders": [0, 1, 0, 1],
      "patterns": [{}, {"rows": 32}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Song. of mine");
  EXPECT_EQ(m->format_name, "Our Tracker 1.0 (XM format 1.04)");
  EXPECT_EQ(m->channel_count, 6);
  EXPECT_EQ(m->initial_speed, 6);  // the low byte of 262
  EXPECT_EQ(m->initial_tempo, 140);
  EXPECT_EQ(m->restart_position, 2);
  EXPECT_EQ(m->position_count, 4);
  EXPECT_EQ(m->positions, (std::vector<uint16_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(m->pattern_count, 2);
  EXPECT_EQ(m->track_total, 12);
  EXPECT_EQ(m->pattern_rows[1], 32);
  EXPECT_EQ(m->flags, MODULE_XM_PERIODS | MODULE_LINEAR | MODULE_INSTRUMENTS | MODULE_BG_SLIDES |
                          MODULE_FT_JUMPS | MODULE_FT_QUIRKS);
  for (int c = 0; c < 6; ++c) EXPECT_EQ(m->channel_volume[c], 64);

  m = load_xm(R"({"tracker": "", "linear": false, "restart": 4, "orders": [0, 0, 0, 0],
      "version": 259})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format_name, "Unknown tracker (XM format 1.03)");
  EXPECT_EQ(m->flags & (MODULE_XM_PERIODS | MODULE_LINEAR), MODULE_XM_PERIODS);
  EXPECT_EQ(m->restart_position, 0);  // not below the song length

  // The header size says where the header ends: a short header holds as
  // many orders as it has room for, a long one more bytes than orders.
  struct Size {
    int header_size;
    int song_length;
    int positions;
  };
  for (const Size& c : {Size{21, 1, 1}, Size{22, 5, 2}, Size{276, 300, 256}, Size{999, 300, 256},
                        Size{20, 1, 0} /* no room for an order: no song */}) {
    const std::string json = R"({"orders": [1, 0], "patterns": [{}, {"rows": 8}], "header_size": )" +
                             std::to_string(c.header_size) +
                             R"(, "song_length": )" + std::to_string(c.song_length) + "}";
    ModulePtr sized = load_xm(json);
    ASSERT_TRUE(sized) << json;
    EXPECT_EQ(sized->position_count, c.positions) << json;
    if (c.positions) EXPECT_EQ(sized->positions[0], 1) << json;
    EXPECT_EQ(sized->pattern_rows[1], 8) << json;  // the patterns start where the header ends
    EXPECT_EQ(sized->samples.size(), 1u) << json;
  }
}

// The first title fills all 20 characters of its field, so no terminator follows and reading must
// stop at the field's width. In the second a zero byte ends the title before the field does.
TEST(XmHeader, TitleWithoutLoading) {
  const Bytes file = make_xm(R"({"title": "ABCDEFGHIJKLMNOPQRST"})");
  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "ABCDEFGHIJKLMNOPQRST");
  const Bytes untitled = make_xm(R"({"title": "Hi\u0000there"})");
  ByteReader again(untitled.data(), untitled.size());
  EXPECT_EQ(module_read_title(again), "Hi");
}

TEST(XmHeader, RefusedHeaders) {
  struct Case {
    const char* what;
    const char* json;
    int error;
  } cases[] = {
      {"version 1.05", R"({"version": 261})", MODULE_ERR_FORMAT},
      {"version 1.01", R"({"version": 257})", MODULE_ERR_FORMAT},
      {"tempo 0", R"({"tempo": 0})", MODULE_ERR_FORMAT},
      {"no channels", R"({"channels": 256})", MODULE_ERR_FORMAT},
      {"more channels than the record holds", R"({"channels": 65})", MODULE_ERR_HEADER},
      {"no patterns and no song", R"({"patterns": [], "orders": []})", MODULE_ERR_FORMAT},
      {"more tracks than 16 bits count",
       R"({"channels": 64, "pattern_count": 1024, "patterns": []})", MODULE_ERR_HEADER},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.json), c.error) << c.what;
  // The low byte of the channel count is the count.
  ModulePtr m = load_xm(R"({"channels": 260})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel_count, 4);

  // Songs without instruments, or with instruments without samples, load
  // and play silence.
  for (const char* json : {R"({"instruments": []})", R"({"instruments": [{}, {"name": "x"}]})"}) {
    m = load_xm(json);
    ASSERT_TRUE(m) << json;
    EXPECT_EQ(m->sample_count, 0) << json;
  }
}

TEST(XmPatterns, CellsLandInTheirChannelsAndRows) {
  ModulePtr m = load_xm(R"({"channels": 3, "patterns": [
      {"rows": 4, "cells": [[0, 0, 49, 2, 0, 0, 0], [0, 2, 97, 0, 0, 0, 0],
                            [1, 1, 0, 0, 101, 0, 0], [3, 2, 1, 1, 32, 15, 125]]}],
      "instruments": [{"samples": [{}]}, {"samples": [{}]}]})");
  ASSERT_TRUE(m);
  const std::string expected[4][3] = {{"1:48 2:1", "", "28"},
                                       {"", vol(101), ""},
                                       {"", "", ""},
                                       {"", "", "1:0 2:0 " + vol(32) + " " + fx(15, 125)}};
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(row_text(*m, 0, c, row), expected[row][c]) << row << "," << c;
  EXPECT_EQ(row_text(*m, 0, 0, 4), "none");
}

// The byte 131 (0x83) announces a note and an instrument, and 129 (0x81) a note alone. The first
// pattern therefore fills both channels of row 0 and then runs dry, which leaves rows 1 to 3
// empty. The second has a single row of two channels, so it takes notes 60 and 61, and the cells
// with 62 and 63 are passed over.
TEST(XmPatterns, PackedDataEndsEarlyOrLeavesBytesOver) {
  // Two cells of packed data in a 2-channel pattern of 4 rows, then bytes
  // that the pattern's cells do not need.
  ModulePtr m = load_xm(R"({"channels": 2, "patterns": [
      {"rows": 4, "packed": [131, 49, 1, 129, 50]},
      {"rows": 1, "packed": [129, 60, 129, 61, 129, 62, 129, 63]}], "orders": [0, 1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(row_text(*m, 0, 0, 0), "1:48 2:0");
  EXPECT_EQ(row_text(*m, 0, 1, 0), "1:49");
  for (int row = 1; row < 4; ++row) EXPECT_EQ(row_text(*m, 0, 0, row), "") << row;
  EXPECT_EQ(row_text(*m, 1, 0, 0), "1:59");
  EXPECT_EQ(row_text(*m, 1, 1, 0), "1:60");
  EXPECT_EQ(row_text(*m, 1, 0, 1), "none");
}

// Order 200 names none of the ten patterns, so it is redirected to an empty pattern that the
// loader adds at index 10. That makes 11 patterns and, with two channels, 22 tracks, while the
// valid orders 0 and 9 stay as they are.
TEST(XmPatterns, OrdersPastThePatternsPlayAnEmptyPattern) {
  std::string patterns;
  for (int i = 0; i < 10; ++i) patterns += i ? ", {}" : "{}";
  ModulePtr m = load_xm(R"({"channels": 2, "orders": [0, 200, 9], "patterns": [)" + patterns +
                        "]}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern_count, 11);
  EXPECT_EQ(m->track_total, 22);
  EXPECT_EQ(m->positions, (std::vector<uint16_t>{0, 10, 9, 0}));
  EXPECT_EQ(m->pattern_rows[10], 64);
  // The packed form of 64 rows without opcodes. The 0 at the end closes the track; a pattern with
  // no rows, as in RowCounts, consists of that byte alone.
  const ModuleTrack empty64 = {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0};
  for (int c = 0; c < 2; ++c) {
    // Stops the test here if the track is missing, since the next line dereferences the pointer.
    ASSERT_NE(m->track_of(10, c), nullptr);
    EXPECT_EQ(*m->track_of(10, c), empty64);
  }
  // With no patterns at all the song plays that one.
  m = load_xm(R"({"patterns": [], "orders": [3]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern_count, 1);
  // The added pattern gets index 0 when the file has none of its own, so order 3 is redirected
  // there.
  EXPECT_EQ(m->positions[0], 0);
}

// Covers the edges of the row count: no rows at all, a count that needs more than one byte, and
// the largest that 16 bits can hold.
TEST(XmPatterns, RowCounts) {
  ModulePtr m = load_xm(R"({"channels": 2, "orders": [0, 1, 2], "patterns": [
      {"rows": 0}, {"rows": 300, "cells": [[299, 1, 13, 0, 0, 0, 0]]}, {"rows": 65535, "packed": []}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern_rows[0], 0);
  EXPECT_EQ(*m->track_of(0, 0), ModuleTrack{0});
  EXPECT_EQ(m->pattern_rows[1], 300);
  EXPECT_EQ(row_text(*m, 1, 1, 299), "1:12");
  EXPECT_EQ(row_text(*m, 1, 1, 298), "");
  // A long pattern without data costs no more than the format's longest.
  EXPECT_EQ(m->pattern_rows[2], 65535);
  // The 64 empty rows in the test above take 8 bytes and a closing 0. At that rate 256 rows take
  // 32 + 1 = 33 bytes, which is the limit here.
  EXPECT_LE(m->track_of(2, 0)->size(), 33u);
  // The pattern keeps its declared row count although its track ends much sooner, so a reader of
  // the track must cope with rows that are not there.
  EXPECT_EQ(row_text(*m, 2, 0, 40000), "none");

  // Version 1.02 stores rows - 1 in one byte.
  m = load_xm(R"({"version": 258, "patterns": [{"rows": 256}, {"rows": 1}], "orders": [0, 1]})");
  ASSERT_TRUE(m);
  // Stored as 255 in the file; without the added 1 a full-length pattern would lose its last row.
  EXPECT_EQ(m->pattern_rows[0], 256);
  EXPECT_EQ(m->pattern_rows[1], 1);
}

// The four samples differ in width, loop type and range: 16-bit with a bidirectional loop, 8-bit
// with a forward loop and an excessive volume, one given by its raw type, and one without data.
TEST(XmSamples, HeaderFieldsAndData) {
  ModulePtr m = load_xm(R"({"instruments": [{"vibrato": [1, 10, 5, 20], "samples": [
      {"name": "one", "bits": 16, "loop": 2, "loop_start": 2, "loop_length": 7,
       "volume": 40, "finetune": -16, "panning": 200,
       "data": [0, 1000, -32768, 32767, -1000]},
      {"name": "two", "loop": 1, "loop_start": 2, "loop_length": 6, "volume": 90,
       "finetune": 127, "data": [10, 20, 30, 127, -128, 0, 5, 6, 7, 8]},
      {"type": 3, "loop_start": 0, "loop_length": 4, "data": [1, 2, 3, 4]},
      {"data": []}]}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->sample_count, 4);
  const ModuleSample& one = m->samples[0];
  EXPECT_EQ(one.name, "one");
  // The flags are compared in two steps: panning and loop flags here, the data format on the next
  // line. Loop type 2 sets SAMPLE_LOOP as well as SAMPLE_BIDI.
  EXPECT_EQ(one.flags & 0xFF00, SAMPLE_OWN_PANNING | SAMPLE_LOOP | SAMPLE_BIDI);
  EXPECT_EQ(one.flags & SAMPLE_FORMAT_BITS, SAMPLE_16BIT | SAMPLE_SIGNED);
  // 16-bit data: every length and loop point in bytes is halved.
  EXPECT_EQ(one.length, 5u);
  EXPECT_EQ(one.loop_start, 1u);
  // The loop covers bytes 2 to 9, which become frames 1 to 4; the odd byte is dropped.
  EXPECT_EQ(one.loop_end, 4u);
  // (Frames from the loop's end on are its padding.)
  EXPECT_EQ(std::vector<int16_t>(one.data.begin(), one.data.begin() + 4),
            (std::vector<int16_t>{0, 1000, -32768, 32767}));
  EXPECT_EQ(one.volume, 40);
  // The finetune is shifted by 128 to make it unsigned: -16 gives 112, and the highest value, 127,
  // gives 255 for the second sample.
  EXPECT_EQ(one.speed, 112);
  EXPECT_EQ(one.panning, 200);
  EXPECT_EQ(one.vibrato_type, 1);
  EXPECT_EQ(one.vibrato_sweep, 10);
  EXPECT_EQ(one.vibrato_depth, 20);
  EXPECT_EQ(one.vibrato_rate, 20);

  const ModuleSample& two = m->samples[1];
  EXPECT_EQ(two.flags & 0xFF00, SAMPLE_OWN_PANNING | SAMPLE_LOOP);
  EXPECT_EQ(two.length, 10u);
  EXPECT_EQ(two.loop_start, 2u);
  // For 8-bit data bytes and frames are the same, so the end is simply 2 + 6.
  EXPECT_EQ(two.loop_end, 8u);
  EXPECT_EQ(two.volume, 64);  // 90 is beyond the range
  EXPECT_EQ(two.speed, 255);
  // 8-bit values are scaled to the 16-bit range by 256, so 127 becomes 32512 and -128 becomes
  // -32768.
  EXPECT_EQ(two.data[3], 127 * 256);
  EXPECT_EQ(two.data[4], -128 * 256);
  // Type 3 has both loop bits set and is treated like type 2, as a bidirectional loop.
  EXPECT_EQ(m->samples[2].flags & 0xFF00, SAMPLE_OWN_PANNING | SAMPLE_LOOP | SAMPLE_BIDI);
  // A sample without data still takes up a slot, which keeps the numbering of later samples
  // intact.
  EXPECT_EQ(m->samples[3].length, 0u);
}

// Type 18 is 0x12, the 16-bit flag 0x10 together with loop type 2. The 1000 bytes are 500 frames,
// and the loop from byte 100 to byte 701 becomes frames 50 to 350, rounded down.
TEST(XmSamples, SixteenBitLoopInBytes) {
  std::vector<int> frames;
  // A rising ramp from -1700 to 1793 gives each frame a value of its own, so a frame in the wrong
  // place is noticed.
  for (int i = 0; i < 500; ++i) frames.push_back(i * 7 - 1700);
  const std::string data = joined(frames);
  ModulePtr m = load_xm(R"({"instruments": [{"samples": [{"type": 18, "length": 1000,
      "loop_start": 100, "loop_length": 601, "data": [)" + data + "]}]}]}");
  ASSERT_TRUE(m);
  const ModuleSample& s = m->samples[0];
  EXPECT_EQ(s.length, 500u);
  EXPECT_EQ(s.loop_start, 50u);
  EXPECT_EQ(s.loop_end, 350u);
  EXPECT_EQ(s.flags & 0xFF00, SAMPLE_OWN_PANNING | SAMPLE_LOOP | SAMPLE_BIDI);
  // The last frame lies far enough beyond the loop to keep its value from the file.
  EXPECT_EQ(s.data[499], 499 * 7 - 1700);
  // In the file these two frames hold 750 and 743, so the equality shows that the loader has
  // rewritten the frame after the loop.
  EXPECT_EQ(s.data[350], s.data[349]);  // a bidirectional loop turns back at its end
}

// A stereo sample holds its left frames, then its right ones, in a length
// and loop that count both: the two channels are mixed, and the next
// sample's data starts after the right one.
TEST(XmSamples, StereoSampleCountsBothChannels) {
  ModulePtr m = load_xm(R"({"instruments": [{"samples": [
      {"type": 33, "loop_start": 2, "loop_length": 6, "data": [10, 20, 30, 40, -1, -2, -3, -4]},
      {"data": [5, 6]}]}]})");
  ASSERT_TRUE(m);
  const ModuleSample& s = m->samples[0];
  EXPECT_EQ(s.length, 4u);
  EXPECT_EQ(s.loop_start, 1u);
  EXPECT_EQ(s.loop_end, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.data[static_cast<size_t>(i)], (i + 1) * 9 * 128) << i;
  ASSERT_GE(m->samples[1].length, 2u);
  EXPECT_EQ(m->samples[1].data[0], 5 * 256);
}

TEST(XmSamples, StereoSamplesMixTheirChannels) {
  // Type bit 5: the left channel's frames, then the right's, each
  // delta-coded from 0; the length and the loop count both.  The sample
  // after it starts where its data ends.
  ModulePtr m = load_xm(R"({"instruments": [{"samples": [
      {"type": 33, "loop_start": 0, "loop_length": 8, "data": [10, 20, 30, 40, -5, -6, -7, -8]},
      {"type": 49, "loop_start": 4, "loop_length": 8, "bits": 16,
       "data": [1000, 2000, 3000, 4000, 9, 9, 9, 9]},
      {"data": [77]}]}]})");
  ASSERT_TRUE(m);
  const ModuleSample& eight = m->samples[0];
  EXPECT_EQ(eight.length, 4u);
  EXPECT_EQ(eight.loop_start, 0u);
  EXPECT_EQ(eight.loop_end, 4u);
  EXPECT_EQ(std::vector<int16_t>(eight.data.begin(), eight.data.begin() + 4),
            (std::vector<int16_t>{5 * 128, 14 * 128, 23 * 128, 32 * 128}));
  const ModuleSample& wide = m->samples[1];
  EXPECT_EQ(wide.length, 4u);
  EXPECT_EQ(wide.loop_start, 1u);
  EXPECT_EQ(wide.loop_end, 3u);
  EXPECT_EQ(wide.data[2], (3000 + 9) / 2);
  EXPECT_EQ(m->samples[2].data[0], 77 * 256);
}

TEST(XmInstruments, NoteMapsFollowTheTableAndRelativeNotes) {
  std::vector<int> entries;
  // Notes 0 to 47 use the instrument's first sample and 48 to 91 its second; 92 to 95 name a
  // sample 5 that the instrument does not have.
  for (int n = 0; n < 96; ++n) entries.push_back(n < 48 ? 0 : n < 92 ? 1 : 5);
  const std::string table = joined(entries);
  ModulePtr m = load_xm(R"({"instruments": [
      {"samples": [{}]},
      {"name": "two", "table": [)" + table + R"(], "fadeout": 1234,
       "samples": [{"relative_note": -12}, {"relative_note": 30}]},
      {"name": "empty"}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->instrument_count, 3);
  // One sample from the first instrument, two from the second and none from the third.
  ASSERT_EQ(m->sample_count, 3);
  const ModuleInstrument& two = m->instruments[1];
  EXPECT_EQ(two.name, "two");
  EXPECT_EQ(two.fadeout, 1234);
  EXPECT_EQ(two.note_sample[0], 1);  // the samples of earlier instruments come first
  EXPECT_EQ(two.note_sample[50], 2);
  EXPECT_EQ(two.note_map[0], 0);     // -12 stops at note 0
  // The map adds the sample's relative note: 20 - 12 = 8 here, and 50 + 30 = 80 for the second
  // sample. For note 91 the sum would be 121, so it is held at 119.
  EXPECT_EQ(two.note_map[20], 8);
  EXPECT_EQ(two.note_map[50], 80);
  EXPECT_EQ(two.note_map[89], 119);
  EXPECT_EQ(two.note_map[91], 119);  // and +30 at the highest note
  // Table entries past the instrument's samples name empty slots.
  EXPECT_EQ(two.note_sample[92], 0xFFFF);
  EXPECT_EQ(two.note_map[92], 255);
  // Notes from 96 on lie outside the file's table. They have no sample either, but their map entry
  // is the note itself and not 255.
  EXPECT_EQ(two.note_sample[100], 0xFFFF);
  EXPECT_EQ(two.note_map[100], 100);
  const ModuleInstrument& empty = m->instruments[2];
  EXPECT_EQ(empty.name, "empty");
  // An instrument without samples has every note of the table marked as empty.
  for (int n = 0; n < 96; ++n) {
    EXPECT_EQ(empty.note_sample[n], 0xFFFF);
    EXPECT_EQ(empty.note_map[n], 255);
  }
  // Without a table of its own, the instrument plays its first sample on all notes, here checked
  // at the highest, and a relative note of 0 leaves the note unchanged.
  EXPECT_EQ(m->instruments[0].note_sample[95], 0);
  EXPECT_EQ(m->instruments[0].note_map[95], 95);
}

// The type is a bit set: 1 switches the envelope on, 2 adds the sustain point and 4 the loop. Type
// 7 therefore asks for all three, and type 5 for a loop without sustain. Flags whose points make
// no sense are dropped while the envelope itself stays on.
TEST(XmInstruments, Envelopes) {
  ModulePtr m = load_xm(R"({"instruments": [{"samples": [{}],
      "volume_envelope": {"points": [[0, 64], [10, 32], [20, 0], [30, 70]], "type": 7,
                          "sustain": 1, "loop_start": 1, "loop_end": 2},
      "panning_envelope": {"points": [[0, 32]], "type": 1}},
    {"samples": [{}], "volume_envelope": {"points": [[0, 1], [5, 2]], "count": 15, "type": 7,
                                          "sustain": 12, "loop_start": 1, "loop_end": 13}},
    {"samples": [{}], "volume_envelope": {"points": [[0, 1], [5, 2], [9, 3]], "type": 5,
                                          "loop_start": 2, "loop_end": 1}}]})");
  ASSERT_TRUE(m);
  const ModuleEnvelope& v = m->instruments[0].volume_envelope;
  EXPECT_EQ(v.flags, ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP);
  EXPECT_EQ(v.point_count, 4);
  EXPECT_EQ(v.points[1].tick, 10);
  // Values are multiplied by 4, so 32 becomes 128, and the 70 of the last point is first cut to 64
  // and then becomes 256.
  EXPECT_EQ(v.points[1].value, 128);
  EXPECT_EQ(v.points[3].value, 256);  // values stop at 64
  EXPECT_EQ(v.sustain_start, 1);
  // The file has a single sustain point, which serves as both start and end.
  EXPECT_EQ(v.sustain_end, 1);
  EXPECT_EQ(v.loop_start, 1);
  EXPECT_EQ(v.loop_end, 2);
  // On with a single point: off.
  EXPECT_EQ(m->instruments[0].panning_envelope.flags, 0);
  EXPECT_EQ(m->instruments[0].panning_envelope.point_count, 1);
  // Counts stop at 12 points; sustain and loop points past the last are
  // never reached.
  const ModuleEnvelope& w = m->instruments[1].volume_envelope;
  EXPECT_EQ(w.point_count, 12);
  // With 12 points the last index is 11, so the sustain point 12 and the loop end 13 lose their
  // flags.
  EXPECT_EQ(w.flags, ENVELOPE_ON);
  EXPECT_EQ(m->instruments[2].volume_envelope.flags, ENVELOPE_ON);  // loop ends before it starts
}

// Each instrument follows directly on the one before, so a wrong step over one odd header would
// garble all the names and samples after it. The ordinary instrument at the end shows that the
// reader is still in step.
TEST(XmInstruments, ShortAndOddInstrumentHeaders) {
  ModulePtr m = load_xm(R"({"instruments": [
      {"name": "short", "header_size": 20, "sample_count": 5},
      {"name": "too many", "header_size": 263, "sample_count": 97},
      {"name": "cut", "header_size": 33, "samples": [{"data": [5, 6, 7]}]},
      {"name": "last", "samples": [{"data": [1, 2]}]}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->instrument_count, 4);
  EXPECT_EQ(m->instruments[0].name, "short");
  EXPECT_EQ(m->instruments[1].name, "too many");
  EXPECT_EQ(m->instruments[0].note_map[0], 255);
  EXPECT_EQ(m->instruments[1].note_map[0], 255);
  // A header shorter than its fields: the sample headers follow its end.
  EXPECT_EQ(m->instruments[2].name, "cut");
  EXPECT_EQ(m->instruments[3].name, "last");
  // Just "cut" and "last" contribute samples; the claimed counts of 5 and 97 add none.
  ASSERT_EQ(m->sample_count, 2);
  EXPECT_EQ(m->samples[0].length, 3u);
  EXPECT_EQ(m->samples[0].data[2], 7 * 256);
  EXPECT_EQ(m->samples[1].data[1], 2 * 256);
  // The sample of "cut" has index 0, so the first one of "last" is 1.
  EXPECT_EQ(m->instruments[3].note_sample[0], 1);
}

TEST(XmLayouts, OlderVersionsHoldTheSameSong) {
  const std::string song = R"("channels": 2, "orders": [1, 0], "patterns": [
      {"rows": 3, "cells": [[0, 0, 25, 1, 64, 12, 32], [2, 1, 97, 0, 0, 0, 0]]},
      {"rows": 2, "cells": [[1, 1, 37, 2, 0, 10, 15]]}],
    "instruments": [{"name": "a", "samples": [{"data": [1, 2, 3]}, {"data": [4, 5]}]},
                    {"name": "b", "samples": [{"bits": 16, "data": [600, -600, 700]}]},
                    {"name": "c", "samples": [{"data": [9, 8, 7, 6]}]}]})";
  std::vector<ModulePtr> modules;
  for (const char* version : {"258", "259", "260"}) {
    modules.push_back(load_xm(std::string(R"({"version": )") + version + ", " + song));
    ASSERT_TRUE(modules.back()) << version;
  }
  for (const ModulePtr& m : modules) {
    ASSERT_EQ(m->sample_count, 4);
    EXPECT_EQ(m->samples[0].data[2], 3 * 256);
    EXPECT_EQ(m->samples[1].data[0], 4 * 256);
    EXPECT_EQ(m->samples[1].data[1], 5 * 256);
    EXPECT_EQ(m->samples[2].data[1], -600);
    EXPECT_EQ(m->samples[2].data[2], 700);
    EXPECT_EQ(m->samples[3].data[3], 6 * 256);
    EXPECT_EQ(m->instruments[2].note_sample[0], 3);
    EXPECT_EQ(row_text(*m, 0, 0, 0), "1:24 2:0 " + vol(64) + " " + fx(12, 32));
    EXPECT_EQ(row_text(*m, 0, 1, 2), "28");
    EXPECT_EQ(row_text(*m, 1, 1, 1), "1:36 2:1 " + fx(10, 15));
    EXPECT_EQ(m->pattern_rows[0], 3);
    EXPECT_EQ(m->pattern_rows[1], 2);
  }
}
