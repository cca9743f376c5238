// One stream interface over files, standard input, directories, pipes,
// memory, rewindable buffers and DEFLATE data.  Every reader of the program
// reads through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Where a name comes from.  Only names the user typed (command line,
// configuration) may run a shell command ("command |"); names taken from
// play-list lines, directory listings, archive members or any other data are
// NAME_DERIVED and never reach the pipe module: such a name ending in "|" is
// an ordinary file name.
enum NameSource : int {
  NAME_FROM_USER = 0,
  NAME_DERIVED = 1,
};

// The common head of every stream.  Each kind derives from it and overrides
// the operations it has; has_*() tell which optional operations exist.  The
// destructor is the close operation (it closes owned inner streams).
// Streams are allocated through the checked allocation.
struct UrlStream {
  int32_t kind = 0;
  int32_t bytes_read = 0;          // delivered since the last set_limit/seek/rewind
  int32_t read_limit = 2147483647; // 2147483647: no limit
  int32_t at_end = 0;              // a read stopped at read_limit

  static void* operator new(size_t n);
  static void operator delete(void* p);
  UrlStream() = default;
  UrlStream(const UrlStream&) = delete;
  UrlStream& operator=(const UrlStream&) = delete;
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
  // The content is a file's mapping, whose pages may be handed back to the
  // system (release_mapped_pages) and come back from the file; memory
  // given back would be lost.
  virtual bool mapped_from_file() const { return false; }
};

// Set to STREAM_ERR_NONE before each operation; a failure leaves the system
// error number (<= 10000) or one of the codes above.
extern int32_t stream_error;
const char* stream_error_text(int32_t code);

// One kind of stream that can be opened by name.
struct StreamModule {
  int32_t kind;                            // 0 disables the module
  int (*accepts)(const char* name);        // nonzero: the name is of this kind
  int (*init)();                           // run once before the first open; may be null
  UrlStream* (*open)(const char* name);
  StreamModule* next = nullptr;
  bool initialised = false;
};
// Puts a module in front of the list (the last registered is tried first).
void stream_register(StreamModule* module);
// Registers file, directory and pipe, once (later calls do nothing), so names
// are tried as pipe, then directory, then file.  stream_open registers them
// itself when no module has been registered.
void register_builtin_stream_kinds();

// The first module that accepts the name opens it.  None accepts:
// stream_error STREAM_ERR_UNKNOWN_URL.  A derived name skips the pipe module.
UrlStream* stream_open(const char* name, NameSource source = NAME_FROM_USER);
// The kind of the module that would open the name, or 0 when none accepts it.
int32_t stream_kind_of_name(const char* name, NameSource source = NAME_FROM_USER);
// Opens a local file ("-" is standard input, a leading "file:" is removed):
// memory-mapped when `map` is set and the file allows it, else buffered.
UrlStream* file_stream_open(const char* name, bool map = true);
// The directory a STREAM_DIR stream lists, or null for other streams.
const char* dir_stream_path(const UrlStream* stream);

// Closes the stream and what it owns; keeps the caller's errno.
void stream_close(UrlStream* stream);
long stream_read(UrlStream* stream, void* buffer, long n);
long stream_read_full(UrlStream* stream, void* buffer, long n);
int stream_getc(UrlStream* stream);
char* stream_gets(UrlStream* stream, char* buffer, int size);
int stream_read_line(UrlStream* stream, char* buffer, int size);
long stream_seek(UrlStream* stream, long offset, int whence);
long stream_tell(UrlStream* stream);
long stream_skip(UrlStream* stream, long n);  // bytes skipped
void stream_rewind(UrlStream* stream);
void stream_set_limit(UrlStream* stream, long n);
// size >= 0: up to size bytes; size < 0: everything to the end.  The block
// grows with the data that arrives (a size from a file header never sizes it
// beforehand), so only the first *count bytes are defined.  Null when nothing
// was read or a read failed (*count is then 0).  Release with std::free.
void* stream_read_all(UrlStream* stream, long size, long* count);
// The most a reader takes in whole from a stream that is not a mapped file
// (a decompressed, piped or archived song or patch): a small gzip file can
// inflate to gigabytes.  More is refused as too large (EFBIG).
constexpr long STREAM_WHOLE_FILE_LIMIT = 256L << 20;

// Owned: the data is released with std::free (the inner stream closed) when
// the new stream closes, and an owned inner stream is closed at once when the
// new stream cannot be made.
UrlStream* memory_stream_open(const void* data, size_t size, bool owned);
// Records what it reads from `inner` so it can seek back over it.  Given an
// owned buffer stream it restarts recording on that stream (keeping the bytes
// not yet read) and returns it.
UrlStream* buffer_stream_open(UrlStream* inner, bool owned);
// Removes seeking; once the recorded bytes are read the record is released
// and reads go straight to the inner stream.
void buffer_stream_freeze(UrlStream* stream);
// Raw DEFLATE data of at most compressed_size bytes (-1: to the inner
// stream's end).  Corrupt or truncated data reads as -1 (an error), not as a
// clean end.
UrlStream* inflate_stream_open(UrlStream* inner, long compressed_size, bool owned);

// Checks a gzip member header at the stream's position (a leading zero byte
// first skips a 128-byte prefix) and leaves the stream at the DEFLATE data.
// GZIP_REFUSED: gzip data that cannot be read (a method other than DEFLATE,
// reserved flag bits, a header cut short); *problem then says which.  The
// position is undefined unless GZIP_OK.
enum GzipCheck : int { GZIP_NOT = 0, GZIP_OK = 1, GZIP_REFUSED = 2 };
GzipCheck gzip_header_check(UrlStream* stream, std::string* problem);
// gzip_header_check() == GZIP_OK.
bool gzip_header_skip(UrlStream* stream);
// The decoded bytes of gzip data that starts at the stream's position (a
// leading zero byte first skips a 128-byte prefix): every member in turn,
// each checked against its trailer's CRC-32 and length.  Damage reads as -1
// (an error), never as a clean end; with a `name` the cause is reported as
// "NAME: gzip data damaged: ...".  Zero bytes after the last member end
// the data; other bytes there are reported and ignored.
UrlStream* gzip_stream_open(UrlStream* inner, bool owned, const char* name);
// True when a gzip stream delivered bytes that may be wrong (a trailer's
// CRC-32 or length did not match, or compressed data turned out corrupt):
// everything read from it is suspect.  Bytes before a plain cut are not.
bool gzip_stream_disowned(UrlStream* stream);

// The six bytes that start xz data.
bool xz_magic(const uint8_t* bytes, size_t n);
// The decoded bytes of xz data that starts at the stream's position: every
// stream of the file, its padding, each block checked against its check
// value.  Damage reads as -1 (an error), never as a clean end; with a `name`
// the cause is reported as "NAME: xz data damaged: ...".
UrlStream* xz_stream_open(UrlStream* inner, bool owned, const char* name);

// RAII owner.
struct StreamCloser {
  void operator()(UrlStream* s) const { stream_close(s); }
};
