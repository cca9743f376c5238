// The S3M reader: the corpus module against its own header, generated files
// for the header fields, tracker names, channels and panning, cells, orders
// and samples, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "readers/modules/module_error.h"
#include "scream_fixture.h"
#include "support/test_paths.h"

namespace {

// Assembles two bytes low byte first, widened to 32 bits so that le32 can shift the upper half by
// 16. Neither function checks bounds, so callers must know that the offset lies inside the buffer.
uint32_t le16(const Bytes& b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// A file with two patterns, a sample of each kind and notes on three channels.
const char* const SONG = R"({
  "title": "Scream song",
  "orders": [0, 1, 0],
  "channel_settings": [0, 8, 1, 9],
  "samples": [
    {"name": "ramp", "length": 40, "loop_start": 4, "loop_end": 30, "flags": 1},
    {"name": "wide", "length": 20, "flags": 4},
    {"name": "adlib", "length": 10, "tag": "SCRI"}
  ],
  "patterns": [
    [[0, 0, 69, 1, 40, 1, 6], [0, 1, 48, 2, null, null, null], [5, 2, 254, 0, 30, 4, 15],
     [63, 3, 16, 3, null, 3, 18]],
    [[10, 0, null, null, 64, 24, 64], [20, 1, 160, 1, 10, null, null]]
  ]
})";

}  // namespace

// The corpus module against what its header says, read here at its offsets.
TEST(S3mCorpus, LoadsAsItsHeaderSays) {
  REQUIRE_CORPUS();
  const Bytes b = read_file(corpus_dir() + "/songs/s3m/gd-giirm.s3m");
  // The header fields below are indexed without a check, and 96 is where the fixed part ends and
  // the orders begin.
  ASSERT_GT(b.size(), 96u);
  const uint32_t orders = le16(b, 32), samples = le16(b, 34), patterns = le16(b, 36);
  // The orders take one byte each from offset 96. The sample pointers follow directly, then the
  // pattern pointers, two bytes apiece.
  const size_t pointers = 96 + orders;

  ModulePtr m = load_bytes(b, 32);
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  expect_well_formed(*m, "gd-giirm");
  EXPECT_EQ(m->name, "Goose in Israel");
  EXPECT_EQ(m->format_name, "Impulse Tracker 2.15 (S3M format)");  // version 0x3215
  EXPECT_EQ(m->sample_count, samples);
  EXPECT_EQ(m->instrument_count, samples);
  EXPECT_EQ(m->pattern_count, patterns);
  EXPECT_EQ(m->initial_speed, b[49]);
  EXPECT_EQ(m->initial_tempo, b[50]);
  // The doubled volume is kept to eight bits, which drops bit 7 of the header byte: both 0x40 and
  // 0xC0 give 128.
  EXPECT_EQ(m->initial_volume, (b[48] * 2) & 0xFF);

  std::vector<uint16_t> positions;
  // Works out the expected positions from the raw order list: 255 ends it, and 254 is passed over
  // without taking a position.
  for (size_t i = 0; i < orders && b[96 + i] != 255; ++i)
    if (b[96 + i] < 254) positions.push_back(b[96 + i]);
  // Only the first position_count entries are compared, so the check does not depend on the size
  // of the positions container.
  EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
            positions);

  int with_data = 0;
  for (uint32_t i = 0; i < samples; ++i) {
    // Pointers count units of 16 bytes, so a stored 7 means offset 112. The size_t factor widens
    // the product.
    const size_t at = le16(b, pointers + 2 * i) * size_t{16};
    const ModuleSample& s = m->samples[i];
    const uint32_t length = le32(b, at + 16);
    EXPECT_EQ(s.length, length) << i;
    EXPECT_EQ(s.speed, static_cast<int32_t>(le32(b, at + 32))) << i;
    EXPECT_EQ(s.volume, b[at + 28]) << i;
    // A loop flag on an empty sample must not survive loading, as there would be no frames to
    // repeat.
    EXPECT_EQ(s.looping(), (b[at + 31] & 1) != 0 && length > 0) << i;
    if (s.looping()) {
      EXPECT_EQ(s.loop_start, le32(b, at + 20)) << i;
      EXPECT_EQ(s.loop_end, std::min(le32(b, at + 24), length)) << i;
    }
    if (length == 0) continue;
    // Counted so that the data checks below cannot pass by being skipped: the total of 6 is
    // asserted after the loop.
    ++with_data;
    // Unsigned 8-bit data (the header's format is 2): the byte with bit 7 flipped.
    const size_t data = ((size_t{b[at + 13]} << 16) | le16(b, at + 14)) * 16;
    // The buffer holds 16 frames more than the length. This has to be an ASSERT, because the
    // frames are indexed next.
    ASSERT_EQ(s.data.size(), length + 16u) << i;
    // Four frames stand for the whole sample. Flipping bit 7 turns unsigned into signed, and the
    // shift scales to 16 bits: 0x80 becomes 0 and 0xFF becomes 0x7F00.
    for (size_t f : {size_t{0}, size_t{1}, size_t{length / 2}, size_t{length - 1}})
      EXPECT_EQ(s.data[f], static_cast<int16_t>((b[data + f] ^ 0x80) << 8)) << i << " frame " << f;
  }
  EXPECT_EQ(with_data, 6);

  ByteReader in(b.data(), b.size());
  EXPECT_EQ(module_read_title(in), "Goose in Israel");
}

