// Mail messages as archives: each part of a multipart message (or the one
// body of a plain message) is a member, decoded from its transfer encoding
// and kept in memory compressed.  Attached archives contribute their own
// members.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <strings.h>

#include "common/memory.h"
#include "streams/archive_internal.h"
#include "streams/mime.h"

namespace archive_detail {

namespace {

constexpr int MAX_DEPTH = 4;         // multipart parts inside parts
constexpr int SEARCH_LINES = 1024;   // lines searched for uuencode or BinHex

enum class Encoding { NONE, BASE64, QUOTED, UUENCODE, BIN_HEX };

struct Headers {
  std::string type;
  std::string disposition;
  std::string encoding;
};

bool starts_with_nocase(std::string_view text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

// Lines of a text in memory; a line end (LF or CR LF) is not part of it.
class Lines {
 public:
  Lines(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  bool next(std::string_view* line, size_t* start) {
    if (pos_ >= size_) return false;
    *start = pos_;
    const void* nl = std::memchr(data_ + pos_, '\n', size_ - pos_);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data_) : size_;
    size_t len = end - pos_;
    if (len > 0 && data_[pos_ + len - 1] == '\r') --len;
    *line = std::string_view(data_ + pos_, len);
    pos_ = nl ? end + 1 : size_;
    return true;
  }
  size_t position() const { return pos_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads the header block (up to the first empty line); folded lines join
// their header.  Returns where the body starts.
size_t read_headers(const uint8_t* data, size_t size, Headers* h) {
  Lines lines(data, size);
  std::string_view line;
  size_t start = 0;
  std::string* current = nullptr;
  while (lines.next(&line, &start)) {
    if (line.empty()) return lines.position();
    if ((line[0] == ' ' || line[0] == '\t') && current) {
      current->append(" ");
      current->append(line.substr(1));
      continue;
    }
    current = nullptr;
    if (!starts_with_nocase(line, "Content-")) continue;
    std::string_view rest = line.substr(8);
    std::string* target = nullptr;
    size_t skip = 0;
    if (starts_with_nocase(rest, "Type:")) {
      target = &h->type;
      skip = 5;
    } else if (starts_with_nocase(rest, "Disposition:")) {
      target = &h->disposition;
      skip = 12;
    } else if (starts_with_nocase(rest, "Transfer-Encoding:")) {
      target = &h->encoding;
      skip = 18;
    }
    if (!target) continue;
    target->assign(rest.substr(skip));
    current = target;
  }
  return size;
}

std::string trim(std::string_view s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

// A parameter value: quoted (with backslash escapes) or a token.
std::string parameter_value(const std::string& header, size_t v) {
  if (v < header.size() && header[v] == '"') {
    std::string out;
    for (size_t i = v + 1; i < header.size() && header[i] != '"'; ++i) {
      if (header[i] == '\\' && i + 1 < header.size()) ++i;
      out.push_back(header[i]);
    }
    return out;
  }
  size_t end = header.find_first_of("; \t", v);
  return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2231: "%XX" escapes of an extended value.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The value of a parameter of a header: "name=value", name="value", or in
// the forms of RFC 2231, name*=charset'language'%XX-escaped and the
// continuations name*0=, name*1*=, ... joined in order.  The charset is not
// converted: the bytes are kept as they are.
bool parameter(const std::string& header, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  std::vector<std::pair<int, std::string>> pieces;  // continuation number, decoded text
  std::string extended;
  bool have_plain = false, have_extended = false;
  std::string plain;
  size_t pos = header.find(';');
  while (pos != std::string::npos) {
    size_t next = pos + 1;
    while (next < header.size() && (header[next] == ' ' || header[next] == '\t')) ++next;
    if (header.size() - next > n && strncasecmp(header.c_str() + next, name, n) == 0) {
      size_t at = next + n;
      if (header[at] == '=') {
        plain = parameter_value(header, at + 1);
        have_plain = true;
      } else if (header[at] == '*') {
        ++at;
        int number = -1;
        if (at < header.size() && header[at] >= '0' && header[at] <= '9') {
          number = 0;
          while (at < header.size() && header[at] >= '0' && header[at] <= '9' && number < 1000)
            number = number * 10 + (header[at++] - '0');
        }
        bool encoded = number < 0;  // name*= is always encoded
        if (number >= 0 && at < header.size() && header[at] == '*') {
          encoded = true;
          ++at;
        }
        if (at < header.size() && header[at] == '=') {
          std::string text = parameter_value(header, at + 1);
          // The first encoded piece starts with charset'language'.
          if (encoded && number <= 0) {
            size_t first = text.find('\'');
            size_t second = first == std::string::npos ? first : text.find('\'', first + 1);
            if (second != std::string::npos) text = text.substr(second + 1);
          }
          if (encoded) text = percent_decoded(text);
          if (number < 0) {
            extended = text;
            have_extended = true;
          } else {
            pieces.emplace_back(number, text);
          }
        }
      }
    }
    pos = header.find(';', pos + 1);
  }
  if (have_extended) {
    *value = extended;
  } else if (!pieces.empty()) {
    std::sort(pieces.begin(), pieces.end());
    value->clear();
    for (size_t i = 0; i < pieces.size() && pieces[i].first == static_cast<int>(i); ++i)
      *value += pieces[i].second;
  } else if (have_plain) {
    *value = plain;
  } else {
    return false;
  }
  return !value->empty();
}

// "begin <mode> <name>" of uuencoded data (and "begin-base64 ..."): the mode
// is octal digits.  *name receives the name.
bool uuencode_begin(std::string_view line, std::string* name) {
  std::string_view rest;
  if (line.substr(0, 13) == "begin-base64 ")
    rest = line.substr(13);
  else if (line.substr(0, 6) == "begin ")
    rest = line.substr(6);
  else
    return false;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '7') ++digits;
  if (digits < 3 || digits > 4 || digits >= rest.size() || rest[digits] != ' ') return false;
  *name = trim(rest.substr(digits + 1));
  return true;
}

// A part that names no transfer encoding of its own (none, 7bit, 8bit,
// binary) may still hold uuencoded or BinHex data: the first lines tell.
// "begin" lines start uuencoded data; "(This file" or "(Convert with"
// followed by a line starting with ':' marks BinHex.
Encoding sniff(const uint8_t* data, size_t size, std::string* uu_name) {
  Lines lines(data, size);
  std::string_view line;
  size_t start = 0;
  bool binhex_note = false;
  for (int n = 0; n < SEARCH_LINES && lines.next(&line, &start); ++n) {
    if (uuencode_begin(line, uu_name)) return Encoding::UUENCODE;
    if (line.substr(0, 10) == "(This file" || line.substr(0, 13) == "(Convert with")
      binhex_note = true;
    else if (binhex_note && !line.empty() && line[0] == ':')
      return Encoding::BIN_HEX;
  }
  return Encoding::NONE;
}

Encoding encoding_of(const std::string& header) {
  std::string value = trim(header);
  if (strcasecmp(value.c_str(), "base64") == 0) return Encoding::BASE64;
  if (strcasecmp(value.c_str(), "quoted-printable") == 0) return Encoding::QUOTED;
  if (strcasecmp(value.c_str(), "x-uuencode") == 0 || strcasecmp(value.c_str(), "x-uue") == 0)
    return Encoding::UUENCODE;
  return Encoding::NONE;
}

// The decoded bytes of a part, bounded by the in-memory limit.  False when
// the decoder fails or the part decodes to more than the limit; *damaged
// then tells that the data itself was bad (what decoded before is in *out).
bool decode(const uint8_t* data, size_t size, Encoding encoding, Block* out, size_t* out_size,
            bool* damaged) {
  out->reset();
  *out_size = 0;
  *damaged = false;
  UrlStream* stream = memory_stream_open(data, size, false);
  switch (encoding) {
    case Encoding::BASE64: stream = base64_stream_open(stream, true); break;
    case Encoding::QUOTED: stream = quoted_stream_open(stream, true); break;
    case Encoding::UUENCODE: stream = uudecode_stream_open(stream, true); break;
    case Encoding::BIN_HEX: stream = binhex_stream_open(stream, true); break;
    case Encoding::NONE: break;
  }
  if (!stream) return false;
  std::unique_ptr<UrlStream, StreamCloser> owner(stream);
  // The block grows with what the decoder delivers.
  size_t capacity = 0;
  size_t have = 0;
  Block block;
  for (;;) {
    if (have == capacity) {
      if (capacity >= static_cast<size_t>(MAX_MEMORY_MEMBER)) return false;
      size_t grown = capacity ? capacity * 2 : 4096;
      block.reset(static_cast<uint8_t*>(checked_large_realloc(block.release(), grown)));
      capacity = grown;
    }
    long got = stream_read(stream, block.get() + have, static_cast<long>(capacity - have));
    if (got < 0) {
      *damaged = true;
      *out = std::move(block);
      *out_size = have;
      return false;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have > static_cast<size_t>(MAX_MEMORY_MEMBER)) return false;
  *out = std::move(block);
  *out_size = have;
  return true;
}

class MimeReader {
 public:
  explicit MimeReader(EntryList* out) : out_(out) {}

  // False once a part was left out (cut, undecodable) or an attached
  // archive was damaged.
  bool complete() const { return complete_; }

  void message(const uint8_t* data, size_t size, int depth) {
    Headers h;
    size_t body = read_headers(data, size, &h);
    std::string boundary;
    if (depth < MAX_DEPTH && starts_with_nocase(trim(h.type), "multipart/") &&
        parameter(h.type, "boundary", &boundary)) {
      multipart(data + body, size - body, boundary, depth);
      return;
    }
    part(h, data + body, size - body);
  }

 private:
  // Parts lie between lines "--boundary"; "--boundary--" ends them.
  void multipart(const uint8_t* data, size_t size, const std::string& boundary, int depth) {
    std::string dash = "--" + boundary;
    Lines lines(data, size);
    std::string_view line;
    size_t start = 0;
    bool inside = false;
    size_t part_start = 0;
    while (lines.next(&line, &start)) {
      if (line.substr(0, dash.size()) != dash) continue;
      std::string_view after = line.substr(dash.size());
      bool last = after.substr(0, 2) == "--";
      if (!last && !trim(after).empty()) continue;
      if (inside) {
        // The line end before the boundary belongs to it.
        size_t end = start;
        if (end > part_start && data[end - 1] == '\n') --end;
        if (end > part_start && data[end - 1] == '\r') --end;
        message(data + part_start, end - part_start, depth + 1);
      }
      if (last) return;
      inside = true;
      part_start = lines.position();
    }
    // A part that no boundary closes was cut short: it is left out.
    if (inside) complete_ = false;
  }

  void part(const Headers& h, const uint8_t* data, size_t size) {
    ++part_number_;
    std::string name;
    if (!parameter(h.disposition, "filename", &name)) parameter(h.type, "name", &name);
    Encoding encoding = encoding_of(h.encoding);
    std::string uu_name;
    if (encoding == Encoding::NONE) encoding = sniff(data, size, &uu_name);
    if (name.empty()) name = uu_name;
    if (name.empty()) {
      char text[32];
      std::snprintf(text, sizeof text, "part%d", part_number_);
      name = text;
    }

    size_t decoded_size = 0;
    Block decoded;
    bool damaged = false;
    if (!decode(data, size, encoding, &decoded, &decoded_size, &damaged)) {
      complete_ = false;
      if (damaged) add_damaged(name, decoded.get(), decoded_size);
      return;
    }
    ArchiveEntry e;
    e.name = name;
    e.method = METHOD_DEFLATE;
    if (!decoded || decoded_size == 0) {
      e.method = METHOD_STORED;  // an empty part
      out_->push_back(std::move(e));
      return;
    }
    // An attachment is an archive by its bytes, or else by its name.
    std::span<const uint8_t> bytes(decoded.get(), decoded_size);
    int type = archive_type_of_bytes(bytes, bytes);
    if (type < 0) type = archive_type_of_name(name);
    if (type >= ARCHIVE_TAR && type <= ARCHIVE_LZH) {
      if (!read_memory_archive(type, decoded.get(), decoded_size, out_)) complete_ = false;
      return;
    }
    if (name.size() > 3 && ends_with_nocase(name, ".gz")) {
      std::unique_ptr<UrlStream, StreamCloser> s(
          memory_stream_open(decoded.get(), decoded_size, false));
      if (s && gzip_header_skip(s.get())) {
        e.name = name.substr(0, name.size() - 3);
        e.method = METHOD_GZIP;
        e.data_offset = 0;
        e.compressed_size = static_cast<int64_t>(decoded_size);
        e.uncompressed_size = -1;
        e.data = std::move(decoded);
        e.data_size = decoded_size;
        out_->push_back(std::move(e));
        return;
      }
    }
    size_t packed = 0;
    if (!deflate_bytes(decoded.get(), decoded_size, &e.data, &packed)) {
      complete_ = false;
      return;
    }
    e.data_size = packed;
    e.compressed_size = static_cast<int64_t>(packed);
    e.uncompressed_size = static_cast<int64_t>(decoded_size);
    out_->push_back(std::move(e));
  }

  // A part whose transfer encoding is damaged stays listed: it reads the
  // bytes decoded before the damage and then fails (its declared size is
  // one more than those bytes), never ending cleanly as if whole.
  void add_damaged(const std::string& name, const uint8_t* bytes, size_t n) {
    ArchiveEntry e;
    e.name = name;
    e.method = METHOD_DEFLATE;
    size_t packed = 0;
    if (!deflate_bytes(bytes ? bytes : reinterpret_cast<const uint8_t*>(""), n, &e.data, &packed))
      return;
    e.data_size = packed;
    e.compressed_size = static_cast<int64_t>(packed);
    e.uncompressed_size = static_cast<int64_t>(n) + 1;
    out_->push_back(std::move(e));
  }

  EntryList* out_;
  int part_number_ = 0;
  bool complete_ = true;
};

}  // namespace

bool read_mime_entries(const uint8_t* data, size_t size, EntryList* out) {
  MimeReader reader(out);
  reader.message(data, size, 0);
  return reader.complete();
}

}  // namespace archive_detail
