// Bytes in memory as a stream.
#include <cstdlib>
#include <cstring>

#include "streams/stream_kinds.h"
#include "streams/url_stream.h"

namespace {

// Serves bulk reads, line reads, single bytes, seeks and tells from one block of memory, all
// through the shared cursor position_. The cursor has to stay within 0 to size_, or the
// subtraction in read_op would wrap. The block is used in place, so it must outlive the stream;
// when owned it must come from malloc, since the destructor frees it.
class MemoryStream final : public UrlStream {
 public:
  MemoryStream(const void* data, size_t size, bool owned)
      : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0), owned_(owned) {
    kind = STREAM_MEMORY;
  }
  ~MemoryStream() override {
    if (owned_) std::free(const_cast<uint8_t*>(data_));
  }

  long read_op(void* buffer, long n) override {
    size_t left = size_ - position_;
    size_t count = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
    // An empty stream may hold a null data_, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (count) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    return static_cast<long>(count);
  }
  bool has_gets() const override { return true; }
  char* gets_op(char* buffer, int size) override {
    return gets_in_bytes(data_, size_, &position_, buffer, size);
  }
  bool has_getc() const override { return true; }
  int getc_op() override { return position_ < size_ ? data_[position_++] : -1; }
  bool has_seek() const override { return true; }
  long seek_op(long offset, int whence) override {
    return seek_in_bytes(size_, &position_, offset, whence);
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return static_cast<long>(position_); }
  const uint8_t* mapped_data(size_t* size) override {
    if (size) *size = size_;
    return data_;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool owned_;
};

}  // namespace

UrlStream* memory_stream_open(const void* data, size_t size, bool owned) {
  return make_stream<MemoryStream>(data, size, owned);
}
