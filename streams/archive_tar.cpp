// Tar archives: 512-byte header blocks, each followed by its member's data
// padded to whole blocks.  ustar name prefixes, GNU long names and links,
// and pax "path", "linkpath" and "size" records give what the header
// cannot hold.  A hard link is served with the data of the member it names.
#include <cstring>
#include <span>
#include <string>

#include "common/byte_reader.h"
#include "common/memory.h"
#include "streams/archive_internal.h"

namespace archive_detail {

namespace {

constexpr size_t BLOCK = 512;
constexpr int64_t MAX_NAME_DATA = 65536;  // long-name and pax records

// A numeric field: octal digits after optional blanks, or the base-256 form
// (first byte 0x80) for large values.  -1 when it does not fit a member.
int64_t numeric_field(std::span<const uint8_t> p) {
  const size_t n = p.size();
  int64_t value = 0;
  if (n == 0) return -1;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return -1;  // negative or huge
    for (size_t i = 1; i < n; ++i) {
      value = (value << 8) | p[i];
      if (value > MAX_MEMBER_SIZE) return -1;
    }
    return value;
  }
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    value = value * 8 + (p[i] - '0');
    if (value > MAX_MEMBER_SIZE) return -1;
  }
  return value;
}

// The checksum field holds the sum of the header's bytes with the field
// itself counted as blanks; old writers summed them as signed characters.
bool checksum_matches(std::span<const uint8_t, BLOCK> block) {
  int64_t stored = numeric_field(block.subspan(148, 8));
  if (stored < 0) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < BLOCK; ++i) {
    uint8_t b = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += b;
    signed_sum += static_cast<int8_t>(b);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

// Pax extended data: records "<length> <key>=<value>\n", the length
// counting the whole record.  Only the keys this reader uses are kept.
struct PaxRecords {
  std::string path;
  std::string linkpath;
  int64_t size = -1;  // -1: not given
};

bool read_pax(const uint8_t* data, size_t size, PaxRecords* pax) {
  ByteReader r(data, size);
  while (!r.at_end()) {
    size_t start = r.position();
    size_t length = 0;
    while (!r.at_end() && r.peek_u8() >= '0' && r.peek_u8() <= '9' && length <= size)
      length = length * 10 + (r.u8() - '0');
    if (r.u8() != ' ' || !r.ok()) return false;
    size_t head = r.position() - start;
    if (length <= head || length - head > r.remaining()) return false;
    std::span<const uint8_t> body = r.bytes(length - head);
    std::string record(reinterpret_cast<const char*>(body.data()), body.size());
    if (!record.empty() && record.back() == '\n') record.pop_back();
    if (record.compare(0, 5, "path=") == 0) pax->path = record.substr(5);
    if (record.compare(0, 9, "linkpath=") == 0) pax->linkpath = record.substr(9);
    if (record.compare(0, 5, "size=") == 0) {
      int64_t v = 0;
      std::string digits = record.substr(5);
      if (digits.empty()) return false;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > MAX_MEMBER_SIZE) return false;
      }
      pax->size = v;
    }
  }
  return true;
}

// The fields of a header block this reader uses.
struct TarHeader {
  std::string name;    // 0: 100 bytes
  int64_t size = -1;   // 124: 12 (-1: not a member's size)
  uint8_t type = 0;    // 156
  std::string link;    // 157: 100
  bool ustar = false;  // 257: "ustar"
  std::string prefix;  // 345: 155, ustar only

  void read(ByteReader& r) {
    name = r.fixed_string(100);
    r.skip(24);  // mode, owner, group
    size = numeric_field(r.bytes(12));
    r.skip(20);  // time, checksum
    type = r.u8();
    link = r.fixed_string(100);
    ustar = r.starts_with("ustar");
    r.skip(88);  // magic, version, owner and group names, device numbers
    prefix = r.fixed_string(155);
  }
};

// A text record's bytes (GNU long names), cut at the first zero byte.
std::string text_field(const uint8_t* p, size_t n) { return ByteReader(p, n).fixed_string(n); }

}  // namespace

bool tar_checksum_matches(const uint8_t* block) {
  return checksum_matches(std::span<const uint8_t, BLOCK>(block, BLOCK));
}

