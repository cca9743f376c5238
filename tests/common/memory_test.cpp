#include "common/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_interface.h"

// Huge requests must come back as null from malloc so the fatal path runs.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(MemoryPool, EightByteUnitsFillOneStandardBlockExactly) {
  pool_free_spare_blocks();
  MemoryPool pool;
  auto* first = static_cast<char*>(pool_alloc(&pool, 1));
  auto* second = static_cast<char*>(pool_alloc(&pool, 1));
  EXPECT_EQ(second - first, 8);  // one byte takes eight
  for (int i = 2; i < 1024; ++i) pool_alloc(&pool, 8);
  EXPECT_EQ(pool.total, 8192u);
  pool_alloc(&pool, 8);  // the 1025th starts a second block
  EXPECT_EQ(pool.total, 16384u);
  pool_release(&pool);
  EXPECT_EQ(pool.total, 0u);
  EXPECT_EQ(pool.first, nullptr);
  EXPECT_EQ(pool_free_spare_blocks(), 2);  // both standard blocks were kept
}

TEST(MemoryPool, LargeRequestGetsItsOwnBlockWhichIsNotKept) {
  pool_free_spare_blocks();
  MemoryPool pool;
  pool_alloc(&pool, 8193);
  EXPECT_EQ(pool.total, 8200u);  // rounded up to 8
  pool_alloc(&pool, 16);         // the big block is full: a standard one follows
  EXPECT_EQ(pool.total, 8200u + 8192u);
  pool_release(&pool);
  EXPECT_EQ(pool_free_spare_blocks(), 1);  // only the standard block
}

TEST(MemoryPool, ReleasedBlocksAreReusedAndOnlyFirstBlockIsTried) {
  pool_free_spare_blocks();
  {
    MemoryPool a;
    pool_alloc(&a, 8000);
    pool_alloc(&a, 8000);
  }  // the destructor releases: two blocks on the free list
  MemoryPool b;
  pool_alloc(&b, 8000);
  pool_alloc(&b, 200);  // does not fit the first block's rest of 192
  pool_alloc(&b, 8);    // fits the new first block
  EXPECT_EQ(b.total, 16384u);
  EXPECT_EQ(pool_free_spare_blocks(), 0);  // both reused, none allocated
  char* copy = pool_strdup(&b, "text");
  EXPECT_STREQ(copy, "text");
}

TEST(MemoryPool, MoveHandsTheBlocksOver) {
  MemoryPool a;
  char* text = pool_strdup(&a, "kept");
  MemoryPool b(std::move(a));
  EXPECT_EQ(a.first, nullptr);
  EXPECT_EQ(b.total, 8192u);
  EXPECT_STREQ(text, "kept");
}

TEST(StringList, ToArrayMakesOneBlockOfTextsAndEmptiesTheList) {
  StringList list;
  EXPECT_EQ(string_list_to_array(&list), nullptr);
  string_list_append(&list, "alpha", 5);
  char** one = string_list_to_array(&list);
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one[0], "alpha");
  EXPECT_EQ(one[1], nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.first, nullptr);
  string_array_free(one);

  string_list_append(&list, "ab", 2);
  string_list_append(&list, "cdef", 3);  // only the given length is taken
  StringNode* node = string_list_append(&list, nullptr, 4);
  std::memcpy(node->text, "wxyz", 4);
  string_list_append(&list, "", 0);
  char** many = string_list_to_array(&list);
  ASSERT_NE(many, nullptr);
  std::vector<std::string> got;
  for (char** p = many; *p; ++p) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cde", "wxyz", ""}));
  // All texts lie one after another in the first element's block.
  EXPECT_EQ(many[1], many[0] + 3);
  EXPECT_EQ(many[3], many[0] + 3 + 4 + 5);
  // Sorted or shuffled pointers still release the one block (under the
  // sanitizers a wrong free shows here).
  std::reverse(many, many + 4);
  string_array_free(many);
}

TEST(StringList, RefusesThe65536thEntry) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  StringList list;
  for (int i = 0; i < 65535; ++i) ASSERT_NE(string_list_append(&list, "x", 1), nullptr);
  EXPECT_EQ(list.count, 65535u);
  EXPECT_EQ(string_list_append(&list, "y", 1), nullptr);
  EXPECT_EQ(list.count, 65535u);
  EXPECT_TRUE(capture.has_message_containing("Too many strings"));
  char** array = string_list_to_array(&list);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[65534][0], 'x');
  EXPECT_EQ(array[65535], nullptr);
  string_array_free(array);
}

TEST(MemoryBuffer, PushedBytesComeBackAcrossChunks) {
  MemoryBuffer buffer;
  std::string data;
  for (int i = 0; i < 20000; ++i) data += static_cast<char>(i * 7 + i / 256);
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 5000 + 1) {
    size_t n = std::min(piece, data.size() - at);
    buffer_push(&buffer, data.data() + at, n);
  }
  EXPECT_EQ(buffer.total, 20000u);
  std::string out(20000, '\0');
  EXPECT_EQ(buffer_read(&buffer, out.data(), 8000), 8000u);
  EXPECT_EQ(buffer_skip(&buffer, 400), 400u);  // across the first chunk's end
  EXPECT_EQ(buffer_read(&buffer, out.data() + 8400, 20000), 11600u);
  EXPECT_EQ(out.substr(0, 8000), data.substr(0, 8000));
  EXPECT_EQ(out.substr(8400), data.substr(8400));
  EXPECT_EQ(buffer_read(&buffer, out.data(), 10), 0u);
  buffer_rewind(&buffer);
  EXPECT_EQ(buffer_read(&buffer, out.data(), 20000), 20000u);
  EXPECT_EQ(out, data);
  buffer_delete(&buffer);
  EXPECT_EQ(buffer.total, 0u);
  EXPECT_EQ(buffer_read(&buffer, out.data(), 10), 0u);
}

