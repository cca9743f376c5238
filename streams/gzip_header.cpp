// The gzip member header (RFC 1952) in front of DEFLATE data.
#include "streams/url_stream.h"

namespace {

constexpr int kFlagHeaderCrc = 0x02;
constexpr int kFlagExtra = 0x04;
constexpr int kFlagName = 0x08;
constexpr int kFlagComment = 0x10;
constexpr int kFlagEncrypted = 0x20;

bool skip_exactly(UrlStream* s, long n) {
  for (long i = 0; i < n; ++i) {
    if (stream_getc(s) < 0) return false;
  }
  return true;
}

bool skip_zero_terminated(UrlStream* s) {
  for (;;) {
    int c = stream_getc(s);
    if (c < 0) return false;
    if (c == 0) return true;
  }
}

}  // namespace

bool gzip_header_skip(UrlStream* s) {
  int c = stream_getc(s);
  if (c == 0) {
    // A 128-byte prefix (a MacBinary header) in front of the member.
    if (!skip_exactly(s, 127)) return false;
    c = stream_getc(s);
  }
  if (c != 0x1F || stream_getc(s) != 0x8B) return false;
  if (stream_getc(s) != 8) return false;  // DEFLATE is the only method
  int flags = stream_getc(s);
  if (flags < 0 || (flags & kFlagEncrypted)) return false;
  if (!skip_exactly(s, 6)) return false;  // time, extra flags, system
  if (flags & kFlagExtra) {
    int lo = stream_getc(s);
    int hi = stream_getc(s);
    if (lo < 0 || hi < 0 || !skip_exactly(s, lo | (hi << 8))) return false;
  }
  if ((flags & kFlagName) && !skip_zero_terminated(s)) return false;
  if ((flags & kFlagComment) && !skip_zero_terminated(s)) return false;
  // The header's CRC-16 comes last, just before the compressed data.
  if ((flags & kFlagHeaderCrc) && !skip_exactly(s, 2)) return false;
  return true;
}
