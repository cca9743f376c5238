// MultiTracker modules written by tools/make_mtm.py: header, pannings,
// samples (16-bit ones halved), shared tracks with the empty track 0, the
// message, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

const char* const SONG = R"({
  "title": "Multi song", "channels": 4, "pannings": [0, 15, 8, 4],
  "samples": [
    {"name": "lead", "length": 30, "loop_begin": 5, "loop_end": 25, "finetune": 19, "volume": 50,
     "data": [128, 255, 0, 1]},
    {"name": "wide", "length": 20, "loop_begin": 4, "loop_end": 8, "attribute": 1},
    {"name": "short loop", "length": 6, "loop_begin": 0, "loop_end": 2, "volume": 80}
  ],
  "orders": [0, 1, 0],
  "tracks": [
    [[0, 41, 28, 37], [1, 0, 10, 52], [2, 0, 13, 18], [3, 0, 10, 5], [4, 4, 16, 0]],
    [[63, 0, 15, 6]]
  ],
  "patterns": [[1, 2, 0, 1], [0, 0, 0, 0]],
  "message": "Hello\nWorld"
})";

// Where each part of SONG starts.
constexpr size_t SAMPLES = 66, ORDERS = SAMPLES + 3 * 37, TRACKS = ORDERS + 128,
                 PATTERNS = TRACKS + 2 * 192, MESSAGE = PATTERNS + 2 * 64,
                 DATA = MESSAGE + 80;

std::string with(const std::string& json, const std::string& extra) {
  return json.substr(0, json.rfind('}')) + ", " + extra + "}";
}

ModulePtr load_mtm(const std::string& json) { return load_bytes(write_fixture("make_mtm.py", json)); }

}  // namespace

TEST(LoaderMtm, HeaderSamplesAndMessage) {
  const Bytes file = write_fixture("make_mtm.py", SONG);
  ASSERT_EQ(file.size(), DATA + 30 + 20 + 6);
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "mtm");
  EXPECT_EQ(m->name, "Multi song");
  EXPECT_EQ(m->format_name, "MTM");
  EXPECT_EQ(m->channel_count, 4);
  EXPECT_EQ(m->initial_speed, 6);
  EXPECT_EQ(m->initial_tempo, 125);
  EXPECT_EQ(m->track_total, 3);
  EXPECT_EQ(m->pattern_count, 2);
  ASSERT_EQ(m->position_count, 3);
  EXPECT_EQ(m->positions[1], 1);
  EXPECT_EQ(m->channel_panning[0], 0);
  EXPECT_EQ(m->channel_panning[1], 240);
  EXPECT_EQ(m->channel_panning[2], 128);
  EXPECT_EQ(m->channel_panning[3], 64);
  ASSERT_TRUE(m->comment_text);
  EXPECT_EQ(*m->comment_text, "Hello\rWorld\r");

  ASSERT_EQ(m->sample_count, 3);
  EXPECT_EQ(m->instrument_count, 3);
  const ModuleSample& lead = m->samples[0];
  EXPECT_EQ(lead.name, "lead");
  EXPECT_EQ(lead.speed, 8529);  // finetune 0x13 uses finetune 3
  EXPECT_EQ(lead.volume, 50);
  EXPECT_EQ(lead.length, 30u);
  EXPECT_TRUE(lead.looping());
  EXPECT_EQ(lead.loop_start, 5u);
  EXPECT_EQ(lead.loop_end, 25u);
  // The data starts right behind the message: unsigned bytes.
  EXPECT_EQ(lead.data[0], 0);
  EXPECT_EQ(lead.data[1], 0x7F00);
  EXPECT_EQ(lead.data[2], -0x8000);
  const ModuleSample& wide = m->samples[1];
  EXPECT_EQ(wide.length, 10u);  // 16-bit: frames of two bytes
  EXPECT_EQ(wide.loop_start, 2u);
  EXPECT_EQ(wide.loop_end, 4u);
  EXPECT_TRUE(wide.looping());
  const ModuleSample& short_loop = m->samples[2];
  EXPECT_FALSE(short_loop.looping());  // a loop of 2 bytes is none
  EXPECT_EQ(short_loop.volume, 64);

  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Multi song");
}

