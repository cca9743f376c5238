/*
 * Memory is obtained here in two ways: directly from malloc behind checks that end the process on
 * failure, and through pools that carve 8-byte-aligned pieces out of chained blocks. String lists
 * and byte buffers sit on the pools, so their nodes and chunks are not freed one by one but go
 * when the owning pool is released. Standard pool blocks then pass to one process-wide free list,
 * which new blocks are drawn from first. A failed allocation sets a flag, reports, and goes
 * through the orderly exit, which must cope with being entered again from its own shutdown steps.
 * Bit sets own a separate malloc block.
 */
#include "common/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "common/messages.h"
#include "common/process_state.h"

void (*orderly_exit_shutdown)() = nullptr;

[[noreturn]] void orderly_exit(int status) {
  static bool shutting_down = false;
  if (!shutting_down) {
    // Set before the hook is called, so a shutdown step that fails and comes back here goes
    // straight to the flush and exit instead of running the hook again.
    shutting_down = true;
    // Recorded before the hook, so the shutdown steps can already see that this is a failing exit.
    if (status != 0) process_state.exiting_on_failure = true;
    if (orderly_exit_shutdown) orderly_exit_shutdown();
  }
  std::fflush(nullptr);
  std::exit(status);
}

namespace {

constexpr size_t STRUCTURE_LIMIT = 4194304;

// One flag per allocation function: set once it has failed, so that an
// allocation made while that failure is shutting down ends at once.
struct AllocationFailures {
  bool alloc = false;
  bool large_alloc = false;
  bool realloc = false;
  bool large_realloc = false;
  bool strdup = false;
  bool other = false;  // allocation_failed: a container, operator new
};
// The flags are separate so that shutdown code can still use the other allocation functions: a
// failed large allocation does not stop a small checked_alloc made while closing down.
AllocationFailures failures;

// `verb` is "malloc" or "realloc".
[[noreturn]] void fail_allocation(bool* flag, const char* verb, size_t n) {
  *flag = true;
  // The flag is already set at this point because showing the message may itself allocate; a
  // nested call to the same function then stops in enter() rather than reporting again without
  // end.
  ctl_message(MSG_FATAL, LEVEL_NORMAL, "Sorry. Couldn't %s %zu bytes.", verb, n);
  orderly_exit(10);
}

[[noreturn]] void fail_strange_size(bool* flag, size_t n) {
  *flag = true;
  ctl_message(MSG_FATAL, LEVEL_NORMAL,
              "Strange, I feel like allocating %zu bytes. This must be a bug.", n);
  orderly_exit(10);
}

void enter(bool flag) {
  if (flag) orderly_exit(10);
}

}  // namespace

void allocation_failed(size_t n) {
  if (failures.other) orderly_exit(10);  // failing again while shutting down
  failures.other = true;
  ctl_message(MSG_FATAL, LEVEL_NORMAL, "Sorry. Couldn't malloc %zu bytes.", n);
  orderly_exit(10);
}

void* checked_alloc(size_t n) {
  enter(failures.alloc);
  if (n > STRUCTURE_LIMIT) fail_strange_size(&failures.alloc, n);
  // malloc(0) may return null, which would be taken for a failure below, so an empty request
  // becomes one byte and the result is a real pointer that can be freed.
  if (n == 0) n = 1;
  void* p = std::malloc(n);
  if (!p) fail_allocation(&failures.alloc, "malloc", n);
  return p;
}

void* checked_large_alloc(size_t n) {
  enter(failures.large_alloc);
  if (n == 0) n = 1;
  void* p = std::malloc(n);
  if (!p) fail_allocation(&failures.large_alloc, "malloc", n);
  return p;
}

void* checked_realloc(void* old, size_t n) {
  enter(failures.realloc);
  if (n > STRUCTURE_LIMIT) fail_strange_size(&failures.realloc, n);
  // Besides the null result, realloc to size zero may free the old block; asking for one byte
  // keeps the returned pointer valid. A null `old` makes this a plain allocation.
  if (n == 0) n = 1;
  void* p = std::realloc(old, n);
  if (!p) fail_allocation(&failures.realloc, "realloc", n);
  return p;
}

void* checked_large_realloc(void* old, size_t n) {
  enter(failures.large_realloc);
  if (n == 0) n = 1;
  void* p = std::realloc(old, n);
  if (!p) fail_allocation(&failures.large_realloc, "realloc", n);
  return p;
}

char* checked_strdup(const char* s) {
  enter(failures.strdup);
  // Null is copied as an empty string, so the caller gets a one-byte block it owns and must free.
  if (!s) s = "";
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (!p) {
    failures.strdup = true;
    ctl_message(MSG_FATAL, LEVEL_NORMAL, "Sorry. Couldn't alloc memory.");
    orderly_exit(10);
  }
  std::memcpy(p, s, n);
  return p;
}

