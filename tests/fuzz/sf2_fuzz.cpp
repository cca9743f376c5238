// SoundFont files from arbitrary bytes: the structure, then every sample range.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "instruments/sf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  SoundFontFile font;
  std::span<const uint8_t> bytes(data, size);
  // Only a font whose structure was read, with result 0, has its headers finished and its ranges
  // tried. The ranges come from the input, so they may be reversed or lie outside it.
  if (read_soundfont_bytes(&font, bytes, "fuzz.sf2") == 0) {
    finish_sample_headers(&font);
    std::vector<int16_t> wave;
    for (const SoundFontSample& s : font.samples)
      read_soundfont_samples(bytes, font.sample_data, s.start, s.end, &wave, "fuzz.sf2");
  }
  // Runs after a failed read as well.
  free_soundfont_file(&font);
  return 0;
}
