// Zip archives.  An archive that can seek is read through its central
// directory, as archive tools read it: the end record says where the
// directory should be, and the difference to where it is gives the bytes in
// front of the archive (a self-extracting stub, padding) that every offset
// is shifted by.  One that cannot seek (a pipe) is read through its local
// headers in order.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "common/memory.h"
#include "streams/archive_internal.h"

namespace archive_detail {

namespace {

constexpr uint32_t LOCAL_HEADER = 0x04034B50;
constexpr uint32_t DATA_DESCRIPTOR = 0x08074B50;
constexpr uint32_t CENTRAL_HEADER = 0x02014B50;
constexpr uint32_t END_OF_CENTRAL = 0x06054B50;
constexpr uint32_t ZIP64_END_OF_CENTRAL = 0x06064B50;
constexpr uint32_t ZIP64_LOCATOR = 0x07064B50;
constexpr size_t MAX_NAME = 510;
// How much of the central directory is read at once.
constexpr size_t DIRECTORY_WINDOW = 262144;
constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_LARGE_DICTIONARY = 0x0002;
constexpr uint16_t FLAG_THREE_TREES = 0x0004;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr uint32_t ZIP64_MARKER = 0xFFFFFFFF;
constexpr uint16_t ZIP64_EXTRA = 0x0001;

bool has_zip64_field(std::span<const uint8_t> extra) {
  ByteReader r(extra);
  while (r.remaining() >= 4) {
    uint16_t id = r.u16le();
    uint16_t length = r.u16le();
    if (id == ZIP64_EXTRA) return true;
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
    if (id != ZIP64_EXTRA) continue;
    for (uint64_t* value : {uncompressed, compressed, offset}) {
      if (!value || *value != ZIP64_MARKER) continue;
      uint64_t low = field.u32le();
      uint64_t high = field.u32le();
      *value = low | (high << 32);
    }
    return field.ok();
  }
  return false;
}

// One member as the central directory describes it.
struct CentralRecord {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local = 0;  // local header offset as recorded
  std::string name;
};

struct CentralDirectory {
  std::vector<CentralRecord> records;
  int64_t shift = 0;   // bytes in front of the archive
  bool complete = true;  // every record the end record announced was read
};

// Finds and reads the central directory; false when there is no end record
// or it points outside the archive.
bool read_central_directory(ArchiveInput& in, CentralDirectory* out) {
  int64_t size = in.size();
  if (!in.seekable() || size < 22) return false;
  // The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
  int64_t tail = size < 22 + 65535 ? size : 22 + 65535;
  std::vector<uint8_t> bytes(static_cast<size_t>(tail));
  if (!in.read_at(size - tail, bytes.data(), bytes.size())) return false;
  for (int64_t i = tail - 22; i >= 0; --i) {
    ByteReader end(bytes.data() + i, static_cast<size_t>(tail - i));
    if (end.u32le() != END_OF_CENTRAL) continue;
    end.skip(6);
    uint64_t count = end.u16le();
    uint64_t cd_size = end.u32le();
    uint64_t cd_offset = end.u32le();
    int64_t end_position = size - tail + i;
    bool zip64_located = false;
    if (count == 0xFFFF || cd_size == ZIP64_MARKER || cd_offset == ZIP64_MARKER) {
      // The Zip64 end record, found through the locator just before this one.
      ByteReader locator(bytes.data() + (i >= 20 ? i - 20 : 0), i >= 20 ? 20 : 0);
      if (locator.u32le() == ZIP64_LOCATOR) {
        locator.skip(4);
        uint64_t low = locator.u32le();
        uint64_t where = low | (static_cast<uint64_t>(locator.u32le()) << 32);
        // The locator's offset is shifted like every other; the record
        // itself sits 56 bytes (plus its extensible data) before it.
        uint8_t record[56];
        int64_t locator_position = end_position - 20;
        int64_t found_at = -1;
        if (where <= static_cast<uint64_t>(locator_position) &&
            in.read_at(static_cast<int64_t>(where), record, sizeof record) &&
            ByteReader(record, 4).u32le() == ZIP64_END_OF_CENTRAL)
          found_at = static_cast<int64_t>(where);
        else if (locator_position >= 56 &&
                 in.read_at(locator_position - 56, record, sizeof record) &&
                 ByteReader(record, 4).u32le() == ZIP64_END_OF_CENTRAL)
          found_at = locator_position - 56;
        if (found_at < 0) return false;
        ByteReader z(record, sizeof record);
        z.seek(32);
        uint64_t values[3];
        for (uint64_t& v : values) {
          uint64_t lo = z.u32le();
          v = lo | (static_cast<uint64_t>(z.u32le()) << 32);
        }
        count = values[0];
        cd_size = values[1];
        cd_offset = values[2];
        end_position = found_at;
        zip64_located = true;
      } else if (count == 0xFFFF || cd_size > static_cast<uint64_t>(end_position)) {
        return false;
      }
    }
    // The directory ends where the end record begins.
    if (cd_size > static_cast<uint64_t>(end_position)) return false;
    int64_t cd_position = end_position - static_cast<int64_t>(cd_size);
    if (cd_offset == ZIP64_MARKER && !zip64_located) cd_offset = static_cast<uint64_t>(cd_position);
    if (cd_offset > static_cast<uint64_t>(cd_position)) return false;
    out->shift = cd_position - static_cast<int64_t>(cd_offset);
    if (count > cd_size / 46) return false;
    // The directory is read a window at a time: its recorded size bounds
    // what is read, never what is allocated at once.
    std::vector<uint8_t> window;
    uint64_t window_start = 0;
    auto fetch = [&](uint64_t at, size_t n) -> std::span<const uint8_t> {
      if (at > cd_size || n > cd_size - at) return {};
      if (at < window_start || at + n > window_start + window.size()) {
        const uint64_t length = std::min<uint64_t>(cd_size - at, std::max<size_t>(n, DIRECTORY_WINDOW));
        window.resize(static_cast<size_t>(length));
        if (!in.read_at(cd_position + static_cast<int64_t>(at), window.data(), window.size())) {
          window.clear();
          return {};
        }
        window_start = at;
      }
      return std::span<const uint8_t>(window).subspan(static_cast<size_t>(at - window_start), n);
    };
    uint64_t at = 0;
    for (uint64_t n = 0; n < count; ++n) {
      ByteReader r(fetch(at, 46));
      if (r.size() != 46 || r.u32le() != CENTRAL_HEADER) {
        out->complete = false;
        break;
      }
      r.skip(4);  // versions
      CentralRecord c;
      c.flags = r.u16le();
      c.method = r.u16le();
      r.skip(4);  // time, date
      c.crc = r.u32le();
      c.compressed = r.u32le();
      c.uncompressed = r.u32le();
      uint16_t name_length = r.u16le();
      uint16_t extra_length = r.u16le();
      uint16_t comment_length = r.u16le();
      r.skip(8);  // disk, attributes
      c.local = r.u32le();
      ByteReader body(fetch(at + 46, size_t{name_length} + extra_length));
      at += 46 + uint64_t{name_length} + extra_length + comment_length;
      if (body.size() != size_t{name_length} + extra_length || at > cd_size) {
        out->complete = false;
        break;
      }
      std::span<const uint8_t> name = body.bytes(name_length);
      std::span<const uint8_t> extra = body.bytes(extra_length);
      size_t length = 0;  // a zero byte in the name ends it
      while (length < name.size() && name[length] != 0) ++length;
      c.name.assign(reinterpret_cast<const char*>(name.data()), length);
      if ((c.compressed == ZIP64_MARKER || c.uncompressed == ZIP64_MARKER ||
           c.local == ZIP64_MARKER) &&
          !zip64_sizes(extra, &c.uncompressed, &c.compressed, &c.local)) {
        out->complete = false;
        continue;
      }
      out->records.push_back(std::move(c));
    }
    return true;
  }
  return false;
}

// Zip method -> member method; METHOD_UNSUPPORTED for methods this layer
// does not know.
int32_t member_method(uint16_t method, uint16_t flags) {
  switch (method) {
    case 0: return METHOD_STORED;
    case 1: return METHOD_SHRUNK;
    case 2: case 3: case 4: case 5: return METHOD_REDUCED + (method - 2);
    case 6:
      if (flags & FLAG_THREE_TREES) return (flags & FLAG_LARGE_DICTIONARY) ? 11 : 12;
      return (flags & FLAG_LARGE_DICTIONARY) ? 13 : 14;
    case 7: return METHOD_TOKENIZED;
    case 8: return METHOD_DEFLATE;
    default: return METHOD_UNSUPPORTED;
  }
}

// What a member without a decoder here is stored with, for the message that
// opening it gives; empty when it can be decoded.
std::string unsupported_text(uint16_t method, uint16_t flags) {
  if (flags & FLAG_ENCRYPTED) return "an encrypted zip member";
  static const struct {
    uint16_t method;
    const char* name;
  } NAMES[] = {{1, "shrink"},   {2, "reduce"},     {3, "reduce"},   {4, "reduce"},
                {5, "reduce"},   {7, "tokenize"},   {9, "deflate64"}, {10, "PKWARE DCL implode"},
                {12, "bzip2"},   {14, "LZMA"},      {16, "IBM CMPSC"}, {18, "IBM TERSE"},
                {19, "IBM LZ77"}, {20, "Zstandard"}, {93, "Zstandard"}, {94, "MP3"},
                {95, "xz"},      {96, "JPEG"},      {97, "WavPack"},  {98, "PPMd"},
                {99, "AES encryption"}};
  if (member_method(method, flags) != METHOD_UNSUPPORTED && method != 1 &&
      (method < 2 || method > 5) && method != 7)
    return std::string();
  std::string text = "zip method " + std::to_string(method);
  for (const auto& n : NAMES)
    if (n.method == method) return text + " (" + n.name + ")";
  return text;
}

bool is_directory_name(const std::string& name, uint64_t packed) {
  return packed == 0 && !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The members named by the central directory, each found at its recorded
// offset shifted by the bytes in front of the archive.
bool read_from_central_directory(ArchiveInput& in, const CentralDirectory& cd, EntryList* out) {
  bool complete = cd.complete;
  const int64_t size = in.size();
  for (const CentralRecord& c : cd.records) {
    if (c.name.empty() || is_directory_name(c.name, c.compressed)) continue;
    int64_t local = static_cast<int64_t>(c.local) + cd.shift;
    uint8_t fixed[30];
    if (c.local > static_cast<uint64_t>(MAX_MEMBER_SIZE) ||
        !in.read_at(local, fixed, sizeof fixed) || ByteReader(fixed, 4).u32le() != LOCAL_HEADER) {
      complete = false;
      continue;
    }
    ByteReader h(fixed, sizeof fixed);
    h.seek(26);
    int64_t data = local + 30 + h.u16le();
    data += h.u16le();
    if (c.compressed > static_cast<uint64_t>(MAX_MEMBER_SIZE) ||
        c.uncompressed > static_cast<uint64_t>(MAX_MEMBER_SIZE) ||
        data + static_cast<int64_t>(c.compressed) > size) {
      complete = false;
      continue;
    }
    ArchiveEntry e;
    e.name = c.name;
    e.unsupported = unsupported_text(c.method, c.flags);
    e.method = e.unsupported.empty() ? member_method(c.method, c.flags) : METHOD_UNSUPPORTED;
    e.compressed_size = static_cast<int64_t>(c.compressed);
    e.uncompressed_size = static_cast<int64_t>(c.uncompressed);
    e.check = CHECK_CRC32;
    e.check_value = c.crc;
    if (!e.unsupported.empty()) {
      out->push_back(std::move(e));  // listed, so that opening it says why not
      continue;
    }
    if (in.plain()) {
      e.data_offset = data;
    } else {
      if (e.compressed_size > MAX_MEMORY_MEMBER) {
        e.method = METHOD_UNSUPPORTED;
        e.unsupported = "a member this large inside a compressed or mailed archive";
        out->push_back(std::move(e));
        continue;
      }
      size_t n = static_cast<size_t>(e.compressed_size);
      e.data.reset(static_cast<uint8_t*>(checked_large_alloc(n)));
      if (n > 0 && !in.read_at(data, e.data.get(), n)) {
        complete = false;
        continue;
      }
      e.data_size = n;
      e.data_offset = 0;
    }
    out->push_back(std::move(e));
  }
  return complete;
}

// Local headers in order, for an archive that cannot seek.  Sizes that a
// streaming writer left for its data descriptor (flag bit 3) cannot be
// known this way; the listing ends there.
bool read_local_headers(ArchiveInput& in, EntryList* out) {
  bool first = true;
  for (;;) {
    uint8_t sig_bytes[4];
    if (!in.read(sig_bytes, 4)) return in.ended_at_boundary();
    if (first) {
      first = false;
      if (sig_bytes[0] == 0) {
        // A 128-byte prefix (a MacBinary header) in front of the archive.
        if (!in.skip(124)) return false;
        if (!in.read(sig_bytes, 4)) return false;
      }
    }
    uint32_t signature = ByteReader(sig_bytes, 4).u32le();
    if (signature == DATA_DESCRIPTOR) {
      if (!in.skip(12)) return false;
      continue;
    }
    // The local headers end where the central directory begins.
    if (signature != LOCAL_HEADER)
      return signature == CENTRAL_HEADER || signature == END_OF_CENTRAL ||
             signature == ZIP64_END_OF_CENTRAL;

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
    if (name_length > MAX_NAME) return false;
    char name[MAX_NAME + 1];
    std::vector<uint8_t> extra(extra_length);
    if (!in.read(name, name_length) || !in.read(extra.data(), extra.size())) return false;
    name[name_length] = '\0';
    // A Zip64 field (even one of zeros, as streaming writers leave it) also
    // means a data descriptor with 8-byte sizes.
    bool zip64 = has_zip64_field(extra);
    if ((compressed == ZIP64_MARKER || uncompressed == ZIP64_MARKER) &&
        !zip64_sizes(extra, &uncompressed, &compressed, nullptr))
      return false;

    bool descriptor = (flags & FLAG_DESCRIPTOR) != 0;
    if (descriptor && compressed == 0) return false;  // the data's length is not known
    constexpr uint64_t MOST = static_cast<uint64_t>(MAX_MEMBER_SIZE);
    if (compressed > MOST || uncompressed > MOST) return false;
    int64_t packed = static_cast<int64_t>(compressed);
    int32_t mapped = member_method(method, flags);
    size_t length = std::strlen(name);  // a zero byte in the name ends it
    bool directory = packed == 0 && length > 0 &&
                     (name[length - 1] == '/' || name[length - 1] == '\\');
    // Members that cannot be decoded here (encrypted, or of a method this
    // layer does not know) are listed, so that opening them says why not.
    std::string unsupported = unsupported_text(method, flags);
    bool listed = !directory && length > 0;
    if (listed && !in.plain() && packed > MAX_MEMORY_MEMBER) {
      unsupported = "a member this large inside a compressed or mailed archive";
    }

    ArchiveEntry e;
    if (listed && !unsupported.empty()) {
      e.name.assign(name, length);
      e.method = METHOD_UNSUPPORTED;
      e.unsupported = unsupported;
      e.compressed_size = packed;
      if (!in.skip(packed)) return false;
    } else if (listed) {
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
      if (ByteReader(word, 4).u32le() != DATA_DESCRIPTOR) rest -= 4;
      if (!in.skip(rest)) {
        if (listed) out->push_back(std::move(e));
        return false;
      }
    }
    if (listed) out->push_back(std::move(e));
  }
}

}  // namespace

bool read_zip_entries(ArchiveInput& in, EntryList* out) {
  CentralDirectory cd;
  if (read_central_directory(in, &cd)) return read_from_central_directory(in, cd, out);
  return read_local_headers(in, out);
}

}  // namespace archive_detail
