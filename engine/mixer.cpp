#include "engine/mixer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/effects.h"
#include "engine/effects_reverb.h"
#include "engine/engine_record.h"
#include "engine/mix_kernels.h"
#include "engine/resample.h"
#include "engine/sf_voice.h"
#include "engine/voice.h"
#include "engine/voice_links.h"

namespace {

// A dying voice fades out over at most this many samples.
constexpr int DIE_SAMPLES = 20;

// Sums wrap modulo 2^32 (unsigned arithmetic), so that a storm of loud voices
// cannot become undefined behaviour the optimiser could exploit.
inline int32_t add_wrapping(int32_t acc, int32_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(value));
}

// Per-channel buffers for the reverb sends: 32 channels of one block each.
struct ChannelBuffers {
  int32_t data[32][MIX_BUFFER_FRAMES * 2];
};
ChannelBuffers* channel_buffers() {
  // Allocated on the first call, which mix_block makes only once a channel needs its own reverb
  // buffer.
  static const std::unique_ptr<ChannelBuffers> buffers = std::make_unique<ChannelBuffers>();
  return buffers.get();
}

void regroup_reverb(Engine& engine) {
  Channel* ch = engine.channels;
  int highest = -1;
  for (int c = 31; c >= 0; --c) {
    if (ch[c].reverb_level >= 0) {
      highest = c;
      break;
    }
    ch[c].reverb_group = -1;
  }
  for (int c = 0; c <= highest; ++c) {
    if (ch[c].reverb_level < 0) {
      ch[c].reverb_group = -1;
      continue;
    }
    int d = 0;
    while (ch[d].reverb_level != ch[c].reverb_level) ++d;
    ch[c].reverb_group = d;
  }
  engine.reverb_groups_valid = true;
}

// Places n samples of a voice with its current levels.
void place_levels(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right,
                  int32_t pan_mode, bool mono) {
  if (n <= 0) return;
  if (mono) {
    mix_span_mono(out, in, n, left);
    return;
  }
  switch (pan_mode) {
    case PAN_STEREO: mix_span_stereo(out, in, n, left, right); break;
    case PAN_LEFT: mix_span_side(out, in, n, left, 0); break;
    case PAN_RIGHT: mix_span_side(out, in, n, left, 1); break;
    default: mix_span_stereo(out, in, n, left, left); break;
  }
}

void place(int32_t* out, const int16_t* in, int n, const Voice& voice, bool mono) {
  place_levels(out, in, n, voice.left_mix, voice.right_mix, voice.pan_mode, mono);
}

// Filtered samples (float, past the 16-bit range where a resonance lifts
// them) placed like place_levels(); a side alone is the stereo form with no
// level on the other side.
// The stereo levels of a pan mode: a side alone is the stereo form with no
// level on the other side.
std::pair<float, float> stereo_levels(int32_t left, int32_t right, int32_t pan_mode) {
  const float l = static_cast<float>(left);
  switch (pan_mode) {
    case PAN_STEREO: return {l, static_cast<float>(right)};
    case PAN_LEFT: return {l, 0.0f};
    case PAN_RIGHT: return {0.0f, l};
    default: return {l, l};
  }
}

void place_filtered_levels(int32_t* out, const float* in, int n, int32_t left, int32_t right,
                           int32_t pan_mode, bool mono) {
  if (n <= 0) return;
  if (mono) {
    kernels().mix_mono_float(out, in, n, static_cast<float>(left));
    return;
  }
  const auto [l, r] = stereo_levels(left, right, pan_mode);
  kernels().mix_stereo_float(out, in, n, l, r);
}

// The reverb buses of SoundFont voices, which send each voice by its own
// level: `dry` goes to the reverb's dry sum only, `wet` to both.  A voice
// with send s puts (1 - s) of itself into dry and s into wet.
struct SendBuses {
  int32_t dry[MIX_BUFFER_FRAMES * 2];
  int32_t wet[MIX_BUFFER_FRAMES * 2];
};
SendBuses* send_buses() {
  static const std::unique_ptr<SendBuses> buses = std::make_unique<SendBuses>();
  return buses.get();
}

