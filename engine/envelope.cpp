/*
 * Works out how loud a voice is from one control step to the next, ending in the integer levels
 * left_mix and right_mix. recompute_amplitude turns gains, velocity and panning into left_amp,
 * right_amp and a pan mode; control_step then moves the envelope and the tremolo and has
 * apply_envelope_to_amplitude multiply them in. When a stage ends, next_envelope_stage chooses the
 * next target and increment. Voices with sf.active set are handed to the sf_voice_ functions
 * instead, and a result of 1 travels up through control_step.
 */
#include "engine/envelope.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/voice.h"
#include "engine/voice_links.h"

namespace {

template <size_t N, typename F>
std::array<double, N> make_table(F f) {
  std::array<double, N> t{};
  for (size_t i = 0; i < N; ++i) t[i] = f(static_cast<int>(i));
  return t;
}

// Levels below this (on both sides) make a released voice inaudible.
constexpr int32_t AUDIBLE_LEVEL = 16;
constexpr int32_t MIX_LEVEL_MAX = 8191;

// Fixed point with 12 fraction bits: 0.5 becomes 2048, and amplitudes from about 2.0 upward stay
// at 8191, well inside the 0..32767 the mixing kernels accept.
int32_t mix_level(double amplitude) {
  const double scaled = amplitude * 4096.0;
  if (!(scaled > 0.0)) return 0;  // also NaN
  if (scaled >= MIX_LEVEL_MAX) return MIX_LEVEL_MAX;
  return static_cast<int32_t>(scaled);
}

// Neither curve reaches silence: level 0 still gives 1/64 on the default curve and 1/256 on the
// other.
const double* envelope_curve() {
  const int32_t mode = current_system_mode();
  return (mode == 2 || mode == 3) ? volume_curve_gs.data() : volume_curve_default.data();
}

// The stage rate: a channel's (tone) or drum note's (drum) override when set,
// else the sample's own.
int32_t stage_rate(const RenderContext& ctx, const Voice& voice, int stage) {
  const Channel& c = ctx.channels[voice.channel & 31];
  int32_t rate = 0;
  if (channel_is_drum(voice.channel)) {
    const DrumParam* d = c.drum_params[voice.note & 127];
    if (d) rate = d->envelope_rate_override[stage];
  } else {
    rate = c.envelope_rate_override[stage];
  }
  // Zero stands for "no override", so an override cannot ask for a rate of zero.
  return rate != 0 ? rate : voice.sample->env_rates[stage];
}

}  // namespace

const std::array<double, 128> volume_curve_default =
    make_table<128>([](int i) { return std::exp2(-6.0 * (127 - i) / 127.0); });
const std::array<double, 128> volume_curve_gs =
    make_table<128>([](int i) { return std::exp2(-8.0 * (127 - i) / 127.0); });
const std::array<double, 257> sine_quarter =
    make_table<257>([](int i) { return std::sin(i * M_PI / 512.0); });

// The caller must skip an increment of 0, which would count as going down. Going up, landing
// exactly on the target does not end the stage; the next step does, and control_step then puts the
// level back on the target.
EnvelopeStep envelope_step(int32_t volume, int32_t increment, int32_t target) {
  const int64_t sum = int64_t{volume} + increment;
  EnvelopeStep r{};
  r.stage_ended = increment > 0 ? sum > target : sum <= target;
  r.volume = static_cast<int32_t>(std::clamp<int64_t>(sum, 0, ENVELOPE_LEVEL_MAX));
  return r;
}

double tremolo_factor(int32_t depth, int32_t phase) {
  return 1.0 - std::ldexp(1.0, -17) * depth * (1.0 + lookup_sine(phase >> 5));
}

void recompute_amplitude(const RenderContext& ctx, Voice& voice) {
  if (!voice.sample) return;
  if (voice.sf.active) {
    sf_voice_refresh(ctx, voice);
    sf_voice_amplitude(ctx, voice);
    return;
  }
  const Channel& c = ctx.channels[voice.channel & 31];
  const double a = ctx.master_gain * voice.velocity * voice.sample->gain * c.volume *
                   c.expression;
  // The one-level modes agree with the stereo formula: panning 64 gives 2^-27 x 64 = 2^-21, and a
  // full side 2^-27 x 128 = 2^-20. They set left_amp alone, even for PAN_RIGHT, so right_amp keeps
  // an old value that must not be used.
  if (ctx.output.mono() || (voice.panning >= 61 && voice.panning <= 67)) {
    voice.pan_mode = PAN_CENTER;
    voice.left_amp = std::ldexp(a, -21);
  } else if (voice.panning < 5) {
    voice.pan_mode = PAN_LEFT;
    voice.left_amp = std::ldexp(a, -20);
  } else if (voice.panning > 123) {
    voice.pan_mode = PAN_RIGHT;
    voice.left_amp = std::ldexp(a, -20);
  } else {
    voice.pan_mode = PAN_STEREO;
    const double t = std::ldexp(a, -27);
    voice.right_amp = t * voice.panning;
    voice.left_amp = t * (127 - voice.panning);
  }
}

