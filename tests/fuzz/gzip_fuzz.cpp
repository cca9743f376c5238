// The stream layer over gzip data: the header check, and the gzip stream
// (every member, each trailer) read in every form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "streams/url_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  UrlStream* memory = memory_stream_open(data, size, false);
  if (!memory) return 0;
  std::string problem;
  GzipCheck check = gzip_header_check(memory, &problem);
  stream_rewind(memory);
  if (check == GZIP_NOT) {
    stream_close(memory);
    return 0;
  }
  UrlStream* gzip = gzip_stream_open(memory, true, "fuzz.gz");
  if (!gzip) return 0;
  char line[64];
  stream_gets(gzip, line, sizeof line);
  stream_getc(gzip);
  stream_set_limit(gzip, 1 << 20);  // bound what a bomb can expand to
  long count = 0;
  void* all = stream_read_all(gzip, -1, &count);
  std::free(all);
  (void)gzip_stream_disowned(gzip);
  stream_close(gzip);
  return 0;
}
