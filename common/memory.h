// Checked allocation, the orderly exit, memory pools, string lists, memory
// buffers and bit sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

// Each returns only on success; a failure shows a fatal message and ends the
// process through orderly_exit(10).  checked_alloc and checked_realloc refuse
// sizes above 4 MiB (program structures); data-sized buffers use
// checked_large_alloc.  Memory from these is released with std::free.
void* checked_alloc(size_t n);
void* checked_large_alloc(size_t n);
void* checked_realloc(void* p, size_t n);
// checked_realloc without the 4 MiB limit, for data-sized buffers.
void* checked_large_realloc(void* p, size_t n);
char* checked_strdup(const char* s);

// The failure of an allocation of n bytes made outside the functions above
// (container growth, operator new): "Sorry. Couldn't malloc %zu bytes." and
// orderly_exit(10).
[[noreturn]] void allocation_failed(size_t n);

// Growth of a standard container to a size taken from outside data: a
// failure ends the program as the checked allocation does, never as an
// uncaught std::bad_alloc.
template <class Container, class... Args>
void checked_resize(Container& c, size_t n, Args&&... args) {
  try {
    c.resize(n, std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    allocation_failed(n * sizeof(typename Container::value_type));
  } catch (const std::length_error&) {
    allocation_failed(n * sizeof(typename Container::value_type));
  }
}
template <class Container>
void checked_reserve(Container& c, size_t n) {
  try {
    c.reserve(n);
  } catch (const std::bad_alloc&) {
    allocation_failed(n * sizeof(typename Container::value_type));
  } catch (const std::length_error&) {
    allocation_failed(n * sizeof(typename Container::value_type));
  }
}

// Shuts down the output mode, the interface and the WRD tracer, then exits.
// The hook runs at most once, even when a shutdown step ends up here again.
[[noreturn]] void orderly_exit(int status);
// The shutdown steps belong to higher layers; the driver installs them.
extern void (*orderly_exit_shutdown)();

// A pool whose memory is released all at once.  Allocations are rounded up
// to 8 bytes and taken from 8192-byte standard blocks (recycled through one
// process-wide free list); a larger request gets a block of its own, which
// goes back to the system on release.  Pools are used from one thread.
struct PoolBlock;
struct MemoryPool {
  PoolBlock* first = nullptr;
  uint32_t total = 0;
  MemoryPool() = default;
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;
  MemoryPool(MemoryPool&& other) noexcept;
  MemoryPool& operator=(MemoryPool&& other) noexcept;
  ~MemoryPool();  // releases like pool_release
};
void* pool_alloc(MemoryPool* pool, size_t n);
char* pool_strdup(MemoryPool* pool, const char* text);
void pool_release(MemoryPool* pool);
// Frees the free list's blocks; returns how many there were.
int pool_free_spare_blocks();

struct StringNode {
  StringNode* next;
  char text[1];  // the string and its terminator follow
};
struct StringList {
  StringNode* first = nullptr;
  StringNode* last = nullptr;
  uint32_t count = 0;  // refuses entries past 65535
  MemoryPool pool;
};
void string_list_init(StringList* list);
// Returns the node, or null (after an error message) when the list already
// holds 65535 strings.  Without `bytes` the node's text is left for the caller
// to fill (it starts out empty and is terminated at `length`).
StringNode* string_list_append(StringList* list, const char* bytes, size_t length);
// One allocation for count+1 pointers (null-ended) and one for all texts (the
// first element); release with string_array_free, also after the pointers
// were reordered.  Null for an empty list.  The list is emptied.
char** string_list_to_array(StringList* list);
void string_array_free(char** array);
void string_list_delete(StringList* list);

// A byte FIFO of 8192-byte pool chunks (8176 data bytes each).  `total`
// counts every byte pushed.
struct BufferChunk;
struct MemoryBuffer {
  BufferChunk* first = nullptr;
  BufferChunk* last = nullptr;
  BufferChunk* read_chunk = nullptr;
  uint32_t total = 0;
  MemoryPool pool;
};
void buffer_push(MemoryBuffer* buffer, const void* bytes, size_t length);
size_t buffer_read(MemoryBuffer* buffer, void* destination, size_t length);
size_t buffer_skip(MemoryBuffer* buffer, size_t length);
void buffer_rewind(MemoryBuffer* buffer);
void buffer_delete(MemoryBuffer* buffer);

// Bit i lives in word i/32 at mask 1 << (31 - i%32).
struct BitSet {
  int count = 0;
  uint32_t* words = nullptr;
  BitSet() = default;
  BitSet(const BitSet&) = delete;
  BitSet& operator=(const BitSet&) = delete;
  ~BitSet();
};
void bitset_init(BitSet* set, int count);
int bitset_get(const BitSet* set, int i);
void bitset_set(BitSet* set, int i, int value);
void bitset_clear_range(BitSet* set, int start, int count);
void bitset_copy_out(const BitSet* set, uint32_t* destination, int start, int count);
void bitset_copy_in(BitSet* set, const uint32_t* source, int start, int count);
int bitset_any(const BitSet* set);
std::string bitset_text(const BitSet* set);  // the bits as 0 and 1