TEST(BitSet, FirstBitOfAWordIsItsMostSignificant) {
  BitSet set;
  bitset_init(&set, 70);
  EXPECT_FALSE(bitset_any(&set));
  bitset_set(&set, 0, 1);
  bitset_set(&set, 33, 1);
  bitset_set(&set, 69, 1);
  bitset_set(&set, 70, 1);   // outside: ignored
  bitset_set(&set, -1, 1);
  EXPECT_EQ(set.words[0], 0x80000000u);
  EXPECT_EQ(set.words[1], 0x40000000u);
  EXPECT_EQ(set.words[2], 0x04000000u);
  EXPECT_EQ(bitset_get(&set, 33), 1);
  EXPECT_EQ(bitset_get(&set, 70), 0);
  EXPECT_TRUE(bitset_any(&set));
  std::string text = bitset_text(&set);
  EXPECT_EQ(text.size(), 70u);
  EXPECT_EQ(text.find('1'), 0u);
  EXPECT_EQ(text.rfind('1'), 69u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '1'), 3);
}

TEST(BitSet, RangesAreLeftAlignedAndClipped) {
  BitSet set;
  bitset_init(&set, 64);
  for (int i = 28; i < 36; ++i) bitset_set(&set, i, (i % 2) == 0);  // 10101010 from 28
  uint32_t out[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  bitset_copy_out(&set, out, 28, 8);
  EXPECT_EQ(out[0], 0xAA000000u);
  // A range past the end is clipped; the caller's words are still defined.
  bitset_copy_out(&set, out, 60, 40);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);

  const uint32_t in[1] = {0xF0000000u};
  bitset_set(&set, 3, 1);
  bitset_set(&set, 12, 1);
  bitset_copy_in(&set, in, 4, 8);  // 11110000 into 4..11; 3 and 12 stay
  EXPECT_EQ(bitset_text(&set).substr(0, 14), "00011111000010");
  bitset_clear_range(&set, 5, 30);
  EXPECT_EQ(bitset_text(&set).substr(0, 14), "00011000000000");
  bitset_clear_range(&set, -1, 10);  // negative start: nothing
  EXPECT_EQ(bitset_get(&set, 3), 1);
  bitset_clear_range(&set, 0, 1000);
  EXPECT_FALSE(bitset_any(&set));
}

TEST(CheckedAlloc, ZeroBytesGiveAUsableBlock) {
  auto* p = static_cast<char*>(checked_alloc(0));
  ASSERT_NE(p, nullptr);
  p[0] = 'x';
  std::free(p);
  char* empty = checked_strdup(nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
  auto* grown = static_cast<char*>(checked_realloc(nullptr, 16));
  std::memcpy(grown, "0123456789abcde", 16);
  grown = static_cast<char*>(checked_large_realloc(grown, 5000000));
  EXPECT_STREQ(grown, "0123456789abcde");
  std::free(grown);
}

TEST(CheckedAllocDeathTest, StructureSizesAbove4MiBEndWithStatus10) {
  EXPECT_EXIT(checked_alloc(4194305), ::testing::ExitedWithCode(10),
              "Strange, I feel like allocating 4194305 bytes. This must be a bug.");
  EXPECT_EXIT(checked_realloc(nullptr, 4194305), ::testing::ExitedWithCode(10),
              "Strange, I feel like allocating 4194305 bytes");
  void* p = checked_alloc(4194304);  // the limit itself is allowed
  std::free(p);
}

TEST(CheckedAllocDeathTest, SystemFailureShowsItsMessageAndRunsTheShutdownOnce) {
  static int shutdowns = 0;
  orderly_exit_shutdown = [] {
    if (++shutdowns > 1) std::fputs("shutdown ran twice\n", stderr);
    // A shutdown step that allocates after the failure ends at once.
    checked_large_alloc(static_cast<size_t>(1) << 62);
  };
  EXPECT_EXIT(checked_large_alloc(static_cast<size_t>(1) << 62), ::testing::ExitedWithCode(10),
              "Sorry. Couldn't malloc [0-9]+ bytes.\n$");
  orderly_exit_shutdown = nullptr;
}

// Containers sized from outside data grow through checked_resize and
// checked_reserve: a failure is the checked allocation's, never an uncaught
// std::bad_alloc (or length_error) that aborts.
TEST(CheckedAllocDeathTest, ContainerGrowthFailsLikeACheckedAllocation) {
  std::vector<int16_t> samples;
  EXPECT_EXIT(checked_resize(samples, static_cast<size_t>(1) << 61), ::testing::ExitedWithCode(10),
              "Sorry. Couldn't malloc [0-9]+ bytes.\n$");
  std::vector<uint8_t> storage;
  EXPECT_EXIT(checked_reserve(storage, static_cast<size_t>(1) << 62), ::testing::ExitedWithCode(10),
              "Sorry. Couldn't malloc 4611686018427387904 bytes.\n$");
  EXPECT_EXIT(checked_reserve(storage, storage.max_size() + 1), ::testing::ExitedWithCode(10),
              "Sorry. Couldn't malloc");
  checked_resize(samples, 1000, int16_t{7});
  EXPECT_EQ(samples.size(), 1000u);
  EXPECT_EQ(samples[999], 7);
}

TEST(OrderlyExitDeathTest, RunsTheInstalledShutdownThenExits) {
  orderly_exit_shutdown = [] { std::fputs("shutdown steps\n", stderr); };
  EXPECT_EXIT(orderly_exit(3), ::testing::ExitedWithCode(3), "shutdown steps");
  orderly_exit_shutdown = nullptr;
}

}  // namespace
