// Zip archives, read through their local file headers in order.  When the
// archive can seek, its central directory supplies the sizes and CRCs that
// writers of streamed archives leave out of the local headers (flag bit 3).
#include <cstring>
#include <map>
#include <string>

#include "common/byte_reader.h"
#include "streams/archive_internal.h"

namespace archive_detail {

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kDataDescriptor = 0x08074B50;
constexpr uint32_t kCentralHeader = 0x02014B50;
constexpr uint32_t kEndOfCentral = 0x06054B50;
constexpr uint32_t kZip64EndOfCentral = 0x06064B50;
constexpr size_t kMaxName = 510;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagLargeDictionary = 0x0002;
constexpr uint16_t kFlagThreeTrees = 0x0004;
constexpr uint16_t kFlagDescriptor = 0x0008;

struct CentralRecord {
  uint32_t crc;
  uint32_t compressed;
  uint32_t uncompressed;
};

// Local header offset -> sizes and CRC, from the central directory.
std::map<int64_t, CentralRecord> read_central_directory(ArchiveInput& in) {
  std::map<int64_t, CentralRecord> records;
  int64_t size = in.size();
  if (!in.seekable() || size < 22) return records;
  // The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
  int64_t tail = size < 22 + 65535 ? size : 22 + 65535;
  std::vector<uint8_t> bytes(static_cast<size_t>(tail));
  if (!in.read_at(size - tail, bytes.data(), bytes.size())) return records;
  for (int64_t i = tail - 22; i >= 0; --i) {
    ByteReader end(bytes.data() + i, static_cast<size_t>(tail - i));
    if (end.u32le() != kEndOfCentral) continue;
    end.skip(6);
    uint16_t count = end.u16le();
    uint32_t cd_size = end.u32le();
    uint32_t cd_offset = end.u32le();
    int64_t end_position = size - tail + i;
    if (cd_offset > end_position || cd_size > end_position - cd_offset) return records;
    if (static_cast<uint64_t>(count) * 46 > cd_size) return records;
    std::vector<uint8_t> cd(cd_size);
    if (!in.read_at(cd_offset, cd.data(), cd.size())) return records;
    ByteReader r(cd.data(), cd.size());
    for (uint16_t n = 0; n < count; ++n) {
      if (r.u32le() != kCentralHeader) break;
      r.skip(12);  // versions, flags, method, time, date
      CentralRecord c;
      c.crc = r.u32le();
      c.compressed = r.u32le();
      c.uncompressed = r.u32le();
      uint16_t name_length = r.u16le();
      uint16_t extra_length = r.u16le();
      uint16_t comment_length = r.u16le();
      r.skip(8);  // disk, attributes
      uint32_t local = r.u32le();
      r.skip(static_cast<size_t>(name_length) + extra_length + comment_length);
      if (!r.ok()) break;
      records[local] = c;
    }
    return records;
  }
  return records;
}

// Zip method -> member method; -1 for methods this layer does not know.
int32_t member_method(uint16_t method, uint16_t flags) {
  switch (method) {
    case 0: return METHOD_STORED;
    case 1: return METHOD_SHRUNK;
    case 2: case 3: case 4: case 5: return METHOD_REDUCED + (method - 2);
    case 6:
      if (flags & kFlagThreeTrees) return (flags & kFlagLargeDictionary) ? 11 : 12;
      return (flags & kFlagLargeDictionary) ? 13 : 14;
    case 7: return METHOD_TOKENIZED;
    case 8: return METHOD_DEFLATE;
    default: return -1;
  }
}

}  // namespace

bool read_zip_entries(ArchiveInput& in, EntryList* out) {
  std::map<int64_t, CentralRecord> central = read_central_directory(in);
  int64_t prefix = 0;
  bool first = true;
  for (;;) {
    int64_t header_offset = in.position();
    uint8_t sig_bytes[4];
    if (!in.read(sig_bytes, 4)) return in.ended_at_boundary();
    if (first) {
      first = false;
      if (sig_bytes[0] == 0) {
        // A 128-byte prefix (a MacBinary header) in front of the archive.
        if (!in.skip(124)) return false;
        prefix = 128;
        header_offset = in.position();
        if (!in.read(sig_bytes, 4)) return false;
      }
    }
    uint32_t signature = ByteReader(sig_bytes, 4).u32le();
    if (signature == kDataDescriptor) {
      if (!in.skip(12)) return false;
      continue;
    }
    // The local headers end where the central directory begins.
    if (signature != kLocalHeader)
      return signature == kCentralHeader || signature == kEndOfCentral ||
             signature == kZip64EndOfCentral;

    uint8_t fixed[26];
    if (!in.read(fixed, sizeof fixed)) return false;
    ByteReader h(fixed, sizeof fixed);
    h.skip(2);  // version needed
    uint16_t flags = h.u16le();
    uint16_t method = h.u16le();
    h.skip(4);  // time, date
    uint32_t crc = h.u32le();
    uint32_t compressed = h.u32le();
    uint32_t uncompressed = h.u32le();
    uint16_t name_length = h.u16le();
    uint16_t extra_length = h.u16le();
    if (name_length > kMaxName) return false;
    char name[kMaxName + 1];
    if (!in.read(name, name_length) || !in.skip(extra_length)) return false;
    name[name_length] = '\0';

    bool descriptor = (flags & kFlagDescriptor) != 0;
    if (descriptor) {
      auto it = central.find(header_offset - prefix);
      if (it == central.end()) it = central.find(header_offset);
      if (it == central.end()) return false;  // the data's length is not known
      crc = it->second.crc;
      compressed = it->second.compressed;
      uncompressed = it->second.uncompressed;
    }
    if (compressed > kMaxMemberSize || uncompressed > kMaxMemberSize) return false;
    int32_t mapped = member_method(method, flags);
    size_t length = std::strlen(name);  // a zero byte in the name ends it
    bool directory = compressed == 0 && length > 0 &&
                     (name[length - 1] == '/' || name[length - 1] == '\\');
    // Members that cannot be decoded here (encrypted, or of a method this
    // layer does not know) are passed over; the members after them remain.
    bool listed = mapped >= 0 && !(flags & kFlagEncrypted) && !directory && length > 0;
    if (listed && !in.plain() && compressed > kMaxMemoryMember) listed = false;

    ArchiveEntry e;
    if (listed) {
      e.name.assign(name, length);
      e.method = mapped;
      e.compressed_size = compressed;
      e.uncompressed_size = uncompressed;
      e.check = CHECK_CRC32;
      e.check_value = crc;
      if (in.plain()) {
        e.data_offset = in.position();
        if (!in.skip(compressed)) return false;
      } else {
        if (!in.read_block(compressed, &e.data)) return false;
        e.data_size = compressed;
        e.data_offset = 0;
      }
    } else if (!in.skip(compressed)) {
      return false;
    }
    if (descriptor) {
      // CRC and sizes, with or without a signature in front.
      uint8_t word[4];
      if (!in.read(word, 4)) {
        if (listed) out->push_back(std::move(e));
        return false;
      }
      if (!in.skip(ByteReader(word, 4).u32le() == kDataDescriptor ? 12 : 8)) {
        if (listed) out->push_back(std::move(e));
        return false;
      }
    }
    if (listed) out->push_back(std::move(e));
  }
}

}  // namespace archive_detail
