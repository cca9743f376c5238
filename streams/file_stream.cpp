// Local files: memory-mapped when possible, buffered otherwise, and standard
// input for the name "-".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "platform/mapped_file.h"
#include "streams/stream_kinds.h"
#include "streams/url_stream.h"

namespace {

// Shared by the mapped file and the memory stream: a gets that stops after
// the first newline.
char* gets_from_bytes(const uint8_t* data, size_t size, size_t* position, char* buffer, int n) {
  // Null is the end signal, as with fgets; a buffer without room for the terminator gets the same
  // answer.
  if (*position >= size || n <= 0) return nullptr;
  size_t limit = static_cast<size_t>(n - 1);
  size_t left = size - *position;
  if (limit > left) limit = left;
  const uint8_t* start = data + *position;
  const void* newline = std::memchr(start, '\n', limit);
  // The newline is kept and counted. From "ab\ncd" with n = 10, limit is 5 and the newline is at
  // 2, so len is 3: "ab\n" is returned, and the next call gives "cd".
  size_t len = newline ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - start) + 1 : limit;
  std::memcpy(buffer, start, len);
  buffer[len] = '\0';
  *position += len;
  return buffer;
}

class MappedFileStream final : public UrlStream {
 public:
  explicit MappedFileStream(MappedFile map) : map_(std::move(map)) { kind = STREAM_FILE; }

  long read_op(void* buffer, long n) override {
    // Cannot wrap: reads advance by no more than what is left and seeks are clamped, so position_
    // stays within the size.
    size_t left = map_.size() - position_;
    size_t count = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
    std::memcpy(buffer, map_.data() + position_, count);
    position_ += count;
    return static_cast<long>(count);
  }
  bool has_gets() const override { return true; }
  char* gets_op(char* buffer, int size) override {
    return gets_from_bytes(map_.data(), map_.size(), &position_, buffer, size);
  }
  bool has_getc() const override { return true; }
  int getc_op() override { return position_ < map_.size() ? map_.data()[position_++] : -1; }
  bool has_seek() const override { return true; }
  long seek_op(long offset, int whence) override {
    return seek_in_bytes(map_.size(), &position_, offset, whence);
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return static_cast<long>(position_); }
  // Gives the whole mapping whatever the read position is. The stream owns the map, so the pointer
  // must not outlive it.
  const uint8_t* mapped_data(size_t* size) override {
    if (size) *size = map_.size();
    return map_.data();
  }
  bool mapped_from_file() const override { return true; }

 private:
  MappedFile map_;
  size_t position_ = 0;
};

// The C library's buffered reading.  Seeks are clamped to [0, size] like the
// mapped kind's so that every file reads alike.
class BufferedFileStream final : public UrlStream {
 public:
  // Takes over the FILE and closes it in the destructor, except for standard input.
  BufferedFileStream(FILE* file, bool is_stdin) : file_(file), is_stdin_(is_stdin) {
    kind = STREAM_FILE;
  }
  ~BufferedFileStream() override {
    if (is_stdin_) {
      std::rewind(file_);  // standard input stays open for others
    } else {
      std::fclose(file_);
    }
  }