TEST(S3mLoader, HeaderSamplesAndChannels) {
  const Bytes file = make_scream(SONG);
  ModulePtr m = load_bytes(file, 32);
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->name, "Scream song");
  EXPECT_EQ(m->format_name, "Screamtracker 3.20");
  // Compared as a whole, not masked, so an additional flag such as MODULE_S3M_SLIDES would fail
  // here too.
  EXPECT_EQ(m->flags, MODULE_PT_MEMORY);
  EXPECT_EQ(m->initial_speed, 6);
  EXPECT_EQ(m->initial_tempo, 125);
  EXPECT_EQ(m->initial_volume, 128);  // global volume 64
  EXPECT_EQ(m->sample_count, 3);
  // The "SCRI" entry is counted as well. It keeps its slot, so the numbers of the other samples do
  // not shift.
  EXPECT_EQ(m->instrument_count, 3);
  EXPECT_EQ(m->position_count, 3);
  EXPECT_EQ(m->positions[1], 1);
  EXPECT_EQ(m->channel_count, 4);
  // Two patterns of four channels, although the second pattern has cells on two channels only.
  EXPECT_EQ(m->track_total, 8);
  // A position is scaled by 17, so 3 gives 51, 12 gives 204 and 15 would give 255. Channel
  // settings 0 and 1 land on the left, 8 and 9 on the right.
  EXPECT_EQ(m->channel_panning[0], 51);   // pan position 3 of 0..15
  EXPECT_EQ(m->channel_panning[1], 204);  // 12
  EXPECT_EQ(m->channel_panning[2], 51);
  EXPECT_EQ(m->channel_panning[3], 204);

  const ModuleSample& ramp = m->samples[0];
  EXPECT_EQ(ramp.name, "ramp");
  EXPECT_EQ(ramp.speed, 8363);
  EXPECT_TRUE(ramp.looping());
  EXPECT_EQ(ramp.loop_start, 4u);
  EXPECT_EQ(ramp.loop_end, 30u);
  // make_s3m.py writes the bytes (i * 7 + 1), unsigned here.
  ASSERT_EQ(ramp.data.size(), 40u + 16);
  EXPECT_EQ(ramp.data[0], static_cast<int16_t>((1 ^ 0x80) << 8));
  EXPECT_EQ(ramp.data[3], static_cast<int16_t>((22 ^ 0x80) << 8));
  // The loop end is exclusive, so playback runs from frame 29 back to 4. The file's own byte for
  // frame 30 is 211 and the one for frame 4 is 29, so equality shows that the frames from the loop
  // end on were overwritten.
  EXPECT_EQ(ramp.data[30], ramp.data[4]);  // the padding goes on with the loop

  const ModuleSample& wide = m->samples[1];
  // Length counts frames, not bytes: the 20 frames of this 16-bit sample come from 40 bytes.
  ASSERT_EQ(wide.data.size(), 20u + 16);
  EXPECT_EQ(wide.data[0], static_cast<int16_t>(((8 << 8) | 1) ^ 0x8000));  // bytes 1, 8
  EXPECT_FALSE(wide.looping());

  EXPECT_EQ(m->samples[2].length, 0u);  // not a sampled instrument
  EXPECT_TRUE(m->samples[2].data.empty());

  ByteReader in(file.data(), file.size());
  EXPECT_EQ(module_read_title(in), "Scream song");
}

