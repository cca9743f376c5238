// The archive cache, member streams and archive#member opening.
#include "streams/archive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "common/memory.h"
#include "common/byte_reader.h"
#include "common/messages.h"
#include "common/terminal_text.h"
#include "streams/archive_internal.h"
#include "streams/implode.h"
#include "streams/lha_decoder.h"
#include "streams/stream_kinds.h"

void (*archive_report)(const char* text) = nullptr;

namespace archive_detail {

bool ends_with_nocase(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

int archive_type_of_name(const std::string& name) {
  static const struct {
    const char* ending;
    int type;
  } ENDINGS[] = {{".tar", ARCHIVE_TAR}, {".tar.gz", ARCHIVE_TGZ}, {".tgz", ARCHIVE_TGZ},
                  {".zip", ARCHIVE_ZIP}, {".lzh", ARCHIVE_LZH},    {".lha", ARCHIVE_LZH},
                  {".mime", ARCHIVE_MIME}, {"\\", ARCHIVE_DIR},    {"/", ARCHIVE_DIR}};
  for (const auto& e : ENDINGS)
    if (ends_with_nocase(name, e.ending)) return e.type;
  return -1;
}

// ---- ArchiveInput ----

ArchiveInput::ArchiveInput(UrlStream* stream, bool plain)
    : stream_(stream), plain_(plain), seekable_(stream->has_seek()) {
  if (!seekable_) return;
  size_t mapped = 0;
  // A mapped stream tells its size directly, so the stream need not be moved to measure it.
  if (stream->mapped_data(&mapped)) {
    size_ = static_cast<int64_t>(mapped);
    return;
  }
  long here = stream_tell(stream);
  // The size is measured by seeking to the end and back. If either seek fails, the input falls
  // back to sequential use, where skip reads forward and read_at refuses.
  if (here < 0 || stream_seek(stream, 0, SEEK_END) < 0) {
    seekable_ = false;
    return;
  }
  size_ = stream_tell(stream);
  if (size_ < 0 || stream_seek(stream, here, SEEK_SET) < 0) {
    seekable_ = false;
    size_ = -1;
  }
}

// Serves pushed-back bytes first and the stream after them. False means fewer than n bytes came;
// last_short_ then tells how many did, so a caller can tell an end exactly between two records (0)
// from a cut inside one.
bool ArchiveInput::read(void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t from_pushed = 0;
  while (from_pushed < n && !pushed_.empty()) {
    out[from_pushed++] = pushed_.back();
    pushed_.pop_back();
  }
  position_ += static_cast<int64_t>(from_pushed);
  size_t rest = n - from_pushed;
  if (rest == 0) return true;
  long got = stream_read_full(stream_, out + from_pushed, static_cast<long>(rest));
  if (got > 0) position_ += got;
  if (got == static_cast<long>(rest)) return true;
  last_short_ = from_pushed + static_cast<size_t>(got > 0 ? got : 0);
  // A real short count is below n, so n + 1 cannot be mistaken for one: a failed read of 512 bytes
  // leaves 513.
  if (got < 0) last_short_ = n + 1;  // a read error is no boundary
  return false;
}

// The bytes go in last to first because read takes them from the back; unreading "PK" pushes K,
// then P, and the next read gives P first. position_ moves back too, so it stays the offset of the
// next byte to be delivered.
void ArchiveInput::unread(const uint8_t* bytes, size_t n) {
  for (size_t i = n; i-- > 0;) pushed_.push_back(bytes[i]);
  position_ -= static_cast<int64_t>(n);
}

bool ArchiveInput::skip(int64_t n) {
  if (n < 0) return false;
  // Pushed-back bytes are used up first. Once they are gone, position_ equals the stream's own
  // position again, which the absolute seek below depends on.
  while (n > 0 && !pushed_.empty()) {
    pushed_.pop_back();
    ++position_;
    --n;
  }
  if (n == 0) return true;
  if (seekable_) {
    // A seek beyond the end of a file can succeed, so the known size is checked first. A member
    // that claims more data than is left puts the input at the end and reports failure.
    if (size_ >= 0 && position_ + n > size_) {
      stream_seek(stream_, 0, SEEK_END);
      position_ = size_;
      return false;
    }
    if (stream_seek(stream_, static_cast<long>(position_ + n), SEEK_SET) < 0) return false;
    position_ += n;
    return true;
  }
  while (n > 0) {
    // Without seeking, the data is passed over in pieces of at most 1 MiB, and position_ follows
    // what was really skipped, even when the stream ends early.
    long piece = n > (1L << 20) ? (1L << 20) : static_cast<long>(n);
    long got = stream_skip(stream_, piece);
    if (got <= 0) return false;
    position_ += got;
    n -= got;
  }
  return true;
}

// Reads elsewhere in the archive without disturbing the sequential reader: position_ and the
// pushed-back bytes stay as they were, and the stream is put back afterwards even if the read
// failed.
bool ArchiveInput::read_at(int64_t offset, void* buffer, size_t n) {
  if (!seekable_ || offset < 0 || (size_ >= 0 && offset + static_cast<int64_t>(n) > size_))
    return false;
  // The stream is ahead of position_ by the bytes pushed back: at position 100 with 4 bytes
  // pending, it stands at 104 and must return there.
  int64_t stream_position = position_ + static_cast<int64_t>(pushed_.size());
  bool ok = stream_seek(stream_, static_cast<long>(offset), SEEK_SET) >= 0 &&
            stream_read_full(stream_, buffer, static_cast<long>(n)) == static_cast<long>(n);
  stream_seek(stream_, static_cast<long>(stream_position), SEEK_SET);
  return ok;
}

bool ArchiveInput::read_block(int64_t n, Block* out) {
  out->reset();
  if (n < 0 || n > MAX_MEMORY_MEMBER) return false;
  if (n == 0) return true;
  // The block grows with the data that really arrives: a size from a header
  // never sizes it beforehand.
  size_t want = static_cast<size_t>(n);
  size_t capacity = want < 65536 ? want : 65536;
  Block block(static_cast<uint8_t*>(checked_large_alloc(capacity)));
  size_t have = 0;
  while (have < want) {
    if (have == capacity) {
      size_t grown = capacity * 2 < want ? capacity * 2 : want;
      block.reset(static_cast<uint8_t*>(checked_large_realloc(block.release(), grown)));
      capacity = grown;
    }
    size_t piece = capacity - have;
    if (!read(block.get() + have, piece)) return false;
    have += piece;
  }
  *out = std::move(block);
  return true;
}

namespace {

// A growing output block for the compressor.
struct GrowingBlock {
  Block block;
  size_t capacity = 0;
  size_t size = 0;
  void reserve_more() {
    size_t grown = capacity ? capacity * 2 : 65536;
    // The old block is released into the realloc call, since it may move or free it; keeping it in
    // the pointer as well would free it twice.
    block.reset(static_cast<uint8_t*>(checked_large_realloc(block.release(), grown)));
    capacity = grown;
  }
};

struct Deflater {
  // Zeroed fields make zlib use its own allocator.
  z_stream z{};
  bool ready = false;
  // Negative window bits select raw deflate, with no zlib header or trailing checksum, the form in
  // which zip members are stored.
  Deflater() { ready = deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  // Compresses the input now in z; true while zlib is content.
  bool run(GrowingBlock* out, bool finish) {
    for (;;) {
      if (out->size == out->capacity) out->reserve_more();
      // The output position is worked out anew on each round because reserve_more may have moved
      // the block.
      z.next_out = out->block.get() + out->size;
      z.avail_out = static_cast<uInt>(out->capacity - out->size);
      int status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
      out->size = out->capacity - z.avail_out;
      if (status == Z_STREAM_END) return true;
      // Z_BUF_ERROR only says that zlib could make no progress with the buffers it had, so the
      // loop goes on with more room or stops below when the input is used up.
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      // Without `finish`, used-up input ends the call although zlib may still hold output back;
      // the later finishing call writes it out and ends with Z_STREAM_END.
      if (!finish && z.avail_in == 0) return true;
    }
  }
};

}  // namespace

bool ArchiveInput::deflate_block(int64_t n, Block* out, size_t* out_size) {
  out->reset();
  *out_size = 0;
  if (n < 0 || n > MAX_MEMORY_MEMBER) return false;
  Deflater d;
  if (!d.ready) return false;
  GrowingBlock result;
  uint8_t chunk[65536];
  int64_t left = n;
  while (left > 0) {
    size_t piece = left < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(left)
                                                             : sizeof chunk;
    if (!read(chunk, piece)) return false;
    left -= static_cast<int64_t>(piece);
    d.z.next_in = chunk;
    d.z.avail_in = static_cast<uInt>(piece);
    if (!d.run(&result, false)) return false;
  }
  d.z.next_in = nullptr;
  d.z.avail_in = 0;
  if (!d.run(&result, true)) return false;
  *out = std::move(result.block);
  *out_size = result.size;
  return true;
}

bool deflate_bytes(const uint8_t* data, size_t size, Block* out, size_t* out_size) {
  out->reset();
  *out_size = 0;
  Deflater d;
  if (!d.ready) return false;
  GrowingBlock result;
  size_t done = 0;
  while (done < size) {
    // zlib counts input in a uInt, which a size_t may exceed, so large data goes in by pieces of
    // up to 1 GiB: 2.5 GiB takes three.
    size_t piece = size - done > (1u << 30) ? (1u << 30) : size - done;
    d.z.next_in = const_cast<Bytef*>(data + done);
    d.z.avail_in = static_cast<uInt>(piece);
    if (!d.run(&result, false)) return false;
    done += piece;
  }
  d.z.next_in = nullptr;
  d.z.avail_in = 0;
  if (!d.run(&result, true)) return false;
  *out = std::move(result.block);
  *out_size = result.size;
  return true;
}

namespace {

// Reads what follows the tar archive in its gzip data (end blocks and
// padding), so that every trailer is checked.  No more than the largest
// message is read: data past that is not tar padding.
bool read_to_gzip_end(UrlStream* inflated) {
  uint8_t chunk[16384];
  int64_t left = MAX_MESSAGE;
  while (left > 0) {
    long r = stream_read(inflated, chunk, sizeof chunk);
    if (r == 0) return true;
    if (r < 0) return false;
    left -= r;
  }
  return false;
}

}  // namespace

bool read_tgz_entries(UrlStream* stream, const char* name, EntryList* out) {
  std::unique_ptr<UrlStream, StreamCloser> inflated(gzip_stream_open(stream, false, name));
  if (!inflated) return false;
  ArchiveInput in(inflated.get(), false);
  size_t before = out->size();
  // The members are vouched for only by the trailer after the tar's end
  // blocks, so the rest of the gzip data is read to reach it, also when the
  // tar data went wrong (garbage decoded from damaged data ends a listing
  // whose earlier members may already be wrong).
  bool listed = read_tar_entries(in, out);
  bool whole = read_to_gzip_end(inflated.get()) && listed;
  // Members that the gzip data disowns are not kept; those before a cut are.
  if (gzip_stream_disowned(inflated.get())) out->resize(before);
  return whole;
}

bool read_memory_archive(int type, const uint8_t* data, size_t size, EntryList* out) {
  std::unique_ptr<UrlStream, StreamCloser> stream(memory_stream_open(data, size, false));
  if (!stream) return false;
  if (type == ARCHIVE_TGZ) return read_tgz_entries(stream.get(), nullptr, out);
  ArchiveInput in(stream.get(), false);
  switch (type) {
    case ARCHIVE_TAR: return read_tar_entries(in, out);
    case ARCHIVE_ZIP: return read_zip_entries(in, out);
    case ARCHIVE_LZH: return read_lha_entries(in, out);
    default: return false;
  }
}

}  // namespace archive_detail

using namespace archive_detail;

namespace {

constexpr const char* LHA_METHODS[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                       "-lzs-", "-lz5-", "-lz4-", "-lhd-", "-lh6-", "-lh7-"};

struct CachedArchive {
  std::string name;
  int type = -1;
  EntryList entries;
};

// Newest last; searched from the back, so the newest is found first.
struct ArchiveCache {
  // The archives are held by pointer so that adding one does not move the others; pointers to
  // their entries stay valid until the cache is cleared.
  std::vector<std::unique_ptr<CachedArchive>> archives;
};
ArchiveCache archive_cache;

const CachedArchive* find_cached(const std::string& name) {
  for (auto it = archive_cache.archives.rbegin(); it != archive_cache.archives.rend(); ++it)
    if ((*it)->name == name) return it->get();
  return nullptr;
}

// "%s: Can't open" with the archive's (or member's) name.
void report_cant_open(const std::string& name) {
  if (archive_report) archive_report((name + ": Can't open").c_str());
}

// The name to open: "mail:" and "mime:" in front only say what it is.
std::string open_name_of(const std::string& archive, int type) {
  if (type == ARCHIVE_MIME &&
      (strncasecmp(archive.c_str(), "mail:", 5) == 0 ||
       strncasecmp(archive.c_str(), "mime:", 5) == 0))
    return archive.substr(5);
  return archive;
}

// True for a regular file, also through a symbolic link, since stat follows links. Pipes, devices
// and missing files give false.
bool is_regular_file(const std::string& name) {
  const char* path = name.c_str();
  if (strncasecmp(path, "file:", 5) == 0) path += 5;
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// False when the archive turned out damaged or cut short.
bool read_entries(UrlStream* stream, const char* name, int type, bool plain, EntryList* out) {
  if (type == ARCHIVE_MIME) {
    stream_set_limit(stream, MAX_MESSAGE);
    long count = 0;
    Block message(static_cast<uint8_t*>(stream_read_all(stream, -1, &count)));
    return message && read_mime_entries(message.get(), static_cast<size_t>(count), out);
  }
  if (type == ARCHIVE_TGZ) return read_tgz_entries(stream, name, out);
  ArchiveInput in(stream, plain);
  if (type == ARCHIVE_TAR) return read_tar_entries(in, out);
  if (type == ARCHIVE_ZIP) return read_zip_entries(in, out);
  if (type == ARCHIVE_LZH) return read_lha_entries(in, out);
  return false;
}

// The cached archive, parsed on first use.  A missing file is reported
// unless `quiet_when_missing` (names tried along the search path).
CachedArchive* find_or_parse(const std::string& name, int type, bool quiet_when_missing) {
  for (auto it = archive_cache.archives.rbegin(); it != archive_cache.archives.rend(); ++it)
    if ((*it)->name == name) return it->get();
  std::string open_name = open_name_of(name, type);
  // An archive is never a command, whoever named it.
  UrlStream* stream = open_name.empty() ? nullptr : stream_open(open_name.c_str(), NAME_DERIVED);
  if (!stream) {
    if (!(quiet_when_missing && errno == ENOENT)) report_cant_open(escaped_name(name));
    return nullptr;
  }
  std::unique_ptr<UrlStream, StreamCloser> owner(stream);
  bool plain = stream->kind == STREAM_FILE && stream->has_seek() && is_regular_file(open_name);
  auto archive = std::make_unique<CachedArchive>();
  archive->name = name;
  archive->type = type;
  if (!read_entries(stream, name.c_str(), type, plain, &archive->entries) && archive_report)
    archive_report(
        (escaped_name(name) + ": Archive damaged or cut short; later members left out").c_str());
  archive_cache.archives.push_back(std::move(archive));
  return archive_cache.archives.back().get();
}

// The length of the data fork when `h` (a member's first bytes) is a
// MacBinary header for a member of `total` bytes, else -1.  The header's
// fixed zero bytes, a name of 1 to 63 characters and forks that account for
// the member (each padded to 128 bytes) are required, and its CRC when it
// is a MacBinary II header.
int64_t macbinary_data_fork(const std::vector<uint8_t>& h, int64_t total) {
  if (h.size() < 128 || h[0] != 0 || h[74] != 0 || h[82] != 0 || h[1] < 1 || h[1] > 63)
    return -1;
  ByteReader r(h.data(), h.size());
  r.seek(83);
  int64_t data = r.u32be();
  int64_t resource = r.u32be();
  auto padded = [](int64_t n) { return (n + 127) / 128 * 128; };
  if (total >= 0 && (128 + data > total || total > 128 + padded(data) + padded(resource)))
    return -1;
  if (h[122] >= 129) {
    uint32_t crc = 0;  // CRC-16/XMODEM of bytes 0 to 123
    for (int i = 0; i < 124; ++i) {
      crc ^= static_cast<uint32_t>(h[i]) << 8;
      for (int k = 0; k < 8; ++k)
        crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    if (crc != (static_cast<uint32_t>(h[124]) << 8 | h[125])) return -1;
  } else {
    for (int i = 99; i < 126; ++i)
      if (h[i] != 0) return -1;  // MacBinary I leaves these zero
  }
  return data;
}

// ---- CRC-16 of LHA members (polynomial 0x8005, reflected) ----

uint32_t crc16_update(uint32_t crc, const uint8_t* p, size_t n) {
  // The table is built on the first call: entry 1 becomes 0xC0C1 after its eight shifts. The
  // result goes back in as `crc` for the next piece, so a member gives the same value however its
  // reads are divided.
  static uint16_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
      table[i] = static_cast<uint16_t>(r);
    }
    ready = true;
  }
  for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
  return crc & 0xFFFF;
}

// A member's bytes, decoded by its method from a source stream that it owns.
class ArchiveMemberStream final : public UrlStream {
 public:
  ArchiveMemberStream(UrlStream* source, const ArchiveEntry& entry, const std::string& name)
      : source_(source),
        name_(name),
        method_(entry.method),
        compressed_left_(entry.compressed_size),
        left_(entry.uncompressed_size),
        check_(entry.check),
        expected_(entry.check_value),
        macbinary_(entry.macbinary),
        total_(entry.uncompressed_size) {
    kind = STREAM_ARCHIVE_MEMBER;
  }
  ~ArchiveMemberStream() override {
    if (inflate_) stream_close(inflate_);
    if (lha_) lha_decoder_close(lha_);
    if (implode_) implode_decoder_close(implode_);
    stream_close(source_);
  }

  // Sets up the decoder; false when the method has none.
  bool start() {
    if (method_ == METHOD_LHA_DIR) {
      left_ = 0;
      return true;
    }
    if (is_stored(method_)) {
      if (left_ < 0) left_ = compressed_left_;
      return true;
    }
    if (method_ == METHOD_GZIP) {
      inflate_ = gzip_stream_open(source_, false, nullptr);
      return inflate_ != nullptr;
    }
    if (method_ == METHOD_DEFLATE) {
      inflate_ = inflate_stream_open(source_, static_cast<long>(compressed_left_), false);
      return inflate_ != nullptr;
    }
    if (method_ >= METHOD_IMPLODE && method_ <= METHOD_IMPLODE + 3) {
      implode_ = implode_decoder_open(read_source, method_ - METHOD_IMPLODE,
                                      static_cast<long>(compressed_left_),
                                      static_cast<long>(left_), this);
      return implode_ != nullptr;
    }
    if (method_ >= METHOD_LHA && method_ < METHOD_LHA + 12) {
      lha_ = lha_decoder_open(read_source, LHA_METHODS[method_ - METHOD_LHA],
                              static_cast<long>(compressed_left_), static_cast<long>(left_), this);
      return lha_ != nullptr;
    }
    return false;
  }

  // The member's bytes; of a MacLHA member with a MacBinary header only its
  // data fork, though every byte is decoded for the check.
  long read_op(void* buffer, long n) override {
    if (macbinary_ && !front_checked_ && !take_macbinary_header()) return fail();
    if (front_at_ < front_.size()) {
      size_t k = std::min<size_t>(static_cast<size_t>(n), front_.size() - front_at_);
      std::memcpy(buffer, front_.data() + front_at_, k);
      front_at_ += k;
      given_ += static_cast<long>(k);
      return static_cast<long>(k);
    }
    if (fork_left_ == 0) {
      uint8_t scratch[4096];
      long r;
      while ((r = decode_checked(scratch, sizeof scratch)) > 0) {
      }
      return r < 0 ? -1 : 0;
    }
    if (fork_left_ > 0 && n > fork_left_) n = static_cast<long>(fork_left_);
    long got = decode_checked(buffer, n);
    if (got > 0) {
      given_ += got;
      if (fork_left_ > 0) fork_left_ -= got;
    }
    return got;
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return given_; }

 private:
  // The first 128 bytes: a MacBinary header to drop, or data to deliver.
  bool take_macbinary_header() {
    front_checked_ = true;
    front_.resize(128);
    size_t have = 0;
    while (have < front_.size()) {
      long r = decode_checked(front_.data() + have, static_cast<long>(front_.size() - have));
      if (r < 0) return false;
      if (r == 0) break;
      have += static_cast<size_t>(r);
    }
    front_.resize(have);
    int64_t fork = macbinary_data_fork(front_, total_);
    if (fork >= 0) {
      fork_left_ = fork;
      front_.clear();
    }
    return true;
  }

  // Decoded bytes, each checked: the CRC at the member's end, and no byte
  // past it.
  long decode_checked(void* buffer, long n) {
    if (failed_) return fail();
    if (left_ == 0) return 0;
    long want = n;
    if (left_ > 0 && want > left_) want = static_cast<long>(left_);
    long got = decode(buffer, want);
    if (got < 0 || got > want) return fail();
    if (got == 0) {
      if (left_ > 0) return fail();  // the data ends before the member does
      left_ = 0;
      return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (check_ == CHECK_CRC32) running_ = static_cast<uint32_t>(crc32(running_, bytes, static_cast<uInt>(got)));
    if (check_ == CHECK_CRC16) running_ = crc16_update(running_, bytes, static_cast<size_t>(got));
    delivered_ += got;
    if (left_ > 0) {
      left_ -= got;
      if (left_ == 0 && !complete()) return fail();
    }
    return got;
  }

  static bool is_stored(int32_t method) {
    return method == METHOD_STORED || method == METHOD_LHA || method == METHOD_LHA + 8;
  }
  // The decoders get `this` as their context and fetch packed bytes through here.
  static long read_source(void* self, void* buffer, long n) {
    return stream_read(static_cast<ArchiveMemberStream*>(self)->source_, buffer, n);
  }

  long decode(void* buffer, long n) {
    if (inflate_) return stream_read(inflate_, buffer, n);
    if (lha_) return lha_decoder_read(lha_, buffer, n);
    if (implode_) return implode_decoder_read(implode_, buffer, n);
    // Stored data has no decoder to stop it at the member's end, so the packed count does, keeping
    // reads out of whatever follows in the archive.
    if (compressed_left_ <= 0) return 0;
    if (n > compressed_left_) n = static_cast<long>(compressed_left_);
    long got = stream_read(source_, buffer, n);
    if (got > 0) compressed_left_ -= got;
    return got;
  }

  // At the member's declared end: nothing more may decode, and the check
  // value must match.
  bool complete() {
    if (inflate_) {
      uint8_t extra;
      if (stream_read(inflate_, &extra, 1) != 0) return false;
    }
    if (check_ != CHECK_NONE && running_ != expected_) return false;
    return true;
  }

  long fail() {
    if (!failed_) {
      failed_ = true;
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", escaped_name(name_).c_str(),
                  "the archive member is corrupt or cut short");
    }
    stream_error = EIO;
    errno = EIO;
    return -1;
  }

  UrlStream* source_;
  std::string name_;
  int32_t method_;
  int64_t compressed_left_;
  int64_t left_;  // -1: unknown, read to the end of the data
  int check_;
  uint32_t expected_;
  uint32_t running_ = 0;
  long delivered_ = 0;
  long given_ = 0;
  bool failed_ = false;
  bool macbinary_;
  bool front_checked_ = false;
  std::vector<uint8_t> front_;  // decoded bytes not yet delivered
  size_t front_at_ = 0;
  int64_t fork_left_ = -1;      // bytes of the data fork still to deliver; -1: all
  int64_t total_;
  UrlStream* inflate_ = nullptr;
  LhaDecoder* lha_ = nullptr;
  ImplodeDecoder* implode_ = nullptr;
};

// Member names compare without regard to letter case, '\\' (as DOS
// archivers write it) equals '/', and a leading "./" (as archivers write
// it for the current directory) may be left out.
bool same_member_name(const std::string& stored, const char* wanted) {
  // Both names lose their leading "./", so "./Songs\A.MID" in the archive matches a wanted
  // "songs/a.mid".
  const char* a = archive_member_base(stored.c_str());
  const char* b = archive_member_base(wanted);
  for (; *a && *b; ++a, ++b) {
    char x = *a == '\\' ? '/' : *a;
    char y = *b == '\\' ? '/' : *b;
    if (std::tolower(static_cast<unsigned char>(x)) != std::tolower(static_cast<unsigned char>(y)))
      return false;
  }
  return *a == '\0' && *b == '\0';
}

// The first match in archive order wins when names repeat or differ only in case.
const ArchiveEntry* find_entry(const CachedArchive& archive, const char* member) {
  for (const ArchiveEntry& e : archive.entries)
    if (same_member_name(e.name, member)) return &e;
  return nullptr;
}

UrlStream* open_entry(const CachedArchive& archive, int type, const ArchiveEntry& e,
                      const char* full_name) {
  UrlStream* source = nullptr;
  if (e.data) {
    size_t offset = e.data_offset < 0 ? e.data_size
                                      : std::min(static_cast<size_t>(e.data_offset), e.data_size);
    size_t length = e.data_size - offset;
    if (e.compressed_size >= 0 && static_cast<size_t>(e.compressed_size) < length)
      length = static_cast<size_t>(e.compressed_size);
    source = memory_stream_open(e.data.get() + offset, length, false);
  } else if (e.compressed_size == 0) {
    source = memory_stream_open(nullptr, 0, false);
  } else {
    source = file_stream_open(open_name_of(archive.name, type).c_str(), true);
    if (source && stream_seek(source, static_cast<long>(e.data_offset), SEEK_SET) < 0) {
      stream_close(source);
      source = nullptr;
    }
  }
  if (!source) return nullptr;
  auto stream = std::make_unique<ArchiveMemberStream>(source, e, full_name);
  if (!stream->start()) {
    // Valid but beyond this program: said so, never called damaged.
    if (!e.unsupported.empty())
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s is not supported",
                  escaped_name(full_name).c_str(), e.unsupported.c_str());
    else
      report_cant_open(escaped_name(full_name));
    return nullptr;
  }
  return stream.release();
}

}  // namespace

const char* archive_member_base(const char* name) {
  while (name[0] == '.' && (name[1] == '/' || name[1] == '\\')) name += 2;
  return name;
}

int archive_type_of(const char* name) {
  if (!name) return -1;
  if (strncasecmp(name, "mail:", 5) == 0 || strncasecmp(name, "mime:", 5) == 0)
    return ARCHIVE_MIME;
  const char* hash = std::strrchr(name, '#');
  std::string part = hash ? std::string(name, static_cast<size_t>(hash - name)) : name;
  int by_name = archive_type_of_name(part);
  if (by_name == ARCHIVE_MIME || by_name == ARCHIVE_DIR) return by_name;
  if (const CachedArchive* known = find_cached(part)) return known->type;
  // A file on disk is what its bytes say; its name decides only when they
  // show no archive (a damaged one keeps its reader and its messages).
  if (is_regular_file(part)) {
    std::unique_ptr<UrlStream, StreamCloser> file(file_stream_open(part.c_str(), true));
    int by_content = archive_type_of_stream(file.get());
    if (by_content >= 0) return by_content;
  }
  if (by_name >= 0) return by_name;
  if (stream_kind_of_name(part.c_str(), NAME_DERIVED) == STREAM_DIR) return ARCHIVE_DIR;
  return -1;
}

// A name with '#' denotes a member and is refused. The returned list belongs to the cache: it must
// not be used after archive_release_all.
const std::vector<ArchiveEntry>* archive_entries(const char* archive_name) {
  if (!archive_name) return nullptr;
  int type = archive_type_of(archive_name);
  if (type < 0 || type == ARCHIVE_DIR || std::strchr(archive_name, '#')) return nullptr;
  CachedArchive* archive = find_or_parse(archive_name, type, false);
  return archive ? &archive->entries : nullptr;
}

UrlStream* archive_member_open(const char* name) {
  if (!name) return nullptr;
  const char* hash = std::strrchr(name, '#');
  if (!hash) return nullptr;
  int type = archive_type_of(name);
  if (type < 0 || type == ARCHIVE_DIR) return nullptr;
  std::string archive_name(name, static_cast<size_t>(hash - name));
  // A missing archive stays quiet here, since callers may try the name in several directories.
  CachedArchive* archive = find_or_parse(archive_name, type, true);
  if (!archive) return nullptr;
  const ArchiveEntry* entry = find_entry(*archive, hash + 1);
  if (!entry) return nullptr;
  return open_entry(*archive, type, *entry, name);
}

// Destroys the lists handed out by archive_entries along with any member data held in memory.
void archive_release_all() { archive_cache.archives.clear(); }
