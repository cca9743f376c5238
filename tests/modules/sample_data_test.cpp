// Sample data: the formats of the files into signed 16-bit frames, the
// padding behind the data, samples the file cannot hold, and packed data.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "readers/modules/module_error.h"
#include "readers/modules/sample_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<int16_t>;

// Loads `length` frames of `flags` data from `file`; the frames without padding.
Frames load(const Bytes& file, uint16_t flags, uint32_t length, int* error = nullptr,
            ModuleSample* out = nullptr) {
  ModuleSample s;
  s.flags = flags;
  s.length = length;
  ByteReader in(file.data(), file.size());
  // The loader changes the sample itself: length, loop and flags may differ afterwards, so the
  // checks below use s.length and not the argument.
  const int e = load_sample_data(in, s);
  if (error) *error = e;
  if (out) *out = s;
  if (e || s.data.empty()) return {};
  // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
  // function that returns frames.
  EXPECT_EQ(s.data.size(), size_t{s.length} + MODULE_SAMPLE_PADDING);
  // Whatever format the file had, the flags must describe the frames as they now lie in memory.
  EXPECT_EQ(s.flags & SAMPLE_FORMAT_BITS, SAMPLE_MEMORY_FORMAT);
  return Frames(s.data.begin(), s.data.begin() + s.length);
}

// Impulse Tracker packed bits: fields of any width, lowest bit first.
struct BitWriter {
  Bytes bytes;
  // Counts the bits taken in the last byte. Starting at 8 means full, so the first put appends a
  // byte.
  int used = 8;
  // A field may cross bytes: 10 in 9 bits fills one byte with 0x0A and puts its ninth bit, a 0,
  // into the next, where the following field goes on at bit 1.
  void put(uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if (value & (1u << i)) bytes.back() |= static_cast<uint8_t>(1u << used);
      ++used;
    }
  }
  // One block: its byte count, then the bits.
  Bytes block() const {
    Bytes b(bytes.size() + 2);
    // The count is stored low byte first and leaves out its own two bytes.
    b[0] = static_cast<uint8_t>(bytes.size());
    b[1] = static_cast<uint8_t>(bytes.size() >> 8);
    std::copy(bytes.begin(), bytes.end(), b.begin() + 2);
    return b;
  }
};

}  // namespace

TEST(SampleData, FormatsBecomeSigned16BitFrames) {
  struct Case {
    const char* what;
    uint16_t flags;
    Bytes file;
    uint32_t length;
    Frames expected;
  };
  // The length counts frames, not values. Delta bytes 1, 1, 0xFE add up to 1, 2, 0. Stereo values
  // come in pairs and are averaged: 100 and 300 give 200, -4 and -6 give -5.
  const Case cases[] = {
      {"unsigned 8-bit", 0, {0x80, 0xFF, 0x00}, 3, {0, 0x7F00, -32768}},
      {"signed 8-bit", SAMPLE_SIGNED, {0x80, 0x7F, 0x01}, 3, {-32768, 0x7F00, 0x0100}},
      {"16-bit little-endian", SAMPLE_16BIT | SAMPLE_SIGNED, {0x34, 0x12, 0xFF, 0xFF}, 2,
       {0x1234, -1}},
      {"16-bit big-endian", SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_BIG_ENDIAN, {0x12, 0x34}, 1,
       {0x1234}},
      {"unsigned 16-bit", SAMPLE_16BIT, {0x00, 0x80, 0xFF, 0xFF}, 2, {0, 0x7FFF}},
      {"delta 8-bit", SAMPLE_SIGNED | SAMPLE_DELTA, {1, 1, 0xFE}, 3, {0x0100, 0x0200, 0}},
      {"delta 16-bit", SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_DELTA, {10, 0, 5, 0, 0xFB, 0xFF}, 3,
       {10, 15, 10}},
      {"stereo 16-bit", SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_STEREO,
       {100, 0, 44, 1, 0xFC, 0xFF, 0xFA, 0xFF}, 2, {200, -5}},
      {"stereo 8-bit", SAMPLE_SIGNED | SAMPLE_STEREO, {0x7F, 0x7F, 0x80, 0x80}, 2,
       {0x7F00, -32768}},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.file, c.flags, c.length), c.expected) << c.what;
}

