// Transfer decoders for mail attachments: uuencode, base64,
// quoted-printable and BinHex 4.0.
#include <cerrno>
#include <cstring>
#include <string>

#include "streams/mime.h"
#include "streams/stream_kinds.h"

// Turns encoded mail text into bytes on demand, pulling one character at a time from the inner
// stream. Each read_op loops until the caller's buffer is full or its decoder stops. What a
// decoder has taken from the inner stream but not yet delivered stays in its members, so a caller
// may split reads at any byte. deliver() keeps the count that tell reports, and so must see the
// bytes of each successful read.
MimeOptions mime_options;

namespace {

// The common frame: an inner stream, owned or not, and a count of the
// bytes delivered for tell.
class DecoderStream : public UrlStream {
 public:
  DecoderStream(int32_t stream_kind, UrlStream* inner, bool owned) : inner_(inner), owned_(owned) {
    kind = stream_kind;
  }
  ~DecoderStream() override {
    // Closing passes down a stack of decoders: an owned inner stream is closed here, and closes
    // its own inner stream in the same way.
    if (owned_) stream_close(inner_);
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return delivered_; }

 protected:
  int next_char() { return stream_getc(inner_); }
  // One line without its line end; false at the end of the input.  Longer
  // lines than `limit` keep their start.
  bool next_line(std::string* line, size_t limit = 4096) {
    line->clear();
    int c = next_char();
    // Only an end before the first character is false. A blank line returns true with an empty
    // string, and a last line without a newline is still delivered.
    if (c < 0) return false;
    while (c >= 0 && c != '\n') {
      // Characters beyond the limit are read and dropped, so the next call still begins at a new
      // line.
      if (line->size() < limit) line->push_back(static_cast<char>(c));
      c = next_char();
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
  long deliver(long n) {
    delivered_ += n;
    return n;
  }

  UrlStream* inner_;
  bool owned_;
  long delivered_ = 0;
};

int base64_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 digits gathered into bytes.  `finish` tells whether what was
// gathered ends on a byte boundary, as it must at the end of the data.
struct Base64Bits {
  uint32_t bits = 0;
  int count = 0;  // bits gathered, not yet delivered
  // Adds a digit; a whole byte, if one is complete, goes to *byte.
  bool add(int value, uint8_t* byte) {
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count < 8) return false;
    count -= 8;
    *byte = static_cast<uint8_t>(bits >> count);
    bits &= (1u << count) - 1;
    return true;
  }
  // Padding may leave up to 6 bits (which must be zero) over.
  bool clean_end() const { return count < 6 || (count == 6 && bits == 0); }
};

// ---- uuencode ----

class UudecodeStream final : public DecoderStream {
 public:
  using DecoderStream::DecoderStream;

  long read_op(void* buffer, long n) override {
    if (failed_ && pos_ >= len_) return fail();
    auto* out = static_cast<uint8_t*>(buffer);
    long done = 0;
    while (done < n) {
      if (pos_ < len_) {
        out[done++] = bytes_[pos_++];
        continue;
      }
      if (ended_ || !decode_line()) break;
    }
    if (done == 0 && failed_) return fail();
    return deliver(done);
  }

