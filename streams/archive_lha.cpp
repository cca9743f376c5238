// LHA archives: a header for each member (levels 0 to 3), then its
// compressed data.  Level 1 to 3 headers carry the name, the directory and
// sizes past 32 bits in extended headers.  PMarc archives share the layout.
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "streams/archive_internal.h"

namespace archive_detail {

namespace {

constexpr const char* LHA_METHODS[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                       "-lzs-", "-lz5-", "-lz4-", "-lhd-", "-lh6-", "-lh7-"};
constexpr size_t SEARCH = 1024;
constexpr int MAX_EXTENSIONS = 256;

constexpr uint8_t EXT_FILE_NAME = 0x01;
constexpr uint8_t EXT_DIRECTORY = 0x02;
constexpr uint8_t EXT_SIZE64 = 0x42;  // 64-bit compressed and original sizes
constexpr uint8_t OS_MAC_LHA = 'm';
constexpr uint8_t OS_OS9 = 'K';

int method_number(const uint8_t* text) {
  for (int i = 0; i < 12; ++i)
    if (std::memcmp(LHA_METHODS[i], text, 5) == 0) return METHOD_LHA + i;
  // PMarc's stored method is "-lh0-" under another name.
  if (std::memcmp(text, "-pm0-", 5) == 0) return METHOD_LHA;
  return -1;
}

// The method text for messages, control characters escaped.
std::string method_text(std::span<const uint8_t> text) {
  std::string s;
  for (uint8_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      s.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

// A header starts with its (non-zero) size byte and has "-lh?-", "-lz?-"
// or PMarc's "-pm?-" at offsets 2 to 6.
bool looks_like_header(const uint8_t* p) {
  bool lha = p[3] == 'l' && (p[4] == 'h' || p[4] == 'z');
  bool pmarc = p[3] == 'p' && p[4] == 'm';
  return p[0] != 0 && p[2] == '-' && (lha || pmarc) && p[6] == '-';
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

struct HeaderFields {
  std::string file;
  std::string directory;
  int64_t packed = 0;
  int64_t original = 0;
  bool size64 = false;
  uint16_t crc = 0;
  uint8_t os = 0;

  // One extended header's type and data.
  void take(uint8_t type, std::span<const uint8_t> data) {
    if (type == EXT_FILE_NAME) file = path_text(data);
    if (type == EXT_DIRECTORY) {
      directory = path_text(data);
      if (!directory.empty() && directory.back() != '/') directory.push_back('/');
    }
    if (type == EXT_SIZE64 && data.size() >= 16) {
      ByteReader r(data);
      uint64_t p_low = r.u32le(), p_high = r.u32le();
      uint64_t o_low = r.u32le(), o_high = r.u32le();
      // Beyond MAX_MEMBER_SIZE the member is refused below.
      auto bounded = [](uint64_t v) {
        constexpr uint64_t most = static_cast<uint64_t>(MAX_MEMBER_SIZE);
        return v > most ? MAX_MEMBER_SIZE + 1 : static_cast<int64_t>(v);
      };
      packed = bounded(p_low | (p_high << 32));
      original = bounded(o_low | (o_high << 32));
      size64 = true;
    }
  }
};

// A chain of extended headers inside a header held in memory: each is its
// type, its data and the size of the next one (`size_bytes` wide), starting
// with `next`.  False when the chain runs past the header.
bool read_extensions(ByteReader& r, size_t next, int size_bytes, HeaderFields* h) {
  for (int count = 0; next != 0; ++count) {
    if (next < static_cast<size_t>(1 + size_bytes) || count >= MAX_EXTENSIONS ||
        next > r.remaining())
      return false;
    ByteReader ext = r.sub(next);
    uint8_t type = ext.u8();
    h->take(type, ext.bytes(next - 1 - size_bytes));
    next = size_bytes == 2 ? ext.u16le() : ext.u32le();
  }
  return true;
}

enum class HeaderRead { OK, END, BROKEN };

// One header, from its first byte (already read into head[0]) up to the
// member's data.
HeaderRead read_header(ArchiveInput& in, uint8_t* head, HeaderFields* h,
                       std::span<const uint8_t>* method) {
  if (!in.read(head + 1, 21)) return HeaderRead::BROKEN;
  ByteReader base(head, 22);
  base.skip(2);
  *method = base.bytes(5);
  h->packed = base.u32le();
  h->original = base.u32le();
  int level = head[20];

  if (level == 0 || level == 1) {
    size_t total = static_cast<size_t>(head[0]) + 2;
    if (total < 24) return HeaderRead::BROKEN;
    std::vector<uint8_t> rest(total - 22);
    if (!in.read(rest.data(), rest.size())) return HeaderRead::BROKEN;
    ByteReader r(rest.data(), rest.size());
    size_t name_length = head[21];
    h->file = path_text(r.bytes(name_length));
    h->crc = r.u16le();
    if (!r.ok()) return HeaderRead::BROKEN;
    // Level 0: an optional extended area, its first byte the system.
    if (r.remaining() > 0) h->os = r.u8();
    if (level == 1) {
      if (total < 22 + name_length + 5) return HeaderRead::BROKEN;
      ByteReader tail(rest.data() + rest.size() - 2, 2);
      size_t next = tail.u16le();
      // The compressed size counts the extended headers that follow.
      for (int count = 0; next != 0; ++count) {
        if (next < 3 || count >= MAX_EXTENSIONS || static_cast<int64_t>(next) > h->packed)
          return HeaderRead::BROKEN;
        std::vector<uint8_t> ext(next);
        if (!in.read(ext.data(), ext.size())) return HeaderRead::BROKEN;
        bool had64 = h->size64;
        h->take(ext[0], std::span<const uint8_t>(ext.data() + 1, next - 3));
        if (!had64 && !h->size64) h->packed -= static_cast<int64_t>(next);
        next = ByteReader(ext.data() + next - 2, 2).u16le();
      }
    }
    return HeaderRead::OK;
  }

  if (level == 2 || level == 3) {
    const int size_bytes = level == 2 ? 2 : 4;
    const size_t fixed = level == 2 ? 26 : 32;
    uint8_t more[10];
    if (!in.read(more, fixed - 22)) return HeaderRead::BROKEN;
    std::vector<uint8_t> all(head, head + 22);
    all.insert(all.end(), more, more + (fixed - 22));
    ByteReader f(all.data(), all.size());
    f.seek(21);
    h->crc = f.u16le();
    h->os = f.u8();
    size_t total;
    size_t first;
    if (level == 2) {
      total = static_cast<size_t>(head[0]) | (static_cast<size_t>(head[1]) << 8);
      // LHA for OS-9/68k writes the length without its own two bytes.
      if (h->os == OS_OS9) total += 2;
      first = f.u16le();
    } else {
      if ((head[0] | (head[1] << 8)) != 4) return HeaderRead::BROKEN;  // the word size
      uint64_t t = f.u32le();
      if (t > (1u << 20)) return HeaderRead::BROKEN;
      total = static_cast<size_t>(t);
      first = f.u32le();
    }
    if (total < fixed) return HeaderRead::BROKEN;
    size_t old = all.size();
    all.resize(total);
    if (!in.read(all.data() + old, total - old)) return HeaderRead::BROKEN;
    ByteReader r(all.data(), all.size());
    r.seek(fixed);
    if (!read_extensions(r, first, size_bytes, h)) return HeaderRead::BROKEN;
    return HeaderRead::OK;
  }
  return HeaderRead::BROKEN;  // a header level this reader does not know
}

}  // namespace

bool lha_header_start(const uint8_t* p) { return looks_like_header(p); }

bool read_lha_entries(ArchiveInput& in, EntryList* out) {
  // The first header lies within the first 1024 bytes (after a
  // self-extracting stub, say).
  uint8_t window[SEARCH + 32];
  size_t have = 0;
  while (have < sizeof window && in.read(window + have, 1)) ++have;
  size_t found = have;
  for (size_t i = 0; i < SEARCH && i + 7 <= have; ++i) {
    if (looks_like_header(window + i)) {
      found = i;
      break;
    }
  }
  if (found == have) return false;
  in.unread(window + found, have - found);

  for (;;) {
    uint8_t head[22];
    if (!in.read(head, 1)) return in.ended_at_boundary();
    if (head[0] == 0) return true;  // the end mark
    HeaderFields h;
    std::span<const uint8_t> method_bytes;
    if (read_header(in, head, &h, &method_bytes) != HeaderRead::OK) return false;

    if (h.packed < 0 || h.packed > MAX_MEMBER_SIZE || h.original > MAX_MEMBER_SIZE) return false;
    int32_t method = method_number(method_bytes.data());
    std::string name = h.directory + h.file;
    if (name.empty()) {
      if (!in.skip(h.packed)) return false;
      continue;
    }
    ArchiveEntry e;
    e.name = name;
    e.compressed_size = h.packed;
    if (method < 0) {
      // Listed, so that opening it says what it is.
      std::string text = method_text(method_bytes);
      e.method = METHOD_UNSUPPORTED;
      e.unsupported = "LHA method " + text;
      if (method_bytes[1] == 'p') e.unsupported += " (PMarc)";
      e.uncompressed_size = h.original;
      if (!in.skip(h.packed)) return false;
      out->push_back(std::move(e));
      continue;
    }
    if (!in.plain() && h.packed > MAX_MEMORY_MEMBER) {
      e.method = METHOD_UNSUPPORTED;
      e.unsupported = "a member this large inside a compressed or mailed archive";
      if (!in.skip(h.packed)) return false;
      out->push_back(std::move(e));
      continue;
    }
    e.method = method;
    e.uncompressed_size = method == METHOD_LHA_DIR ? 0 : h.original;
    if (method != METHOD_LHA_DIR) {
      e.check = CHECK_CRC16;
      e.check_value = h.crc;
    }
    // MacLHA stores a file with its MacBinary header in front.
    e.macbinary = h.os == OS_MAC_LHA && method != METHOD_LHA_DIR;
    if (in.plain()) {
      e.data_offset = in.position();
      if (!in.skip(h.packed)) return false;
    } else {
      if (!in.read_block(h.packed, &e.data)) return false;
      e.data_size = static_cast<size_t>(h.packed);
    }
    out->push_back(std::move(e));
  }
}

}  // namespace archive_detail
