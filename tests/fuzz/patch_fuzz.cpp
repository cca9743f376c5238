// GUS patch files from arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "instruments/gus_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  PatchOptions options;  // every choice "not given"
  PatchConversion conversion{44100, 44, false, 0, false};
  auto instrument = load_patch_from_bytes({data, size}, "fuzz.pat", options, conversion);
  if (instrument) {
    // Touch every sample so geometry errors show under the sanitizers.
    long sum = 0;
    for (const Sample& s : instrument->samples) {
      long frames = static_cast<long>(s.wave_length >> FRACTION_BITS);
      for (long i = 0; i <= frames; ++i) sum += s.wave[i];
    }
    volatile long sink = sum;
    (void)sink;
  }
  return 0;
}
