// What the gzip and raw DEFLATE streams share: zlib's raw inflater (its
// set-up and tear-down), the compressed input read from the inner stream,
// and the stream layer's failure of a read.
#pragma once

#include <zlib.h>

#include <cerrno>

#include "streams/url_stream.h"

class ZlibInput {
 public:
  // `owned`: the inner stream is closed with this.
  ZlibInput(UrlStream* inner, bool owned) : inner_(inner), owned_(owned) {}
  ZlibInput(const ZlibInput&) = delete;
  ZlibInput& operator=(const ZlibInput&) = delete;
  ~ZlibInput() {
    if (ready_) inflateEnd(&z);
    if (owned_) stream_close(inner_);
  }
  // False when zlib cannot make its inflater (no memory).
  bool start() {
    ready_ = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    return ready_;
  }
  // Up to `most` (-1: a buffer's worth) more compressed bytes as z's input:
  // what the inner stream gave, 0 at its end and -1 on its read error.
  long refill(long most = -1) {
    long want = sizeof input_;
    if (most >= 0 && most < want) want = most;
    if (want == 0) return 0;
    const long r = stream_read(inner_, input_, want);
    if (r > 0) {
      z.next_in = input_;
      z.avail_in = static_cast<uInt>(r);
    }
    return r;
  }

  z_stream z{};

 private:
  UrlStream* inner_;
  bool owned_;
  bool ready_ = false;
  Bytef input_[8192];
};

// A read that fails: the stream layer's error and errno are EIO; -1.
inline long stream_read_failure() {
  stream_error = EIO;
  errno = EIO;
  return -1;
}
