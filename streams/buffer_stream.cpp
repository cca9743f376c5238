// Makes a stream rewindable while its start is examined: what is read from
// the inner stream is recorded in a memory buffer and served again after a
// seek back.
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/memory.h"
#include "streams/stream_kinds.h"
#include "streams/url_stream.h"

namespace {

class BufferStream final : public UrlStream {
 public:
  BufferStream(UrlStream* inner, bool owned) : inner_(inner), owned_(owned) { kind = STREAM_BUFFER; }
  ~BufferStream() override {
    if (owned_) stream_close(inner_);
  }

  long read_op(void* buffer, long n) override {
    auto* out = static_cast<unsigned char*>(buffer);
    long done = 0;
    if (position_ < recorded_) {
      size_t take = recorded_ - position_;
      if (take > static_cast<size_t>(n)) take = static_cast<size_t>(n);
      done = static_cast<long>(buffer_read(&record_, out, take));
      position_ += static_cast<size_t>(done);
      if (done == n) return done;
    }
    if (frozen_ && recording_) {
      // Everything recorded has been read: the record is no longer needed.
      buffer_delete(&record_);
      recording_ = false;
    }
    long r = stream_read(inner_, out + done, n - done);
    if (r < 0) return done > 0 ? done : r;
    if (recording_ && r > 0) {
      buffer_push(&record_, out + done, static_cast<size_t>(r));
      recorded_ += static_cast<size_t>(r);
      buffer_skip(&record_, static_cast<size_t>(r));  // keep the read cursor level
    }
    position_ += static_cast<size_t>(r);
    return done + r;
  }
  bool has_getc() const override { return true; }
  int getc_op() override {
    unsigned char c;
    return read_op(&c, 1) == 1 ? c : -1;
  }
  bool has_seek() const override { return !frozen_; }
  long seek_op(long offset, int whence) override {
    long previous = static_cast<long>(position_);
    int64_t target;
    switch (whence) {
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = static_cast<int64_t>(position_) + offset; break;
      case SEEK_END: {
        unsigned char scratch[4096];
        long r;
        while ((r = read_op(scratch, sizeof scratch)) > 0) {
        }
        if (r < 0) return -1;
        target = static_cast<int64_t>(recorded_) + offset;
        break;
      }
      default:
        stream_error = EPERM;
        errno = EPERM;
        return -1;
    }
    if (target < 0) target = 0;
    if (static_cast<size_t>(target) < position_) {
      buffer_rewind(&record_);
      position_ = 0;
    }
    size_t want = static_cast<size_t>(target) - position_;
    if (want > 0 && !skip(want)) return -1;
    return previous;
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return static_cast<long>(position_); }

  void freeze() { frozen_ = true; }
  // Starts a new record at the current position, keeping what was recorded
  // but not yet read.
  void restart() {
    MemoryBuffer kept;
    size_t kept_bytes = 0;
    if (recording_) {
      unsigned char piece[4096];
      for (;;) {
        size_t n = buffer_read(&record_, piece, sizeof piece);
        if (n == 0) break;
        buffer_push(&kept, piece, n);
        kept_bytes += n;
      }
    }
    buffer_delete(&record_);
    record_ = std::move(kept);
    buffer_rewind(&record_);
    recorded_ = kept_bytes;
    position_ = 0;
    recording_ = true;
    frozen_ = false;
    bytes_read = 0;
    at_end = 0;
  }

 private:
  // Moves forward through the record and then the inner stream; stops at
  // the end.
  bool skip(size_t want) {
    unsigned char scratch[1024];
    while (want > 0) {
      size_t piece = want < sizeof scratch ? want : sizeof scratch;
      long r = read_op(scratch, static_cast<long>(piece));
      if (r < 0) return false;
      if (r == 0) break;
      want -= static_cast<size_t>(r);
    }
    return true;
  }

  UrlStream* inner_;
  bool owned_;
  MemoryBuffer record_;
  size_t recorded_ = 0;  // bytes in the record
  size_t position_ = 0;  // bytes delivered, also the position in the record
  bool recording_ = true;
  bool frozen_ = false;
};

}  // namespace

UrlStream* buffer_stream_open(UrlStream* inner, bool owned) {
  if (!inner) return nullptr;
  if (owned && inner->kind == STREAM_BUFFER) {
    static_cast<BufferStream*>(inner)->restart();
    return inner;
  }
  return make_stream<BufferStream>(inner, owned);
}

void buffer_stream_freeze(UrlStream* stream) {
  if (stream && stream->kind == STREAM_BUFFER) static_cast<BufferStream*>(stream)->freeze();
}