// ---------------------------------------------------------------- pools

struct PoolBlock {
  uint32_t capacity;
  uint32_t used;
  PoolBlock* next;
  // The usable bytes start right behind the header, and `capacity` and `used` count only them, not
  // the header.
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};
static_assert(sizeof(PoolBlock) % 8 == 0, "pool data must stay 8-byte aligned");

namespace {

constexpr uint32_t STANDARD_BLOCK = 8192;

// Standard blocks given back by released pools.
struct PoolFreeList {
  PoolBlock* first = nullptr;
  ~PoolFreeList() { pool_free_spare_blocks(); }
};
PoolFreeList free_blocks;

PoolBlock* new_block(uint32_t capacity) {
  PoolBlock* block;
  if (capacity == STANDARD_BLOCK && free_blocks.first) {
    block = free_blocks.first;
    // A recycled block keeps its capacity, which is the standard one for each block on the free
    // list; only `used` and `next` are reset. Its old contents remain, so pool memory must not be
    // assumed to be zeroed.
    free_blocks.first = block->next;
  } else {
    // Pools hold song and font data too, so big blocks are data-sized.
    size_t bytes = sizeof(PoolBlock) + capacity;
    void* p = capacity == STANDARD_BLOCK ? checked_alloc(bytes) : checked_large_alloc(bytes);
    block = static_cast<PoolBlock*>(p);
    block->capacity = capacity;
  }
  block->used = 0;
  block->next = nullptr;
  return block;
}

}  // namespace

MemoryPool::MemoryPool(MemoryPool&& other) noexcept
    : first(std::exchange(other.first, nullptr)), total(std::exchange(other.total, 0)) {}

MemoryPool& MemoryPool::operator=(MemoryPool&& other) noexcept {
  // Without this test a self-assignment would release the pool's own blocks before taking them
  // over.
  if (this != &other) {
    pool_release(this);
    first = std::exchange(other.first, nullptr);
    total = std::exchange(other.total, 0);
  }
  return *this;
}

MemoryPool::~MemoryPool() { pool_release(this); }

void* pool_alloc(MemoryPool* pool, size_t n) {
  // Capacities are 32-bit; a request that cannot fit one is a bug upstream.
  if (n > UINT32_MAX - 7) fail_strange_size(&failures.large_alloc, n);
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16. The limit above keeps the
  // rounded size within 32 bits.
  uint32_t size = static_cast<uint32_t>((n + 7) & ~static_cast<size_t>(7));
  PoolBlock* block = pool->first;
  // Only the newest block is tried. With 100 bytes left, a request for 200 starts a new block and
  // the 100 stay unused until release. Existing pieces are not moved, so pointers into the pool
  // hold until then.
  if (!block || size > block->capacity - block->used) {
    // A request above 8192 bytes gets a block of exactly its own size, which is full at once, so
    // the next non-empty request starts another block.
    block = new_block(size <= STANDARD_BLOCK ? STANDARD_BLOCK : size);
    block->next = pool->first;
    pool->first = block;
    pool->total += block->capacity;
  }
  void* p = block->data() + block->used;
  block->used += size;
  return p;
}

char* pool_strdup(MemoryPool* pool, const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(pool_alloc(pool, n));
  std::memcpy(p, text, n);
  return p;
}

void pool_release(MemoryPool* pool) {
  PoolBlock* block = pool->first;
  while (block) {
    // The link is saved first because the block is about to be freed or have `next` rewritten for
    // the free list.
    PoolBlock* next = block->next;
    if (block->capacity > STANDARD_BLOCK) {
      std::free(block);
    } else {
      block->next = free_blocks.first;
      free_blocks.first = block;
    }
    block = next;
  }
  pool->first = nullptr;
  pool->total = 0;
}

