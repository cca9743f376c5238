// Modules from arbitrary bytes, played through the engine: every reader the
// content names, then the players (FastTracker's and Impulse Tracker's own
// replayers, the other families' rules) with module voices, new-note
// actions, filters, sample offsets and stereo samples, mixed into an output
// that keeps nothing.  Songs longer than a minute at 8000 Hz are only
// loaded, so one input stays within the time limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/process_state.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "fuzz_support.h"
#include "output/audio_queue.h"
#include "output/play_mode.h"
#include "readers/modules/module_hooks.h"
#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "readers/system_mode.h"

namespace {

constexpr int32_t RATE = 8000;

int discard_open() { return 0; }
int discard_close() { return 0; }
long discard_write(const uint8_t*, long count) { return count; }
int discard_control(int request, void*) {
  return request == REQ_DISCARD || request == REQ_PLAY_START || request == REQ_PLAY_END ? 0 : -1;
}
PlayMode discard = {RATE, ENC_SIGNED | ENC_16BIT, MODE_PCM, 1, {0, 0, 0, 0, 0}, "discard", 'D',
                    "-", discard_open, discard_close, discard_write, discard_control, {}};

bool prepare() {
  fuzz_quiet_interface();
  fuzz_load_hooks();
  install_module_hooks();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size > (1 << 20)) return 0;
  fuzz_reset_load_budget();
  fuzz_reset_state();
  song_info_reset();
  midi_system = MidiSystemState{};
  play_mode = &discard;
  set_engine_output(output_format_of(discard));
  engine.current_sample = 0;
  engine.paused = false;
  engine.skipping = false;
  engine.last_result = 0;
  engine.voice_limit_restore = -1;
  engine.shown_seconds = engine.shown_voices = -1;
  engine.time_ratio = 1.0;
  process_state.break_count = 0;
  engine_setup();
  audio_queue_setup();

  OutputFormat output;
  output.rate = RATE;
  // The name matters only to the files no content names (15-sample MODs).
  auto song = load_song_data({data, size}, "song.mod", output);
  if (song && song->total_samples <= RATE * 60) {
    fuzz_write_sandbox_file("song.mod", data, size);
    play_file((fuzz_sandbox() + "/song.mod").c_str());
  }
  song.reset();
  audio_queue_release();
  song_info_reset();
  fuzz_reset_state();
  return 0;
}
