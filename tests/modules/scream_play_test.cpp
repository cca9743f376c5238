// Scream Tracker modules through the song loader and the player: the corpus
// S3M plays as long as a timing walk over its raw pattern data says, and
// generated STM and STX songs play their rows at their speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/midi_event.h"
#include "readers/modules/module_hooks.h"
#include "readers/song_hooks.h"
#include "scream_fixture.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

constexpr int32_t RATE = 32000;

class ScreamPlay : public ::testing::Test {
 protected:
  void SetUp() override { install_module_hooks(); }
  void TearDown() override { reset_song_hooks(); }

  // Seconds from the first note to the end of the last row, and the notes.
  double played_seconds(const Bytes& file, const char* name, int end_bpm, size_t* notes) {
    capture.clear();
    auto song = load_song_bytes(file, RATE, name);
    EXPECT_TRUE(song) << name << "\n" << capture.all_text();
    if (!song) return -1;
    std::vector<int32_t> offs, ons;
    for (const MidiEvent& e : song->events) {
      if (e.type == ME_ALL_NOTES_OFF && e.channel == 0) offs.push_back(e.time);
      if (e.type == ME_NOTEON) ons.push_back(e.time);
    }
    EXPECT_EQ(offs.size(), 1u) << name;
    *notes = ons.size();
    if (offs.size() != 1 || ons.empty()) return -1;
    // The all-notes-off stands a tick after the last tick.
    return (offs[0] - ons[0]) / double{RATE} - 2.5 / end_bpm;
  }

  CaptureInterface capture;
  CaptureScope scope{capture};
};

uint32_t le16(const Bytes& b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }

// Walks an S3M file's orders and packed rows with its speed (A), tempo (T)
// and pattern breaks (C, BCD rows): seconds from the first row with a note
// to the end of the song.
double s3m_seconds(const Bytes& b, int* end_bpm) {
  const uint32_t order_count = le16(b, 32), samples = le16(b, 34);
  std::vector<uint8_t> orders;
  for (uint32_t i = 0; i < order_count && b[96 + i] != 255; ++i)
    if (b[96 + i] < 254) orders.push_back(b[96 + i]);
  const size_t pattern_pointers = 96 + order_count + 2 * samples;
  int speed = b[49], bpm = b[50];
  double seconds = 0, first_note = -1;
  size_t position = 0;
  int row = 0;
  while (position < orders.size()) {
    size_t at = le16(b, pattern_pointers + 2 * orders[position]) * size_t{16} + 2;
    for (int r = 0; r < row; ++r)
      while (uint8_t w = b[at++]) at += (w & 32 ? 2 : 0) + (w & 64 ? 1 : 0) + (w & 128 ? 2 : 0);
    bool note = false;
    int brk = -1;
    while (uint8_t w = b[at++]) {
      if (w & 32) {
        note = note || b[at] < 254;
        at += 2;
      }
      if (w & 64) ++at;
      if (w & 128) {
        const int command = b[at], value = b[at + 1];
        if (command == 1 && value) speed = value;
        if (command == 20 && value >= 0x20) bpm = value;
        if (command == 3) brk = (value >> 4) * 10 + (value & 15);
        at += 2;
      }
    }
    if (note && first_note < 0) first_note = seconds;
    seconds += speed * 2.5 / bpm;
    if (brk >= 0) {
      ++position;
      row = brk;
    } else if (++row == 64) {
      ++position;
      row = 0;
    }
  }
  *end_bpm = bpm;
  return seconds - first_note;
}

}  // namespace

TEST_F(ScreamPlay, CorpusS3mPlaysItsLength) {
  REQUIRE_CORPUS();
  const std::string path = corpus_dir() + "/songs/s3m/gd-giirm.s3m";
  const Bytes file = read_file(path);
  int bpm = 125;
  const double expected = s3m_seconds(file, &bpm);
  size_t notes = 0;
  const double seconds = played_seconds(file, path.c_str(), bpm, &notes);
  EXPECT_NEAR(seconds, expected, 0.01);
  EXPECT_GT(seconds, 40);
  EXPECT_GT(notes, 100u);
}

TEST_F(ScreamPlay, StmAndStxSongsPlayTheirRows) {
  // Two positions of 64 rows; speed 4 from the header (STM: tempo byte
  // 0x40) and 3 from row 32 of the second position on; the first note at
  // row 0.
  const double expected = (64 + 32) * 4 * 2.5 / 125 + 32 * 3 * 2.5 / 125;
  size_t notes = 0;
  const Bytes stm = make_scream(R"({"format": "stm", "tempo": 64, "orders": [0, 1],
      "pattern_count": 2, "samples": [{"length": 500, "loop_start": 0, "loop_end": 500}],
      "cells": [[0, 0, 0, {"note": 64, "instrument": 1}], [1, 10, 2, {"note": 66, "instrument": 1}],
                [1, 32, 1, {"command": 1, "parameter": 48}]]})");
  EXPECT_NEAR(played_seconds(stm, "song.stm", 125, &notes), expected, 0.01);
  EXPECT_EQ(notes, 2u);

  const Bytes stx = make_scream(R"({"format": "stx", "speed": 64, "orders": [0, 1],
      "samples": [{"length": 500, "loop_start": 0, "loop_end": 500, "flags": 1}],
      "patterns": [[[0, 0, 64, 1, null, null, null]],
                   [[10, 2, 66, 1, null, null, null], [32, 1, null, null, null, 1, 48]]]})");
  EXPECT_NEAR(played_seconds(stx, "song.stx", 125, &notes), expected, 0.01);
  EXPECT_EQ(notes, 2u);
}

