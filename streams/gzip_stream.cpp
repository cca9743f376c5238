// gzip data (RFC 1952): every member of the file, one after another, each
// checked against the CRC-32 and length of its trailer.
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/messages.h"
#include "common/terminal_text.h"
#include "streams/gzip_format.h"
#include "streams/stream_kinds.h"
#include "streams/url_stream.h"
#include "streams/zlib_input.h"

namespace {

class GzipStream final : public UrlStream, gzip_format::ByteSource {
 public:
  // The bytes delivered may be wrong: a member's trailer did not match
  // them, or its compressed data turned out corrupt.
  bool disowned = false;

  GzipStream(UrlStream* inner, bool owned, const char* name)
      : in_(inner, owned), name_(name ? name : "") {
    kind = STREAM_INFLATE;
  }
  bool start() { return in_.start(); }

  long read_op(void* buffer, long n) override {
    if (failed_) return fail_again();
    auto* out = static_cast<uint8_t*>(buffer);
    long produced = 0;
    while (produced < n && !finished_) {
      if (state_ == State::HEADER && !start_member()) break;
      if (state_ == State::DATA) {
        long got = inflate_some(out + produced, n - produced);
        if (got < 0) break;
        produced += got;
        continue;
      }
      if (state_ == State::TRAILER && !check_trailer()) break;
    }
    delivered_ += produced;
    // What came out before a fault is delivered; the fault shows next.
    if (produced == 0 && failed_) return fail_again();
    return produced;
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return delivered_; }

 private:
  enum class State { HEADER, DATA, TRAILER };

  int next() override {
    if (in_.z.avail_in == 0 && !refill()) return -1;
    --in_.z.avail_in;
    return *in_.z.next_in++;
  }
  // False at the end of the inner stream or on its read error.
  bool refill() {
    if (input_ended_) return false;
    long r = in_.refill();
    if (r <= 0) {
      input_ended_ = true;
      if (r < 0) read_error_ = true;
      return false;
    }
    return true;
  }

  // A member header.  After the first member the data may also end, or
  // carry padding or other bytes, as gzip itself allows.
  bool start_member() {
    if (members_ > 0) {
      if (in_.z.avail_in == 0 && !refill()) {
        if (read_error_) return fail("a read error");
        finished_ = true;
        return false;
      }
      if (in_.z.next_in[0] != 0x1F) return finish_with_trailing_bytes();
    }
    int detail = 0;
    gzip_format::HeaderResult r = gzip_format::read_header(*this, members_ == 0, &detail);
    if (r == gzip_format::HeaderResult::NOT_GZIP) {
      if (members_ > 0) return finish_with_trailing_bytes();
      return fail("not gzip data");
    }
    if (r != gzip_format::HeaderResult::OK)
      return fail(gzip_format::header_problem(r, detail).c_str());
    ++members_;
    crc_ = crc32(0, nullptr, 0);
    member_bytes_ = 0;
    if (members_ > 1) inflateReset(&in_.z);
    state_ = State::DATA;
    return true;
  }

  // Bytes after the last member: zeros (padding to a block) end the data;
  // anything else is reported and ignored, as gzip does.
  bool finish_with_trailing_bytes() {
    bool zeros = true;
    do {
      for (uInt i = 0; i < in_.z.avail_in; ++i)
        if (in_.z.next_in[i] != 0) zeros = false;
      in_.z.avail_in = 0;
    } while (zeros && refill());
    if (!zeros && !name_.empty())
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: data after the end of the gzip data ignored",
                  escaped_name(name_).c_str());
    finished_ = true;
    return false;
  }

  long inflate_some(uint8_t* out, long n) {
    in_.z.next_out = out;
    in_.z.avail_out = static_cast<uInt>(n > (1L << 30) ? (1L << 30) : n);
    uInt wanted = in_.z.avail_out;
    while (in_.z.avail_out > 0) {
      if (in_.z.avail_in == 0 && !refill()) {
        fail(read_error_ ? "a read error" : "the data is cut short");
        break;
      }
      int status = inflate(&in_.z, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        state_ = State::TRAILER;
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) {
        disowned = true;
        fail(in_.z.msg ? in_.z.msg : "the data is corrupt");
        break;
      }
    }
    long got = static_cast<long>(wanted - in_.z.avail_out);
    crc_ = crc32(crc_, out, static_cast<uInt>(got));
    member_bytes_ += static_cast<uint64_t>(got);
    if (got == 0 && failed_) return -1;
    return got;
  }

  bool check_trailer() {
    uint8_t t[8];
    for (uint8_t& b : t) {
      int c = next();
      if (c < 0) return fail(read_error_ ? "a read error" : "the trailer is cut short");
      b = static_cast<uint8_t>(c);
    }
    uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24);
    uint32_t size = t[4] | (t[5] << 8) | (t[6] << 16) | (static_cast<uint32_t>(t[7]) << 24);
    disowned = crc != static_cast<uint32_t>(crc_) || size != static_cast<uint32_t>(member_bytes_);
    if (crc != static_cast<uint32_t>(crc_)) return fail("CRC-32 mismatch");
    if (size != static_cast<uint32_t>(member_bytes_)) return fail("length mismatch");
    state_ = State::HEADER;
    return true;
  }

  bool fail(const char* why) {
    if (!failed_ && !name_.empty())
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: gzip data damaged: %s",
                  escaped_name(name_).c_str(), why);
    failed_ = true;
    return false;
  }
  long fail_again() { return stream_read_failure(); }

  ZlibInput in_;
  std::string name_;
  State state_ = State::HEADER;
  bool finished_ = false;
  bool failed_ = false;
  bool input_ended_ = false;
  bool read_error_ = false;
  int members_ = 0;
  uLong crc_ = 0;
  uint64_t member_bytes_ = 0;
  long delivered_ = 0;
};

}  // namespace

UrlStream* gzip_stream_open(UrlStream* inner, bool owned, const char* name) {
  if (!inner) return nullptr;
  auto stream = std::make_unique<GzipStream>(inner, owned, name);
  if (!stream->start()) {
    stream_error = ENOMEM;
    return nullptr;  // the destructor closes an owned inner stream
  }
  return stream.release();
}

bool gzip_stream_disowned(UrlStream* stream) {
  auto* gzip = dynamic_cast<GzipStream*>(stream);
  return gzip && gzip->disowned;
}