 private:
  static void unescape_html(std::string* line) {
    static const struct {
      const char* entity;
      char c;
    } ENTITIES[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}};
    std::string out;
    for (size_t i = 0; i < line->size();) {
      bool replaced = false;
      if ((*line)[i] == '&') {
        for (const auto& e : ENTITIES) {
          size_t len = std::strlen(e.entity);
          if (line->compare(i, len, e.entity) == 0) {
            out.push_back(e.c);
            i += len;
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) out.push_back((*line)[i++]);
    }
    line->swap(out);
  }

  // Decodes the next line into bytes_; false at the end of the data (or
  // at damage, which sets failed_).
  bool decode_line() {
    std::string line;
    while (!begun_) {
      if (!next_line(&line)) return damaged();  // no "begin" line at all
      if (line.compare(0, 13, "begin-base64 ") == 0) {
        begun_ = true;
        base64_ = true;
      } else if (line.compare(0, 6, "begin ") == 0) {
        begun_ = true;
      }
    }
    for (;;) {
      // The data must end with its end line; without one it was cut.
      if (!next_line(&line)) return damaged();
      if (mime_options.uudecode_html_escapes) unescape_html(&line);
      if (base64_ ? line == "====" : line == "end") return base64_ ? end_base64() : end();
      if (line.empty()) continue;
      break;
    }
    len_ = pos_ = 0;
    return base64_ ? decode_base64_line(line) : decode_uu_line(line);
  }

  bool decode_uu_line(const std::string& line) {
    bool bad = false;
    auto value = [&](size_t i) -> int {
      if (i >= line.size()) return 0;  // trailing blanks may be cut off
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c > 0x60) bad = true;
      return (c - 32) & 63;
    };
    int count = value(0);
    if (bad) return damaged();
    if (count == 0) return end();
    for (size_t i = 1; len_ < count; i += 4) {
      int c0 = value(i), c1 = value(i + 1), c2 = value(i + 2), c3 = value(i + 3);
      uint8_t group[3] = {static_cast<uint8_t>((c0 << 2) | (c1 >> 4)),
                          static_cast<uint8_t>((c1 << 4) | (c2 >> 2)),
                          static_cast<uint8_t>((c2 << 6) | c3)};
      for (int k = 0; k < 3 && len_ < count; ++k) bytes_[len_++] = group[k];
    }
    if (bad) return damaged();
    return true;
  }

  // "begin-base64": lines of base64 up to a line "====".
  bool decode_base64_line(const std::string& line) {
    for (char ch : line) {
      if (ch == '=') {
        padded_ = true;
        continue;
      }
      int v = base64_value(static_cast<unsigned char>(ch));
      if (v < 0 || padded_) {
        damaged();
        return len_ > 0;  // the bytes before the damage are delivered first
      }
      uint8_t byte;
      if (b64_.add(v, &byte)) {
        if (len_ == static_cast<int>(sizeof bytes_)) return damaged();
        bytes_[len_++] = byte;
      }
    }
    return true;
  }
  bool end_base64() { return b64_.clean_end() ? end() : damaged(); }

  bool end() {
    ended_ = true;
    return false;
  }
  bool damaged() {
    ended_ = true;
    failed_ = true;
    return false;
  }
  long fail() {
    stream_error = EIO;
    errno = EIO;
    return -1;
  }

  bool begun_ = false;
  bool base64_ = false;
  bool padded_ = false;
  bool ended_ = false;
  bool failed_ = false;
  Base64Bits b64_;
  uint8_t bytes_[3072];
  int len_ = 0;
  int pos_ = 0;
};

// ---- base64 ----

// RFC 2045 base64.  Line ends and blanks are skipped; '=' padding (or the
// end of the data) ends it.  Any other character outside the alphabet, a
// group cut off in the middle of a byte, or data after the padding is
// damage: the stream then reads -1, never a shorter clean end.
class Base64Stream final : public DecoderStream {
 public:
  using DecoderStream::DecoderStream;

  long read_op(void* buffer, long n) override {
    if (failed_) return fail();
    auto* out = static_cast<uint8_t*>(buffer);
    long done = 0;
    while (done < n && !ended_) {
      int c = next_char();
      if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
      if (c < 0) {
        ended_ = true;
        if (!bits_.clean_end()) failed_ = true;
        break;
      }
      if (c == '=') {
        padded_ = true;
        continue;
      }
      int v = base64_value(c);
      if (v < 0 || padded_) {
        ended_ = failed_ = true;
        break;
      }
      uint8_t byte;
      if (bits_.add(v, &byte)) out[done++] = byte;
    }
    if (done == 0 && failed_) return fail();
    return deliver(done);
  }

 private:
  long fail() {
    stream_error = EIO;
    errno = EIO;
    return -1;
  }

  Base64Bits bits_;
  bool padded_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

// ---- quoted-printable ----

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

class QuotedStream final : public DecoderStream {
 public:
  using DecoderStream::DecoderStream;

