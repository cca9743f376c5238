// GUS patch files from arbitrary bytes, with the load-time processing the
// engine installs (anti-aliasing, pre-resampling of fixed-note samples).
// The whole input is the file; its last byte also picks the output rate,
// the control ratio, the conversion flags and the element's options.
#include <cstddef>
#include <cstdint>

#include "engine/playback.h"
#include "fuzz_support.h"
#include "instruments/gus_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), fuzz_load_hooks(), true);
  (void)ready;
  fuzz_reset_load_budget();
  const uint8_t pick = size ? data[size - 1] : 0;
  static const int32_t kRates[] = {44100, 32000, 8000, 65000};
  static const int32_t kRatios[] = {44, 1, 255, 32};
  PatchConversion conversion;
  conversion.output_rate = kRates[pick & 3];
  conversion.control_ratio = kRatios[(pick >> 2) & 3];
  conversion.antialiasing = pick & 0x10;
  conversion.fast_decay = pick & 0x20;
  conversion.modify_release_ms = (pick & 0x40) ? 800 : 0;
  OutputFormat output;  // what pre-resampling converts to
  output.rate = conversion.output_rate;
  output.control_ratio = conversion.control_ratio;
  set_engine_output(output);
  PatchOptions options;  // every choice "not given", or a drum element's
  if (pick & 0x80) options = resolve_patch_options(&options, true, 36 + (pick & 15));
  auto instrument = load_patch_from_bytes({data, size}, "fuzz.pat", options, conversion);
  if (instrument) {
    // Touch every sample so geometry errors show under the sanitizers.
    long sum = 0;
    for (const Sample& s : instrument->samples) {
      long frames = static_cast<long>(s.wave_length >> FRACTION_BITS);
      for (long i = 0; i <= frames; ++i) sum += s.wave[i];
      if (s.loop_begin > s.loop_finish || s.loop_finish > s.wave_length) __builtin_trap();
    }
    volatile long sum_sink = sum;
    (void)sum_sink;
  }
  return 0;
}
