// Play-list files from arbitrary bytes: the input is the sandbox file
// "list.m3u" (and "@"-lists may name it again, or "sub.m3u", the input's
// second half), expanded the way the driver expands the command line.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/memory.h"
#include "common/settings.h"
#include "driver/playlist.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), fuzz_sandbox(), true);
  (void)ready;
  fuzz_write_sandbox_file("list.m3u", data, size);
  fuzz_write_sandbox_file("sub.m3u", data + size / 2, size - size / 2);
  fuzz_reset_state();
  char first[] = "@list.m3u";
  char second[] = "song.mid";
  char* names[] = {first, second};
  int count = 2;
  char** expanded = expand_play_list(names, &count);
  if (count < 0 || (count > 0 && !expanded)) __builtin_trap();
  for (int i = 0; i < count; ++i)
    if (!expanded[i]) __builtin_trap();
  if (count > 1) sort_names(expanded, count);
  string_array_free(expanded);
  settings.derived_names.clear();  // its keys pointed into the array
  fuzz_reset_state();
  return 0;
}