// The voice's last samples, faded out; it has ended after them.
void mix_dying(const RenderContext& ctx, int32_t* out, Voice& voice, int n, bool mono) {
  n = std::min(n, DIE_SAMPLES);
  const int16_t* in = resample_voice(ctx, voice, &n);
  ctx.voice_samples += n;
  if (n > 0) {
    int32_t left_step = -(voice.left_mix / n);
    if (left_step == 0) left_step = -1;
    if (mono) {
      mix_span_fade(out, 1, in, n, voice.left_mix, left_step);
    } else {
      switch (voice.pan_mode) {
        case PAN_STEREO:
          mix_span_fade(out, 2, in, n, voice.left_mix, left_step);
          mix_span_fade(out + 1, 2, in, n, voice.right_mix, -(voice.right_mix / n));
          break;
        case PAN_LEFT: mix_span_fade(out, 2, in, n, voice.left_mix, left_step); break;
        case PAN_RIGHT: mix_span_fade(out + 1, 2, in, n, voice.left_mix, left_step); break;
        default:
          mix_span_fade(out, 2, in, n, voice.left_mix, left_step);
          mix_span_fade(out + 1, 2, in, n, voice.left_mix, left_step);
          break;
      }
    }
  }
}

void queue_filtered(int32_t* out, int32_t* wet, const int16_t* in, int n, Voice& voice, bool mono,
                    int32_t wet_left, int32_t wet_right);

// Places a stretch of a patch voice: through the filter queue when the voice
// has a low-pass on (a tracker module's filter).
void place_patch(int32_t* out, const int16_t* in, int n, Voice& voice, bool mono) {
  if (voice.sf.lowpass.on)
    queue_filtered(out, nullptr, in, n, voice, mono, 0, 0);
  else
    place(out, in, n, voice, mono);
}

// Adds n resampled samples, taking control steps every control_ratio
// samples unless nothing moves.  False when the voice finished meanwhile.
bool mix_with_levels(const RenderContext& ctx, int32_t* out, const int16_t* in, int n, Voice& voice, bool mono) {
  const int stride = mono ? 1 : 2;
  if (voice.envelope_increment == 0 && voice.tremolo_phase_increment == 0) {
    place_patch(out, in, n, voice, mono);
    return true;
  }
  while (n > 0) {
    if (voice.control_counter <= 0) {
      if (control_step(ctx, voice)) return false;
    }
    const int k = std::min(n, voice.control_counter);
    place_patch(out, in, k, voice, mono);
    voice.control_counter -= k;
    out += k * stride;
    in += k;
    n -= k;
  }
  return true;
}

// SoundFont voices' low-passes run several at a time (LowPassBatch): the
// stretches of a voice whose filter is on wait, with the levels they are
// to be placed with, until the batch is full or the block is mixed.
struct WaitingStretch {
  int32_t start, count;
  int32_t* out;
  int32_t* wet;
  int32_t left, right, wet_left, wet_right, pan_mode;
  bool mono;
};

struct FilterQueue {
  LowPassBatch batch;
  const Voice* voice[LowPassBatch::LANES] = {};
  std::vector<WaitingStretch> stretches[LowPassBatch::LANES];
};

FilterQueue& filter_queue() {
  static const std::unique_ptr<FilterQueue> queue = std::make_unique<FilterQueue>();
  return *queue;
}

// Filters what waits and places it.
void place_filtered() {
  FilterQueue& q = filter_queue();
  if (q.batch.streams() == 0) return;
  q.batch.run();
  for (int s = 0; s < q.batch.streams(); ++s) {
    for (const WaitingStretch& w : q.stretches[s]) {
      const float* in = q.batch.output(s) + w.start;
      if (w.wet && !w.mono && w.count > 0) {
        // The dry and the reverb shares in one pass over the samples.
        const auto [l, r] = stereo_levels(w.left, w.right, w.pan_mode);
        const auto [wl, wr] = stereo_levels(w.wet_left, w.wet_right, w.pan_mode);
        kernels().mix_stereo_float_two(w.out, w.wet, in, w.count, l, r, wl, wr);
        continue;
      }
      if (w.wet) place_filtered_levels(w.wet, in, w.count, w.wet_left, w.wet_right, w.pan_mode, w.mono);
      place_filtered_levels(w.out, in, w.count, w.left, w.right, w.pan_mode, w.mono);
    }
  }
  q.batch.clear();
}

