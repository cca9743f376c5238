/*
 * Drives the AIFF output mode through open, write and close, then reads the file back and compares
 * bytes at fixed offsets with the expected big-endian values. Sizes, frame count and sample rate
 * are checked in the header on disk. Sample encoding is checked in memory, by encoding one frame
 * after the mode has been opened.
 */
#include <gtest/gtest.h>

#include <vector>

#include "output/play_mode.h"
#include "output_test_support.h"
#include "support/test_paths.h"

TEST(AiffWriter, HeaderAndFinalSizes) {
  ModeGuard guard;
  std::string path = temp_dir() + "/out.aiff";
  set_output_name(&aiff_play_mode, path.c_str());
  ASSERT_EQ(aiff_play_mode.open_output(), 0);
  auto h = read_file(path);
  ASSERT_EQ(h.size(), 54u);
  // The three size fields hold all ones until close_output fills them in, since the length is not
  // known while samples still arrive.
  EXPECT_EQ(be32(h, 4), 0xFFFFFFFFu);
  EXPECT_EQ(be32(h, 22), 0xFFFFFFFFu);
  EXPECT_EQ(be32(h, 42), 0xFFFFFFFFu);

  ASSERT_EQ(write_pattern(aiff_play_mode, 4000, 1000), 4000);
  EXPECT_EQ(aiff_play_mode.close_output(), 0);
  h = read_file(path);
  ASSERT_EQ(h.size(), 54u + 4000);
  EXPECT_EQ(text_at(h, 0, 4), "FORM");
  // The FORM size leaves out its own 8-byte chunk header: 54 + 4000 - 8 = 4046.
  EXPECT_EQ(be32(h, 4), 4046u);
  EXPECT_EQ(text_at(h, 8, 8), "AIFFCOMM");
  EXPECT_EQ(be32(h, 16), 18u);
  EXPECT_EQ(be16(h, 20), 2u);
  // This counts frames, not bytes: 4000 bytes / (2 channels x 2 bytes) = 1000.
  EXPECT_EQ(be32(h, 22), 1000u);
  EXPECT_EQ(be16(h, 26), 16u);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 28, h.begin() + 38),
            (std::vector<uint8_t>{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(text_at(h, 38, 4), "SSND");
  // The SSND size covers the samples and the two 4-byte fields before them: 4000 + 8.
  EXPECT_EQ(be32(h, 42), 4008u);
  EXPECT_EQ(be32(h, 46), 0u);
  EXPECT_EQ(be32(h, 50), 0u);
}

TEST(AiffWriter, RateAsExtendedPrecision) {
  // The rate is an 80-bit float: exponent biased by 16383, then a mantissa with its top bit set.
  // 8000 is 0x1F40 with highest bit 12, so the exponent is 0x400B and the mantissa starts 0xFA00.
  struct Case {
    int32_t rate;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {8000, {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
      {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {33075, {0x40, 0x0E, 0x81, 0x33, 0, 0, 0, 0, 0, 0}},
      {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ModeGuard guard;
    std::string path = temp_dir() + "/out.aiff";
    aiff_play_mode.rate = c.rate;
    set_output_name(&aiff_play_mode, path.c_str());
    ASSERT_EQ(aiff_play_mode.open_output(), 0);
    aiff_play_mode.control_output(REQ_PLAY_START, nullptr);  // a song, if an empty one
    aiff_play_mode.close_output();
    auto h = read_file(path);
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + 28, h.begin() + 38), c.bytes) << c.rate;
  }
}

TEST(AiffWriter, SamplesAreSignedBigEndianWhateverTheModifiers) {
  for (const char* modifiers : {"a", "ax", "au", "aux", "a8u", "aU", "aA1"}) {
    ModeGuard guard;
    ASSERT_EQ(select_output_mode(modifiers), 0);
    set_output_name(&aiff_play_mode, (temp_dir() + "/out.aiff").c_str());
    ASSERT_EQ(aiff_play_mode.open_output(), 0);
    int32_t e = aiff_play_mode.encoding;
    EXPECT_EQ(e & (ENC_ULAW | ENC_ALAW), 0) << modifiers;
    EXPECT_TRUE(e & ENC_SIGNED) << modifiers;
    // One stereo frame, encoded in place: 1000 becomes 0x03E8 and -1000 becomes 0xFC18.
    int32_t mix[2] = {1000 << 13, -(1000 << 13)};
    long n = encode_samples(mix, 1);
    auto* out = reinterpret_cast<const uint8_t*>(mix);
    if (e & ENC_16BIT) {
      ASSERT_EQ(n, 4) << modifiers;
      EXPECT_EQ(out[0], 0x03);
      EXPECT_EQ(out[1], 0xE8);
      EXPECT_EQ(out[2], 0xFC);
      EXPECT_EQ(out[3], 0x18);
    } else {
      ASSERT_EQ(n, 2) << modifiers;
      // Eight bits keep only the high byte of each 16-bit value, so -1000 gives 0xFC, which is -4.
      EXPECT_EQ(out[0], 0x03);
      EXPECT_EQ(out[1], 0xFC);
    }
  }
}
