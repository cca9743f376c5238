// Raw DEFLATE data (RFC 1951) decompressed through zlib.
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "streams/stream_kinds.h"
#include "streams/url_stream.h"

namespace {

// Turns raw DEFLATE bytes pulled from an inner stream into decompressed bytes on demand. The
// opener calls start() before it hands the stream out, because read_op needs an initialised zlib
// state. read_op calls refill() when zlib has used up its input and runs inflate until some output
// appears. Flags carry the end of the data, a fault and the end of the input from one read to the
// next.
class InflateStream final : public UrlStream {
 public:
  InflateStream(UrlStream* inner, long compressed_size, bool owned)
      : inner_(inner), compressed_left_(compressed_size), owned_(owned) {
    kind = STREAM_INFLATE;
    std::memset(&z_, 0, sizeof z_);
  }
  ~InflateStream() override {
    // inflateEnd is due only after inflateInit2 has succeeded.
    if (ready_) inflateEnd(&z_);
    if (owned_) stream_close(inner_);
  }
  bool start() {
    // Negative window bits tell zlib to expect raw data without a zlib header or checksum.
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    return ready_;
  }

  long read_op(void* buffer, long n) override {
    if (failed_) return fail();
    if (finished_) return 0;
    z_.next_out = static_cast<Bytef*>(buffer);
    // uInt can be narrower than long, so a larger request is cut to 1 << 30 bytes and gets a short
    // read.
    z_.avail_out = static_cast<uInt>(n > (1L << 30) ? (1L << 30) : n);
    uInt wanted = z_.avail_out;
    // Ends at the first output rather than filling the buffer; a pass that consumes input without
    // producing anything goes round again.
    while (z_.avail_out == wanted) {
      if (z_.avail_in == 0 && !input_ended_) {
        if (!refill()) {
          failed_ = true;
          break;
        }
      }
      int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // With more input to come, Z_BUF_ERROR just leads to another refill.
      if (status == Z_BUF_ERROR && z_.avail_in == 0 && input_ended_) {
        failed_ = true;  // the data stops before its end
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) {
        failed_ = true;
        break;
      }
    }
    long produced = static_cast<long>(wanted - z_.avail_out);
    delivered_ += produced;
    // Deliver what came out before a fault; the fault shows on the next read.
    if (produced == 0 && failed_) return fail();
    return produced;
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return delivered_; }

 private:
  long fail() {
    stream_error = EIO;
    errno = EIO;
    return -1;
  }
  // Reads more compressed bytes; false on a read error of the inner stream.
  bool refill() {
    long want = sizeof input_;
    if (compressed_left_ >= 0 && compressed_left_ < want) want = compressed_left_;
    if (want == 0) {
      input_ended_ = true;
      return true;
    }
    long r = stream_read(inner_, input_, want);
    if (r < 0) return false;
    if (r == 0) {
      input_ended_ = true;
      return true;
    }
    if (compressed_left_ >= 0) compressed_left_ -= r;
    // Overwriting input_ is possible because read_op refills only when zlib has consumed all of
    // it.
    z_.next_in = input_;
    z_.avail_in = static_cast<uInt>(r);
    return true;
  }

  UrlStream* inner_;
  long compressed_left_;  // -1: until the inner stream ends
  bool owned_;
  z_stream z_;
  bool ready_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool input_ended_ = false;
  long delivered_ = 0;
  Bytef input_[8192];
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