  long read_op(void* buffer, long n) override {
    size_t r = std::fread(buffer, 1, static_cast<size_t>(n), file_);
    // An error after some bytes were read still returns those bytes. The error flag stays set, so
    // a later read that gets nothing reports it.
    if (r == 0 && std::ferror(file_)) {
      stream_error = errno ? errno : EIO;
      // Without this, a later plain end of file would be reported as the same error again.
      std::clearerr(file_);
      return -1;
    }
    return static_cast<long>(r);
  }
  bool has_gets() const override { return true; }
  char* gets_op(char* buffer, int size) override { return std::fgets(buffer, size, file_); }
  bool has_getc() const override { return true; }
  int getc_op() override {
    int c = std::fgetc(file_);
    return c == EOF ? -1 : c;
  }
  bool has_seek() const override { return !is_stdin_; }
  // Works out the clamped target on a local copy of the position, then moves the file there in
  // absolute terms. At 40 in a 100-byte file, SEEK_CUR with 100 goes to 100, not 140, and returns
  // 40. The size is asked for on each seek, so a file that has grown is clamped to its new length.
  long seek_op(long offset, int whence) override {
    long previous = std::ftell(file_);
    if (previous < 0) return -1;
    struct stat st;
    if (fstat(fileno(file_), &st) != 0) return -1;
    size_t position = static_cast<size_t>(previous);
    if (seek_in_bytes(static_cast<size_t>(st.st_size), &position, offset, whence) < 0) return -1;
    if (std::fseek(file_, static_cast<long>(position), SEEK_SET) != 0) return -1;
    return previous;
  }
  bool has_tell() const override { return !is_stdin_; }
  long tell_op() override { return std::ftell(file_); }

 private:
  FILE* file_;
  bool is_stdin_;
};

int file_accepts(const char* name) {
  if (name[0] == '\\' || name[0] == '/') return 1;
  if (strncasecmp(name, "file:", 5) == 0) return 1;
  // Must come before the scheme test below, which would turn away "c:/x" because its colon is
  // followed by a slash.
  if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
    return 1;
  // A scheme such as "http://" belongs to no module here.
  const char* p = name;
  while (*p && *p != ':' && *p != '/') ++p;
  if (*p == ':' && p[1] == '/') return 0;
  return 1;
}

UrlStream* file_open_by_name(const char* name) { return file_stream_open(name, true); }

StreamModule file_module = {STREAM_FILE, file_accepts, nullptr, file_open_by_name};

}  // namespace

// Returns the position before the move, not the new one, and -1 for an unknown whence, which
// leaves the position alone. Targets outside the data are clamped: with size 100, SEEK_END and -10
// give 90, and SEEK_SET and 500 give 100.
long seek_in_bytes(size_t size, size_t* position, long offset, int whence) {
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(*position); break;
    case SEEK_END: base = static_cast<int64_t>(size); break;
    default:
      stream_error = EINVAL;
      errno = EINVAL;
      return -1;
  }
  long previous = static_cast<long>(*position);
  int64_t target = base + offset;
  if (target < 0) target = 0;
  if (target > static_cast<int64_t>(size)) target = static_cast<int64_t>(size);
  *position = static_cast<size_t>(target);
  return previous;
}

// Lets other sources use gets_from_bytes, which is local to this one.
char* gets_in_bytes(const uint8_t* data, size_t size, size_t* position, char* buffer, int n) {
  return gets_from_bytes(data, size, position, buffer, n);
}

StreamModule* file_stream_module() { return &file_module; }

UrlStream* file_stream_open(const char* name, bool map) {
  if (!name) name = "";
  // Compared before the "file:" prefix is removed, so "file:-" opens a file really named "-".
  if (std::strcmp(name, "-") == 0) return make_stream<BufferedFileStream>(stdin, true);
  if (strncasecmp(name, "file:", 5) == 0) name += 5;
  if (!*name) {
    stream_error = ENOENT;
    errno = ENOENT;
    return nullptr;
  }
  // Zero means that it is a directory. Caught here because fopen may open one for reading, with
  // the failure showing only at the first read.
  if (path_is_directory(name) == 0) {
    stream_error = EISDIR;
    errno = EISDIR;
    return nullptr;
  }
  if (map) {
    MappedFile mapped;
    // A failed mapping is not an error: control falls through to buffered reading, and only a
    // failure there is reported.
    if (mapped.open(name) == 0) return make_stream<MappedFileStream>(std::move(mapped));
  }
  errno = 0;
  FILE* file = std::fopen(name, "rbe");
  if (!file) {
    stream_error = errno;
    return nullptr;
  }
  return make_stream<BufferedFileStream>(file, false);
}
