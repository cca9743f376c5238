// Configuration texts from arbitrary bytes.  The text is also the sandbox
// file "self.cfg" (and "a.cfg"), so "source" lines and "opt -c" find a file
// to nest into, down to the loop limit; nothing outside the sandbox opens.
// "opt -h" would print the usage and end the process, and "opt -Z" opens
// any name directly: 'h' and 'Z' are turned into 'H' and 'z', which no
// statement keyword contains.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), fuzz_sandbox(), true);
  (void)ready;
  std::vector<char> text(data, data + size);
  for (char& c : text) {
    if (c == 'h') c = 'H';
    if (c == 'Z') c = 'z';
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  fuzz_write_sandbox_file("self.cfg", bytes, text.size());
  // A second file that differs, so nesting does not always loop at once.
  size_t half = text.size() / 2;
  fuzz_write_sandbox_file("a.cfg", bytes + half, text.size() - half);
  fuzz_reset_state();
  read_configuration_text(text.data(), text.size());
  fuzz_reset_state();
  return 0;
}