// Everything of `from` but its name again, for a hard link to it: its data
// and what it says of them (a check value, why it cannot be read).
bool copy_entry_data(const ArchiveEntry& from, ArchiveEntry* to) {
  to->method = from.method;
  to->compressed_size = from.compressed_size;
  to->uncompressed_size = from.uncompressed_size;
  to->data_offset = from.data_offset;
  to->data_size = from.data_size;
  to->check = from.check;
  to->check_value = from.check_value;
  to->unsupported = from.unsupported;
  to->macbinary = from.macbinary;
  if (from.data) {
    to->data.reset(static_cast<uint8_t*>(checked_large_alloc(from.data_size)));
    std::memcpy(to->data.get(), from.data.get(), from.data_size);
  }
  return true;
}

bool read_tar_entries(ArchiveInput& in, EntryList* out) {
  uint8_t block[BLOCK];
  PaxRecords pax;              // for the next member
  std::string long_name;       // GNU 'L' record, for the next member
  std::string long_link;       // GNU 'K' record
  bool first = true;
  for (;;) {
    if (!in.read(block, BLOCK)) return in.ended_at_boundary();
    if (first) {
      first = false;
      if (block[0] == 0) {
        // A 128-byte prefix (a MacBinary header) in front of the archive.
        std::memmove(block, block + 128, BLOCK - 128);
        if (!in.read(block + BLOCK - 128, 128)) return false;
      }
    }
    TarHeader header;
    ByteReader reader(block, BLOCK);
    header.read(reader);
    std::string name = header.name;
    if (name.empty()) {
      // The end blocks are zeros; anything else here is damage.
      for (uint8_t b : block)
        if (b != 0) return false;
      return true;
    }
    if (!checksum_matches(block)) return false;
    int64_t size = header.size;
    if (size < 0) return false;
    const uint8_t type = header.type;
    // A pax size is the member's own; the header's field may be 0 or full.
    if (pax.size >= 0 && type != 'x' && type != 'g') size = pax.size;
    int64_t padded = (size + 511) / 512 * 512;
    std::string link = header.link;
    if (header.ustar && !header.prefix.empty()) name = header.prefix + "/" + name;

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (size > MAX_NAME_DATA) return false;
      Block data;
      if (!in.read_block(size, &data) || !in.skip(padded - size)) return false;
      const uint8_t* bytes = data.get();
      size_t n = static_cast<size_t>(size);
      if (type == 'L') long_name = bytes ? text_field(bytes, n) : std::string();
      if (type == 'K') long_link = bytes ? text_field(bytes, n) : std::string();
      // Global records ('g') are read past: their keys name no member.
      if (type == 'x' && bytes && !read_pax(bytes, n, &pax)) return false;
      continue;
    }
    if (!long_name.empty()) name = long_name;
    if (!pax.path.empty()) name = pax.path;
    if (!long_link.empty()) link = long_link;
    if (!pax.linkpath.empty()) link = pax.linkpath;
    pax = PaxRecords{};
    long_name.clear();
    long_link.clear();

    bool regular = type == '0' || type == 0 || type == '7';
    bool hard_link = type == '1';
    bool directory = !name.empty() && name.back() == '/' && size == 0;
    if ((!regular && !hard_link) || directory) {
      if (!in.skip(padded)) return false;
      continue;
    }

    ArchiveEntry e;
    e.name = name;
    if (hard_link) {
      // The data is the earlier member's (a link carries none of its own).
      if (!in.skip(padded)) return false;
      const char* target = archive_member_base(link.c_str());
      for (auto it = out->rbegin(); it != out->rend(); ++it) {
        if (std::strcmp(archive_member_base(it->name.c_str()), target) == 0) {
          copy_entry_data(*it, &e);
          out->push_back(std::move(e));
          break;
        }
      }
      continue;
    }
    e.uncompressed_size = size;
    if (in.plain()) {
      e.method = METHOD_STORED;
      e.compressed_size = size;
      e.data_offset = in.position();
      if (!in.skip(padded)) return false;  // cut short
    } else {
      if (size > MAX_MEMORY_MEMBER) {
        e.method = METHOD_UNSUPPORTED;
        e.unsupported = "a member this large inside a compressed or mailed archive";
        if (!in.skip(padded)) return false;
        out->push_back(std::move(e));
        continue;
      }
      e.method = METHOD_DEFLATE;
      size_t packed = 0;
      if (!in.deflate_block(size, &e.data, &packed) || !in.skip(padded - size)) return false;
      e.data_size = packed;
      e.compressed_size = static_cast<int64_t>(packed);
      e.data_offset = 0;
    }
    out->push_back(std::move(e));
  }
}

}  // namespace archive_detail
