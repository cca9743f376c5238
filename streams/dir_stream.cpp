// Directory listings as streams: one entry name per gets.
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/dir_listing.h"
#include "streams/stream_kinds.h"
#include "streams/url_stream.h"

namespace {

// Turns a directory into a stream that yields its entry names as text, with no separator between
// them. dir_accepts claims a name, dir_open trims it and opens the listing, and reads then draw on
// one current name and offset, which fill() renews from the listing. read_op and gets_op share
// that state, so either continues where the other stopped.
class DirStream final : public UrlStream {
 public:
  explicit DirStream(std::string path) : path_(std::move(path)) { kind = STREAM_DIR; }
  int open() { return listing_.open(path_.c_str()); }
  const std::string& path() const { return path_; }

  // A name longer than the buffer continues in the next call.
  long read_op(void* buffer, long n) override {
    if (!fill()) return 0;
    size_t count = current_.size() - offset_;
    if (count > static_cast<size_t>(n)) count = static_cast<size_t>(n);
    std::memcpy(buffer, current_.data() + offset_, count);
    offset_ += count;
    delivered_ += static_cast<long>(count);
    return static_cast<long>(count);
  }
  bool has_gets() const override { return true; }
  char* gets_op(char* buffer, int size) override {
    // Nothing marks the end of a name, not even a newline. With size 256, a 300-byte name comes as
    // 255 bytes, then 45 from the next call.
    if (size <= 0 || !fill()) return nullptr;
    size_t count = current_.size() - offset_;
    if (count > static_cast<size_t>(size - 1)) count = static_cast<size_t>(size - 1);
    std::memcpy(buffer, current_.data() + offset_, count);
    buffer[count] = '\0';
    offset_ += count;
    delivered_ += static_cast<long>(count);
    return buffer;
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return delivered_; }

 private:
  // Makes sure part of a name is waiting; false at the end of the listing.
  bool fill() {
    // A loop, so that an empty name is passed over; delivered as zero bytes by read_op, it would
    // look like the end.
    while (offset_ >= current_.size()) {
      // Keeps next() from being called on the closed listing when reading goes on after the end.
      if (finished_) return false;
      const char* name = listing_.next();
      if (!name) {
        finished_ = true;
        listing_.close();
        return false;
      }
      current_ = name;
      offset_ = 0;
    }
    return true;
  }

  std::string path_;
  DirListing listing_;
  std::string current_;
  size_t offset_ = 0;
  long delivered_ = 0;
  bool finished_ = false;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

int dir_accepts(const char* name) {
  if (strncasecmp(name, "dir:", 4) == 0) return 1;
  size_t n = std::strlen(name);
  return n > 0 && is_separator(name[n - 1]);
}

UrlStream* dir_open(const char* name) {
  if (strncasecmp(name, "dir:", 4) == 0) name += 4;
  size_t length = std::strlen(name);
  if (length == 0) {
    name = ".";
    length = 1;
  }
  while (length > 0 && is_separator(name[length - 1])) --length;
  std::string path = length > 0 ? std::string(name, length) : std::string(1, '/');
  auto stream = std::make_unique<DirStream>(path);
  if (int err = stream->open(); err != 0) {
    stream_error = err;
    errno = err;
    return nullptr;
  }
  return stream.release();
}

StreamModule dir_module = {STREAM_DIR, dir_accepts, nullptr, dir_open};

}  // namespace

StreamModule* dir_stream_module() { return &dir_module; }

// The text belongs to the stream and must not be used after it is closed.
const char* dir_stream_path(const UrlStream* stream) {
  if (!stream || stream->kind != STREAM_DIR) return nullptr;
  return static_cast<const DirStream*>(stream)->path().c_str();
}
