// SoundFont instruments from arbitrary bytes: preparing the font (presets
// resolved into entries) and building every entry's instrument, with the
// load-time processing the engine installs; the first samples are played as
// SoundFont voices (envelopes, LFOs, modulators, filter) through a note on
// and its release.  The whole input is the file; its last byte also picks
// the output rate and the conversion flags.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/mixer.h"
#include "engine/playback.h"
#include "engine/voice.h"
#include "engine/voice_links.h"
#include "fuzz_support.h"
#include "instruments/font_list.h"
#include "instruments/sf_builder.h"
#include "instruments/tonebank.h"
#include "readers/midi_event.h"
#include "streams/url_stream.h"

namespace {

std::span<const uint8_t> input;

// Serves the input as a seekable stream that is not a mapped file, so the
// reader and the sample reads take their stream paths.
struct InputStream : UrlStream {
  size_t pos = 0;
  InputStream() { kind = STREAM_MEMORY; }
  long read_op(void* buffer, long n) override {
    const size_t count = std::min(static_cast<size_t>(n), input.size() - std::min(pos, input.size()));
    if (count) std::memcpy(buffer, input.data() + pos, count);
    pos += count;
    return static_cast<long>(count);
  }
  bool has_seek() const override { return true; }
  long seek_op(long offset, int whence) override {
    const long size = static_cast<long>(input.size());
    const long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long>(pos) : size;
    if (base + offset < 0) return -1;
    pos = static_cast<size_t>(std::min(base + offset, size));
    return static_cast<long>(pos);
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return static_cast<long>(pos); }
};

StreamModule input_module = {
    STREAM_MEMORY, [](const char* name) { return std::strncmp(name, "fuzz:", 5) == 0 ? 1 : 0; },
    nullptr, [](const char*) -> UrlStream* { return new InputStream; }};

// One note of the sample on channel 0: 4 blocks held, 4 released.
void play_note(const Sample& s, int key, int velocity, int controller) {
  engine.voice_table = VoiceTable{};
  for (int v = 0; v < MAX_VOICES; ++v) engine.voice_table.voices[v].chorus_partner = static_cast<uint8_t>(v);
  Channel& c = channels()[0];
  c = Channel{};
  c.param_values[PARAM_BEND_SENSITIVITY] = static_cast<uint8_t>(controller & 127);
  c.param_values[PARAM_FINE_TUNING] = 64;
  c.param_values[PARAM_COARSE_TUNING] = 64;
  c.pitch_bend = controller * 64;
  c.controllers[1] = static_cast<uint8_t>(controller);
  Voice& voice = voices()[0];
  voice.sample = &s;
  voice.orig_frequency = note_frequency(key);
  voice.status = VOICE_ON;
  engine.voice_table.upper_voice = 1;
  MidiEvent e;
  e.type = ME_NOTEON;
  e.a = static_cast<uint8_t>(key);
  e.b = static_cast<uint8_t>(velocity);
  start_voice(engine, e, 0, 0, 0);
  for (int block = 0; block < 8 && engine.voice_table.upper_voice > 0; ++block) {
    if (block == 4 && voice.status == VOICE_ON) release_voice(engine, 0);
    engine.write_pos = engine.mix_buffer;
    mix_block(engine, 1024);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready =
      (fuzz_quiet_interface(), stream_register(&input_module), fuzz_load_hooks(), true);
  (void)ready;
  fuzz_reset_load_budget();
  input = std::span<const uint8_t>(data, size);
  const uint8_t pick = size ? data[size - 1] : 0;
  static const int32_t kRates[] = {32000, 44100, 8000, 65000};
  instrument_tables.output.rate = kRates[pick & 3];
  instrument_tables.output.control_ratio = default_control_ratio(kRates[pick & 3]);
  settings.antialiasing = pick & 0x04;
  settings.fast_decay = pick & 0x08;
  settings.modify_release_ms = (pick & 0x10) ? 800 : 0;
  clear_font_list();
  FontRecord* font = declare_font("fuzz:font.sf2", 0, 1, 1, -1);
  if (prepare_font(*font) == 0 && font->content) {
    const FontContent& content = *font->content;
    set_engine_output(instrument_tables.output);
    engine.master_gain = 0.7;
    int notes = 8;
    for (const PresetEntry& e : content.entries) {
      // Layer data are read when they first play: read them all, as notes would.
      std::unique_ptr<Instrument> inst = build_font_instrument(*font, e, font_conversion());
      if (inst) {
        for (const Sample& s : inst->samples) {
          ensure_sample_data(s);
          if (notes > 0 && s.wave && s.zone) {
            --notes;
            play_note(s, (pick * 7 + notes) & 127, 1 + (pick & 126), pick & 127);
          }
        }
      }
    }
    engine.voice_table = VoiceTable{};
  }
  clear_font_list();
  return 0;
}
