// LHA archives: a header for each member (levels 0, 1 and 2), then its
// compressed data.  Level 1 and 2 headers carry the name and the directory
// in extended headers.
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "streams/archive_internal.h"

namespace archive_detail {

namespace {

// The order is part of the code: method_number adds a text's position here to METHOD_LHA, so
// moving an entry changes the method given to members.
constexpr const char* kLhaMethods[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                       "-lzs-", "-lz5-", "-lz4-", "-lhd-", "-lh6-", "-lh7-"};
constexpr size_t kSearch = 1024;
constexpr int kMaxExtensions = 256;

// Compares exactly five bytes, as the header text has no terminator. An unknown method gives -1,
// which makes the caller pass over that member and go on.
int method_number(const uint8_t* text) {
  for (int i = 0; i < 12; ++i)
    if (std::memcmp(kLhaMethods[i], text, 5) == 0) return METHOD_LHA + i;
  return -1;
}

// A header starts with its (non-zero) size byte and has "-lh?-" or
// "-lz?-" at offsets 2 to 6.
bool looks_like_header(const uint8_t* p) {
  return p[0] != 0 && p[2] == '-' && p[3] == 'l' && (p[4] == 'h' || p[4] == 'z') && p[6] == '-';
}

// LHA writes 0xFF between directory names.
std::string path_text(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    if (b == 0) break;
    s.push_back(b == 0xFF ? '/' : static_cast<char>(b));
  }
  return s;
}

struct Names {
  std::string file;
  std::string directory;
  // A name taken here replaces one from the basic header. The directory gets a closing '/' because
  // the caller simply puts the two strings together; other types are ignored.
  void take(uint8_t type, std::span<const uint8_t> data) {
    if (type == 0x01) file = path_text(data);
    if (type == 0x02) {
      directory = path_text(data);
      if (!directory.empty() && directory.back() != '/') directory.push_back('/');
    }
  }
};

}  // namespace

bool read_lha_entries(ArchiveInput& in, EntryList* out) {
  // The first header lies within the first 1024 bytes (after a
  // self-extracting stub, say).
  uint8_t window[kSearch + 32];
  // One byte at a time, since a read is all or nothing and an archive shorter than the window
  // would otherwise fail whole.
  size_t have = 0;
  while (have < sizeof window && in.read(window + have, 1)) ++have;
  size_t found = have;
  for (size_t i = 0; i < kSearch && i + 7 <= have; ++i) {
    if (looks_like_header(window + i)) {
      found = i;
      break;
    }
  }
  if (found == have) return false;
  // Everything from the header on goes back, so the loop below starts exactly at the first header.
  in.unread(window + found, have - found);

  for (;;) {
    uint8_t head[22];
    // The first byte is read alone to tell an archive that ends between members from one cut
    // inside a header.
    if (!in.read(head, 1)) return in.ended_at_boundary();
    if (head[0] == 0) return true;  // the end mark
    if (!in.read(head + 1, 21)) return false;
    ByteReader base(head, sizeof head);
    base.skip(2);
    std::span<const uint8_t> method_text = base.bytes(5);
    int64_t packed = base.u32le();
    int64_t original = base.u32le();
    int level = head[20];
    Names names;
    uint16_t crc = 0;

    if (level == 0 || level == 1) {
      // The size byte leaves out the first two bytes: with 37 there, the header has 39 bytes, of
      // which 22 are read and 17 remain.
      size_t total = static_cast<size_t>(head[0]) + 2;
      if (total < 24) return false;
      std::vector<uint8_t> rest(total - 22);
      if (!in.read(rest.data(), rest.size())) return false;
      ByteReader r(rest.data(), rest.size());
      size_t name_length = head[21];
      names.file = path_text(r.bytes(name_length));
      crc = r.u16le();
      if (!r.ok()) return false;
      if (level == 1) {
        // After the name come the two CRC bytes, one more byte and the two-byte size of the first
        // extended header, five in all.
        if (total < 22 + name_length + 5) return false;
        ByteReader tail(rest.data() + rest.size() - 2, 2);
        size_t next = tail.u16le();
        for (int count = 0; next != 0; ++count) {
          // An extended header needs its type byte and the two-byte size of the next one; a
          // smaller size would make next - 3 wrap around.
          if (next < 3 || count >= kMaxExtensions || static_cast<int64_t>(next) > packed) return false;
          std::vector<uint8_t> ext(next);
          if (!in.read(ext.data(), ext.size())) return false;
          names.take(ext[0], std::span<const uint8_t>(ext.data() + 1, next - 3));
          // For example, 1000 with extended headers of 20 and 30 bytes leaves 950 bytes of member
          // data to skip or read.
          packed -= static_cast<int64_t>(next);  // the size counts the extended headers
          next = ByteReader(ext.data() + next - 2, 2).u16le();
        }
      }
    } else if (level == 2) {
      size_t total = static_cast<size_t>(head[0]) | (static_cast<size_t>(head[1]) << 8);
      if (total < 26) return false;
      std::vector<uint8_t> rest(total - 22);
      if (!in.read(rest.data(), rest.size())) return false;
      // The CRC at offset 21 straddles the two reads, so they are joined and addressed by offsets
      // from the header's start.
      std::vector<uint8_t> all(head, head + sizeof head);
      all.insert(all.end(), rest.begin(), rest.end());
      ByteReader r(all.data(), all.size());
      r.seek(21);
      crc = r.u16le();
      r.seek(24);
      size_t next = r.u16le();
      for (int count = 0; next != 0; ++count) {
        if (next < 3 || count >= kMaxExtensions || next > r.remaining()) return false;
        ByteReader ext = r.sub(next);
        uint8_t type = ext.u8();
        names.take(type, ext.bytes(next - 3));
        next = ext.u16le();
      }
    } else {
      return false;  // a header level this reader does not know
    }

    if (packed < 0 || packed > kMaxMemberSize || original > kMaxMemberSize) return false;
    int32_t method = method_number(method_text.data());
    std::string name = names.directory + names.file;
    bool listed = method >= 0 && !name.empty();
    if (listed && !in.plain() && packed > kMaxMemoryMember) listed = false;
    // The data must still be skipped, or the next header would be looked for inside it.
    if (!listed) {
      if (!in.skip(packed)) return false;
      continue;
    }
    ArchiveEntry e;
    e.name = name;
    e.method = method;
    e.compressed_size = packed;
    e.uncompressed_size = method == METHOD_LHA_DIR ? 0 : original;
    if (method != METHOD_LHA_DIR) {
      e.check = CHECK_CRC16;
      e.check_value = crc;
    }
    if (in.plain()) {
      // Taken before the skip, which moves the position past the data. A member whose data is cut
      // short is never appended.
      e.data_offset = in.position();
      if (!in.skip(packed)) return false;
    } else {
      if (!in.read_block(packed, &e.data)) return false;
      e.data_size = static_cast<size_t>(packed);
    }
    out->push_back(std::move(e));
  }
}

}  // namespace archive_detail