TEST(SampleData, LongChunkedDeltaSampleKeepsItsRunningSum) {
  Bytes file(5000, 1);  // +1 per frame, across the 2048-value chunks
  // The running sum wraps at 8 bits: frame 254 is 255 in the upper byte, which is -256 as a signed
  // frame, and frame 255 is back at 0.
  const Frames f = load(file, SAMPLE_SIGNED | SAMPLE_DELTA, 5000);
  ASSERT_EQ(f.size(), 5000u);
  for (size_t i = 0; i < f.size(); ++i)
    ASSERT_EQ(static_cast<uint16_t>(f[i]), static_cast<uint16_t>(((i + 1) & 0xFF) << 8)) << i;
}

TEST(SampleData, PaddingContinuesTheLoop) {
  Bytes file(300);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* what;
    uint16_t flags;
    uint32_t loop_start, loop_end;
    std::vector<uint32_t> source;  // the frame each padding frame repeats
  };
  std::vector<uint32_t> forward, backward, none, short_bidi;
  // Forward padding goes on from the loop start and bidirectional padding walks back from the last
  // loop frame. The short loop 2 to 5 gives 4, 3, 2 and then stays on frame 2, because walking
  // further would leave the loop.
  for (uint32_t t = 0; t < 16; ++t) {
    forward.push_back(100 + t);
    backward.push_back(199 - t);
    short_bidi.push_back(t < 3 ? 4 - t : 2);
  }
  const Case cases[] = {
      {"forward loop", SAMPLE_SIGNED | SAMPLE_LOOP, 100, 200, forward},
      {"bidirectional loop", SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_BIDI, 100, 200, backward},
      {"bidirectional loop shorter than the padding",
       SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_BIDI, 2, 5, short_bidi},
  };
  for (const Case& c : cases) {
    ModuleSample s;
    s.flags = c.flags;
    s.length = 300;
    s.loop_start = c.loop_start;
    s.loop_end = c.loop_end;
    ByteReader in(file.data(), file.size());
    ASSERT_EQ(load_sample_data(in, s), 0) << c.what;
    // The padding is looked for at loop_end, which lies inside the 300 frames, so it replaces the
    // sample's own frames there.
    for (uint32_t t = 0; t < 16; ++t)
      EXPECT_EQ(s.data[c.loop_end + t], s.data[c.source[t]]) << c.what << " frame " << t;
  }
  ModuleSample plain;
  plain.flags = SAMPLE_SIGNED;
  plain.length = 300;
  ByteReader in(file.data(), file.size());
  ASSERT_EQ(load_sample_data(in, plain), 0);
  // Without a loop the padding is silence and starts behind the last frame.
  for (uint32_t t = 0; t < 16; ++t) EXPECT_EQ(plain.data[300 + t], 0);
}

TEST(SampleData, SamplesTheFileCannotHoldAreCut) {
  const Bytes file = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // 16-bit frames: five fit; the loop 2..40 ends with the data.
  ModuleSample looped;
  looped.flags = SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP;
  looped.length = 1000;
  looped.loop_start = 2;
  looped.loop_end = 40;
  ByteReader in(file.data(), file.size());
  ASSERT_EQ(load_sample_data(in, looped), 0);
  // The length is cut first and the loop end then follows it: 10 bytes hold 5 frames, so 40
  // becomes 5 and the loop 2 to 5 survives.
  EXPECT_EQ(looped.length, 5u);
  EXPECT_EQ(looped.loop_end, 5u);
  EXPECT_TRUE(looped.looping());
  EXPECT_EQ(looped.data.size(), 5u + 16);

  // A loop that starts past the data is dropped.
  ModuleSample late;
  late.flags = SAMPLE_SIGNED | SAMPLE_LOOP;
  late.length = 100;
  late.loop_start = 50;
  late.loop_end = 90;
  ByteReader in2(file.data(), file.size());
  ASSERT_EQ(load_sample_data(in2, late), 0);
  EXPECT_EQ(late.length, 10u);
  // After the cut to 10 frames the loop start of 50 has nothing left to repeat.
  EXPECT_FALSE(late.looping());

  // Data placed past the end of the file: nothing to load.
  ModuleSample s;
  s.flags = SAMPLE_SIGNED;
  s.length = 4;
  s.file_offset = 100;
  ByteReader in3(file.data(), file.size());
  // A sample without any data is no error: it comes back with length 0 and no padding either.
  EXPECT_EQ(load_sample_data(in3, s), 0);
  EXPECT_EQ(s.length, 0u);
  EXPECT_TRUE(s.data.empty());

  // Data at an offset.
  ModuleSample placed;
  placed.flags = SAMPLE_SIGNED;
  placed.length = 2;
  placed.file_offset = 8;
  ByteReader in4(file.data(), file.size());
  ASSERT_EQ(load_sample_data(in4, placed), 0);
  // The offset counts bytes from the start of the file: byte 8 holds 9.
  EXPECT_EQ(placed.data[0], 9 << 8);
  EXPECT_EQ(placed.data[1], 10 << 8);
}

