/*
 * Feeds fixed-point mix values to the sample encoder and compares the bytes, byte counts, encoding
 * names and change notices with worked-out tables. The encoder writes over its input buffer, so a
 * buffer is filled afresh before an encoding call and its first bytes are then read back as
 * output. Two entry points are covered: one takes the encoding as an argument, the other takes it
 * from the global `play_mode`, which must be set first. The last test uses the encoder as its own
 * reference, checking long runs against single-sample calls.
 */
#include "output/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "output/play_mode.h"
#include "output_test_support.h"
#include "support/capture_interface.h"

namespace {

// Mix values around and beyond the 16-bit full scale (2^28).
const int32_t MIX[] = {0, 1000 << 13, -(1000 << 13), 0x10000000, -0x10000001};

// Encodes the five MIX values as one channel. The result lies at the start of the 32-bit buffer
// itself, so the first n bytes are copied out; n is 5 for one-byte encodings and 10 for 16-bit.
std::vector<uint8_t> encode_mono(int32_t encoding) {
  std::vector<int32_t> buffer(std::begin(MIX), std::end(MIX));
  long n = encode_samples_as(encoding | ENC_MONO, buffer.data(), 5);
  std::vector<uint8_t> out(n);
  std::memcpy(out.data(), buffer.data(), n);
  return out;
}

}  // namespace

// Eight-bit output is the mix value shifted right by 21, rounding down, then clipped. 1000 << 13
// is about 3.9 steps, giving 3, while its negative gives -4 (0xFC). 2^28 would be 128 and clips to
// 0x7F. The unsigned row is the signed one with the top bit flipped: 0x03 becomes 0x83.
TEST(EncodeSamples, EightBitAndLawBytes) {
  struct Case {
    int32_t encoding;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x80, 0x83, 0x7C, 0xFF, 0x00}},
      {ENC_SIGNED, {0x00, 0x03, 0xFC, 0x7F, 0x80}},
      {ENC_ULAW, {0xFF, 0xCE, 0x4E, 0x80, 0x00}},
      {ENC_ALAW, {0xD5, 0xFA, 0x7A, 0xAA, 0x2A}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_mono(c.encoding), c.bytes) << encoding_name(c.encoding);
}

TEST(EncodeSamples, SixteenBitValuesInEveryByteOrder) {
  const int16_t expected[] = {0, 1000, -1000, 32767, -32768};
  for (int32_t order : {ENC_SWAP_FOR_LITTLE_ENDIAN, ENC_SWAP_FOR_BIG_ENDIAN}) {
    for (bool is_signed : {true, false}) {
      std::vector<uint8_t> out = encode_mono(ENC_16BIT | order | (is_signed ? ENC_SIGNED : 0));
      ASSERT_EQ(out.size(), 10u);
      for (int i = 0; i < 5; ++i) {
        // Unsigned output is the signed value with its top bit flipped, so 1000 (0x03E8) is
        // expected as 0x83E8 and -32768 as 0.
        uint16_t v = static_cast<uint16_t>(expected[i]) ^ (is_signed ? 0 : 0x8000);
        // Assembled from single bytes, so the check does not depend on the byte order of the host.
        uint16_t got = order == ENC_SWAP_FOR_BIG_ENDIAN ? (out[2 * i] << 8 | out[2 * i + 1])
                                                        : (out[2 * i + 1] << 8 | out[2 * i]);
        EXPECT_EQ(got, v) << "value " << i << " signed " << is_signed << " order " << order;
      }
    }
  }
}

// Ten frames go in. Stereo 16-bit gives 10 * 2 * 2 = 40 bytes, and mono mu-law gives 10.
TEST(EncodeSamples, UsesTheSelectedModeAndCountsBytes) {
  ModeGuard guard;
  play_mode = &wav_play_mode;
  struct Case {
    int32_t encoding;
    long bytes;
  } cases[] = {{ENC_SIGNED | ENC_16BIT, 40}, {0, 20}, {ENC_ULAW, 20}, {ENC_ULAW | ENC_MONO, 10}};
  for (const auto& c : cases) {
    wav_play_mode.encoding = c.encoding;
    // Twenty values cover ten stereo frames; the mono row reads just the first ten.
    std::vector<int32_t> buffer(20, 0);
    EXPECT_EQ(encode_samples(buffer.data(), 10), c.bytes) << encoding_name(c.encoding);
    EXPECT_EQ(bytes_per_frame(c.encoding) * 10, c.bytes);
  }
  // Encoded mu-law silence from a zeroed buffer fills every output byte.
  wav_play_mode.encoding = ENC_ULAW;
  std::vector<int32_t> buffer(20, 0);
  long n = encode_samples(buffer.data(), 10);
  auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
  for (long i = 0; i < n; ++i) EXPECT_EQ(bytes[i], 0xFF);
}

