// UltraTracker modules written by tools/make_ult.py: versions, message,
// samples with their speeds, channel-major tracks with repeated events, the
// two effects of a row, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"

namespace {

const char* const SONG = R"({
  "version": "4", "title": "Ultra song", "message": ["first line", "second"],
  "samples": [
    {"name": "bass", "loop_start": 10, "loop_end": 30, "length": 40, "volume": 200, "flags": 8,
     "data": [128, 127, 0]},
    {"name": "wide", "loop_start": 8, "loop_end": 20, "length": 48, "data_end": 24, "flags": 12},
    {"name": "tuned", "length": 10, "c2": 16000, "finetune": 1000}
  ],
  "orders": [0, 1, 0, 5, 1], "channels": 4, "patterns": 2, "pannings": [0, 15, 8, 4],
  "tracks": {
    "0": [[252, 4, 25, 0, 0, 0, 0], [10, 1, 156, 128, 18], [0, 0, 59, 5, 7]],
    "2": [[0, 0, 153, 52, 18], [0, 0, 9, 52, 0], [0, 0, 95, 6, 3], [0, 0, 192, 0, 64]],
    "1": [[252, 70, 1, 2, 0, 0, 0]],
    "3": [[120, 0, 0, 0, 0]]
  }
})";

constexpr size_t DATA_BYTES = 40 + 48 + 10;

// Puts the extra members before the last closing brace. A key that the song already has is then
// there twice, and the tests count on the later one winning.
std::string with(const std::string& json, const std::string& extra) {
  return json.substr(0, json.rfind('}')) + ", " + extra + "}";
}

ModulePtr load_ult(const std::string& json) { return load_bytes(write_fixture("make_ult.py", json)); }

}  // namespace

TEST(LoaderUlt, HeaderAndSamples) {
  const Bytes file = write_fixture("make_ult.py", SONG);
  ModulePtr m = load_bytes(file);
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "ult");
  EXPECT_EQ(m->name, "Ultra song");
  EXPECT_EQ(m->format_name, "Ultra Tracker v1.6");
  ASSERT_TRUE(m->comment_text);
  EXPECT_EQ(*m->comment_text, "first line\rsecond\r");
  EXPECT_EQ(m->initial_speed, 6);
  EXPECT_EQ(m->initial_tempo, 125);
  EXPECT_EQ(m->channel_count, 4);
  EXPECT_EQ(m->pattern_count, 2);
  EXPECT_EQ(m->track_total, 8);
  ASSERT_EQ(m->position_count, 3);  // the order 5 names no pattern
  EXPECT_EQ(m->positions[1], 1);
  EXPECT_EQ(m->channel_panning[1], 240);
  EXPECT_EQ(m->channel_panning[3], 64);

  ASSERT_EQ(m->sample_count, 3);
  EXPECT_EQ(m->instrument_count, 3);
  const ModuleSample& bass = m->samples[0];
  EXPECT_EQ(bass.name, "bass");
  EXPECT_EQ(bass.speed, 8363);
  EXPECT_EQ(bass.volume, 50);
  EXPECT_EQ(bass.length, 40u);
  EXPECT_TRUE(bass.looping());
  EXPECT_EQ(bass.loop_start, 10u);
  EXPECT_EQ(bass.loop_end, 30u);
  EXPECT_EQ(bass.data[0], -0x8000);  // signed bytes
  EXPECT_EQ(bass.data[1], 0x7F00);
  EXPECT_EQ(bass.data[2], 0);
  const ModuleSample& wide = m->samples[1];
  EXPECT_EQ(wide.length, 24u);  // 16-bit: the length stays, the loop is halved
  EXPECT_EQ(wide.loop_start, 4u);
  EXPECT_EQ(wide.loop_end, 10u);
  EXPECT_TRUE(wide.looping());
  const ModuleSample& tuned = m->samples[2];
  EXPECT_EQ(tuned.speed, 16000 + 1000 * 16000 / 567290);
  EXPECT_FALSE(tuned.looping());
  EXPECT_EQ(tuned.length, 10u);
  EXPECT_EQ(tuned.data[0], 1 << 8);  // the last sample's data is whole

  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Ultra song");
}

TEST(LoaderUlt, TracksAndEffects) {
  ModulePtr m = load_ult(SONG);
  ASSERT_TRUE(m);
  // Channel c of pattern p is track c x patterns + p.
  EXPECT_EQ(m->pattern_tracks[0 * 4 + 1], 2);
  EXPECT_EQ(m->pattern_tracks[1 * 4 + 0], 1);
  EXPECT_EQ(m->pattern_tracks[1 * 4 + 3], 7);
  struct Case {
    int pattern, channel, row;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "1:48"},  // a run of four rows of note 25
      {0, 0, 3, "1:48"},
      {0, 0, 4, "2:0 1:33 55:4608 15:32"},  // offset 0x12 then volume 0x80
      {0, 0, 5, "43:7 11:75"},              // tone portamento, panning 5
      {0, 0, 6, ""},
      {0, 1, 0, "55:4660"},   // two offsets make one
      {0, 1, 1, "55:13312"},  // an offset second
      {0, 1, 2, "19:6"},      // effect 5 is not played; F 6 is a speed
      {0, 1, 3, "15:16"},
      {1, 0, 0, "2:1 1:24"},
      {1, 0, 63, "2:1 1:24"},  // the run of 70 ends with the track
      {1, 0, 64, "none"},
      {1, 1, 0, ""},  // note 120 is past the range
      {1, 3, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, c.pattern, c.channel, c.row), c.text)
        << "pattern " << c.pattern << " channel " << c.channel << " row " << c.row;
}

