// The generic stream operations, the error code and the module list.
#include "streams/url_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/memory.h"
#include "platform/error_text.h"
#include "streams/stream_kinds.h"

// Picks a registered kind for each name to open, then wraps that kind's virtual operations with a
// shared read limit, byte count and error reset. stream_open walks a linked list of modules,
// initialises the chosen one once and lets it create the stream, which stream_close deletes. The
// basic reads check the room left, clear stream_error and errno, call the kind and add what was
// delivered to bytes_read. Full reads, line reads and skips are built on these, so the same limit
// holds for them.
int32_t stream_error = STREAM_ERR_NONE;

namespace {

constexpr int32_t NO_LIMIT = 2147483647;

struct StreamModules {
  StreamModule* first = nullptr;
};
StreamModules modules;

// Clearing errno as well lets a kind take a nonzero errno after a failure as the cause of that
// failure.
void prepare_call() {
  stream_error = STREAM_ERR_NONE;
  errno = 0;
}

// Bytes left before the limit, in 64 bits so that nothing overflows.  The
// "no limit" value really is none: a long stream is not cut at 2 GiB.
int64_t room(const UrlStream* s) {
  if (s->read_limit == NO_LIMIT) return INT64_MAX;
  return static_cast<int64_t>(s->read_limit) - s->bytes_read;
}

// The count sticks at NO_LIMIT instead of wrapping to a negative number on a stream longer than 2
// GiB.
void count_bytes(UrlStream* s, int64_t n) {
  int64_t total = static_cast<int64_t>(s->bytes_read) + n;
  s->bytes_read = static_cast<int32_t>(total > NO_LIMIT ? NO_LIMIT : total);
}

StreamModule* module_for(const char* name, NameSource source) {
  // Only an empty list triggers this, so code that registers its own module first has to call
  // register_builtin_stream_kinds itself.
  if (!modules.first) register_builtin_stream_kinds();
  // The first module to accept wins, and the newest is asked first: of the built-in kinds pipe,
  // then directory, then file.
  for (StreamModule* m = modules.first; m; m = m->next) {
    if (m->kind == 0) continue;
    // A derived name must not run a command, so even one ending in a bar is left to the other
    // kinds.
    if (m->kind == STREAM_PIPE && source == NAME_DERIVED) continue;
    if (m->accepts(name)) return m;
  }
  return nullptr;
}

}  // namespace

// Derived streams inherit this pair, so make_stream allocates through it too; checked_alloc must
// return memory that free can release.
void* UrlStream::operator new(size_t n) { return checked_alloc(n); }
void UrlStream::operator delete(void* p) { std::free(p); }

const char* stream_error_text(int32_t code) {
  // Streams store errno values in stream_error directly; STREAM_ERR_NONE is the upper bound of
  // that range, and the stream codes lie above it.
  if (code <= STREAM_ERR_NONE) return system_error_text(code);
  switch (code) {
    case STREAM_ERR_UNKNOWN_URL: return "Unknown URL";
    case STREAM_ERR_NOT_PERMITTED: return "Operation not permitted";
    case STREAM_ERR_CANT_OPEN: return "Can't open a URL";
    case STREAM_ERR_INVALID_FORM: return "Invalid URL form";
    case STREAM_ERR_TOO_LONG: return "URL too long";
    case STREAM_ERR_NO_MAIL: return "No mail address";
    default: return "Internal error";
  }
}

void register_builtin_stream_kinds() {
  // Registering the same modules twice would link the list into a ring, and a search that nobody
  // accepts would not end.
  static bool done = false;
  if (done) return;
  done = true;
  stream_register(file_stream_module());
  stream_register(dir_stream_module());
  stream_register(pipe_stream_module());
}

// The module itself is the list node, so it must stay alive while the list is in use.
void stream_register(StreamModule* module) {
  module->next = modules.first;
  modules.first = module;
}

int32_t stream_kind_of_name(const char* name, NameSource source) {
  if (!name) return 0;
  StreamModule* m = module_for(name, source);
  return m ? m->kind : 0;
}