int apply_envelope_to_amplitude(Voice& voice) {
  if (!voice.sample) return 0;
  if (voice.sf.active) return sf_voice_apply_envelope(voice);
  double left = voice.left_amp;
  double right = voice.right_amp;
  const bool stereo = voice.pan_mode == PAN_STEREO;
  if (voice.tremolo_phase_increment != 0) {
    left *= voice.tremolo_volume;
    right *= voice.tremolo_volume;
  }
  if (voice.sample->wave_flags & WAVE_ENVELOPE) {
    const int32_t index = std::clamp(voice.envelope_volume >> 23, 0, 127);
    const double g = envelope_curve()[index];
    left *= g;
    right *= g;
  }
  voice.left_mix = mix_level(left);
  // The levels are not negative, so their OR is below 16 exactly when both are; one comparison
  // covers the two sides.
  int32_t levels = voice.left_mix;
  if (stereo) {
    voice.right_mix = mix_level(right);
    levels |= voice.right_mix;
  }
  return (voice.status & (VOICE_OFF | VOICE_SUSTAINED)) && levels < AUDIBLE_LEVEL ? 1 : 0;
  return 0;
}

int next_envelope_stage(const RenderContext& ctx, Voice& voice) {
  const Sample& s = *voice.sample;
  for (;;) {
    const int stage = voice.envelope_stage;
    // From stage 3 on the level can only fall, so a level of zero means that nothing more will be
    // heard.
    if (stage >= 6 || (stage >= 3 && voice.envelope_volume <= 0)) return 1;
    if (stage == 3 && (s.wave_flags & WAVE_ENVELOPE) &&
        (voice.status & (VOICE_ON | VOICE_SUSTAINED))) {
      const int32_t min_sustain = settings.min_sustain_time;
      if (min_sustain <= 0) {
        voice.envelope_increment = 0;
        return 0;
      }
      if (voice.status != VOICE_SUSTAINED || !(s.wave_flags & WAVE_LOOP) ||
          voice.sample_offset < s.loop_begin) {
        // Holds the level while asking again each control step: at level 500 the step gives 501 >
        // 500, the stage ends, control_step restores 500 and calls here with the same stage.
        voice.envelope_target = voice.envelope_volume;
        voice.envelope_increment = 1;
        return 0;
      }
      if (min_sustain != 1) {
        voice.envelope_target = 0;
        // Falls from full level to zero in min_sustain milliseconds. With 44 samples a control
        // step, 44100 Hz and 5000 ms this is about -214261 a step. The slower of this and the
        // sample's own rate wins.
        const double decay = static_cast<double>(ctx.output.control_ratio) * -1073741823.0 * 1000.0 /
                             (static_cast<double>(min_sustain) * ctx.output.rate);
        const int32_t by_time = static_cast<int32_t>(std::max(decay, -2147483647.0));
        const int32_t by_sample = -std::clamp(s.env_rates[3], 0, ENVELOPE_LEVEL_MAX);
        int32_t increment = std::max(by_sample, by_time);
        // An increment of 0 would make control_step skip the envelope and the voice would hold for
        // good.
        if (increment == 0) increment = -1;
        voice.envelope_increment = increment;
        return 0;
      }
      // min_sustain_time 1: release at once, below.
    }
    // Advanced before the target is tested, so that a skipped stage still brings the loop nearer
    // to its end at stage 6.
    voice.envelope_stage = stage + 1;
    const int32_t target = s.env_targets[stage];
    if (target == voice.envelope_volume || (stage >= 3 && target > voice.envelope_volume)) {
      continue;  // nothing to do in this stage
    }
    const int32_t rate = std::clamp(stage_rate(ctx, voice, stage), 0, ENVELOPE_LEVEL_MAX);
    voice.envelope_target = target;
    voice.envelope_increment = target < voice.envelope_volume ? -rate : rate;
    return 0;
  }
}

int control_step(const RenderContext& ctx, Voice& voice) {
  if (voice.sf.active) return sf_voice_control_step(ctx, voice);
  if (voice.envelope_increment != 0) {
    const EnvelopeStep e =
        envelope_step(voice.envelope_volume, voice.envelope_increment, voice.envelope_target);
    voice.envelope_volume = e.volume;
    if (e.stage_ended) {
      voice.envelope_volume = voice.envelope_target;
      if (next_envelope_stage(ctx, voice)) return 1;
    }
  }
  if (voice.tremolo_phase_increment != 0) {
    int32_t depth = voice.sample->trem_depth * 128;
    // While the sweep runs, depth grows with the position: 16384 of 65536 gives a quarter. At
    // 65536 the sweep is switched off and the full depth applies.
    if (voice.tremolo_sweep_increment != 0) {
      voice.tremolo_sweep_position += voice.tremolo_sweep_increment;
      if (voice.tremolo_sweep_position < 65536) {
        depth = (depth * voice.tremolo_sweep_position) >> 16;
      } else {
        voice.tremolo_sweep_increment = 0;
      }
    }
    // The phase wraps around; only its low bits select the sine.
    voice.tremolo_phase = static_cast<int32_t>(static_cast<uint32_t>(voice.tremolo_phase) +
                                               static_cast<uint32_t>(voice.tremolo_phase_increment));
    voice.tremolo_volume = tremolo_factor(depth, voice.tremolo_phase);
  }
  if (apply_envelope_to_amplitude(voice)) return 1;
  voice.control_counter = ctx.output.control_ratio;
  return 0;
}
