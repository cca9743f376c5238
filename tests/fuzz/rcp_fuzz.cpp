// Recomposer files from arbitrary bytes.  An input that starts with a
// Recomposer magic is loaded as it is; any other input is a compact form
// that spends the fuzzer's bytes on the tracks: byte 0 chooses the layout,
// the name and -Et, bytes 1-5 are header values, the next 48 bytes are two
// user exclusive templates, and the rest is the track area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/settings.h"
#include "common/messages.h"
#include "fuzz_support.h"
#include "readers/song_loader.h"

namespace {

// The quiet interface's own message function, formatting at most this many
// messages of one input: a file that repeats a section a million times traces
// every pass at verbosity 4, and formatting would be most of the work.
constexpr int kFormattedMessages = 20000;
int messages_left = kFormattedMessages;
int (*quiet_message)(int, int, const char*, va_list) = nullptr;

int counted_message(int type, int level, const char* format, va_list args) {
  if (messages_left <= 0) return 0;
  --messages_left;
  return quiet_message(type, level, format, args);
}

void install_interface() {
  fuzz_quiet_interface();
  static ControlInterface counted = *ctl;
  quiet_message = counted.message;
  counted.message = counted_message;
  counted.verbosity = 4;
  ctl = &counted;
}

std::vector<uint8_t> expand(const uint8_t* data, size_t size, const char** name) {
  const uint8_t selector = data[0];
  const bool six = selector & 1;
  static const char* const names[] = {"fuzz.rcp", "fuzz.r36", "fuzz.g36", "fuzz.g18"};
  *name = names[(six ? 2 : 0) + ((selector >> 1) & 1)];
  const size_t header = six ? 3224 : 1414;
  std::vector<uint8_t> file(header, 0);
  const char* id = six ? "COME ON MUSIC RECOMPOSER RCP3.0" : "RCM-PC98V2.0(C)COME ON MUSIC";
  std::memcpy(file.data(), id, std::strlen(id));
  std::memcpy(file.data() + 32, "Fuzz", 4);
  auto at = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  const size_t base_low = six ? 522 : 448, base_high = six ? 523 : 487;
  const size_t tempo = six ? 524 : 449, bias = six ? 529 : 453, tracks = six ? 520 : 486;
  // Time bases from 48 up: tiny ones only make the loader's beat markers
  // fill the event list (whole files still reach them).
  const int time_base = 48 + at(1) + 256 * (at(2) & 0x03);
  file[base_low] = static_cast<uint8_t>(time_base & 0xFF);
  file[base_high] = static_cast<uint8_t>(time_base >> 8);
  file[tempo] = at(3);
  file[bias] = at(4);
  file[tracks] = at(5) & 1 ? 36 : 18;
  const size_t templates = six ? 2840 : 1030;
  for (size_t t = 0; t < 2; ++t)
    for (size_t i = 0; i < 24; ++i) file[templates + 48 * t + 24 + i] = at(6 + 24 * t + i);
  if (size > 54) file.insert(file.end(), data + 54, data + size);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (install_interface(), true);
  (void)ready;
  if (size < 1) return 0;
  const char* name = "fuzz.rcp";
  std::vector<uint8_t> file;
  if (size >= 4 && (std::memcmp(data, "RCM-", 4) == 0 || std::memcmp(data, "COME", 4) == 0)) {
    file.assign(data, data + size);
  } else {
    file = expand(data, size, &name);
    settings.trace_text_meta_events = data[0] & 4;
  }
  messages_left = kFormattedMessages;
  OutputFormat output;
  output.rate = 22050;
  auto song = load_song_data(file, name, output);
  settings.trace_text_meta_events = false;
  if (song) {
    if (song->events.empty() || song->events.back().type != ME_EOT) __builtin_trap();
    for (size_t i = 1; i < song->events.size(); ++i)
      if (song->events[i].time < song->events[i - 1].time) __builtin_trap();
  }
  return 0;
}
