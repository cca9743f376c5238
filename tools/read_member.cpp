// tools/read_member ARCHIVE#MEMBER: reads the member through the archive
// layer as a song would be read and prints its length, its CRC-32 and
// whether it ended cleanly (status 0) or with a read error (status 1).
// Built on request (cmake --build build --target read_member); used by
// tools/big_member_check.sh.
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "streams/archive.h"
#include "streams/url_stream.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_member ARCHIVE#MEMBER\n");
    return 2;
  }
  UrlStream* stream = archive_member_open(argv[1]);
  if (!stream) {
    std::fprintf(stderr, "%s: cannot be opened\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> buffer(1 << 20);
  uint64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  long r;
  while ((r = stream_read(stream, buffer.data(), static_cast<long>(buffer.size()))) > 0) {
    crc = crc32(crc, buffer.data(), static_cast<uInt>(r));
    total += static_cast<uint64_t>(r);
  }
  stream_close(stream);
  std::printf("%" PRIu64 " bytes, CRC-32 %08lx, %s\n", total, crc, r == 0 ? "clean end" : "read error");
  return r == 0 ? 0 : 1;
}