TEST(S3mLoader, CellsBecomeOpcodes) {
  ModulePtr m = load_bytes(make_scream(SONG));
  ASSERT_TRUE(m);
  struct Case {
    int pattern, channel, row;
    const char* expected;
    const char* what;
  };
  // Expected text is opcode:argument pairs in the order they are stored. A note byte holds the
  // octave in its high digit and the semitone in its low one: 0x45 is 4 * 12 + 5 = 53. 0xA0 would
  // be octave 10 and is dropped, while its instrument and volume stay. Instruments count from 1 in
  // the file and from 0 here, so instrument 1 shows as 2:0. The break parameter 0x12 is read as
  // two decimal digits.
  const Case cases[] = {
      {0, 0, 0, "2:0 1:53 15:40 19:6", "instrument, note 0x45, volume and speed"},
      {0, 1, 0, "2:1 1:36", "note without volume or command"},
      {0, 2, 5, "15:0 20:15", "note cut: volume 0, the row's volume ignored"},
      {0, 3, 63, "2:2 1:12 16:12", "pattern break 0x12 is row 12"},
      {0, 0, 1, "", "empty row"},
      {1, 0, 10, "15:64 11:128", "panning 0x40 becomes 0x80"},
      {1, 1, 20, "2:0 15:10", "a note past the octaves is dropped"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(row_text(*m, c.pattern, c.channel, c.row), c.expected) << c.what;
}

TEST(S3mLoader, TrackerNamesAndFastSlides) {
  struct Case {
    int version, flags;
    const char* name;
    bool fast;
  };
  // The top hex digit of the version selects the tracker and the other three are its number, as
  // 0x2130 gives 1.30. Impulse Tracker differs above 0x3215: 0x3216 is 2.14p3, and 0x3217 and
  // 0x3300 are both 2.14p4. Fast slides come from version 0x1300 or from header flag 0x40.
  const Case cases[] = {
      {0x1320, 0, "Screamtracker 3.20", false},
      {0x1300, 0, "Screamtracker 3.00", true},
      {0x1320, 0x40, "Screamtracker 3.20", true},
      {0x2130, 0, "Imago Orpheus 1.30 (S3M format)", false},
      {0x3214, 0, "Impulse Tracker 2.14 (S3M format)", false},
      {0x3216, 0, "Impulse Tracker 2.14p3 (S3M format)", false},
      {0x3217, 0, "Impulse Tracker 2.14p4 (S3M format)", false},
      {0x3300, 0, "Impulse Tracker 2.14p4 (S3M format)", false},
      {0x5100, 0, "Unknown tracker 1.00 (S3M format)", false},
      {0x0000, 0, "Unknown tracker 0.00 (S3M format)", false},
  };
  const Bytes original = make_scream(R"({"patterns": [[[0, 0, 64, 0, null, null, null]]]})");
  for (const Case& c : cases) {
    // Each case patches a fresh copy, so no flags or version bytes carry over from the case
    // before. The version is stored low byte first at 40.
    Bytes file = original;
    file[38] = static_cast<uint8_t>(c.flags);
    file[40] = static_cast<uint8_t>(c.version);
    file[41] = static_cast<uint8_t>(c.version >> 8);
    ModulePtr m = load_bytes(file);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->format_name, c.name);
    EXPECT_EQ((m->flags & MODULE_S3M_SLIDES) != 0, c.fast) << c.name;
  }
}

TEST(S3mLoader, ChannelsInUseAndTheirPanning) {
  // Settings 0, 8, 255, 1 with data in file channels 0, 1, 2 and 3: the
  // disabled channel 2 is dropped.
  const std::string cells = R"("patterns": [[[0, 0, 64, 0, null, null, null],
      [0, 1, 64, 0, null, null, null], [0, 2, 64, 0, null, null, null],
      [1, 3, 66, 0, null, null, null]]])";
  ModulePtr m = load_bytes(make_scream(R"({"channel_settings": [0, 8, 255, 1], )" + cells + "}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel_count, 3);
  EXPECT_EQ(m->channel_panning[0], 51);
  EXPECT_EQ(m->channel_panning[1], 204);
  EXPECT_EQ(m->channel_panning[2], 51);
  // The note follows its channel down to the new number: 66 is 0x42, and 4 * 12 + 2 = 50.
  EXPECT_EQ(row_text(*m, 0, 2, 1), "1:50");  // file channel 3 is module channel 2

  // The panning table replaces the default where bit 5 is set.
  m = load_bytes(make_scream(R"({"channel_settings": [0, 8, 255, 1],
      "panning": [37, 5, 0, 63], )" + cells + "}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel_panning[0], 85);   // 0x25: 5 x 17
  EXPECT_EQ(m->channel_panning[1], 204);  // bit 5 clear: the default
  // The table is indexed by file channel: this is entry 3, and the 0 in entry 2 belongs to the
  // disabled channel.
  EXPECT_EQ(m->channel_panning[2], 255);  // 0x3F: fully right

  // A channel without data takes no module channel, even when enabled.
  m = load_bytes(make_scream(R"({"patterns": [[[3, 5, 64, 0, null, null, null]]]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel_count, 1);
  // File channel 5 is the only one with data, so it becomes module channel 0.
  EXPECT_EQ(row_text(*m, 0, 0, 3), "1:48");
}

TEST(S3mLoader, OrdersAndPositions) {
  struct Case {
    const char* orders;
    bool curious;
    std::vector<uint16_t> positions;
  };
  // Marker 254 is skipped in both modes. The curious load reads on past 255 and so finds pattern
  // 3, which the plain load leaves out.
  const Case cases[] = {
      {"[0, 1, 254, 2, 255, 3]", false, {0, 1, 2}},
      {"[0, 1, 254, 2, 255, 3]", true, {0, 1, 2, 3}},
      {"[0, 7, 1]", false, {0}},        // an order past the patterns ends the song
      {"[3, 0, 1, 2, 255]", false, {3, 0, 1, 2}},
  };
  // Four patterns, three of them empty, make orders 0 to 3 valid and 7 out of range. The note in
  // the first is needed because a file without any notes is refused.
  const std::string patterns = R"("patterns": [[[0, 0, 64, 0, null, null, null]], [], [], []])";
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(make_scream(std::string(R"({"orders": )") + c.orders + ", " +
                                         patterns + "}"),
                             32, c.curious);
    ASSERT_TRUE(m) << c.orders;
    EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
              c.positions)
        << c.orders << (c.curious ? " curious" : "");
  }
}

