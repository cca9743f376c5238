// The stream layer over xz data: the xz stream (every stream of the file,
// its padding, each block's check) read in every form.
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
  UrlStream* xz = xz_stream_open(memory, true, "fuzz.xz");
  if (!xz) return 0;
  char line[64];
  stream_gets(xz, line, sizeof line);
  stream_getc(xz);
  stream_set_limit(xz, 1 << 20);  // bound what a bomb can expand to
  long count = 0;
  void* all = stream_read_all(xz, -1, &count);
  std::free(all);
  stream_close(xz);
  return 0;
}
