// S3M modules from arbitrary bytes: the input with "SCRM" at 44.
#include "scream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scream_fuzz::run(data, size, 44, "SCRM");
  return 0;
}