TEST(SampleData, Packed8BitWithWidthChanges) {
  BitWriter w;
  Frames expected;
  int8_t last = 0;
  // Writes one packed difference and keeps the expected frame in step with it. A negative one is
  // cut to the field's width: -3 in 3 bits is 5. The running sum wraps at 8 bits as the samples
  // do.
  auto difference = [&](int d, int width) {
    // At the widest width a difference is the plain 8-bit value.
    w.put(static_cast<uint32_t>(d) & (width == 9 ? 0xFFu : (1u << width) - 1), width);
    last = static_cast<int8_t>(last + d);
    expected.push_back(static_cast<int16_t>(last * 256));
  };
  // Packed 8-bit data starts at width 9, where a set ninth bit marks a width change instead of a
  // difference.
  difference(10, 9);
  difference(-3, 9);
  w.put(258, 9);               // width 258 - 255 = 3
  difference(2, 3);
  difference(-3, 3);
  w.put(4, 3);                 // 2^(w-1): a width change follows
  w.put(6, 3);                 // 6 + 1 = 7, at least 3: width 8
  // At width 8 the values 124 to 131 are width changes. 100 lies below them and -50, stored as
  // 206, above, so both pass as differences.
  difference(100, 8);
  difference(-50, 8);
  w.put(131, 8);               // border 123 + 8: width 8 + 1 = 9
  difference(1, 9);
  const Bytes file = w.block();
  EXPECT_EQ(load(file, SAMPLE_SIGNED | SAMPLE_IT_PACKED, static_cast<uint32_t>(expected.size())),
            expected);
}

TEST(SampleData, Packed16Bit) {
  BitWriter w;
  Frames expected;
  int16_t last = 0;
  for (int d : {1000, -30000, 5, 0x7FFF}) {
    // Packed 16-bit data starts at width 17. The mask keeps the top bit clear, which makes the
    // field a difference and not a width change.
    w.put(static_cast<uint32_t>(d) & 0xFFFF, 17);
    last = static_cast<int16_t>(last + d);
    expected.push_back(last);
  }
  EXPECT_EQ(load(w.block(), SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_IT_PACKED, 4), expected);
}

TEST(SampleData, BadPackedDataFails) {
  int error = 0;
  BitWriter too_wide;
  too_wide.put(256 + 20, 9);  // width 21
  // Enough bits for one field of 21, so the block does not simply run out behind the width change.
  too_wide.put(0, 24);
  load(too_wide.block(), SAMPLE_SIGNED | SAMPLE_IT_PACKED, 2, &error);
  EXPECT_EQ(error, MODULE_ERR_PACKED);

  BitWriter short_block;
  short_block.put(5, 9);
  // The 9-bit field takes two bytes, which leaves 7 bits, too few for the second of the three
  // values.
  load(short_block.block(), SAMPLE_SIGNED | SAMPLE_IT_PACKED, 3, &error);  // runs out
  EXPECT_EQ(error, MODULE_ERR_PACKED);

  // More values than the bytes could ever hold, refused before any allocation.
  const Bytes tiny = {2, 0, 0, 0};
  // The block has 16 bits for more than four billion frames. Adding the 16 padding frames to this
  // length would also wrap a 32-bit count to 0.
  load(tiny, SAMPLE_SIGNED | SAMPLE_IT_PACKED, 0xFFFFFFF0u, &error);
  EXPECT_EQ(error, MODULE_ERR_PACKED);
}
