// Imago Orpheus modules from arbitrary bytes, with the mark put in place so
// that the reader sees every input; the title is read as well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "module_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  std::vector<uint8_t> file(data, data + size);
  if (file.size() >= 64) std::memcpy(file.data() + 60, "IM10", 4);
  ByteReader in(file.data(), file.size());
  ModuleLoadReport report;
  if (ModulePtr m = module_load(in, 32, false, &report)) walk_module(*m);
  else walk_check(report.error != MODULE_ERR_NONE);
  ByteReader again(file.data(), file.size());
  (void)module_read_title(again);
  return 0;
}
