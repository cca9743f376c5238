// SoundFont voices: a voice whose sample comes from a SoundFont zone plays
// by the SoundFont 2 standard instead of the patch envelope and LFOs.  Per
// control step it runs the volume and modulation envelopes (delay, attack,
// hold, decay, sustain, release; key number to hold and decay), the
// modulation and vibrato LFOs with their delays, evaluates the zone's
// modulators over the channel's controllers, and derives pitch, a resonant
// low-pass, attenuation, constant-power pan and the effect sends.
#pragma once

#include <cstdint>

#include "engine/voice_filter.h"

// Stages of both envelopes.
enum SfEnvelopeStage : int8_t {
  SF_ENV_DELAY = 0,
  SF_ENV_ATTACK,
  SF_ENV_HOLD,
  SF_ENV_DECAY,
  SF_ENV_SUSTAIN,
  SF_ENV_RELEASE,
  SF_ENV_DONE,
};

struct SfEnvelope {
  int8_t stage = SF_ENV_DELAY;
  double time = 0.0;     // seconds into the stage
  // Volume envelope: attenuation in centibels from the decay on (0 at the
  // peak, 960 silent).  Modulation envelope: level 0..1.
  double level = 0.0;
  double release_from = 0.0;  // the level the release started at
};

// The state of a SoundFont voice, kept in its Voice.
struct SoundFontVoice {
  bool active = false;
  uint8_t key = 60;            // key number for the modulators and key scaling
  uint8_t velocity = 127;      // note-on velocity (or the zone's fixed one)
  uint8_t note_velocity = 127; // the voice's velocity when it started (chorus copies scale theirs)
  uint8_t pressure = 0;        // polyphonic key pressure
  SfEnvelope volume;
  SfEnvelope modulation;
  double elapsed = 0.0;        // seconds since the note started
  double mod_lfo_phase = 0.0;  // cycles
  double vib_lfo_phase = 0.0;
  // What the last evaluation gave.
  int32_t pitch = 0;           // 1/8192 semitone, added to the voice's frequency
  double attenuation = 0.0;    // centibels before the volume envelope
  double pan = 0.0;            // -500..500
  double cutoff_cents = 13500.0;
  double q_cb = 0.0;
  double reverb_send = 0.0;    // 0..1
  double chorus_send = 0.0;    // 0..1
  // On from the first control step whose cutoff or resonance needs it.
  VoiceLowPass lowpass;
};

struct MidiEvent;

// Starts slot v's SoundFont voice for its sample's zone (the voice's note,
// velocity and channel are set).  Evaluates it once at time 0.
void sf_voice_start(int v);
// Note off: both envelopes go to their release from where they are.
void sf_voice_release(int v);
// Evaluates the modulators and LFOs into pitch, attenuation, pan, filter
// and sends (no time passes).
void sf_voice_evaluate(int v);
// Left and right levels before the volume envelope (recompute_amplitude).
void sf_voice_amplitude(int v);
// The mix levels with the volume envelope; 1 when the voice was freed.
int sf_voice_apply_envelope(int v);
// One control step: time moves by control_ratio samples.  1 when the voice
// has finished and was freed.
int sf_voice_control_step(int v);
// The voice's low-pass over n resampled samples, from `in` into `out`;
// returns `in` when the voice does not filter.
const int16_t* sf_voice_filter(int v, const int16_t* in, int16_t* out, int n);
// The chorus level (0..127) a SoundFont voice asks for at its start.
int sf_voice_chorus_level(int v);