  long read_op(void* buffer, long n) override {
    auto* out = static_cast<uint8_t*>(buffer);
    long done = 0;
    while (done < n) {
      int c = take();
      if (c < 0) break;
      if (c != '=') {
        out[done++] = static_cast<uint8_t>(c);
        continue;
      }
      int c1 = take();
      if (c1 < 0) break;
      if (c1 == '\n') continue;  // soft line break
      if (c1 == '\r') {
        int c2 = take();
        // A lone CR also joins lines, so the character after it belongs to the text and is put
        // back. One slot is enough, because take() empties it before reading further.
        if (c2 != '\n' && c2 >= 0) pushed_ = c2;
        continue;
      }
      int c2 = take();
      if (c2 < 0) break;
      // "=3D" becomes 0x3D, the equals sign. A character that is no hex digit counts as 0.
      out[done++] = static_cast<uint8_t>((hex_value(c1) << 4) | hex_value(c2));
    }
    return deliver(done);
  }

 private:
  int take() {
    if (pushed_ >= 0) {
      int c = pushed_;
      pushed_ = -1;
      return c;
    }
    return next_char();
  }
  int pushed_ = -1;
};

// ---- BinHex 4.0 ----

constexpr char BIN_HEX_ALPHABET[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

class BinHexStream final : public DecoderStream {
 public:
  using DecoderStream::DecoderStream;

  long read_op(void* buffer, long n) override {
    if (failed_) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    long done = 0;
    while (done < n && !failed_) {
      if (phase_ == Phase::START && !start()) break;
      if (phase_ == Phase::HEADER) {
        out[done++] = header_[header_pos_++];
        if (header_pos_ == 128) next_fork(Phase::DATA, data_length_);
        continue;
      }
      if (phase_ == Phase::DATA || phase_ == Phase::RESOURCE) {
        if (fork_left_ > 0) {
          int b = next_byte();
          if (b < 0) {
            failed_ = true;
            break;
          }
          out[done++] = static_cast<uint8_t>(b);
          fork_crc_ = crc_step(fork_crc_, static_cast<uint8_t>(b));
          --fork_left_;
          ++fork_written_;
          continue;
        }
        if (fork_written_ % 128 != 0) {
          out[done++] = 0;
          ++fork_written_;
          continue;
        }
        // Each fork's CRC follows it and must match (an empty last fork may
        // go without one: the data may end there).
        int hi = next_byte();
        int lo = hi < 0 ? -1 : next_byte();
        bool last_and_empty = phase_ == Phase::RESOURCE && resource_length_ == 0;
        bool empty_data_at_end =
            phase_ == Phase::DATA && data_length_ == 0 && resource_length_ == 0;
        if (lo < 0 ? !(last_and_empty || empty_data_at_end)
                   : static_cast<uint32_t>((hi << 8) | lo) != fork_crc_) {
          failed_ = true;
          break;
        }
        if (phase_ == Phase::DATA) {
          next_fork(Phase::RESOURCE, resource_length_);
        } else {
          phase_ = Phase::END;
        }
        continue;
      }
      break;  // END
    }
    if (failed_ && done == 0) return -1;
    return deliver(done);
  }

 private:
  enum class Phase { START, HEADER, DATA, RESOURCE, END };

  void next_fork(Phase phase, uint32_t length) {
    phase_ = phase;
    fork_left_ = length;
    fork_written_ = 0;
    fork_crc_ = 0;
  }

  // BinHex's CRC: CCITT (0x1021), from 0, over the bytes of each part.
  static uint32_t crc_step(uint32_t crc, uint8_t byte) {
    crc ^= static_cast<uint32_t>(byte) << 8;
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    return crc;
  }

  // A 6-bit character of the data; -1 at the closing ':' or the end.
  int next_sextet() {
    for (;;) {
      int c = next_char();
      if (c < 0 || c == ':') return -1;
      if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
      const char* p = std::strchr(BIN_HEX_ALPHABET, c);
      if (!p || c == 0) return -1;
      return static_cast<int>(p - BIN_HEX_ALPHABET);
    }
  }
  int next_raw() {
    while (bit_count_ < 8) {
      if (raw_ended_) return -1;
      int v = next_sextet();
      if (v < 0) {
        raw_ended_ = true;
        return -1;
      }
      bits_ = (bits_ << 6) | static_cast<uint32_t>(v);
      bit_count_ += 6;
    }
    bit_count_ -= 8;
    return static_cast<int>((bits_ >> bit_count_) & 0xFF);
  }
  // The byte stream after the run-length coding: 0x90 n repeats the byte
  // before it to n copies in all; 0x90 0 is the byte 0x90 itself.
  int next_byte() {
    for (;;) {
      if (repeat_left_ > 0) {
        --repeat_left_;
        return last_;
      }
      int b = next_raw();
      if (b < 0) return -1;
      if (b != 0x90) {
        last_ = b;
        return b;
      }
      int count = next_raw();
      if (count < 0) return -1;
      if (count == 0) {
        last_ = 0x90;
        return 0x90;
      }
      repeat_left_ = count - 1;
    }
  }
  bool read_bytes(uint8_t* out, int n) {
    for (int i = 0; i < n; ++i) {
      int b = next_byte();
      if (b < 0) return false;
      out[i] = static_cast<uint8_t>(b);
    }
    return true;
  }
  static uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }

  // Finds the data (the first ':' at a line start) and turns the file
  // header into the MacBinary header.  False when there is nothing to read.
  bool start() {
    bool line_start = true;
    for (;;) {
      int c = next_char();
      if (c < 0) {
        phase_ = Phase::END;
        return false;
      }
      if (c == ':' && line_start) break;
      line_start = c == '\n' || c == '\r';
    }
    int name_length = next_byte();
    uint8_t name[256];
    uint8_t info[1 + 4 + 4 + 2 + 4 + 4 + 2];  // version, type, creator, flags, lengths, CRC
    if (name_length < 0 || !read_bytes(name, name_length) || !read_bytes(info, sizeof info)) {
      failed_ = true;
      return false;
    }
    uint32_t crc = crc_step(0, static_cast<uint8_t>(name_length));
    for (int i = 0; i < name_length; ++i) crc = crc_step(crc, name[i]);
    for (size_t i = 0; i + 2 < sizeof info; ++i) crc = crc_step(crc, info[i]);
    if (crc != ((static_cast<uint32_t>(info[sizeof info - 2]) << 8) | info[sizeof info - 1])) {
      failed_ = true;  // the file header is damaged
      return false;
    }
    std::memset(header_, 0, sizeof header_);
    int kept = name_length > 63 ? 63 : name_length;
    header_[1] = static_cast<uint8_t>(kept);
    std::memcpy(header_ + 2, name, static_cast<size_t>(kept));
    std::memcpy(header_ + 65, info + 1, 4);   // type
    std::memcpy(header_ + 69, info + 5, 4);   // creator
    header_[73] = info[9];                    // Finder flags, high byte
    std::memcpy(header_ + 83, info + 11, 4);  // data fork length
    std::memcpy(header_ + 87, info + 15, 4);  // resource fork length
    data_length_ = be32(info + 11);
    resource_length_ = be32(info + 15);
    phase_ = Phase::HEADER;
    header_pos_ = 0;
    return true;
  }

  Phase phase_ = Phase::START;
  bool failed_ = false;
  uint8_t header_[128];
  int header_pos_ = 0;
  uint32_t data_length_ = 0;
  uint32_t resource_length_ = 0;
  uint64_t fork_left_ = 0;
  uint64_t fork_written_ = 0;
  uint32_t fork_crc_ = 0;
  uint32_t bits_ = 0;
  int bit_count_ = 0;
  bool raw_ended_ = false;
  int repeat_left_ = 0;
  int last_ = 0;
};

template <class T>
UrlStream* open_decoder(int32_t stream_kind, UrlStream* inner, bool owned) {
  // Checked here once, so the decoders can rely on having an inner stream.
  if (!inner) return nullptr;
  return make_stream<T>(stream_kind, inner, owned);
}

}  // namespace

UrlStream* uudecode_stream_open(UrlStream* inner, bool owned) {
  return open_decoder<UudecodeStream>(STREAM_UUDECODE, inner, owned);
}
UrlStream* base64_stream_open(UrlStream* inner, bool owned) {
  return open_decoder<Base64Stream>(STREAM_BASE64, inner, owned);
}
UrlStream* quoted_stream_open(UrlStream* inner, bool owned) {
  return open_decoder<QuotedStream>(STREAM_QUOTED, inner, owned);
}
UrlStream* binhex_stream_open(UrlStream* inner, bool owned) {
  return open_decoder<BinHexStream>(STREAM_BINHEX, inner, owned);
}