// The low bits read as 0x01 mono, 0x02 signed, 0x04 16-bit, 0x08 mu-law, 0x10 A-law and 0x20 swap.
// Mono names leave the swap out, so 0x27 and 0x07 share one name.
TEST(EncodingName, EveryRow) {
  struct Case {
    int32_t encoding;
    const char* name;
  } cases[] = {
      {0x26, "16bit (swap)"},          {0x27, "16bit (mono)"},
      {0x24, "unsigned 16bit (swap)"}, {0x25, "unsigned 16bit (mono)"},
      {0x06, "16bit"},                 {0x07, "16bit (mono)"},
      {0x04, "unsigned 16bit"},        {0x05, "unsigned 16bit (mono)"},
      {0x08, "U-law"},                 {0x09, "U-law (mono)"},
      {0x10, "A-law"},                 {0x11, "A-law (mono)"},
      {0x02, "8bit"},                  {0x03, "8bit (mono)"},
      {0x00, "unsigned 8bit"},         {0x01, "unsigned 8bit (mono)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(encoding_name(c.encoding), c.name) << c.encoding;
}

// A notice depends on the name, not on the bits: 0x22 becomes 0x02 silently because both are
// called `8bit`.
TEST(AdjustEncoding, NormalisesAndNoticesNameChanges) {
  CaptureInterface capture;
  capture.record.verbosity = LEVEL_NOISY;
  CaptureScope scope(capture);
  struct Case {
    int32_t encoding, add, remove, result;
    const char* notice;  // null: none
  } cases[] = {
      {0x26, ENC_SIGNED, ENC_SWAP, 0x06,
       "Notice: Audio encoding is changed `16bit (swap)' to `16bit'"},
      {0x02, 0, ENC_SIGNED, 0x00, "Notice: Audio encoding is changed `8bit' to `unsigned 8bit'"},
      {0x06, ENC_SIGNED, ENC_SWAP, 0x06, nullptr},
      // A law clears signed, 16-bit and swap; 8-bit has no byte order.
      {0x2E, 0, 0, 0x08, "Notice: Audio encoding is changed `16bit (swap)' to `U-law'"},
      {0x22, 0, 0, 0x02, nullptr},
      // Mono names do not tell the byte order apart: no notice.
      {0x07, ENC_SWAP, 0, 0x27, nullptr},
  };
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_EQ(adjust_encoding(c.encoding, c.add, c.remove), c.result) << c.encoding;
    if (c.notice) {
      // Fatal on a mismatch, since the next lines index the first message.
      ASSERT_EQ(capture.messages.size(), 1u);
      EXPECT_EQ(capture.messages[0].text, c.notice);
      EXPECT_EQ(capture.messages[0].type, MSG_WARNING);
      EXPECT_EQ(capture.messages[0].level, LEVEL_NOISY);
    } else {
      EXPECT_TRUE(capture.messages.empty()) << capture.all_text();
    }
  }
}

TEST(EncodeSamples, LongBuffersMatchTheValueRulesInEveryEncoding) {
  // Long enough for the vector steps and their leftovers; values across and
  // beyond the full scale of both widths.
  std::vector<int32_t> mix(1003);
  // The product is formed in 64 bits because it passes the 32-bit range from i = 1 on. The
  // remainder minus 0x18000000 spreads values over 1.5 times the 16-bit full scale on both sides,
  // so clipping is exercised too.
  for (size_t i = 0; i < mix.size(); ++i)
    mix[i] = static_cast<int32_t>((static_cast<int64_t>(i) * 2654435761LL) % 0x30000000LL) -
             0x18000000;
  const int32_t encodings[] = {ENC_16BIT | ENC_SIGNED, ENC_16BIT, ENC_16BIT | ENC_SIGNED | ENC_SWAP,
                               ENC_16BIT | ENC_SWAP, ENC_SIGNED, 0, ENC_ULAW, ENC_ALAW};
  for (int32_t e : encodings) {
    for (int32_t channels : {0, static_cast<int32_t>(ENC_MONO)}) {
      std::vector<int32_t> buffer = mix;
      // An odd count leaves a remainder for steps of two or more values. Stereo needs pairs, so it
      // takes 501 frames, 1002 values, and leaves the last one out.
      const long frames = channels ? 1003 : 501;
      const long values = channels ? frames : 2 * frames;
      const long n = encode_samples_as(e | channels, buffer.data(), frames);
      const auto* out = reinterpret_cast<const uint8_t*>(buffer.data());
      for (long i = 0; i < values; ++i) {
        // A lone sample is too short for a vector step, so its bytes serve as the reference for
        // the same value inside the long run.
        std::vector<int32_t> one = {mix[i]};
        const long m = encode_samples_as(e | ENC_MONO, one.data(), 1);
        const auto* expect = reinterpret_cast<const uint8_t*>(one.data());
        ASSERT_EQ(n, values * m) << encoding_name(e);
        for (long b = 0; b < m; ++b)
          ASSERT_EQ(out[i * m + b], expect[b]) << encoding_name(e) << " value " << i;
      }
    }
  }
}
