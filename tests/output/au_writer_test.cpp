/*
 * Checks the AU output mode by writing small files and reading their big-endian header fields
 * back. The mode string given to select_output_mode chooses encoding and channels, and opening the
 * mode settles what the header and encode_samples use. The last test looks at encoded samples in
 * memory instead of the file.
 */
#include <gtest/gtest.h>

#include "output/play_mode.h"
#include "output_test_support.h"
#include "support/test_paths.h"

TEST(AuWriter, HeaderWithAnnotation) {
  ModeGuard guard;
  std::string dir = temp_dir();
  std::string path = dir + "/x.au";
  ASSERT_EQ(select_output_mode("u"), 0);
  set_output_name(&au_play_mode, path.c_str());
  ASSERT_EQ(au_play_mode.open_output(), 0);
  ASSERT_EQ(write_pattern(au_play_mode, 500), 500);
  EXPECT_EQ(au_play_mode.close_output(), 0);
  auto h = read_file(path);
  // The annotation is the output path itself, placed straight after the 24 fixed bytes with no
  // padding, so the data offset changes with the length of the path.
  uint32_t offset = 24 + path.size();
  ASSERT_EQ(h.size(), offset + 500);
  EXPECT_EQ(text_at(h, 0, 4), ".snd");
  EXPECT_EQ(be32(h, 4), offset);
  EXPECT_EQ(be32(h, 8), 500u);
  EXPECT_EQ(be32(h, 12), 1u);
  EXPECT_EQ(be32(h, 16), 8000u);
  EXPECT_EQ(be32(h, 20), 1u);
  EXPECT_EQ(text_at(h, 24, path.size()), path);
}

TEST(AuWriter, EncodingCodes) {
  struct Case {
    const char* modifiers;
    // Format codes of the AU header: 1 is u-law, 2 is 8-bit linear, 3 is 16-bit linear and 27 is
    // A-law.
    uint32_t code, channels;
  } cases[] = {{"u", 1, 1}, {"uA", 27, 1}, {"u1", 3, 1}, {"uS1", 3, 2}, {"ul", 2, 1}};
  for (const auto& c : cases) {
    ModeGuard guard;
    ASSERT_EQ(select_output_mode(c.modifiers), 0);
    std::string path = temp_dir() + "/x.au";
    set_output_name(&au_play_mode, path.c_str());
    ASSERT_EQ(au_play_mode.open_output(), 0);
    au_play_mode.control_output(REQ_PLAY_START, nullptr);  // a song, if an empty one
    au_play_mode.close_output();
    auto h = read_file(path);
    EXPECT_EQ(be32(h, 12), c.code) << c.modifiers;
    EXPECT_EQ(be32(h, 20), c.channels) << c.modifiers;
  }
}

TEST(AuWriter, LinearSamplesAreSignedBigEndian) {
  ModeGuard guard;
  ASSERT_EQ(select_output_mode("u1"), 0);
  set_output_name(&au_play_mode, (temp_dir() + "/x.au").c_str());
  ASSERT_EQ(au_play_mode.open_output(), 0);
  // One mono sample, encoded in place: -1000 is 0xFC18, high byte first.
  int32_t mix[1] = {-(1000 << 13)};
  ASSERT_EQ(encode_samples(mix, 1), 2);
  auto* out = reinterpret_cast<const uint8_t*>(mix);
  EXPECT_EQ(out[0], 0xFC);
  EXPECT_EQ(out[1], 0x18);

  // 8-bit linear becomes signed too.
  au_play_mode.close_output();
  au_play_mode.encoding = ENC_MONO;
  ASSERT_EQ(au_play_mode.open_output(), 0);
  EXPECT_EQ(au_play_mode.encoding, ENC_SIGNED | ENC_MONO);
}