TEST(LoaderMtm, SharedTracksAndRows) {
  ModulePtr m = load_mtm(SONG);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern_tracks[0], 1);
  EXPECT_EQ(m->pattern_tracks[1], 2);
  EXPECT_EQ(m->pattern_tracks[2], 0);
  EXPECT_EQ(m->pattern_tracks[3], 1);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(m->pattern_tracks[4 + c], 0) << c;
  // The empty track: 64 empty rows, eight to a header.
  EXPECT_EQ(m->tracks[0], ModuleTrack({0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0}));
  struct Case {
    int pattern, channel, row;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "2:16 1:34 15:37"},  // instrument 17, note 10, volume 0x25
      {0, 0, 1, "13:48"},            // volume slide with both nibbles keeps the upper
      {0, 0, 2, "16:12"},            // pattern break in decimal digits
      {0, 0, 3, "13:5"},
      {0, 0, 4, "2:0 1:25"},
      {0, 0, 5, ""},
      {0, 3, 0, "2:16 1:34 15:37"},  // the same track again
      {0, 1, 63, "18:6"},
      {0, 2, 10, ""},
      {0, 2, 64, "none"},
      {1, 3, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, c.pattern, c.channel, c.row), c.text)
        << "pattern " << c.pattern << " channel " << c.channel << " row " << c.row;
}

TEST(LoaderMtm, OutOfRangeNumbers) {
  // Orders past the last pattern end the song; the order count is limited
  // to the 128 entries there are; track numbers past the stored tracks play
  // the empty track.
  ModulePtr m = load_mtm(with(SONG, R"("orders": [1, 0, 2, 1], "last_order": 200,
                                         "patterns": [[9, 2, 1, 300], [0, 0, 0, 0]])"));
  ASSERT_TRUE(m);
  expect_well_formed(*m, "out of range");
  EXPECT_EQ(m->position_count, 2);
  EXPECT_EQ(m->pattern_tracks[0], 0);
  EXPECT_EQ(m->pattern_tracks[3], 0);
  EXPECT_EQ(m->pattern_tracks[2], 1);

  m = load_mtm(with(SONG, R"("orders": [0], "last_order": 255)"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->position_count, 128);
}

TEST(LoaderMtm, MessageWithAPartLine) {
  // 45 bytes of message: the data still starts right behind them.
  ModulePtr m = load_mtm(with(SONG, R"("message_raw": "Forty characters of a first line........xyzzy")"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->comment_text);
  EXPECT_EQ(*m->comment_text, "Forty characters of a first line........\r");
  EXPECT_EQ(m->samples[0].data[1], 0x7F00);
  EXPECT_EQ(m->samples[2].length, 6u);
}

TEST(LoaderMtm, BadHeaders) {
  struct Case {
    const char* what;
    const char* patch;
    int error;
  };
  const Case cases[] = {
      {"no channels", "[[33, [0]]]", MODULE_ERR_HEADER},
      {"33 channels", "[[33, [33]]]", MODULE_ERR_HEADER},
      {"65535 tracks", "[[24, [255, 255]]]", MODULE_ERR_HEADER},
      {"tracks past the file", "[[24, [0, 1]]]", MODULE_ERR_TRACKS},
      {"patterns past the file", "[[26, [200]]]", MODULE_ERR_PATTERNS},
      {"no samples", "[[30, [0]]]", MODULE_ERR_FORMAT},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_mtm(with(SONG, std::string("\"patch\": ") + c.patch))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
}

TEST(LoaderMtm, CutShortAnywhere) {
  const Bytes file = write_fixture("make_mtm.py", SONG);
  for (size_t n = 3; n <= file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
    ModulePtr m = load_bytes(cut, 32);
    const std::string what = "cut at " + std::to_string(n);
    const int error = n < SAMPLES    ? MODULE_ERR_HEADER
                      : n < ORDERS   ? MODULE_ERR_SAMPLE_INFO
                      : n < TRACKS   ? MODULE_ERR_HEADER
                      : n < PATTERNS ? MODULE_ERR_TRACKS
                      : n < MESSAGE  ? MODULE_ERR_PATTERNS
                                      : MODULE_ERR_NONE;
    if (error) {
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), error) << what;
      continue;
    }
    ASSERT_TRUE(m) << what;
    expect_well_formed(*m, what);
    const uint32_t kept = m->samples[0].length + 2 * m->samples[1].length + m->samples[2].length;
    // What is there of the data is kept (a 16-bit sample in whole frames).
    const size_t there = n < DATA ? 0 : n - DATA;
    EXPECT_LE(kept, there) << what;
    EXPECT_GE(kept + 1, there) << what;
  }
}
