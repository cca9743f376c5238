// The gzip member header (RFC 1952) in front of DEFLATE data.
#include "streams/gzip_format.h"

#include "streams/url_stream.h"

namespace gzip_format {

namespace {

bool skip_exactly(ByteSource& s, long n) {
  for (long i = 0; i < n; ++i) {
    if (s.next() < 0) return false;
  }
  return true;
}

bool skip_zero_terminated(ByteSource& s) {
  for (;;) {
    int c = s.next();
    if (c < 0) return false;
    if (c == 0) return true;
  }
}

}  // namespace

HeaderResult read_header(ByteSource& s, bool allow_prefix, int* detail) {
  if (detail) *detail = 0;
  int c = s.next();
  if (c == 0 && allow_prefix) {
    // A 128-byte prefix (a MacBinary header) in front of the member.
    if (!skip_exactly(s, 127)) return HeaderResult::NOT_GZIP;
    c = s.next();
  }
  if (c != 0x1F || s.next() != 0x8B) return HeaderResult::NOT_GZIP;
  int method = s.next();
  if (method < 0) return HeaderResult::CUT;
  if (method != 8) {  // DEFLATE is the only method RFC 1952 defines
    if (detail) *detail = method;
    return HeaderResult::UNKNOWN_METHOD;
  }
  int flags = s.next();
  if (flags < 0) return HeaderResult::CUT;
  // A reserved bit may announce a field that would be read as data.
  if (flags & RESERVED_FLAGS) {
    if (detail) *detail = flags & RESERVED_FLAGS;
    return HeaderResult::RESERVED_FLAGS;
  }
  if (!skip_exactly(s, 6)) return HeaderResult::CUT;  // time, extra flags, system
  if (flags & FLAG_EXTRA) {
    int lo = s.next();
    int hi = s.next();
    if (lo < 0 || hi < 0 || !skip_exactly(s, lo | (hi << 8))) return HeaderResult::CUT;
  }
  if ((flags & FLAG_NAME) && !skip_zero_terminated(s)) return HeaderResult::CUT;
  if ((flags & FLAG_COMMENT) && !skip_zero_terminated(s)) return HeaderResult::CUT;
  // The header's CRC-16 comes last, just before the compressed data.
  if ((flags & FLAG_HEADER_CRC) && !skip_exactly(s, 2)) return HeaderResult::CUT;
  return HeaderResult::OK;
}

std::string header_problem(HeaderResult result, int detail) {
  char text[96];
  switch (result) {
    case HeaderResult::UNKNOWN_METHOD:
      std::snprintf(text, sizeof text, "gzip method %d is not supported", detail);
      return text;
    case HeaderResult::RESERVED_FLAGS:
      std::snprintf(text, sizeof text, "gzip header flags 0x%02X (reserved) are not supported",
                    detail);
      return text;
    case HeaderResult::CUT:
      return "the gzip header is cut short";
    default:
      return "not gzip data";
  }
}

}  // namespace gzip_format

namespace {

struct StreamBytes final : gzip_format::ByteSource {
  explicit StreamBytes(UrlStream* s) : stream(s) {}
  int next() override { return stream_getc(stream); }
  UrlStream* stream;
};

}  // namespace

GzipCheck gzip_header_check(UrlStream* s, std::string* problem) {
  StreamBytes bytes(s);
  int detail = 0;
  gzip_format::HeaderResult r = gzip_format::read_header(bytes, true, &detail);
  if (problem) problem->clear();
  switch (r) {
    case gzip_format::HeaderResult::OK: return GZIP_OK;
    case gzip_format::HeaderResult::NOT_GZIP: return GZIP_NOT;
    default:
      if (problem) *problem = gzip_format::header_problem(r, detail);
      return GZIP_REFUSED;
  }
}

bool gzip_header_skip(UrlStream* s) { return gzip_header_check(s, nullptr) == GZIP_OK; }