// Puts a stretch of a voice whose filter is on into the queue.  A voice's
// stretches in a block go into one stream (its filter runs in one lane).
void queue_filtered(int32_t* out, int32_t* wet, const int16_t* in, int n, Voice& voice, bool mono,
                    int32_t wet_left, int32_t wet_right) {
  FilterQueue& q = filter_queue();
  const int open = q.batch.streams();
  int32_t at = -1;
  if (open > 0 && q.voice[open - 1] == &voice) {
    at = q.batch.add(in, n);
    if (at < 0) place_filtered();  // its stream is full: on from where it ends
  }
  if (at < 0) {
    if (!q.batch.begin(&voice.sf.lowpass)) {
      place_filtered();
      q.batch.begin(&voice.sf.lowpass);
    }
    const int s = q.batch.streams() - 1;
    q.voice[s] = &voice;
    q.stretches[s].clear();
    at = q.batch.add(in, n);
  }
  const int s = q.batch.streams() - 1;
  q.stretches[s].push_back({at, n, out, wet, voice.left_mix - wet_left, voice.right_mix - wet_right,
                            wet_left, wet_right, voice.pan_mode, mono});
}

// Places one stretch of a SoundFont voice's samples with its current levels
// (into the send buses by its reverb send when `wet`); with its filter on,
// the stretch waits in the filter queue.
static_assert(RESAMPLE_MAX <= LowPassBatch::MOST_SAMPLES, "a stretch fits in a filter stream");
void place_soundfont(int32_t* out, int32_t* wet, const int16_t* in, int n, Voice& voice, bool mono) {
  int32_t wl = 0, wr = 0;
  if (wet) {
    const double s = sf_voice_reverb_send(voice);
    wl = static_cast<int32_t>(voice.left_mix * s + 0.5);
    wr = static_cast<int32_t>(voice.right_mix * s + 0.5);
  }
  if (voice.sf.lowpass.on) {
    queue_filtered(out, wet, in, n, voice, mono, wl, wr);
    return;
  }
  if (!wet) {
    place(out, in, n, voice, mono);
    return;
  }
  place_levels(wet, in, n, wl, wr, voice.pan_mode, mono);
  place_levels(out, in, n, voice.left_mix - wl, voice.right_mix - wr, voice.pan_mode, mono);
}

// A SoundFont voice: its envelopes, LFOs and modulators move pitch, filter
// and levels every control step.  A voice whose pitch moves is resampled
// one control step at a time; one whose pitch stands still in whole
// stretches, which are then filtered and placed a control step at a time.
// With `wet` it goes to the send buses (out is then the dry bus).  False
// when the voice finished.
bool mix_soundfont_voice(const RenderContext& ctx, int32_t* out, int32_t* wet, Voice& voice, int n, bool mono) {
  const int stride = mono ? 1 : 2;
  while (n > 0) {
    if (voice.control_counter <= 0 && sf_voice_control_step(ctx, voice)) return false;
    const int want =
        sf_voice_pitch_moves(voice) ? std::min(n, voice.control_counter) : std::min(n, RESAMPLE_MAX);
    int got = want;
    const int16_t* in = resample_voice(ctx, voice, &got);
    ctx.voice_samples += got;
    for (int done = 0; done < got;) {
      if (voice.control_counter <= 0 && sf_voice_control_step(ctx, voice)) return false;
      const int k = std::min(got - done, voice.control_counter);
      place_soundfont(out, wet, in + done, k, voice, mono);
      voice.control_counter -= k;
      done += k;
      out += k * stride;
      if (wet) wet += k * stride;
    }
    if (got < want) return true;  // the sample has ended
    n -= got;
  }
  return true;
}

}  // namespace