int pool_free_spare_blocks() {
  int count = 0;
  while (free_blocks.first) {
    PoolBlock* next = free_blocks.first->next;
    std::free(free_blocks.first);
    free_blocks.first = next;
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------- string lists

namespace {
constexpr uint32_t STRING_LIST_LIMIT = 65535;
}

void string_list_init(StringList* list) {
  // The nodes live in the pool, so this drops them all, and the pointers below must be cleared
  // with it. The list must already be constructed, since its old pool is read here.
  pool_release(&list->pool);
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

StringNode* string_list_append(StringList* list, const char* bytes, size_t length) {
  if (list->count >= STRING_LIST_LIMIT) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Too many strings in one list (at most %u).",
                static_cast<unsigned>(STRING_LIST_LIMIT));
    return nullptr;
  }
  // The size is the node's header up to `text`, the string, and one byte for the terminator;
  // `length` does not include that terminator.
  auto* node = static_cast<StringNode*>(
      pool_alloc(&list->pool, offsetof(StringNode, text) + length + 1));
  node->next = nullptr;
  if (bytes) {
    std::memcpy(node->text, bytes, length);
  } else {
    node->text[0] = '\0';
  }
  node->text[length] = '\0';
  if (list->last) {
    list->last->next = node;
  } else {
    list->first = node;
  }
  list->last = node;
  list->count++;
  return node;
}

char** string_list_to_array(StringList* list) {
  if (list->count == 0) return nullptr;
  // With at most 65535 strings this is 65536 pointers, or 524288 bytes with 8-byte pointers, well
  // below the limit of checked_alloc.
  auto** array = static_cast<char**>(checked_alloc((list->count + 1) * sizeof(char*)));
  size_t total = 0;
  for (StringNode* node = list->first; node; node = node->next)
    total += std::strlen(node->text) + 1;
  // The texts' size follows the data (a list of long lines).
  char* texts = static_cast<char*>(checked_large_alloc(total));
  size_t i = 0;
  char* out = texts;
  for (StringNode* node = list->first; node; node = node->next) {
    // Lengths are measured again rather than stored, so text filled in after the append is taken
    // as it now stands, and anything behind an inner zero byte is dropped. For "ab" and "c" the
    // block has 5 bytes, with pointers to offsets 0 and 3.
    size_t n = std::strlen(node->text) + 1;
    std::memcpy(out, node->text, n);
    array[i++] = out;
    out += n;
  }
  array[i] = nullptr;
  // Safe only after the copying, because the source texts are in the pool released here.
  string_list_delete(list);
  return array;
}

void string_array_free(char** array) {
  if (!array) return;
  // The texts are one block, but callers reorder the pointers (the play
  // list is sorted or shuffled): the block starts at the lowest of them.
  char* block = array[0];
  // The array must still hold the pointer to the block's start, since free needs that exact
  // address; reordering keeps it, removing or replacing that entry would not. std::less gives a
  // total order over pointers.
  for (char** p = array + 1; *p; ++p)
    if (std::less<char*>()(*p, block)) block = *p;
  std::free(block);
  std::free(array);
}

void string_list_delete(StringList* list) { string_list_init(list); }

// ---------------------------------------------------------------- memory buffers

namespace {
constexpr uint32_t CHUNK_DATA = 8176;
}

struct BufferChunk {
  BufferChunk* next;
  uint32_t written;
  uint32_t read_position;
  unsigned char data[CHUNK_DATA];
};
static_assert(sizeof(BufferChunk) == 8192, "a chunk is one standard pool allocation");

namespace {

BufferChunk* new_chunk(MemoryBuffer* buffer) {
  auto* chunk = static_cast<BufferChunk*>(pool_alloc(&buffer->pool, sizeof(BufferChunk)));
  chunk->next = nullptr;
  chunk->written = 0;
  chunk->read_position = 0;
  return chunk;
}

// Moves through the chunks from the read chunk, copying when `destination`
// is given.
size_t buffer_take(MemoryBuffer* buffer, unsigned char* destination, size_t length) {
  if (!buffer->first) return 0;
  if (!buffer->read_chunk) {
    buffer->read_chunk = buffer->first;
    buffer->read_chunk->read_position = 0;
  }
  size_t done = 0;
  BufferChunk* chunk = buffer->read_chunk;
  while (done < length) {
    if (chunk->read_position >= chunk->written) {
      // At the end of the data the read chunk stays where it is, so bytes pushed later are picked
      // up by the next read. The result is then shorter than `length`.
      if (!chunk->next) break;
      chunk = chunk->next;
      // Chunks are reset on entry because a rewind resets only the first one; a later chunk may
      // still carry its position from an earlier pass.
      chunk->read_position = 0;
      buffer->read_chunk = chunk;
      continue;
    }
    size_t n = chunk->written - chunk->read_position;
    // A take may span chunks: after a push of 10000 bytes the chunks hold 8176 and 1824, and
    // reading 9000 copies 8176 and then 824.
    if (n > length - done) n = length - done;
    if (destination) std::memcpy(destination + done, chunk->data + chunk->read_position, n);
    chunk->read_position += static_cast<uint32_t>(n);
    done += n;
  }
  return done;
}

}  // namespace

void buffer_push(MemoryBuffer* buffer, const void* bytes, size_t length) {
  buffer->total += static_cast<uint32_t>(length);
  if (!buffer->first) {
    buffer->first = buffer->last = buffer->read_chunk = new_chunk(buffer);
  }
  const auto* in = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    BufferChunk* last = buffer->last;
    // A new chunk is added only while bytes remain to be stored, so filling a chunk exactly does
    // not leave an empty one behind it.
    if (last->written >= CHUNK_DATA) {
      last->next = new_chunk(buffer);
      buffer->last = last = last->next;
    }
    size_t n = CHUNK_DATA - last->written;
    if (n > length) n = length;
    std::memcpy(last->data + last->written, in, n);
    last->written += static_cast<uint32_t>(n);
    in += n;
    length -= n;
  }
}

