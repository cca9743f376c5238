// STX files from arbitrary bytes: the input with "SCRM" at 60.
#include "scream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scream_fuzz::run(data, size, 60, "SCRM");
  return 0;
}
