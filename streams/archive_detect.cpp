// Which archive a file is, from its bytes: the signatures and header
// structure of zip, LHA, tar and gzip-compressed tar, whatever the file is
// called.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "common/byte_reader.h"
#include "streams/archive_internal.h"

namespace archive_detail {

namespace {

constexpr size_t HEAD = 65536;           // read from the start
constexpr size_t ZIP_TAIL = 22 + 65535;   // the end record and its comment
constexpr size_t ZIP_DIRECTORY = 1 << 20; // read before it, to see the directory start
constexpr size_t LHA_SEARCH = 1024;       // a self-extracting stub before the first header
constexpr size_t TAR_BLOCK = 512;

bool at(std::span<const uint8_t> bytes, size_t offset, const char* text, size_t n) {
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, text, n) == 0;
}

// A first LHA header at p: its size byte, the method, the level, and for
// levels 0 and 1 the header's checksum over its bytes after the first two.
bool lha_header_at(std::span<const uint8_t> bytes, size_t p) {
  if (bytes.size() < p + 22 || !lha_header_start(bytes.data() + p)) return false;
  const uint8_t* h = bytes.data() + p;
  switch (h[20]) {
    case 0:
    case 1: {
      size_t size = h[0];
      if (size < 22 || bytes.size() < p + 2 + size) return false;
      uint8_t sum = 0;
      for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + h[2 + i]);
      return sum == h[1];
    }
    case 2: return (h[0] | (h[1] << 8)) >= 26;
    case 3: return h[0] == 4 && h[1] == 0;  // the word size of level 3
    default: return false;
  }
}

bool lha(std::span<const uint8_t> head) {
  if (lha_header_at(head, 0)) return true;
  // An MS-DOS self-extracting archive: its stub, then the archive.
  if (!at(head, 0, "MZ", 2)) return false;
  for (size_t p = 2; p < LHA_SEARCH; ++p)
    if (lha_header_at(head, p)) return true;
  return false;
}

// A tar header block at 0, or after a 128-byte prefix as the tar reader
// allows one: a name and a matching checksum.
bool tar(std::span<const uint8_t> head) {
  for (size_t p : {size_t{0}, size_t{128}}) {
    if (p == 128 && !(head.size() > 0 && head[0] == 0)) break;
    if (head.size() < p + TAR_BLOCK || head[p] == 0) continue;
    if (tar_checksum_matches(head.data() + p)) return true;
  }
  return false;
}

// Local headers at the start, or an end record that reaches exactly the
// end of the file and whose directory is where it says (after a stub, the
// offsets are shifted, but the directory still ends at the record).
// `tail` is the end of the file (the whole file when it is in memory); the
// record is looked for in its last 64 KiB + 22 bytes.
bool zip(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  if (at(head, 0, "PK\3\4", 4)) return true;
  if (at(head, 0, "PK00PK\3\4", 8) || at(head, 0, "PK\7\x08PK\3\4", 8)) return true;
  if (tail.size() < 22) return false;
  const size_t lowest = tail.size() > ZIP_TAIL ? tail.size() - ZIP_TAIL : 0;
  for (size_t i = tail.size() - 22 + 1; i-- > lowest;) {
    if (!at(tail, i, "PK\5\6", 4)) continue;
    ByteReader r(tail.data() + i, tail.size() - i);
    r.skip(10);  // signature, disk numbers, entries on this disk
    uint32_t count = r.u16le();
    uint32_t cd_size = r.u32le();
    r.skip(4);
    uint32_t comment = r.u16le();
    if (i + 22 + comment != tail.size()) continue;
    if (count == 0 && cd_size == 0) return true;  // an empty archive
    if (i >= 20 && at(tail, i - 20, "PK\6\7", 4)) return true;  // Zip64
    return cd_size <= i && at(tail, i - cd_size, "PK\1\2", 4);
  }
  return false;
}

// gzip data whose first decoded block is a tar header.
bool tgz(std::span<const uint8_t> head) {
  if (!at(head, 0, "\x1F\x8B\x08", 3)) return false;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  uint8_t out[TAR_BLOCK + 128];
  z.next_in = const_cast<Bytef*>(head.data());
  z.avail_in = static_cast<uInt>(head.size());
  z.next_out = out;
  z.avail_out = sizeof out;
  int status = Z_OK;
  while (status == Z_OK && z.avail_out > 0 && z.avail_in > 0) status = inflate(&z, Z_NO_FLUSH);
  size_t got = sizeof out - z.avail_out;
  inflateEnd(&z);
  return tar(std::span<const uint8_t>(out, got));
}

}  // namespace

int archive_type_of_bytes(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  if (zip(head, tail)) return ARCHIVE_ZIP;
  if (tgz(head)) return ARCHIVE_TGZ;
  if (lha(head)) return ARCHIVE_LZH;
  if (tar(head)) return ARCHIVE_TAR;
  return -1;
}

int archive_type_of_stream(UrlStream* stream) {
  if (!stream || !stream->has_seek()) return -1;
  size_t mapped_size = 0;
  if (const uint8_t* all = stream->mapped_data(&mapped_size)) {
    std::span<const uint8_t> bytes(all, mapped_size);
    return archive_type_of_bytes(bytes.first(std::min(HEAD, bytes.size())), bytes);
  }
  if (stream_seek(stream, 0, SEEK_END) < 0) return -1;
  long size = stream_tell(stream);
  if (size < 0 || stream_seek(stream, 0, SEEK_SET) < 0) return -1;
  std::vector<uint8_t> head(std::min(HEAD, static_cast<size_t>(size)));
  std::vector<uint8_t> tail(std::min(ZIP_TAIL + ZIP_DIRECTORY, static_cast<size_t>(size)));
  bool read = stream_read_full(stream, head.data(), static_cast<long>(head.size())) ==
                  static_cast<long>(head.size()) &&
              stream_seek(stream, size - static_cast<long>(tail.size()), SEEK_SET) >= 0 &&
              stream_read_full(stream, tail.data(), static_cast<long>(tail.size())) ==
                  static_cast<long>(tail.size());
  stream_seek(stream, 0, SEEK_SET);
  return read ? archive_type_of_bytes(head, tail) : -1;
}

}  // namespace archive_detail
