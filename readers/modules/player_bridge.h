// The bridge from the tracker player to MIDI events: each of the 32 player
// voices sounds on its own MIDI channel, its period becomes a note and a
// pitch bend of 64 steps per semitone, its volume the expression and its
// panning the pan controller.  Module samples become special patches.
#pragma once

#include <bitset>
#include <cstdint>

#include "common/output_format.h"
#include "readers/modules/module.h"

constexpr int BRIDGE_CHANNELS = 32;
constexpr int32_t BRIDGE_MIN_PERIOD = 14;
// Periods above 13696 (note 0) sound as note 0 bent down, as far as 60
// semitones (the bend reaches 64).
constexpr int32_t BRIDGE_LOW_SEMITONES = 60;
constexpr int32_t BRIDGE_MAX_PERIOD = 13696 << (BRIDGE_LOW_SEMITONES / 12);

// The MIDI note of `period` and the fraction of a semitone above it (0..8191;
// below note 0, down to -60 semitones); false (note -1) outside
// BRIDGE_MIN_PERIOD..BRIDGE_MAX_PERIOD, after the "BAD period" warning.  A
// period may carry a fraction (periods made from linear frequencies).
bool period_note(double period, int* note, int32_t* fraction);

// One player tick at `bpm`, 2.5 / BPM seconds, as a tracker's mixer plays it
// at `rate` samples a second: a whole number of samples, truncated (rate 0:
// exactly).
double tracker_tick_seconds(int bpm, int32_t rate);

class ModuleBridge {
 public:
  // The event time in ticks (one player tick each).
  int32_t time = 0;
  // A tick lasts rate x 2.5 / BPM samples of this rate, truncated, as a
  // tracker's mixer counts them (0: 2.5 / BPM seconds exactly).
  int32_t tick_rate = 0;

  // Set-up events of every channel at time 0 and the initial tempo at time 1.
  // `mix_level` is the share of full scale a voice at full volume has.
  void bridge_start(int bpm, double mix_level = 0.375);
  // One more tick, then all notes off.
  void bridge_end();
  void bridge_next_tick() { ++time; }

  void bridge_set_period(int channel, double period);
  // `sample` is the special patch number (0: the sample has no data).
  void bridge_note_on(int channel, int sample, int64_t offset);
  void bridge_note_off(int channel);
  void bridge_set_volume(int channel, int volume);    // 0..256
  void bridge_set_panning(int channel, int panning);  // 0..255, 512 surround
  // Impulse Tracker's resonant filter of the channel's voice: cutoff and
  // resonance 0..127 (127 and 0: none), as controllers 74 and 71.
  void bridge_set_filter(int channel, int cutoff, int resonance);
  // The channel's note is let go: a sample with a sustain loop goes on into
  // its normal loop (controller 66 on a module channel; once a note).
  void bridge_release_loop(int channel);
  bool bridge_is_free(int channel) const;
  void bridge_set_tempo(int bpm);

 private:
  struct MidiChannel {
    int patch = -1;
    int note = -1;
    int32_t note_time = -1;
    double period = 0;
    int bend = 8192;
    int panning = 0;
    int expression = 127;
    int cutoff = 127, resonance = 0;
    bool loop_released = false;
    std::bitset<128> notes;
  };
  void insert(int type, int channel, int a, int b = 0);

  MidiChannel channels_[BRIDGE_CHANNELS];
  // The start offset the engine holds for each special patch; ME_SET_PATCH
  // puts it back to 0.
  int32_t patch_offset_[256] = {};
};

// Turns every sample with data into special patch (index + 1), taking its
// data over, and numbers the samples for bridge_note_on.  `numbers` gets one
// entry per sample (0: not installed).  The samples are converted for the
// output; `middle_rate` is the rate at which period 1712 plays a sample, and
// `gain` multiplies their level.  Returns the number installed.
int install_module_samples(Module& module, std::vector<int>* numbers, const OutputFormat& output,
                           int32_t middle_rate = 8363, double gain = 1.0);
