// Composer 669 songs from arbitrary bytes.  The input's header tables are
// first made plausible (marker, counts, orders, speeds, break rows) so that
// the reader, not the recognition test, sees most inputs; the input is also
// loaded as it is.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "module_walk.h"

namespace {

void load(const uint8_t* data, size_t size) {
  ByteReader file(data, size);
  ModuleLoadReport report;
  if (ModulePtr m = module_load(file, 32, false, &report)) walk_module(*m);
  else walk_check(report.error != MODULE_ERR_NONE);
  ByteReader again(data, size);
  (void)module_read_title(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  load(data, size);
  if (size < 497) return 0;
  std::vector<uint8_t> file(data, data + size);
  file[0] = (file[0] & 1) ? 'J' : 'i';
  file[1] = (file[0] == 'J') ? 'N' : 'f';
  file[110] %= 65;
  file[111] %= 129;
  file[112] %= 128;
  for (size_t i = 113; i < 241; ++i)
    if (file[i] >= 128 && file[i] != 255) file[i] &= 0x7F;
  for (size_t i = 241; i < 369; ++i) file[i] = static_cast<uint8_t>(1 + file[i] % 32);
  for (size_t i = 369; i < 497; ++i) file[i] %= 64;
  load(file.data(), file.size());
  return 0;
}