size_t buffer_read(MemoryBuffer* buffer, void* destination, size_t length) {
  return buffer_take(buffer, static_cast<unsigned char*>(destination), length);
}

size_t buffer_skip(MemoryBuffer* buffer, size_t length) {
  return buffer_take(buffer, nullptr, length);
}

void buffer_rewind(MemoryBuffer* buffer) {
  buffer->read_chunk = buffer->first;
  if (buffer->first) buffer->first->read_position = 0;
}

void buffer_delete(MemoryBuffer* buffer) {
  pool_release(&buffer->pool);
  // These point into the released pool, so they must go too; a null `first` also lets the next
  // push start the buffer afresh.
  buffer->first = buffer->last = buffer->read_chunk = nullptr;
  buffer->total = 0;
}

// ---------------------------------------------------------------- bit sets

namespace {

// Bits count from the top of a word: bit 0 is 0x80000000, and bit 33 is 0x40000000 in word 1.
uint32_t bit_mask(int i) { return 1u << (31 - (i & 31)); }

// Clips [start, start+count) to the set; false when nothing is left.
bool clip_range(const BitSet* set, int start, int* count) {
  if (start < 0 || *count <= 0 || start >= set->count) return false;
  // Compared by subtraction so that start + count cannot overflow. In a set of 40 bits, start 35
  // with count 10 is cut to 5.
  if (*count > set->count - start) *count = set->count - start;
  return true;
}

}  // namespace

BitSet::~BitSet() { std::free(words); }

void bitset_init(BitSet* set, int count) {
  std::free(set->words);
  if (count < 0) count = 0;
  size_t n = (static_cast<size_t>(count) + 31) / 32;
  // A count of zero still gets a one-byte block from the allocator, so `words` is not null after
  // this call. Earlier bits are lost, not carried over.
  set->words = static_cast<uint32_t*>(checked_large_alloc(n * sizeof(uint32_t)));
  if (n) std::memset(set->words, 0, n * sizeof(uint32_t));
  set->count = count;
}

int bitset_get(const BitSet* set, int i) {
  if (i < 0 || i >= set->count) return 0;
  return (set->words[i >> 5] & bit_mask(i)) ? 1 : 0;
}

void bitset_set(BitSet* set, int i, int value) {
  if (i < 0 || i >= set->count) return;
  if (value) {
    set->words[i >> 5] |= bit_mask(i);
  } else {
    set->words[i >> 5] &= ~bit_mask(i);
  }
}

void bitset_clear_range(BitSet* set, int start, int count) {
  if (!clip_range(set, start, &count)) return;
  for (int i = start; i < start + count; ++i) set->words[i >> 5] &= ~bit_mask(i);
}

void bitset_copy_out(const BitSet* set, uint32_t* destination, int start, int count) {
  if (start < 0 || count <= 0) return;
  // The caller's words for the whole requested range are defined, even the
  // part that lies beyond the set.
  std::memset(destination, 0, ((static_cast<size_t>(count) + 31) / 32) * sizeof(uint32_t));
  if (!clip_range(set, start, &count)) return;
  for (int k = 0; k < count; ++k) {
    // Bits are rebased: bit `start` of the set becomes bit 0 of the destination. The zero fill has
    // to come before the clipping, while `count` is still the requested length.
    if (bitset_get(set, start + k)) destination[k >> 5] |= bit_mask(k);
  }
}

void bitset_copy_in(BitSet* set, const uint32_t* source, int start, int count) {
  if (!clip_range(set, start, &count)) return;
  // Bit k of the source goes to bit start + k, and zeros are copied as well as ones, so the range
  // is replaced, not merged.
  for (int k = 0; k < count; ++k) bitset_set(set, start + k, (source[k >> 5] & bit_mask(k)) != 0);
}

int bitset_any(const BitSet* set) {
  size_t n = (static_cast<size_t>(set->count) + 31) / 32;
  for (size_t i = 0; i < n; ++i) {
    // Whole words can be tested because the spare bits past `count` in the last word stay zero:
    // they start cleared and bitset_set refuses indexes outside the set.
    if (set->words[i]) return 1;
  }
  return 0;
}

std::string bitset_text(const BitSet* set) {
  std::string text;
  text.reserve(static_cast<size_t>(set->count));
  for (int i = 0; i < set->count; ++i) text += bitset_get(set, i) ? '1' : '0';
  return text;
}

