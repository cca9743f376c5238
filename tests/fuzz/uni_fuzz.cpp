// UNI and APUN files from arbitrary bytes: the first byte picks the
// identification put in front (UN04, UN05, UN06 or APUN of a version the
// second byte picks), so that mutations go to the headers, samples,
// instruments and tracks.  The title is read as well.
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
  if (file.size() >= 6) {
    const int pick = data[0] & 3;
    if (pick < 3) {
      const char id[4] = {'U', 'N', '0', static_cast<char>('4' + pick)};
      std::memcpy(file.data(), id, 4);
    } else {
      std::memcpy(file.data(), "APUN\x01", 5);
      file[5] = static_cast<uint8_t>(1 + (data[1] & 3));
    }
  }
  ByteReader in(file.data(), file.size());
  ModuleLoadReport report;
  if (ModulePtr m = module_load(in, 32, false, &report)) walk_module(*m);
  else walk_check(report.error != MODULE_ERR_NONE);
  ByteReader again(file.data(), file.size());
  (void)module_read_title(again);
  return 0;
}