TEST(LoaderUlt, SpeedAndTempo) {
  // F: speeds up to 0x2F, tempos from 0x30, 0 both back to 6 and 125; of
  // two speed commands on a row one plays: the speed rather than a tempo or a
  // reset, of two speeds (or two others) the second (value2).
  struct Case {
    int effects, value2, value1;
    const char* text;
  } const cases[] = {
      {0xF0, 0, 0x2F, "19:47"},
      {0xF0, 0, 0x30, "56:48"},
      {0x0F, 0x7D, 0, "56:125"},
      {0xF0, 0, 0, "19:6 56:125"},
      {0xFF, 0x1F, 0x20, "19:31"},
      {0xFF, 3, 0x40, "19:3"},
      {0xFF, 0x30, 0x2F, "19:47"},
      {0xFF, 1, 0, "19:1"},
      {0xFF, 0x7D, 0x30, "56:125"},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_ult(R"({"channels": 1, "samples": [{"length": 4}], "tracks": {"0": [[0, 0, )" +
                           std::to_string(c.effects) +
                           ", " + std::to_string(c.value2) + ", " + std::to_string(c.value1) + "]]}}");
    ASSERT_TRUE(m) << c.effects;
    EXPECT_EQ(row_text(*m, 0, 0, 0), c.text) << std::hex << c.effects << " " << c.value2 << " " << c.value1;
  }
}

TEST(LoaderUlt, Versions) {
  struct Case {
    const char* version;
    const char* format_name;
    bool message;
    uint16_t panning1;
  };
  const Case cases[] = {
      {"1", "Ultra Tracker v1.3", false, 255},
      {"2", "Ultra Tracker v1.4", true, 255},
      {"3", "Ultra Tracker v1.5", true, 240},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_ult(with(SONG, std::string("\"version\": \"") + c.version + "\""));
    ASSERT_TRUE(m) << c.version;
    expect_well_formed(*m, c.version);
    EXPECT_EQ(m->format_name, c.format_name);
    EXPECT_EQ(m->comment_text.has_value(), c.message) << c.version;
    EXPECT_EQ(m->channel_panning[1], c.panning1) << c.version;
    // Without a C2 speed in the header the speed is 8363.
    EXPECT_EQ(m->samples[2].speed, 8363 + 1000 * 8363 / 567290) << c.version;
    EXPECT_EQ(row_text(*m, 0, 0, 4), "2:0 1:33 55:4608 15:32") << c.version;
    EXPECT_EQ(m->samples[2].length, 10u) << c.version;
  }
}

TEST(LoaderUlt, BadFiles) {
  struct Case {
    const char* what;
    const char* extra;
    int error;
  };
  const Case cases[] = {
      {"65 channels", R"("channels": 65, "tracks": {})", MODULE_ERR_HEADER},
      {"no samples", R"("samples": [])", MODULE_ERR_FORMAT},
      {"runs of no rows to the end", R"("raw_tracks": true, "tracks": {"0": [[252, 0, 1, 1, 0, 0, 0]]})",
       MODULE_ERR_TRACKS},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_ult(with(SONG, c.extra))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
  // 64 channels is the most there is room for.
  ModulePtr m = load_ult(with(SONG, R"("channels": 64, "patterns": 1, "tracks": {})"));
  ASSERT_TRUE(m);
  expect_well_formed(*m, "64 channels");
  EXPECT_EQ(m->samples[2].length, 10u);
}

TEST(LoaderUlt, CutShortAnywhere) {
  const Bytes file = write_fixture("make_ult.py", SONG);
  constexpr size_t SAMPLES = 15 + 32 + 1 + 2 * 32 + 1;
  constexpr size_t ORDERS = SAMPLES + 3 * 66;
  constexpr size_t TRACKS = ORDERS + 256 + 2 + 4;
  const size_t data = file.size() - DATA_BYTES;
  for (size_t n = 15; n <= file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
    ModulePtr m = load_bytes(cut, 32);
    const std::string what = "cut at " + std::to_string(n);
    const int error = n < SAMPLES  ? MODULE_ERR_HEADER
                      : n < ORDERS ? MODULE_ERR_SAMPLE_INFO
                      : n < TRACKS ? MODULE_ERR_HEADER
                      : n < data    ? MODULE_ERR_TRACKS
                                    : MODULE_ERR_NONE;
    if (error) {
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), error) << what;
      continue;
    }
    ASSERT_TRUE(m) << what;
    expect_well_formed(*m, what);
  }
}