TEST(S3mLoader, SampleFormatsAndLoops) {
  ModulePtr m = load_bytes(make_scream(R"({"sample_format": 1, "samples": [
      {"length": 10, "loop_start": 2, "loop_end": 500, "flags": 1, "data": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]},
      {"length": 10, "loop_start": 50, "loop_end": 60, "flags": 1},
      {"length": 6, "loop_start": 1, "loop_end": 5, "flags": 0},
      {"length": 4, "flags": 4, "data": [1, 2, 255, 127, 0, 128, 0, 0]},
      {"length": 3, "flags": 2, "data": [10, 20, 30, 50, 60, 70]}
    ], "patterns": [[[0, 0, 64, 1, null, null, null]]]})"));
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  const ModuleSample& long_loop = m->samples[0];
  EXPECT_TRUE(long_loop.looping());
  EXPECT_EQ(long_loop.loop_end, 10u);  // limited to the length
  EXPECT_EQ(long_loop.data[9], 9 << 8);  // signed data kept as it is
  // The first padding frame. With the loop end cut to 10, frame 10 wraps to the loop start, which
  // is frame 2.
  EXPECT_EQ(long_loop.data[10], 2 << 8);
  EXPECT_FALSE(m->samples[1].looping());  // the loop lies past the sample
  EXPECT_FALSE(m->samples[2].looping());  // no loop flag
  const ModuleSample& wide = m->samples[3];
  EXPECT_FALSE(wide.looping());
  // Signed 16-bit data, low byte first and with no bit flipped: bytes 1, 2 give 0x0201, and 0, 128
  // give the lowest value, -32768.
  EXPECT_EQ(wide.data[0], 0x0201);
  EXPECT_EQ(wide.data[1], 0x7FFF);
  EXPECT_EQ(wide.data[2], static_cast<int16_t>(0x8000));
  // Stereo (flag 2): the length is each channel's; the left frames, then
  // the right, mixed.
  const ModuleSample& stereo = m->samples[4];
  EXPECT_EQ(stereo.length, 3u);
  // Left 10, 20, 30 and right 50, 60, 70 are averaged frame by frame, so the first is (10 + 50) /
  // 2 = 30.
  EXPECT_EQ(std::vector<int16_t>(stereo.data.begin(), stereo.data.begin() + 3),
            (std::vector<int16_t>{30 << 8, 40 << 8, 50 << 8}));
}