namespace {
// The level range handed to the kernels; anything outside it takes the scalar loops below.
constexpr bool kernel_level(int32_t level) { return level >= 0 && level <= 32767; }
}  // namespace

void mix_span_mono(int32_t* out, const int16_t* in, int n, int32_t level) {
  if (kernel_level(level)) {
    kernels().mix_mono(out, in, n, level);
    return;
  }
  for (int i = 0; i < n; ++i) out[i] = add_wrapping(out[i], in[i] * level);
}

void mix_span_stereo(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right) {
  if (kernel_level(left) && kernel_level(right)) {
    kernels().mix_stereo(out, in, n, left, right);
    return;
  }
  for (int i = 0; i < n; ++i) {
    out[2 * i] = add_wrapping(out[2 * i], in[i] * left);
    out[2 * i + 1] = add_wrapping(out[2 * i + 1], in[i] * right);
  }
}

// The other side gets nothing added, which leaves it as it is.
void mix_span_side(int32_t* out, const int16_t* in, int n, int32_t level, int side) {
  if (kernel_level(level)) {
    kernels().mix_stereo(out, in, n, side == 0 ? level : 0, side == 0 ? 0 : level);
    return;
  }
  out += side;
  for (int i = 0; i < n; ++i) out[2 * i] = add_wrapping(out[2 * i], in[i] * level);
}

int32_t mix_span_fade(int32_t* out, int stride, const int16_t* in, int n, int32_t level,
                      int32_t step) {
  for (int i = 0; i < n; ++i) {
    level = std::max(level + step, 0);
    out[i * stride] = add_wrapping(out[i * stride], in[i] * level);
  }
  return level;
}

namespace {

// mix_voice_to(), a filtered SoundFont voice's samples left waiting in the
// filter queue (place_filtered()).
bool mix_voice_queued(const RenderContext& ctx, int32_t* buffer, int32_t* wet, Voice& voice, int n) {
  if (voice.status == VOICE_FREE || !voice.sample) return false;
  const bool mono = ctx.output.mono();
  const int stride = mono ? 1 : 2;
  if (voice.status == VOICE_DIE) {
    mix_dying(ctx, buffer, voice, n, mono);
    return true;
  }
  if (voice.start_delay != 0) {
    if (n < voice.start_delay) {
      voice.start_delay -= n;
      return false;
    }
    buffer += voice.start_delay * stride;
    if (wet) wet += voice.start_delay * stride;
    n -= voice.start_delay;
    voice.start_delay = 0;
  }
  if (voice.sf.active) return !mix_soundfont_voice(ctx, buffer, wet, voice, n, mono);
  while (n > 0) {
    const int want = std::min(n, RESAMPLE_MAX);
    int got = want;
    const int16_t* in = resample_voice(ctx, voice, &got);
    ctx.voice_samples += got;
    if (!mix_with_levels(ctx, buffer, in, got, voice, mono)) return true;
    if (got < want) return false;  // the sample has ended (its timeout ends the voice)
    buffer += want * stride;
    n -= want;
  }
  return false;
}

}  // namespace

bool mix_voice(const RenderContext& ctx, int32_t* buffer, Voice& voice, int n) {
  return mix_voice_to(ctx, buffer, nullptr, voice, n);
}

bool mix_voice_to(const RenderContext& ctx, int32_t* buffer, int32_t* wet, Voice& voice, int n) {
  const bool ended = mix_voice_queued(ctx, buffer, wet, voice, n);
  place_filtered();
  return ended;
}

