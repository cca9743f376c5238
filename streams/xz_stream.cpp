// xz data (the .xz container of LZMA2): every stream of the file, one after
// another, with the padding between them; liblzma checks each block's check
// value (CRC-32, CRC-64 or SHA-256), the index and the stream footers.
#include <lzma.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/messages.h"
#include "common/terminal_text.h"
#include "streams/stream_kinds.h"
#include "streams/url_stream.h"

namespace {

// More than xz -9 (64 MiB dictionary) needs; a header asking for more is
// refused rather than allocated.
constexpr uint64_t MEMORY_LIMIT = uint64_t{256} << 20;

class XzStream final : public UrlStream {
 public:
  XzStream(UrlStream* inner, bool owned, const char* name)
      : inner_(inner), owned_(owned), name_(name ? name : "") {
    kind = STREAM_INFLATE;
  }
  ~XzStream() override {
    lzma_end(&z_);
    if (owned_) stream_close(inner_);
  }
  bool start() {
    return lzma_stream_decoder(&z_, MEMORY_LIMIT, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK) ==
           LZMA_OK;
  }

  long read_op(void* buffer, long n) override {
    if (failed_) return fail_again();
    if (finished_ || n <= 0) return 0;
    z_.next_out = static_cast<uint8_t*>(buffer);
    z_.avail_out = static_cast<size_t>(n);
    while (z_.avail_out > 0) {
      lzma_action action = LZMA_RUN;
      if (z_.avail_in == 0) {
        long r = input_ended_ ? 0 : stream_read(inner_, input_, sizeof input_);
        if (r < 0) {
          fail("a read error");
          break;
        }
        if (r == 0) {
          input_ended_ = true;
          action = LZMA_FINISH;
        }
        z_.next_in = input_;
        z_.avail_in = static_cast<size_t>(r > 0 ? r : 0);
      }
      lzma_ret status = lzma_code(&z_, input_ended_ ? LZMA_FINISH : action);
      if (status == LZMA_STREAM_END) {
        finished_ = true;
        break;
      }
      // A check this liblzma cannot compute: the data is decoded unchecked,
      // and said so.
      if (status == LZMA_UNSUPPORTED_CHECK) {
        if (!name_.empty())
          ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: xz check type %d cannot be verified",
                      escaped_name(name_).c_str(), static_cast<int>(lzma_get_check(&z_)));
        continue;
      }
      if (status != LZMA_OK) {
        fail(problem(status));
        break;
      }
    }
    long produced = n - static_cast<long>(z_.avail_out);
    delivered_ += produced;
    if (produced == 0 && failed_) return fail_again();
    return produced;
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return delivered_; }

 private:
  static const char* problem(lzma_ret status) {
    switch (status) {
      case LZMA_BUF_ERROR: return "the data is cut short";
      case LZMA_DATA_ERROR: return "the data is corrupt or its check value does not match";
      case LZMA_FORMAT_ERROR: return "not xz data";
      case LZMA_OPTIONS_ERROR: return "options that are not supported";
      case LZMA_MEMLIMIT_ERROR: return "it needs more than 256 MiB to decode";
      case LZMA_MEM_ERROR: return "out of memory";
      default: return "a decoder error";
    }
  }
  void fail(const char* why) {
    if (!failed_ && !name_.empty())
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: xz data damaged: %s", escaped_name(name_).c_str(),
                  why);
    failed_ = true;
  }
  long fail_again() {
    stream_error = EIO;
    errno = EIO;
    return -1;
  }

  UrlStream* inner_;
  bool owned_;
  std::string name_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  bool finished_ = false;
  bool failed_ = false;
  bool input_ended_ = false;
  long delivered_ = 0;
  uint8_t input_[8192];
};

}  // namespace

bool xz_magic(const uint8_t* bytes, size_t n) {
  return n >= 6 && std::memcmp(bytes, "\xFD" "7zXZ\0", 6) == 0;
}

UrlStream* xz_stream_open(UrlStream* inner, bool owned, const char* name) {
  if (!inner) return nullptr;
  auto stream = std::make_unique<XzStream>(inner, owned, name);
  if (!stream->start()) {
    stream_error = ENOMEM;
    return nullptr;  // the destructor closes an owned inner stream
  }
  return stream.release();
}