TEST(S3mLoader, ModPlugAdpcmSamples) {
  // Packing 4: the 16 deltas, then two indexes a byte (the low nibble first).
  ModulePtr m = load_bytes(make_scream(R"({"samples": [
      {"length": 5, "packing": 4,
       "data": [0, 1, 2, 4, 8, 16, 32, 64, 255, 254, 252, 248, 240, 224, 192, 128,
                119, 241, 2]},
      {"length": 2, "data": [5, 6]}],
    "patterns": [[[0, 0, 64, 1, null, null, null]]]})"));
  ASSERT_TRUE(m) << module_error_text(last_load_error());
  // Each frame adds a delta to a running sum that wraps at 8 bits. Byte 119 is 0x77, index 7
  // twice: 64, then 128, which wraps to -128. Byte 241 is 0xF1: index 1 adds 1 for -127, then
  // index 15 adds 128 and wraps to 1. The low nibble of the last byte adds 2 for 3, and its high
  // nibble is left over. The sum is signed already, so the unsigned header format does not apply.
  const int8_t frames[5] = {64, -128, -127, 1, 3};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m->samples[0].data[i], frames[i] * 256) << i;
  // Unpacked data of the same file is the header's unsigned bytes.
  EXPECT_EQ(m->samples[1].data[0], static_cast<int16_t>((5 ^ 0x80) << 8));
}

TEST(S3mDamaged, CutShortAnywhere) {
  const Bytes whole = make_scream(SONG);
  // Where the parts end: the tables, the last sample header, the last
  // pattern (its length word counts itself); the data starts after that.
  const size_t pointers = 96 + 3;
  // Three sample pointers and two pattern pointers after the three orders: 99 + 10 = 109. Rounded
  // up to a multiple of 16 this is 112, where the first sample header sits.
  const size_t tables_end = pointers + 2 * (3 + 2);
  const size_t headers_end = le16(whole, pointers + 4) * size_t{16} + 80;
  // Offset 8 skips the three sample pointers and the first pattern pointer.
  const size_t last_pattern = le16(whole, pointers + 8) * size_t{16};
  const size_t patterns_end = last_pattern + le16(whole, last_pattern);
  const size_t data_at = ((size_t{whole[112 + 13]} << 16) | le16(whole, 112 + 14)) * 16;
  ASSERT_EQ(le16(whole, pointers), 7u);  // the first sample header at 112
  // These two checks confirm the layout the error ladder in the loop relies on: headers, then
  // patterns, then data. In another order a cut could hit a later part first and give a different
  // error.
  ASSERT_LT(headers_end, patterns_end);
  ASSERT_LE(patterns_end, data_at);
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const std::string what = "cut at " + std::to_string(n);
    ModulePtr m = load_bytes(cut, 32);
    int error = 0;
    // The first part that is incomplete decides the error, so the tests must run in file order.
    // Below 48 bytes the "SCRM" tag at offset 44 is not whole.
    if (n < 48)
      error = MODULE_ERR_FORMAT;
    else if (n < tables_end)
      error = MODULE_ERR_HEADER;
    else if (n < headers_end)
      error = MODULE_ERR_SAMPLE_INFO;
    else if (n < patterns_end)
      error = MODULE_ERR_PATTERNS;
    if (error) {
      EXPECT_FALSE(m) << what;
      EXPECT_EQ(last_load_error(), error) << what;
      continue;
    }
    ASSERT_TRUE(m) << what << ": " << module_error_text(last_load_error());
    expect_well_formed(*m, what);
    // What is there of the first sample's data is kept.
    EXPECT_EQ(m->samples[0].length, std::min<size_t>(40, n > data_at ? n - data_at : 0)) << what;
  }
}