// Scream Tracker 3: a note without an instrument number starts where the
// channel was last sent with Oxx; an instrument number forgets the place, and
// a retrigger plays the sample from its start.
TEST_F(ScreamPlay, OffsetsOfNotesWithoutInstrument) {
  const Bytes s3m = make_scream(R"({"sample_format": 1, "orders": [0, 255],
      "samples": [{"length": 8000, "loop_start": 0, "loop_end": 8000, "flags": 1}],
      "patterns": [[[0, 0, 64, 1, null, 15, 16], [1, 0, null, null, null, 17, 3],
                    [2, 0, 64, null, null, null, null], [3, 0, 64, 1, null, null, null],
                    [4, 0, 64, null, null, null, null], [5, 0, null, null, null, 3, 0]]]})");
  auto song = load_song_bytes(s3m, RATE, "song.s3m");
  ASSERT_TRUE(song) << capture.all_text();
  std::string offsets, notes;
  for (const MidiEvent& e : song->events) {
    // Ticks of 640 samples at 125 BPM, the first at time 0.
    const std::string at = std::to_string(e.time / 640) + ":";
    if (e.type == ME_PATCH_OFFS && e.channel == 0) offsets += at + std::to_string(e.b) + " ";
    if (e.type == ME_NOTEON && e.channel == 0) notes += at + " ";
  }
  // Offset 0x1000 (high byte 16) on row 0, the retriggers of row 1 (ticks 6
  // and 9) from 0, row 2 at 0x1000 again, rows 3 and 4 from 0.
  EXPECT_EQ(offsets, "0:16 6:0 12:16 18:0 ");
  EXPECT_EQ(notes, "0: 6: 9: 12: 18: 24: ");
}

// A note of another sample under a tone portamento keeps the sounding sample
// and takes the new one's volume; an empty sample's number changes nothing.
TEST_F(ScreamPlay, PortamentoToAnotherSample) {
  const Bytes s3m = make_scream(R"({"sample_format": 1, "orders": [0, 255],
      "samples": [{"length": 64, "loop_start": 0, "loop_end": 64, "flags": 1},
                  {"length": 16, "loop_start": 0, "loop_end": 16, "flags": 1, "volume": 16},
                  {"type": 0, "length": 0}],
      "patterns": [[[0, 0, 64, 1, null, null, null], [1, 0, 80, 2, null, 7, 2],
                    [2, 0, 82, 3, null, 7, 2], [4, 0, null, null, null, 3, 0]]]})");
  auto song = load_song_bytes(s3m, RATE, "song.s3m");
  ASSERT_TRUE(song) << capture.all_text();
  std::string patches, expressions;
  for (const MidiEvent& e : song->events) {
    if (e.channel != 0 || e.time == 0) continue;
    if (e.type == ME_SET_PATCH) patches += std::to_string(e.a) + " ";
    if (e.type == ME_EXPRESSION) expressions += std::to_string(e.time / 640) + " ";
  }
  EXPECT_EQ(patches, "");        // the first sample's patch from the first note on
  EXPECT_EQ(expressions, "6 ");  // volume 16 from row 1 on
}

// Scream Tracker 3's own files: one pattern loop for all channels (SB0 on one
// channel, SB2 on another); a loop wins over a jump on its row.  Speed 1: a
// row a tick.
TEST_F(ScreamPlay, ScreamTrackerPatternLoopIsGlobal) {
  for (const bool st3 : {true, false}) {
    const std::string version = st3 ? "4864" : "20768";  // 0x1300, 0x5120
    const Bytes s3m = make_scream(R"({"sample_format": 1, "speed": 1, "version": )" + version +
                                  R"(, "orders": [0, 1, 255],
        "samples": [{"length": 64, "loop_start": 0, "loop_end": 64, "flags": 1}],
        "patterns": [[[1, 0, 64, 1, null, null, null], [1, 1, null, null, null, 19, 176],
                      [2, 0, null, null, null, 19, 178], [2, 2, null, null, null, 2, 1]],
                     [[0, 0, 64, 1, null, null, null], [1, 0, null, null, null, 3, 0]]]})");
    auto song = load_song_bytes(s3m, RATE, "song.s3m");
    ASSERT_TRUE(song) << capture.all_text();
    std::string notes;
    for (const MidiEvent& e : song->events)
      if (e.type == ME_NOTEON && e.channel == 0) notes += std::to_string(e.time / 640) + " ";
    // Rows 1 and 2 three times, then the jump to the second pattern; the
    // loop of channel 0 alone (other trackers) goes from the first row,
    // rows 0 to 2 three times, and also wins over the jump.
    EXPECT_EQ(notes, st3 ? "1 3 5 7 " : "1 4 7 9 ") << version;
  }
}