void check_voice_timeout(Engine& engine, int v) {
  Voice& voice = engine.voice_table.voices[v];
  if (voice.status == VOICE_FREE) return;
  const int64_t t = voice.timeout;
  if (t <= 0 || t >= engine.current_sample) return;
  if (t > 1) {
    // A sustain timeout only ends a note still held by the pedal; it is
    // spent either way, so that it acts once.
    voice.timeout = -1;
    if (voice.status != VOICE_SUSTAINED) return;
    if (voice.sf.active) {
      voice.status = VOICE_OFF;
      sf_voice_release(voice);
      if (apply_envelope_to_amplitude(voice)) end_voice(engine, v);
      show_voice(engine, v);
      return;
    }
    if (voice.sample->wave_flags & WAVE_ENVELOPE) {
      voice.status = VOICE_OFF;
      voice.envelope_stage = 3;
      if (next_envelope_stage(render_context(engine), voice) || apply_envelope_to_amplitude(voice)) end_voice(engine, v);
      show_voice(engine, v);
      return;
    }
    if (engine.pcm_mode == 0) {
      voice.status = VOICE_OFF;
      show_voice(engine, v);
      return;
    }
  }
  free_voice(engine, v);
  show_voice(engine, v);
}

void mix_block(Engine& engine, int n) {
  if (n <= 0) return;
  const RenderContext ctx = render_context(engine);
  const bool mono = ctx.output.mono();
  const int stride = mono ? 1 : 2;
  int32_t* block = engine.write_pos;
  std::memset(block, 0, sizeof(int32_t) * static_cast<size_t>(n) * stride);

  Channel* ch = engine.channels;
  Voice* vs = engine.voice_table.voices;
  const int32_t upper = engine.voice_table.upper_voice;
  for (int v = 0; v < upper; ++v) {
    if (vs[v].status != VOICE_FREE) ch[vs[v].channel & 31].last_sound_time = engine.current_sample + n;
  }

  // Per-channel reverb: stereo output, each channel sending at its own level.
  const bool per_channel = settings.reverb_control == 1 && !mono && n <= MIX_BUFFER_FRAMES;
  int32_t* target[32];
  bool own[32] = {};
  std::fill(std::begin(target), std::end(target), block);
  if (per_channel) {
    if (!engine.reverb_groups_valid) regroup_reverb(engine);
    const int64_t silent_after = int64_t{4} * ctx.output.rate;
    for (int c = 0; c < 32; ++c) {
      const int g = ch[c].reverb_group;
      if (g < 0 || engine.current_sample - ch[c].last_sound_time >= silent_after) continue;
      if (g == c) {
        target[c] = channel_buffers()->data[c];
        std::memset(target[c], 0, sizeof(int32_t) * 2 * static_cast<size_t>(n));
        own[c] = true;
      } else if (g >= 0 && g < c) {
        target[c] = target[g];
      }
    }
  }

  // SoundFont voices send to the reverb each by its own level.
  bool sends = false;
  bool into_block = false;  // a voice of the common path sounds
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    if (vs[v].status == VOICE_FREE) continue;
    if (per_channel && vs[v].sf.active && vs[v].status != VOICE_DIE) {
      SendBuses* b = send_buses();
      if (!sends) {
        std::memset(b->dry, 0, sizeof(int32_t) * 2 * static_cast<size_t>(n));
        std::memset(b->wet, 0, sizeof(int32_t) * 2 * static_cast<size_t>(n));
        sends = true;
      }
      if (mix_voice_queued(ctx, b->dry, b->wet, vs[v], n)) end_voice(engine, v);
    } else {
      int32_t* to = target[vs[v].channel & 31];
      into_block = into_block || to == block;
      if (mix_voice_queued(ctx, to, nullptr, vs[v], n)) end_voice(engine, v);
    }
    check_voice_timeout(engine, v);
  }
  place_filtered();
  while (engine.voice_table.upper_voice > 0 && vs[engine.voice_table.upper_voice - 1].status == VOICE_FREE) {
    --engine.voice_table.upper_voice;
  }

  if (per_channel) {
    for (int c = 0; c < 32; ++c) {
      if (own[c]) reverb_send(target[c], 2 * n, ch[c].reverb_level);
    }
    if (sends) {
      reverb_send(send_buses()->dry, 2 * n, 0);
      reverb_send(send_buses()->wet, 2 * n, 127);
    }
    // (A silent block would send nothing.)
    if (into_block) reverb_send(block, 2 * n, GLOBAL_REVERB_LEVEL);
    reverb_process(block, 2 * n);
  }
  engine.current_sample += n;
}
