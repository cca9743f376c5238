// The stream layer over gzip data: header check, inflate, every read form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "streams/url_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  UrlStream* memory = memory_stream_open(data, size, false);
  if (!memory) return 0;
  if (!gzip_header_skip(memory)) {
    stream_close(memory);
    return 0;
  }
  UrlStream* inflated = inflate_stream_open(memory, -1, true);
  if (!inflated) return 0;
  char line[64];
  stream_gets(inflated, line, sizeof line);
  stream_getc(inflated);
  stream_set_limit(inflated, 1 << 20);  // bound what a bomb can expand to
  long count = 0;
  void* all = stream_read_all(inflated, -1, &count);
  std::free(all);
  stream_close(inflated);
  return 0;
}