TEST(S3mDamaged, CountsAndPointersPastTheFile) {
  struct Case {
    const char* what;
    const char* json;
    // A positive value is the exact error wanted. With -1 either outcome passes, as long as a
    // loaded module is well formed and a refused one has set an error.
    int error;  // 0: loads
  };
  // Pointers count 16 bytes, so 4000 means offset 64000, far beyond these small files, and 1 means
  // offset 16, inside the header. Missing tables, sample headers or patterns refuse the file,
  // whereas missing sample data still lets it load.
  const Case cases[] = {
      {"order count past the file", R"({"order_count": 60000})", MODULE_ERR_HEADER},
      {"sample count past the file", R"({"instrument_count": 40000})", MODULE_ERR_HEADER},
      {"pattern count past the file", R"({"pattern_count": 65535})", MODULE_ERR_HEADER},
      {"sample header past the file",
       R"({"samples": [{"length": 4}], "sample_pointers": [4000]})", MODULE_ERR_SAMPLE_INFO},
      {"pattern past the file", R"({"pattern_pointers": [4000]})", MODULE_ERR_PATTERNS},
      {"pattern on the header",
       R"({"pattern_pointers": [1], "patterns": [[[0, 0, 64, 0, null, null, null]]]})", -1},
      {"a pattern the file does not hold plays empty",
       R"({"patterns": [[[0, 0, 64, 0, null, null, null]], [[0, 1, 64, 0, null, null, null]]],
           "orders": [0, 1], "pattern_pointers": [null, 0]})", 0},
      {"sample data past the file",
       R"({"samples": [{"length": 4000000, "data": [1, 2, 3]}],
           "patterns": [[[0, 0, 64, 1, null, null, null]]]})", 0},
      {"sample data pointer past the file",
       R"({"samples": [{"length": 100, "data_pointer": 65535}],
           "patterns": [[[0, 0, 64, 1, null, null, null]]]})", 0},
      {"no notes at all", R"({"patterns": [[]]})", MODULE_ERR_FORMAT},
  };
  for (const Case& c : cases) {
    ModulePtr m = load_bytes(make_scream(c.json), 32);
    if (c.error == 0) {
      ASSERT_TRUE(m) << c.what << ": " << module_error_text(last_load_error());
      expect_well_formed(*m, c.what);
    } else if (c.error > 0) {
      EXPECT_FALSE(m) << c.what;
      EXPECT_EQ(last_load_error(), c.error) << c.what;
    } else if (m) {
      expect_well_formed(*m, c.what);
    } else {
      EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << c.what;
    }
  }
}

