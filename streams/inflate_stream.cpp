// Raw DEFLATE data (RFC 1951) decompressed through zlib.
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "streams/stream_kinds.h"
#include "streams/url_stream.h"
#include "streams/zlib_input.h"

namespace {

class InflateStream final : public UrlStream {
 public:
  InflateStream(UrlStream* inner, long compressed_size, bool owned)
      : in_(inner, owned), compressed_left_(compressed_size) {
    kind = STREAM_INFLATE;
  }
  bool start() { return in_.start(); }

  long read_op(void* buffer, long n) override {
    if (failed_) return fail();
    if (finished_) return 0;
    in_.z.next_out = static_cast<Bytef*>(buffer);
    in_.z.avail_out = static_cast<uInt>(n > (1L << 30) ? (1L << 30) : n);
    uInt wanted = in_.z.avail_out;
    while (in_.z.avail_out == wanted) {
      if (in_.z.avail_in == 0 && !input_ended_) {
        if (!refill()) {
          failed_ = true;
          break;
        }
      }
      int status = inflate(&in_.z, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (status == Z_BUF_ERROR && in_.z.avail_in == 0 && input_ended_) {
        failed_ = true;  // the data stops before its end
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) {
        failed_ = true;
        break;
      }
    }
    long produced = static_cast<long>(wanted - in_.z.avail_out);
    delivered_ += produced;
    // Deliver what came out before a fault; the fault shows on the next read.
    if (produced == 0 && failed_) return fail();
    return produced;
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return delivered_; }

 private:
  long fail() { return stream_read_failure(); }
  // Reads more compressed bytes (to the member's compressed size); false on
  // a read error of the inner stream.
  bool refill() {
    long r = in_.refill(compressed_left_);
    if (r < 0) return false;
    if (r == 0) {
      input_ended_ = true;
      return true;
    }
    if (compressed_left_ >= 0) compressed_left_ -= r;
    return true;
  }

  ZlibInput in_;
  long compressed_left_;  // -1: until the inner stream ends
  bool finished_ = false;
  bool failed_ = false;
  bool input_ended_ = false;
  long delivered_ = 0;
};

}  // namespace

UrlStream* inflate_stream_open(UrlStream* inner, long compressed_size, bool owned) {
  if (!inner) return nullptr;
  auto stream = std::make_unique<InflateStream>(inner, compressed_size, owned);
  if (!stream->start()) {
    stream_error = ENOMEM;
    return nullptr;  // the destructor closes an owned inner stream
  }
  return stream.release();
}
