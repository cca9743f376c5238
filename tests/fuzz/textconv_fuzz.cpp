// Text conversion: arbitrary bytes, every input and output code, small sizes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "textconv/text_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  if (size < 2) return 0;
  static const char* const inputs[] = {nullptr, "EUC", "SJIS", "JIS"};
  static const char* const outputs[] = {nullptr, "-1",   "EUCK",  "SJISK", "JISK", "EUC",
                                        "SJIS",  "JIS",  "ASCII", "NOCNV", "1251", "UTF-8"};
  const char* input = inputs[data[0] % 4];
  const char* output = outputs[data[1] % 12];
  size_t out_size = 1 + data[1] % 24;
  std::vector<char> source(data + 2, data + size);
  source.push_back('\0');
  // The destination sits exactly in its own allocation so ASan sees overruns.
  std::vector<char> destination(out_size);
  convert_text(source.data(), destination.data(), out_size, input, output);
  if (std::memchr(destination.data(), 0, out_size) == nullptr) __builtin_trap();
  // In place, within the source's own size.
  convert_text(source.data(), nullptr, source.size(), input, output);
  return 0;
}
