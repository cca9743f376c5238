// Zip archives, read through their local file headers in order.  When the
// archive can seek, its central directory supplies the sizes and CRCs that
// writers of streamed archives leave out of the local headers (flag bit 3).
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "streams/archive_internal.h"

namespace archive_detail {

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kDataDescriptor = 0x08074B50;
constexpr uint32_t kCentralHeader = 0x02014B50;
constexpr uint32_t kEndOfCentral = 0x06054B50;
constexpr uint32_t kZip64EndOfCentral = 0x06064B50;
constexpr uint32_t kZip64Locator = 0x07064B50;
constexpr size_t kMaxName = 510;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagLargeDictionary = 0x0002;
constexpr uint16_t kFlagThreeTrees = 0x0004;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr uint16_t kZip64Extra = 0x0001;

struct CentralRecord {
  uint32_t crc;
  uint64_t compressed;
  uint64_t uncompressed;
};

bool has_zip64_field(std::span<const uint8_t> extra) {
  ByteReader r(extra);
  while (r.remaining() >= 4) {
    uint16_t id = r.u16le();
    uint16_t length = r.u16le();
    if (id == kZip64Extra) return true;
    if (!r.skip(length)) return false;
  }
  return false;
}

// Sizes too large for their 32-bit fields (all ones there) live in the
// Zip64 extra field, in a fixed order and only those that overflowed:
// uncompressed size, compressed size, local header offset.  False when the
// extra field lacks one that is needed.
bool zip64_sizes(std::span<const uint8_t> extra, uint64_t* uncompressed, uint64_t* compressed,
                 uint64_t* offset) {
  ByteReader r(extra);
  while (r.remaining() >= 4) {
    uint16_t id = r.u16le();
    uint16_t length = r.u16le();
    if (!r.can_read(length)) return false;
    ByteReader field = r.sub(length);
    if (id != kZip64Extra) continue;
    for (uint64_t* value : {uncompressed, compressed, offset}) {
      if (!value || *value != kZip64Marker) continue;
      uint64_t low = field.u32le();
      uint64_t high = field.u32le();
      *value = low | (high << 32);
    }
    return field.ok();
  }
  return false;
}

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
    uint64_t count = end.u16le();
    uint64_t cd_size = end.u32le();
    uint64_t cd_offset = end.u32le();
    int64_t end_position = size - tail + i;
    if (count == 0xFFFF || cd_size == kZip64Marker || cd_offset == kZip64Marker) {
      // The Zip64 end record, found through the locator just before this one.
      ByteReader locator(bytes.data() + (i >= 20 ? i - 20 : 0), i >= 20 ? 20 : 0);
      if (locator.u32le() == kZip64Locator) {
        locator.skip(4);
        uint64_t low = locator.u32le();
        uint64_t where = low | (static_cast<uint64_t>(locator.u32le()) << 32);
        uint8_t record[56];
        if (where > static_cast<uint64_t>(end_position) ||
            !in.read_at(static_cast<int64_t>(where), record, sizeof record))
          return records;
        ByteReader z(record, sizeof record);
        if (z.u32le() != kZip64EndOfCentral) return records;
        z.seek(32);
        uint64_t values[3];
        for (uint64_t& v : values) {
          uint64_t lo = z.u32le();
          v = lo | (static_cast<uint64_t>(z.u32le()) << 32);
        }
        count = values[0];
        cd_size = values[1];
        cd_offset = values[2];
        end_position = static_cast<int64_t>(where);
      } else {
        // Some streaming writers leave the Zip64 records out: their
        // directory then ends where this record begins.
        if (count == 0xFFFF || cd_size > static_cast<uint64_t>(end_position)) return records;
        cd_offset = static_cast<uint64_t>(end_position) - cd_size;
      }
    }
    uint64_t limit = static_cast<uint64_t>(end_position);
    if (cd_offset > limit || cd_size > limit - cd_offset) return records;
    if (count > cd_size / 46) return records;
    std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
    if (!in.read_at(static_cast<int64_t>(cd_offset), cd.data(), cd.size())) return records;
    ByteReader r(cd.data(), cd.size());
    for (uint64_t n = 0; n < count; ++n) {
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
      uint64_t local = r.u32le();
      r.skip(name_length);
      std::span<const uint8_t> extra = r.bytes(extra_length);
      r.skip(comment_length);
      if (!r.ok()) break;
      if ((c.compressed == kZip64Marker || c.uncompressed == kZip64Marker ||
           local == kZip64Marker) &&
          !zip64_sizes(extra, &c.uncompressed, &c.compressed, &local))
        continue;
      records[static_cast<int64_t>(local & 0x7FFFFFFFFFFFFFFF)] = c;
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
    uint64_t compressed = h.u32le();
    uint64_t uncompressed = h.u32le();
    uint16_t name_length = h.u16le();
    uint16_t extra_length = h.u16le();
    if (name_length > kMaxName) return false;
    char name[kMaxName + 1];
    std::vector<uint8_t> extra(extra_length);
    if (!in.read(name, name_length) || !in.read(extra.data(), extra.size())) return false;
    name[name_length] = '\0';
    // A Zip64 field (even one of zeros, as streaming writers leave it) also
    // means a data descriptor with 8-byte sizes.
    bool zip64 = has_zip64_field(extra);
    if ((compressed == kZip64Marker || uncompressed == kZip64Marker) &&
        !zip64_sizes(extra, &uncompressed, &compressed, nullptr))
      return false;

    bool descriptor = (flags & kFlagDescriptor) != 0;
    if (descriptor) {
      auto it = central.find(header_offset - prefix);
      if (it == central.end()) it = central.find(header_offset);
      if (it == central.end()) return false;  // the data's length is not known
      crc = it->second.crc;
      compressed = it->second.compressed;
      uncompressed = it->second.uncompressed;
    }
    constexpr uint64_t kMost = static_cast<uint64_t>(kMaxMemberSize);
    if (compressed > kMost || uncompressed > kMost) return false;
    int64_t packed = static_cast<int64_t>(compressed);
    int32_t mapped = member_method(method, flags);
    size_t length = std::strlen(name);  // a zero byte in the name ends it
    bool directory = packed == 0 && length > 0 &&
                     (name[length - 1] == '/' || name[length - 1] == '\\');
    // Members that cannot be decoded here (encrypted, or of a method this
    // layer does not know) are passed over; the members after them remain.
    bool listed = mapped >= 0 && !(flags & kFlagEncrypted) && !directory && length > 0;
    if (listed && !in.plain() && packed > kMaxMemoryMember) listed = false;

    ArchiveEntry e;
    if (listed) {
      e.name.assign(name, length);
      e.method = mapped;
      e.compressed_size = packed;
      e.uncompressed_size = static_cast<int64_t>(uncompressed);
      e.check = CHECK_CRC32;
      e.check_value = crc;
      if (in.plain()) {
        e.data_offset = in.position();
        if (!in.skip(packed)) return false;
      } else {
        if (!in.read_block(packed, &e.data)) return false;
        e.data_size = static_cast<size_t>(packed);
        e.data_offset = 0;
      }
    } else if (!in.skip(packed)) {
      return false;
    }
    if (descriptor) {
      // CRC and sizes, with or without a signature in front.
      uint8_t word[4];
      if (!in.read(word, 4)) {
        if (listed) out->push_back(std::move(e));
        return false;
      }
      // Sizes of 8 bytes each in Zip64 archives.
      int64_t rest = zip64 ? 20 : 12;
      if (ByteReader(word, 4).u32le() != kDataDescriptor) rest -= 4;
      if (!in.skip(rest)) {
        if (listed) out->push_back(std::move(e));
        return false;
      }
    }
    if (listed) out->push_back(std::move(e));
  }
}

}  // namespace archive_detail
