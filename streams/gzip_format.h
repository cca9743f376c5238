// The gzip member header, shared by the header check and the gzip stream
// (not for other folders).
#pragma once

#include <cstdio>
#include <string>

namespace gzip_format {

constexpr int FLAG_HEADER_CRC = 0x02;
constexpr int FLAG_EXTRA = 0x04;
constexpr int FLAG_NAME = 0x08;
constexpr int FLAG_COMMENT = 0x10;
// 0x20 was the encryption flag of early gzip versions; all three are
// reserved in RFC 1952.
constexpr int RESERVED_FLAGS = 0xE0;

// Bytes one at a time; -1 at the end or on an error.
struct ByteSource {
  virtual int next() = 0;
  virtual ~ByteSource() = default;
};

enum class HeaderResult { OK, NOT_GZIP, UNKNOWN_METHOD, RESERVED_FLAGS, CUT };

// Reads one member header up to its DEFLATE data.  With `allow_prefix`, a
// first byte 0 starts a 128-byte prefix that is skipped.  *detail receives
// the method or the reserved flag bits.
HeaderResult read_header(ByteSource& s, bool allow_prefix, int* detail);
// The message text for a header that is not OK.
std::string header_problem(HeaderResult result, int detail);

}  // namespace gzip_format
