// One stream interface over files, standard input, directories, pipes,
// memory, rewindable buffers and DEFLATE data.  Every reader of the program
// reads through it.
#pragma once

#include <cstddef>
#include <cstdint>

enum StreamKind : int32_t {
  STREAM_FILE = 1,
  STREAM_DIR = 2,
  STREAM_PIPE = 7,
  STREAM_MEMORY = 8,
  STREAM_BUFFER = 10,
  STREAM_UUDECODE = 11,
  STREAM_BASE64 = 12,
  STREAM_QUOTED = 13,
  STREAM_BINHEX = 14,
  STREAM_ARCHIVE_MEMBER = 17,
  STREAM_INFLATE = 99,
};

enum StreamError : int32_t {
  STREAM_ERR_NONE = 10000,
  STREAM_ERR_UNKNOWN_URL = 10001,
  STREAM_ERR_NOT_PERMITTED = 10002,
  STREAM_ERR_CANT_OPEN = 10003,
  STREAM_ERR_INVALID_FORM = 10004,
  STREAM_ERR_TOO_LONG = 10005,
  STREAM_ERR_NO_MAIL = 10006,
};

// The common head of every stream.  Each kind derives from it and overrides
// the operations it has; has_*() tell which optional operations exist.
struct UrlStream {
  int32_t kind = 0;
  int32_t bytes_read = 0;
  int32_t read_limit = 2147483647;
  int32_t at_end = 0;

  virtual ~UrlStream() = default;
  virtual long read_op(void* buffer, long n) = 0;  // 0 at end, -1 on error
  virtual bool has_gets() const { return false; }
  virtual char* gets_op(char* buffer, int size) { (void)buffer; (void)size; return nullptr; }
  virtual bool has_getc() const { return false; }
  virtual int getc_op() { return -1; }
  virtual bool has_seek() const { return false; }
  virtual long seek_op(long offset, int whence) { (void)offset; (void)whence; return -1; }
  virtual bool has_tell() const { return false; }
  virtual long tell_op() { return -1; }
  // The whole content when the stream is a mapped file or memory, so parsers
  // can read it in place; null otherwise.
  virtual const uint8_t* mapped_data(size_t* size) { (void)size; return nullptr; }
};

extern int32_t stream_error;
const char* stream_error_text(int32_t code);

void register_builtin_stream_kinds();  // file, directory, pipe
UrlStream* stream_open(const char* name);
void stream_close(UrlStream* stream);
long stream_read(UrlStream* stream, void* buffer, long n);
long stream_read_full(UrlStream* stream, void* buffer, long n);
int stream_getc(UrlStream* stream);
char* stream_gets(UrlStream* stream, char* buffer, int size);
int stream_read_line(UrlStream* stream, char* buffer, int size);
long stream_seek(UrlStream* stream, long offset, int whence);
long stream_tell(UrlStream* stream);
void stream_skip(UrlStream* stream, long n);
void stream_rewind(UrlStream* stream);
void stream_set_limit(UrlStream* stream, long n);
// size >= 0: a block of that size (filled by reads); size < 0: grows with the
// data that arrives.  Null when nothing was read.  Release with std::free.
void* stream_read_all(UrlStream* stream, long size, long* count);

UrlStream* memory_stream_open(const void* data, size_t size, bool owned);
UrlStream* buffer_stream_open(UrlStream* inner, bool owned);
void buffer_stream_freeze(UrlStream* stream);
UrlStream* inflate_stream_open(UrlStream* inner, long compressed_size, bool owned);

// RAII owner.
struct StreamCloser {
  void operator()(UrlStream* s) const { stream_close(s); }
};
