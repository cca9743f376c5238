// DSMI AMF modules from arbitrary bytes: the reader, its sample data and its title.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "loaded_module_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  fuzz_module_input(data, size);
  return 0;
}
