// Song files from arbitrary bytes: recognition, the readers, the beat
// markers and the final pass at one of several output rates, then the title
// scan.  The whole input is the file (so real songs are seeds as they are);
// its last byte also picks the rate, the file name (so readers chosen by
// name are reached too) and the stream path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_support.h"
#include "readers/event_list.h"
#include "readers/midi_event.h"
#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "readers/system_mode.h"
#include "streams/url_stream.h"

namespace {

// The finished array's promises to the engine.
void check_song(const SongEvents& song) {
  if (song.events.empty() || song.events.back().type != ME_EOT) __builtin_trap();
  int32_t previous = 0;
  for (const MidiEvent& e : song.events) {
    if (e.time < previous) __builtin_trap();
    previous = e.time;
    if (is_channel_event(e.type) && e.channel > 31) __builtin_trap();
    if (is_text_event(e.type) && !event_text(event_text_index(e))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), fuzz_sandbox(), true);
  (void)ready;
  if (size < 1) return 0;
  static const int32_t kRates[] = {32000, 44100, 8000, 65000};
  static const char* const kNames[] = {"fuzz.mid", "fuzz.kar", "fuzz.rcp", "fuzz.r36",
                                       "fuzz.g36", "fuzz.mod", "fuzz.xm",  "fuzz.s3m"};
  const uint8_t pick = data[size - 1];
  std::span<const uint8_t> file(data, size);
  fuzz_reset_state();
  song_info_reset();
  midi_system = MidiSystemState{};
  OutputFormat output;
  output.rate = kRates[pick & 3];
  output.realtime = false;
  const char* name = kNames[(pick >> 2) & 7];
  std::unique_ptr<SongEvents> song;
  if (pick & 0x20) {
    // Not a mapped stream: the song is read whole through the stream layer.
    UrlStream* memory = memory_stream_open(file.data(), file.size(), false);
    UrlStream* stream = memory ? buffer_stream_open(memory, true) : nullptr;
    if (stream) {
      song = load_song(stream, name, output);
      stream_close(stream);
    }
  } else {
    song = load_song_data(file, name, output);
  }
  if (song) check_song(*song);
  song.reset();
  SongInfo* info = find_song_info("title.mid", true);
  scan_song_title(file, info);
  event_list_release();
  song_info_reset();
  fuzz_reset_state();
  return 0;
}
