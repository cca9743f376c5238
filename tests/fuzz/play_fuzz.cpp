// Songs from arbitrary bytes, played: loading, preloading the instruments
// (every program and drum plays one small patch) and the playback loop with
// voices, envelopes, mixing and effects, into an output that keeps nothing.
// Songs longer than a minute at 8000 Hz, or of more than 65536 events (a
// tempo of 1 and long deltas give half a million beat markers), are only
// loaded, so one input stays within the time limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/process_state.h"
#include "common/settings.h"
#include "driver/config.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "fuzz_support.h"
#include "output/audio_queue.h"
#include "output/play_mode.h"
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

std::string configuration;

bool prepare() {
  fuzz_quiet_interface();
  const std::string& dir = fuzz_sandbox();
  std::FILE* f = std::fopen(SONAVYRE_SOURCE_DIR "/tests/fuzz/seeds/patch_fuzz/small.pat", "rb");
  if (!f) __builtin_trap();
  std::vector<uint8_t> patch(1 << 20);
  patch.resize(std::fread(patch.data(), 1, patch.size(), f));
  std::fclose(f);
  fuzz_write_sandbox_file("p.pat", patch.data(), patch.size());
  configuration = "dir " + dir + "\nbank 0\n";
  for (int p = 0; p < 128; ++p) configuration += std::to_string(p) + " p.pat\n";
  configuration += "drumset 0\n";
  for (int k = 0; k < 128; ++k) configuration += std::to_string(k) + " p.pat\n";
  fuzz_load_hooks();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  fuzz_reset_load_budget();
  fuzz_reset_state();
  song_info_reset();
  midi_system = MidiSystemState{};
  read_configuration_text(configuration.data(), configuration.size());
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
  auto song = load_song_data({data, size}, "length.mid", output);
  if (song && song->total_samples <= RATE * 60 && song->events.size() <= 65536) {
    fuzz_write_sandbox_file("song.mid", data, size);
    play_file((fuzz_sandbox() + "/song.mid").c_str());
  }
  song.reset();
  audio_queue_release();
  song_info_reset();
  fuzz_reset_state();
  return 0;
}
