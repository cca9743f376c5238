#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/memory.h"
#include "common/process_state.h"
#include "driver/driver.h"

// The program's allocation functions: the standard behaviour (std::bad_alloc,
// or null for the nothrow forms), and the size of a request that failed is
// kept so that the last net below can name it.  A module reader catches the
// exception to fail one load; anything else ends the run in main.  (An
// AddressSanitizer build keeps the sanitizer's own, which check pairing.)
#if !defined(__SANITIZE_ADDRESS__)
namespace {

void* allocate(size_t n, size_t alignment) {
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(n);
    } else {
      const size_t rounded = (n + alignment - 1) / alignment * alignment;
      p = rounded >= n ? std::aligned_alloc(alignment, rounded) : nullptr;
    }
    if (p) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) {
      process_state.failed_allocation = n;
      return nullptr;
    }
    handler();
  }
}

void* allocate_or_throw(size_t n, size_t alignment) {
  void* p = allocate(n, alignment);
  if (p) return p;
  if (!process_state.main_entered) {
    // Before main (the program's static tables) nothing can catch, and the
    // exception itself may find no memory: the message and status at once.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "Sorry. Couldn't malloc %zu bytes.\n", n);
    if (length > 0 && ::write(2, text, static_cast<size_t>(length)) < 0) {}
    ::_exit(10);
  }
  throw std::bad_alloc();
}

void* allocate_or_null(size_t n, size_t alignment) noexcept {
  try {
    return allocate(n, alignment);
  } catch (...) {  // a new handler's own bad_alloc
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](size_t n) { return allocate_or_throw(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif

// Memory that runs out where no checked allocation is asked (a container
// growing, a string copied) ends the run as a checked allocation does:
// message with the size asked, output finished, exit status 10; never an
// abort.
int main(int argc, char** argv) {
  process_state.main_entered = true;
  try {
    return sonavyre_main(argc, argv);
  } catch (const std::bad_alloc&) {
    allocation_failed(process_state.failed_allocation);
  }
}