UrlStream* stream_open(const char* name, NameSource source) {
  prepare_call();
  if (!name) name = "";
  StreamModule* m = module_for(name, source);
  if (!m) {
    stream_error = STREAM_ERR_UNKNOWN_URL;
    errno = ENOENT;
    return nullptr;
  }
  if (!m->initialised) {
    // A failed init leaves the flag unset, so the next open tries again; the error it stored stays
    // for the caller.
    if (m->init && m->init() < 0) return nullptr;
    m->initialised = true;
  }
  prepare_call();
  return m->open(name);
}

void stream_close(UrlStream* stream) {
  // Closing may change errno; keeping it lets a caller close a stream first and report the earlier
  // failure afterwards.
  int saved = errno;
  if (!stream) {
    std::fputs("URL stream structure is NULL?\n", stderr);
  } else {
    std::unique_ptr<UrlStream> owner(stream);
  }
  errno = saved;
}

long stream_read(UrlStream* s, void* buffer, long n) {
  if (n <= 0) return 0;
  if (room(s) <= 0) {
    s->at_end = 1;
    return 0;
  }
  // With a limit of 100 and 90 bytes read, a request for 50 becomes one for 10.
  if (n > room(s)) n = static_cast<long>(room(s));
  prepare_call();
  long r = s->read_op(buffer, n);
  if (r > 0) count_bytes(s, r);
  return r;
}

long stream_read_full(UrlStream* s, void* buffer, long n) {
  auto* out = static_cast<unsigned char*>(buffer);
  long total = 0;
  while (total < n) {
    long r = stream_read(s, out + total, n - total);
    if (r < 0 && errno == EINTR) continue;
    // An error after some bytes is held back in favour of the count; only a failure on the first
    // read returns a negative value.
    if (r <= 0) return total > 0 ? total : r;
    total += r;
  }
  return total;
}

int stream_getc(UrlStream* s) {
  if (room(s) <= 0) {
    s->at_end = 1;
    return -1;
  }
  prepare_call();
  int c;
  if (s->has_getc()) {
    c = s->getc_op();
  } else {
    // Straight to the kind's read: the byte is counted once, below.
    unsigned char byte;
    c = s->read_op(&byte, 1) == 1 ? byte : -1;
  }
  if (c >= 0) count_bytes(s, 1);  // only delivered bytes count
  return c;
}

