// SoundFont voices: a voice whose sample comes from a SoundFont zone plays
// by the SoundFont 2 standard instead of the patch envelope and LFOs.  Per
// control step it runs the volume and modulation envelopes (delay, attack,
// hold, decay, sustain, release; key number to hold and decay), the
// modulation and vibrato LFOs with their delays, and derives pitch, a
// resonant low-pass, attenuation and the effect sends from them.  The
// zone's modulators are evaluated over the channel's controllers whenever an
// event of the voice's channel has come since the last evaluation
// (engine.controller_serial, engine.channel_serial).
#pragma once

#include <cstdint>

#include "engine/render_context.h"
#include "engine/voice_filter.h"

struct Voice;
struct Channel;
struct Engine;

// Stages of both envelopes.
enum SfEnvelopeStage : int8_t {
  SF_ENV_DELAY = 0,
  SF_ENV_ATTACK,
  SF_ENV_HOLD,
  SF_ENV_DECAY,
  SF_ENV_SUSTAIN,
  SF_ENV_FADE,     // held by the pedal at its sustain, fading by the minimum sustain time (-m)
  SF_ENV_RELEASE,
  SF_ENV_DONE,
};

// Stage times in seconds and the sustain level of one envelope.
struct SfEnvelopeTimes {
  double delay = 0, attack = 0, hold = 0, decay = 0, release = 0;
  double sustain = 0;  // volume: centibels of attenuation; modulation: level 0..1
  double fade = 0;     // volume: seconds for 100 dB while the pedal holds the sustain (-m)
};

struct SfEnvelope {
  int8_t stage = SF_ENV_DELAY;
  double time = 0.0;     // seconds into the stage
  // Volume envelope: attenuation in centibels from the decay on (0 at the
  // peak, 960 silent).  Modulation envelope: level 0..1.
  double level = 0.0;
  double release_from = 0.0;  // the level the release started at
};

// What the zone's generators and modulators give, made again when the
// controllers change: everything the control steps read.
struct SfParameters {
  SfEnvelopeTimes volume, modulation;
  double mod_lfo_hz = 0, vib_lfo_hz = 0, mod_lfo_delay = 0, vib_lfo_delay = 0;
  double pitch_cents = 0;  // modulated tuning and the scale tuning's key spread
  double mod_lfo_to_pitch = 0, vib_lfo_to_pitch = 0, mod_env_to_pitch = 0;
  double cutoff_cents = 13500, mod_lfo_to_cutoff = 0, mod_env_to_cutoff = 0;
  double q_cb = 0;
  double attenuation = 0;  // centibels, without the LFO
  double mod_lfo_to_volume = 0;
  double left = 1, right = 1;  // constant-power pan gains (1 at the centre)
  double reverb_send = 0;      // 0..1
  double chorus_send = 0;      // 0..1
};

// The state of a SoundFont voice, kept in its Voice.
struct SoundFontVoice {
  bool active = false;
  uint8_t key = 60;            // key number for the modulators and key scaling
  uint8_t velocity = 127;      // note-on velocity (or the zone's fixed one)
  uint8_t note_velocity = 127; // the voice's velocity when it started (chorus copies scale theirs)
  uint8_t pressure = 0;        // polyphonic key pressure
  uint32_t serial = 0;         // engine.controller_serial the parameters were made at
  uint32_t channel_serial = 0; // engine.channel_serial of the voice's channel then
  bool remade = false;         // parameters made since the last full control step
  SfParameters p;
  SfEnvelope volume;
  SfEnvelope modulation;
  double elapsed = 0.0;        // seconds since the note started
  double mod_lfo_phase = 0.0;  // cycles
  double vib_lfo_phase = 0.0;
  // What the last control step gave.
  int32_t pitch = 0;           // 1/8192 semitone, added to the voice's frequency
  double envelope = 0.0;       // the volume envelope's amplitude factor
  double attenuation = 0.0;    // centibels before the volume envelope
  double cutoff_cents = 13500.0;
  double filter_cents = -1.0;  // the cutoff the low-pass was set for
  // On from the first control step whose cutoff or resonance needs it.
  VoiceLowPass lowpass;
};

// Starts the voice's SoundFont voice for its sample's zone (the voice's note,
// velocity and channel are set).  Evaluates it once at time 0.
void sf_voice_start(const RenderContext& ctx, Voice& voice);
// Note off: both envelopes go to their release from where they are.
void sf_voice_release(Voice& voice);
// Evaluates the modulators anew (the controllers changed), and with them
// pitch, attenuation, pan, filter and sends; no time passes.
void sf_voice_refresh(const RenderContext& ctx, Voice& voice);
// The same only when a channel event has come since the last evaluation.
void sf_voice_refresh_if_changed(const RenderContext& ctx, Voice& voice);
// Left and right levels before the volume envelope (recompute_amplitude).
void sf_voice_amplitude(const RenderContext& ctx, Voice& voice);
// The mix levels with the volume envelope; 1 when the voice has ended (the
// owner of its slot frees it).
int sf_voice_apply_envelope(Voice& voice);
// One control step: time moves by control_ratio samples.  1 when the voice
// has ended.
int sf_voice_control_step(const RenderContext& ctx, Voice& voice);
// Whether the voice's pitch moves between control steps (LFOs or the
// modulation envelope to pitch).
bool sf_voice_pitch_moves(Voice& voice);
// The chorus level (0..127) and the reverb send (0..1) of the voice.
int sf_voice_chorus_level(Voice& voice);
double sf_voice_reverb_send(Voice& voice);

// SoundFont NRPNs: NRPN MSB 120 and an LSB select a generator (LSBs 100,
// 101 and 102 add 100, 1000 and 10000 to the next LSB below 100); data
// entry (14 bits about 8192) sets an offset to it, scaled by the
// generator's unit (2 cents or timecents, 4 for LFO frequencies, else 1),
// on every SoundFont voice of the channel, sounding ones included.
// A parameter-number event (msb: an NRPN or RPN MSB; nrpn_lsb: an NRPN
// LSB) moves the selection.
void sf_nrpn_parameter(Channel& c, bool msb, bool nrpn_lsb, int value);
// Whether data entry on the channel goes to a SoundFont generator.
bool sf_nrpn_selected(const Channel& c);
// Data entry MSB (the value's LSB becomes 0, as MIDI counts a new MSB) or
// LSB (the low 7 bits of the selected generator's value).
void sf_nrpn_data_entry(Engine& engine, Channel& c, int value7, bool msb);
// No offsets and no selection (a channel reset).
void sf_nrpn_reset(Channel& c);
