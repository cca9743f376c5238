/*
 * Pins down how ByteReader walks a caller's byte array: the tests build small arrays, read from
 * them and check values, position and the run-out state. A number that does not fit in the
 * remaining bytes yields zero and the failure sticks, so a parser can read several fields and ask
 * ok() once. A sub-reader keeps that state apart from its parent's.
 */
#include "common/byte_reader.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ByteReader, ReadsIntegersInBothByteOrders) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x81};
  ByteReader r(data, sizeof data);
  EXPECT_EQ(r.u16le(), 0x3412);
  EXPECT_EQ(r.u16be(), 0x5678);
  r.seek(0);
  EXPECT_EQ(r.u32le(), 0x78563412u);
  EXPECT_EQ(r.u32be(), 0x9ABCDEF0u);
  EXPECT_EQ(r.s8(), -127);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.at_end());
  r.seek(1);
  EXPECT_EQ(r.u24be(), 0x345678u);
  r.seek(4);
  // The cast is needed because 0xBC9A is the int 48282, while the signed 16-bit reading of the
  // same bits is -17254.
  EXPECT_EQ(r.s16le(), static_cast<int16_t>(0xBC9A));
}

TEST(ByteReader, RunningOutIsStickyAndYieldsZeros) {
  const uint8_t data[] = {1, 2, 3};
  ByteReader r(data, sizeof data);
  EXPECT_EQ(r.u16le(), 0x0201);
  EXPECT_EQ(r.u32le(), 0u);  // only one byte left: refused whole
  EXPECT_TRUE(r.ran_out());
  EXPECT_EQ(r.u8(), 0);
  EXPECT_FALSE(r.ok());
}

TEST(ByteReader, ReadCopiesWhatThereIsAndZeroFills) {
  const uint8_t data[] = {'a', 'b'};
  ByteReader r(data, sizeof data);
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(r.read(out, 4));
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 'b');
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 0);
  EXPECT_TRUE(r.ran_out());
}

TEST(ByteReader, SubReaderIsConfinedToItsChunk) {
  const uint8_t data[] = {4, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  ByteReader r(data, sizeof data);
  uint32_t n = r.u32le();
  ByteReader chunk = r.sub(n);
  EXPECT_EQ(chunk.size(), 4u);
  // Asking for ten characters exhausts the four-byte chunk and marks only the chunk. The parent
  // already stands behind it, at offset 8, and reads 'e' next.
  EXPECT_EQ(chunk.fixed_string(10), "abcd");
  EXPECT_TRUE(chunk.ran_out());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u8(), 'e');
  // A chunk size larger than the data: the sub-reader holds what is there.
  r.seek(0);
  ByteReader big = r.sub(0xFFFFFFF0u);
  EXPECT_EQ(big.size(), sizeof data);
  EXPECT_TRUE(r.ran_out());
}

TEST(ByteReader, VariableLengthQuantities) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t value;
    size_t consumed;
  };
  const Case cases[] = {
      {{0x00}, 0, 1},
      {{0x7F}, 0x7F, 1},
      {{0x81, 0x00}, 0x80, 2},
      {{0xFF, 0x7F}, 0x3FFF, 2},
      {{0x81, 0x80, 0x00}, 0x4000, 3},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFFFFFF, 4},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFFFFFF, 4},  // stops after four bytes
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes.data(), c.bytes.size());
    // Each byte gives seven bits and its top bit announces another byte, so 0x81 0x00 is (1 << 7)
    // + 0 = 0x80.
    EXPECT_EQ(r.varlen(), c.value);
    EXPECT_EQ(r.position(), c.consumed);
  }
}

TEST(ByteReader, FixedStringStopsAtZeroAndSkipBounds) {
  const uint8_t data[] = {'h', 'i', 0, 'x', 'y'};
  ByteReader r(data, sizeof data);
  EXPECT_EQ(r.fixed_string(4), "hi");
  EXPECT_EQ(r.position(), 4u);
  // One byte is left at position 4, so skipping two fails, yet the position still moves to the
  // end.
  EXPECT_FALSE(r.skip(2));
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(r.ran_out());
}