// Many samples that share one stretch of data, and many patterns that share
// one stretch of rows: a small file must not cost more than it holds.
TEST(S3mDamaged, SharedDataAndRowsStayBounded) {
  // 2000 samples of 30000 frames claim 60 million frames from the same bytes at offset 96. Their
  // 80-byte headers alone make the file about 160000 bytes long, so each sample fits by itself and
  // only the sum is out of proportion.
  std::string samples;
  for (int i = 0; i < 2000; ++i)
    samples += std::string(i ? ", " : "") + R"({"length": 30000, "data": [], "data_pointer": 6})";
  ModulePtr m = load_bytes(make_scream(R"({"samples": [)" + samples + R"(],
      "patterns": [[[0, 0, 64, 1, null, null, null]]]})"));
  EXPECT_FALSE(m);
  EXPECT_EQ(last_load_error(), MODULE_ERR_SAMPLE_INFO);

  // 3000 patterns on one stretch of long rows, under `distinct` pointers a
  // paragraph apart.
  const int patterns = 3000;
  // Writes the file by hand, because the pattern pointers must overlap in a controlled way. Parts
  // are appended in file order, so each push_back depends on the size reached before it.
  auto build = [&](int distinct) {
    Bytes file(96, 0);
    file[28] = 0x1A;
    file[32] = 2;  // orders
    file[34] = 1;  // one sample
    file[36] = patterns & 0xFF;
    file[37] = patterns >> 8;
    file[40] = 0x20;
    file[41] = 0x13;
    file[42] = 2;
    std::copy_n("SCRM", 4, file.begin() + 44);
    file[48] = 64;
    file[49] = 6;
    file[50] = 125;
    // Sixteen channels are enabled, and 255 disables the other sixteen.
    for (int c = 0; c < 32; ++c) file[64 + c] = static_cast<uint8_t>(c < 16 ? c : 255);
    file.push_back(0);
    file.push_back(255);
    // Rounded up because a pointer can only address multiples of 16. The 98 bytes so far, 2 for
    // the sample pointer and 6000 for the pattern pointers make 6100, which becomes 6112.
    const size_t header_at = (file.size() + 2 + 2 * patterns + 15) / 16 * 16;
    const size_t pattern_at = header_at + 80;
    file.push_back(static_cast<uint8_t>(header_at / 16));
    file.push_back(static_cast<uint8_t>(header_at / 16 >> 8));
    for (int p = 0; p < patterns; ++p) {
      const size_t pointer = pattern_at / 16 + static_cast<size_t>(p % distinct);
      file.push_back(static_cast<uint8_t>(pointer));
      file.push_back(static_cast<uint8_t>(pointer >> 8));
    }
    // Fills the alignment gap and the sample header with zeros. It must come before the tag is
    // copied, which writes into the last four bytes of that header.
    file.resize(header_at + 80, 0);
    std::copy_n("SCRS", 4, file.begin() + static_cast<long>(header_at + 76));
    // The pattern's length word, left at zero, stands ahead of the rows.
    file.push_back(0);
    file.push_back(0);
    for (int row = 0; row < 64; ++row) {
      // One cell of three bytes: 0x21 announces a note and an instrument for channel 1. A hundred
      // of them and the closing zero make a row of 301 bytes, so 64 rows take 19264 bytes.
      for (int e = 0; e < 100; ++e) file.insert(file.end(), {0x21, 0x40, 1});
      file.push_back(0);
    }
    file.resize(file.size() + 2000, 0);  // empty rows for the later starts
    return file;
  };
  // Forty starting points over nearly the same 19264 bytes would mean reading some 770000 bytes
  // out of a file of about 27000.
  ModulePtr rows = load_bytes(build(40));
  EXPECT_FALSE(rows);
  EXPECT_EQ(last_load_error(), MODULE_ERR_PATTERNS);

  // Patterns under one pointer are one pattern, read once.
  rows = load_bytes(build(1));
  ASSERT_TRUE(rows) << module_error_text(last_load_error());
  EXPECT_EQ(rows->channel_count, 1);
  // The hundred cells of a row all address one channel, and a single instrument and note remain.
  // The last pattern and last row show that the table was followed to its end.
  EXPECT_EQ(row_text(*rows, 2999, 0, 63), "2:0 1:48");
  EXPECT_EQ(rows->pattern_tracks[2999], rows->pattern_tracks[0]);  // one track shared
}

TEST(S3mDamaged, RandomBytesChanged) {
  const Bytes original = make_scream(SONG);
  // Offset 105 is the first pattern pointer, after three orders and three sample pointers, so the
  // range covers what lies ahead of the first pattern.
  const size_t tables_end = le16(original, 96 + 3 + 6) * size_t{16};
  // The fixed seed makes every run produce the same files, so a failing mutation number can be
  // reproduced.
  std::mt19937 random(3316);
  for (int i = 0; i < 3000; ++i) {
    Bytes file = original;
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int c = 0; c < changes; ++c) {
      // Three of four changes fall ahead of the patterns, where counts and pointers steer the
      // loader. The rest can hit any byte of the file.
      const size_t at = random() % 4 ? random() % tables_end : random() % file.size();
      file[at] = static_cast<uint8_t>(random());
    }
    const std::string what = "mutation " + std::to_string(i);
    // Even mutations load in curious mode, so both ways of reading the orders meet damaged data.
    ModulePtr m = load_bytes(file, 32, i % 2 == 0);
    if (m) {
      expect_well_formed(*m, what);
    } else {
      EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << what;
    }
    // A fatal assertion inside a called function leaves only that function, so the loop has to
    // stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}
