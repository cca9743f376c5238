// Pieces of the archive layer shared by its files (not for other folders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "streams/archive.h"

namespace archive_detail {

// The most a member kept in memory may hold (decoded), and the most of a
// mail message read at once.  Larger members are left out of the listing.
constexpr int64_t MAX_MEMORY_MEMBER = int64_t{1} << 29;
constexpr int64_t MAX_MESSAGE = int64_t{1} << 30;
// Sizes this layer handles for one member read from a plain file (sizes
// and offsets are 64-bit throughout).
constexpr int64_t MAX_MEMBER_SIZE = int64_t{1} << 48;

using EntryList = std::vector<ArchiveEntry>;
using Block = std::unique_ptr<uint8_t, ArchiveDataDeleter>;

// An archive read in order from its stream.  A plain file (seekable, on
// disk) is skipped over and its members are read from it again later; any
// other stream has its members' data copied into memory.
class ArchiveInput {
 public:
  ArchiveInput(UrlStream* stream, bool plain);
  bool plain() const { return plain_; }
  bool seekable() const { return seekable_; }
  int64_t position() const { return position_; }
  // The total size when the stream can seek, else -1.
  int64_t size() const { return size_; }

  // Exactly n bytes, or false (the data ended or failed).
  bool read(void* buffer, size_t n);
  // After a failed read: whether it found no byte at all (the data ended
  // right there, as at the end of a whole archive).
  bool ended_at_boundary() const { return last_short_ == 0; }
  bool skip(int64_t n);
  // Puts bytes back in front of what is read next.
  void unread(const uint8_t* bytes, size_t n);
  // Reads bytes at an absolute offset of a seekable stream without moving
  // the reading position; false when they are not all there.
  bool read_at(int64_t offset, void* buffer, size_t n);
  // The next n bytes copied into a new block (false when the data ends
  // first or n is above the in-memory limit).
  bool read_block(int64_t n, Block* out);
  // The next n bytes compressed with DEFLATE at level 6 into a new block.
  bool deflate_block(int64_t n, Block* out, size_t* out_size);

 private:
  UrlStream* stream_;
  bool plain_;
  bool seekable_;
  int64_t size_ = -1;
  int64_t position_ = 0;
  size_t last_short_ = 0;
  std::vector<uint8_t> pushed_;  // unread bytes, the next one last
};

// Compresses bytes in memory with DEFLATE at level 6; false on failure.
bool deflate_bytes(const uint8_t* data, size_t size, Block* out, size_t* out_size);

// The entry readers.  Each appends what it can read; a truncated or
// malformed header ends the list there.  They return false when the list
// ended that way (or left members out) rather than at the archive's end.
bool read_tar_entries(ArchiveInput& in, EntryList* out);
bool read_zip_entries(ArchiveInput& in, EntryList* out);
bool read_lha_entries(ArchiveInput& in, EntryList* out);
// A gzip-compressed tar archive; `name` (or none) for the gzip layer's
// messages.  Members are dropped again when the gzip trailer disowns them.
bool read_tgz_entries(UrlStream* stream, const char* name, EntryList* out);
// The whole message in memory.
bool read_mime_entries(const uint8_t* data, size_t size, EntryList* out);
// An archive of type 0..3 held in memory (a mail attachment).
bool read_memory_archive(int type, const uint8_t* data, size_t size, EntryList* out);

bool ends_with_nocase(const std::string& text, const char* suffix);
// ARCHIVE_* by a name's ending alone (".tar" ... ".mime", a separator), or -1.
int archive_type_of_name(const std::string& name);

// Header tests the content recognition shares with the readers: a tar
// header block's checksum; "-lh?-" (or "-lz?-", "-pm?-") where an LHA
// header has its method, after a non-zero size byte (7 bytes at p).
bool tar_checksum_matches(const uint8_t* block);
bool lha_header_start(const uint8_t* p);

// The archive type (ARCHIVE_TAR, _TGZ, _ZIP, _LZH) that a file's bytes show,
// or -1: `head` is its start, `tail` its end (or the whole file).
int archive_type_of_bytes(std::span<const uint8_t> head, std::span<const uint8_t> tail);
// The same for a stream that can seek (read from its start; left at 0).
int archive_type_of_stream(UrlStream* stream);

}  // namespace archive_detail
