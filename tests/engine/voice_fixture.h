// Shared set-up for the voice, envelope, mixer and resampler tests: an output
// mode at a chosen rate, channels and voices in their reset state, generated
// samples, and rendering of whole blocks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/mixer.h"
#include "engine/playback.h"
#include "engine/resample.h"
#include "engine/voice.h"
#include "engine/voice_links.h"
#include "instruments/instrument.h"
#include "output/play_mode.h"
#include "readers/system_mode.h"
#include "readers/midi_event.h"

namespace voice_test {

// A sample from explicit frames; loop points in frames (end 0: no loop).
inline Sample make_sample(const std::vector<int16_t>& frames, int32_t rate, int32_t root_mhz,
                          double loop_begin = 0, double loop_end = 0, uint8_t flags = 0) {
  Sample s;
  s.set_wave(frames);
  s.wave_length = static_cast<SamplePos>(frames.size()) << FRACTION_BITS;
  s.recorded_rate = rate;
  s.pitch_freq = root_mhz;
  s.lowest_freq = 0;
  s.highest_freq = 2000000000;
  s.gain = 1.0;
  s.pan = 64;
  s.wave_flags = flags;
  if (loop_end > 0) {
    s.loop_begin = static_cast<SamplePos>(loop_begin * 4096);
    s.loop_finish = static_cast<SamplePos>(loop_end * 4096);
    s.wave_flags |= WAVE_LOOP;
  }
  return s;
}

inline std::vector<int16_t> constant_frames(int count, int16_t value) {
  return std::vector<int16_t>(count, value);
}

// `periods` whole periods of `period` frames at amplitude `amp`.
inline std::vector<int16_t> sine_frames(int period, int periods, double amp) {
  std::vector<int16_t> f(period * periods);
  for (size_t i = 0; i < f.size(); ++i) {
    f[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * i / period)));
  }
  return f;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mode_ = play_mode;
    saved_settings_ = settings;
    reset();
  }
  void TearDown() override {
    play_mode = saved_mode_;
    settings = saved_settings_;
    reset_voices_and_channels();
  }

  // Output at 44100 Hz stereo, default settings, the engine, channels and
  // voices as after a reset.
  void reset() {
    settings = saved_settings_;
    mode_ = wav_play_mode;
    mode_.rate = 44100;
    mode_.encoding = ENC_16BIT | ENC_SIGNED;
    play_mode = &mode_;
    settings.control_ratio = 0;
    settings.reverb_control = 0;  // the direct sound only, unless a test asks
    static_cast<EngineState&>(engine) = EngineState{};  // the play state only
    set_engine_output(output_format_of(mode_));
    engine.master_gain = 0.7;
    engine.write_pos = engine.mix_buffer;
    reset_voices_and_channels();
  }

  static void reset_voices_and_channels() {
    engine.voice_table = VoiceTable{};
    for (int v = 0; v < MAX_VOICES; ++v) engine.voice_table.voices[v].chorus_partner = static_cast<uint16_t>(v);
    midi_system.drum_channel_set = 0;
    for (Channel& c : engine.channels) {
      c = Channel{};
      c.param_values[19] = 2;
      c.param_values[20] = 64;
      c.param_values[21] = 64;
    }
  }

  void set_mono() {
    mode_.encoding |= ENC_MONO;
    set_engine_output(output_format_of(mode_));
  }
  static void set_drum_channel(int channel) { midi_system.drum_channel_set |= 1u << channel; }
  static void set_system_mode(int32_t mode) { midi_system.system_mode = mode; }
  int stride() const { return (mode_.encoding & ENC_MONO) ? 1 : 2; }

  // Renders `frames` frames in blocks of at most `block` and returns them.
  std::vector<int32_t> render(int frames, int block = 1024) {
    std::vector<int32_t> out;
    while (frames > 0) {
      const int n = std::min(frames, block);
      engine.write_pos = engine.mix_buffer;
      mix_block(engine, n);
      out.insert(out.end(), engine.mix_buffer, engine.mix_buffer + n * stride());
      frames -= n;
    }
    return out;
  }

  static MidiEvent event(int type, int channel, int a, int b = 0) {
    MidiEvent e;
    e.type = static_cast<uint8_t>(type);
    e.channel = static_cast<uint8_t>(channel);
    e.a = static_cast<uint8_t>(a);
    e.b = static_cast<uint8_t>(b);
    return e;
  }
  static void note_on(int channel, int note, int velocity = 100) {
    start_notes(engine, event(ME_NOTEON, channel, note, velocity));
  }
  static void note_off(int channel, int note) {
    stop_note(engine, event(ME_NOTEOFF, channel, note));
  }

  // Puts `sample` in slot v at the note's frequency and starts it as a note
  // on of channel 0 would.
  void start(int v, const Sample& sample, int note = 60, int velocity = 127, int channel = 0) {
    Voice& voice = voices()[v];
    voice.sample = &sample;
    voice.orig_frequency = note_frequency(note);
    voice.status = VOICE_ON;
    if (v >= engine.voice_table.upper_voice) engine.voice_table.upper_voice = v + 1;
    MidiEvent e;
    e.type = ME_NOTEON;
    e.channel = static_cast<uint8_t>(channel);
    e.a = static_cast<uint8_t>(note);
    e.b = static_cast<uint8_t>(velocity);
    start_voice(engine, e, v, 0, 0);
  }

  PlayMode mode_{};
  PlayMode* saved_mode_ = nullptr;
  Settings saved_settings_;
};

}  // namespace voice_test