char* stream_gets(UrlStream* s, char* buffer, int size) {
  if (size <= 0 || !buffer) return nullptr;
  if (s->has_gets()) {
    if (room(s) <= 0) {
      s->at_end = 1;
      return nullptr;
    }
    int64_t left = room(s);
    // The size passed on includes the terminating zero: with 5 bytes left and a buffer of 80, n is
    // 6, so at most 5 characters are read.
    int n = left < static_cast<int64_t>(size) - 1 ? static_cast<int>(left) + 1 : size;
    prepare_call();
    char* r = s->gets_op(buffer, n);
    if (r) count_bytes(s, static_cast<int64_t>(std::strlen(r)));
    return r;
  }
  // One byte holds only the terminator. Without this case the loop would read nothing and the null
  // result would look like the end.
  if (size == 1) {
    buffer[0] = '\0';
    return buffer;
  }
  int len = 0;
  while (len < size - 1) {
    int c = stream_getc(s);
    if (c < 0) break;
    buffer[len++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (len == 0) return nullptr;
  buffer[len] = '\0';
  return buffer;
}

// Empty lines are skipped, so "ab\r\n\r\ncd" gives "ab" and then "cd", and with a size above 1 a
// result of 0 means no more data. A line too long for the buffer continues in the next call.
int stream_read_line(UrlStream* s, char* buffer, int size) {
  if (size <= 0 || !buffer) return 0;
  int len = 0;
  while (len < size - 1) {
    int c = stream_getc(s);
    if (c < 0) break;
    if (c == '\r' || c == '\n') {
      if (len == 0) continue;  // the rest of a CR LF pair, or an empty line
      break;
    }
    buffer[len++] = static_cast<char>(c);
  }
  buffer[len] = '\0';
  return len;
}

long stream_tell(UrlStream* s) {
  if (!s->has_tell()) return s->bytes_read;
  prepare_call();
  return s->tell_op();
}

namespace {

// Skips by reading; returns the bytes skipped.
long skip_by_reading(UrlStream* s, long n) {
  unsigned char scratch[512];
  long done = 0;
  while (done < n) {
    long piece = n - done < 512 ? n - done : 512;
    long r = stream_read(s, scratch, piece);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  return done;
}

}  // namespace

long stream_seek(UrlStream* s, long offset, int whence) {
  s->at_end = 0;
  if (s->has_seek()) {
    s->bytes_read = 0;
    prepare_call();
    return s->seek_op(offset, whence);
  }
  // This must come before bytes_read is reset, because for a kind without tell the position is
  // that count.
  long here = stream_tell(s);
  long distance = -1;
  if (whence == SEEK_CUR && offset >= 0) distance = offset;
  // Without seek only forward moves work: from 100, SEEK_SET to 150 skips 50 bytes, while 80 or
  // SEEK_END leaves -1 and is refused.
  if (whence == SEEK_SET && offset >= here) distance = offset - here;
  if (distance < 0) {
    stream_error = EPERM;
    errno = EPERM;
    return -1;
  }
  int32_t limit = s->read_limit;
  // The limit is lifted so that it cannot cut the skip short; afterwards it is restored and counts
  // from the new position.
  s->read_limit = NO_LIMIT;
  s->bytes_read = 0;
  skip_by_reading(s, distance);
  s->read_limit = limit;
  s->bytes_read = 0;
  s->at_end = 0;
  return here;
}

long stream_skip(UrlStream* s, long n) {
  if (n <= 0) return 0;
  // A seek moves at most to the limit. If it fails, or no room is left, reading takes over, which
  // stops at the limit by itself.
  if (s->has_seek() && room(s) > 0) {
    long m = n < room(s) ? n : static_cast<long>(room(s));
    prepare_call();
    if (s->seek_op(m, SEEK_CUR) != -1) {
      count_bytes(s, m);
      return m;
    }
  }
  return skip_by_reading(s, n);
}

void stream_rewind(UrlStream* s) {
  if (s->has_seek()) {
    prepare_call();
    s->seek_op(0, SEEK_SET);
  }
  // For a kind without seek only the count and end flag restart; the data goes on from where it
  // was.
  s->bytes_read = 0;
  s->at_end = 0;
}

void stream_set_limit(UrlStream* s, long n) {
  // The limit counts from the current position; a negative or too large value removes it.
  s->read_limit = (n < 0 || n > NO_LIMIT) ? NO_LIMIT : static_cast<int32_t>(n);
  s->bytes_read = 0;
  s->at_end = 0;
}

// A negative size reads up to the end. The caller releases the block with free; null with a count
// of 0 stands for no data as well as for an error.
void* stream_read_all(UrlStream* s, long size, long* count) {
  if (count) *count = 0;
  if (size == 0) return nullptr;
  // Start small and double with what arrives: a wrong size from a header
  // costs nothing beyond the data that is really there.
  size_t capacity = size < 0 ? 1024 : (size < 65536 ? static_cast<size_t>(size) : 65536);
  auto* block = static_cast<unsigned char*>(checked_large_alloc(capacity));
  size_t total = 0;
  for (;;) {
    if (size >= 0 && total >= static_cast<size_t>(size)) break;
    if (total == capacity) {
      size_t grown = capacity * 2;
      // For a size of 100000 the block grows from 65536 to 100000, not to 131072.
      if (size >= 0 && grown > static_cast<size_t>(size)) grown = static_cast<size_t>(size);
      block = static_cast<unsigned char*>(checked_large_realloc(block, grown));
      capacity = grown;
    }
    size_t want = capacity - total;
    // Each request stays within what a 32-bit long can hold.
    if (want > 1u << 30) want = 1u << 30;
    long r = stream_read(s, block + total, static_cast<long>(want));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Unlike stream_read_full, an error here discards what had already arrived.
      std::free(block);
      return nullptr;
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  if (total == 0) {
    std::free(block);
    return nullptr;
  }
  if (count) *count = static_cast<long>(total);
  return block;
}
