/*
 * Drives the RIFF WAVE mode through open, write and close, and reads the file back from disk to
 * check its 44-byte header and the samples behind it. The header is first written with placeholder
 * sizes, then rewritten in place as data accumulates and once more at close. Reading before close
 * shows what a program would find in a file still being written.
 */
#include <gtest/gtest.h>

#include "output/play_mode.h"
#include "output_test_support.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

TEST(WavWriter, FormatChunkForEachEncoding) {
  struct Case {
    int32_t encoding, rate;
    uint32_t tag, channels, bytes_per_second, align, bits;
  } cases[] = {
      {ENC_SIGNED | ENC_16BIT, 44100, 1, 2, 176400, 4, 16},
      {ENC_SIGNED | ENC_16BIT | ENC_MONO, 22050, 1, 1, 44100, 2, 16},
      {ENC_ULAW | ENC_MONO, 8000, 7, 1, 8000, 1, 8},
      {ENC_ALAW, 8000, 6, 2, 16000, 2, 8},
      {0, 32000, 1, 2, 64000, 2, 8},
      {ENC_MONO, 32000, 1, 1, 32000, 1, 8},
  };
  for (const auto& c : cases) {
    ModeGuard guard;
    std::string path = temp_dir() + "/out.wav";
    wav_play_mode.encoding = c.encoding;
    wav_play_mode.rate = c.rate;
    set_output_name(&wav_play_mode, path.c_str());
    ASSERT_EQ(wav_play_mode.open_output(), 0);
    EXPECT_EQ(wav_play_mode.flags & MODE_AUTO_NAME, 0);
    // Until the first rewrite both sizes are placeholders.
    auto h = read_file(path);
    ASSERT_EQ(h.size(), 44u);
    EXPECT_EQ(le32(h, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(h, 40), 0xFFFFFFFFu);
    wav_play_mode.control_output(REQ_PLAY_START, nullptr);  // a song, if an empty one
    wav_play_mode.close_output();
    h = read_file(path);
    ASSERT_EQ(h.size(), 44u);
    SCOPED_TRACE(encoding_name(c.encoding));
    EXPECT_EQ(text_at(h, 0, 4), "RIFF");
    EXPECT_EQ(text_at(h, 8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(h, 16), 16u);
    EXPECT_EQ(le16(h, 20), c.tag);
    EXPECT_EQ(le16(h, 22), c.channels);
    EXPECT_EQ(le32(h, 24), static_cast<uint32_t>(c.rate));
    // Rate times align, where align is channels times bytes per sample: 44100 * 2 * 2 = 176400 for
    // 16-bit stereo.
    EXPECT_EQ(le32(h, 28), c.bytes_per_second);
    EXPECT_EQ(le16(h, 32), c.align);
    EXPECT_EQ(le16(h, 34), c.bits);
    EXPECT_EQ(text_at(h, 36, 4), "data");
    // The RIFF size leaves out its own first 8 bytes, so an empty file has 44 - 8 = 36.
    EXPECT_EQ(le32(h, 4), 36u);
    EXPECT_EQ(le32(h, 40), 0u);
  }
}

TEST(WavWriter, HeaderRewrittenEvery128KiBAndAtClose) {
  ModeGuard guard;
  CaptureInterface capture;
  capture.record.verbosity = LEVEL_DEBUG;
  CaptureScope scope(capture);
  std::string path = temp_dir() + "/out.wav";
  set_output_name(&wav_play_mode, path.c_str());
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  ASSERT_EQ(write_pattern(wav_play_mode, 0x20000), 0x20000);
  auto h = read_file(path);
  // 0x20000 data bytes plus the 36 (0x24) header bytes that count.
  EXPECT_EQ(le32(h, 4), 0x20024u);
  EXPECT_EQ(le32(h, 40), 0x20000u);
  EXPECT_TRUE(capture.has_message(path + ": Update RIFF WAVE header (size=131072)"));

  // The next rewrite is due at 0x40000: not yet after 0x30000.
  ASSERT_EQ(write_pattern(wav_play_mode, 0x10000), 0x10000);
  h = read_file(path);
  EXPECT_EQ(le32(h, 40), 0x20000u);
  // The data is already on disk while the header still gives the older size.
  EXPECT_EQ(h.size(), 44u + 0x30000);

  EXPECT_EQ(wav_play_mode.close_output(), 0);
  EXPECT_EQ(wav_play_mode.fd, -1);
  h = read_file(path);
  EXPECT_EQ(le32(h, 4), 0x30024u);
  EXPECT_EQ(le32(h, 40), 0x30000u);
  // The samples follow the header untouched.
  EXPECT_EQ(h[44 + 1], 7);
  // The pattern restarts with each write_pattern call, so byte 3 of the second call is 3 * 7 = 21.
  // Finding it here shows that writing resumed at the end of the data after the header rewrite.
  EXPECT_EQ(h[44 + 0x20000 + 3], 21);
}

TEST(WavWriter, SmallFileGetsFinalSizes) {
  ModeGuard guard;
  std::string path = temp_dir() + "/out.wav";
  set_output_name(&wav_play_mode, path.c_str());
  ASSERT_EQ(wav_play_mode.open_output(), 0);
  // Pieces of 300, 300, 300 and 100 bytes stay far below the 128 KiB step, so the sizes checked
  // below come from close alone.
  ASSERT_EQ(write_pattern(wav_play_mode, 1000, 300), 1000);
  EXPECT_EQ(wav_play_mode.close_output(), 0);
  auto h = read_file(path);
  ASSERT_EQ(h.size(), 1044u);
  EXPECT_EQ(le32(h, 4), 1036u);
  EXPECT_EQ(le32(h, 40), 1000u);
}
