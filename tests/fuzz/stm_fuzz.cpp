// STM songs from arbitrary bytes: the input with "!Scream!", 0x1A and the
// song type 2 at 20.
#include "scream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scream_fuzz::run(data, size, 20, "!Scream!\x1A\x02");
  return 0;
}
