// The voice limit: explicit changes, the restore at each file start, and the
// automatic control that cuts voices when the real-time audio queue runs
// short.
#include <algorithm>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/engine_record.h"
#include "engine/voice.h"
#include "engine/voice_links.h"


namespace {

// Fits the number of usable voice slots, engine.voice_limit, to what the audio queue can bear.
// Lowering it takes slots from the top: a voice sounding there moves to a free lower slot or takes
// the place of the quietest released voice. The render loop calls control_polyphony before a full
// buffer is queued; it reads the queue's fill, then restores the limit, just notes a rising queue,
// or steals voices and steers the limit towards a running average. What one call leaves for the
// next is in engine.polyphony, which reset_polyphony_control clears except for last_fill.
bool used(const Voice& voice) { return voice.status != VOICE_FREE; }

bool fixed_pitch_drum(const Voice& voice) {
  return voice.sample && voice.sample->fixed_note != 0 && channel_is_drum(voice.channel);
}

void show(Engine& engine, int v) {
  if (!engine.building_cache) show_voice(engine, v);
}

// Copies voice `from` into slot `to`; the chorus partner follows the move.
void move_voice(Engine& engine, int from, int to) {
  // Without this test the voice would be copied onto itself and then freed.
  if (from == to) return;
  Voice* vs = engine.voice_table.voices;
  vs[to] = vs[from];
  // A voice without a partner links to itself, so the link must follow the slot. Moving voice 9
  // with partner 4 to slot 2 makes slot 4 point at 2, while slot 2 keeps 4.
  const int partner = vs[from].chorus_partner;
  if (partner == from) {
    vs[to].chorus_partner = static_cast<uint16_t>(to);
  } else {
    vs[partner].chorus_partner = static_cast<uint16_t>(to);
  }
  vs[from].status = VOICE_FREE;
  vs[from].chorus_partner = static_cast<uint16_t>(from);
}

int first_free_below(Engine& engine, int limit) {
  for (int v = 0; v < limit; ++v) {
    if (engine.voice_table.voices[v].status == VOICE_FREE) return v;
  }
  return -1;
}

// The quietest slot below `limit` that is neither on nor dying (and, with
// `spare_drums`, not a fixed-pitch drum); -1 when none.
int quietest_released(Engine& engine, int limit, bool spare_drums) {
  int best = -1;
  int32_t best_level = 0;
  for (int v = 0; v < limit; ++v) {
    const Voice& voice = engine.voice_table.voices[v];
    if (!used(voice) || voice.status == VOICE_ON || voice.status == VOICE_DIE) continue;
    if (spare_drums && fixed_pitch_drum(voice)) continue;
    const int32_t level = voice_loudness(voice);
    if (best < 0 || level < best_level) {
      best = v;
      best_level = level;
    }
  }
  return best;
}

void lower_upper_voice(Engine& engine) {
  while (engine.voice_table.upper_voice > 0 &&
         engine.voice_table.voices[engine.voice_table.upper_voice - 1].status == VOICE_FREE) {
    --engine.voice_table.upper_voice;
  }
}

}  // namespace

void lower_voice_limit(Engine& engine, int n) {
  for (int i = 0; i < n && engine.voice_limit > 0; ++i) {
    const int last = --engine.voice_limit;
    if (!used(engine.voice_table.voices[last])) continue;
    const int free_slot = first_free_below(engine, last);
    if (free_slot >= 0) {
      move_voice(engine, last, free_slot);
      continue;
    }
    // The range includes the slot being removed. If that voice is itself the quietest, it is freed
    // and move_voice has nothing to do.
    const int victim = quietest_released(engine, last + 1, false);
    // No released voice can be given up, so the voice in the removed slot goes even if its note is
    // still on; this counts as lost, not cut.
    if (victim < 0) {
      ++engine.notes_lost;
      free_voice(engine, last);
      continue;
    }
    ++engine.notes_cut;
    free_voice(engine, victim);
    show(engine, victim);
    move_voice(engine, last, victim);
  }
  engine.voice_table.upper_voice = std::min(engine.voice_table.upper_voice, engine.voice_limit);
  if (n > 0) show_max_voices(engine, engine.voice_limit);
}

void cut_voice_limit(Engine& engine, int n) {
  const int target = engine.voice_limit - n;
  for (int i = 0; i < n && engine.voice_limit > 0; ++i) {
    const int last = engine.voice_limit - 1;
    if (!used(engine.voice_table.voices[last])) {
      --engine.voice_limit;
      continue;
    }
    // Searching below the final limit keeps a moved voice from being moved again: from 32 down by
    // 8, only slots 0 to 23 are considered.
    const int free_slot = first_free_below(engine, std::max(target, 0));
    if (free_slot >= 0) {
      move_voice(engine, last, free_slot);
      --engine.voice_limit;
      continue;
    }
    const int victim = quietest_released(engine, engine.voice_limit, true);
    // Unlike lower_voice_limit, this stops early and leaves the limit higher when the voices left
    // are on, dying or fixed-pitch drums.
    if (victim < 0) break;
    --engine.voice_limit;
    ++engine.notes_cut;
    free_voice(engine, victim);
    show(engine, victim);
    move_voice(engine, last, victim);
  }
  engine.voice_table.upper_voice = std::min(engine.voice_table.upper_voice, engine.voice_limit);
}

int add_voice_slots(Engine& engine, int n) {
  int added = 0;
  while (added < n && engine.voice_limit < MAX_VOICES) {
    const int v = engine.voice_limit++;
    engine.voice_table.voices[v].status = VOICE_FREE;
    engine.voice_table.voices[v].chorus_partner = static_cast<uint16_t>(v);
    ++added;
  }
  return added;
}

namespace {

// Back to voice_limit_restore (as at a file start); DISP_MAX_VOICES when
// slots were added.
void restore_voice_limit(Engine& engine) {
  if (engine.voice_limit_restore == -1) {
    engine.voice_limit_restore = engine.voice_limit;
  } else if (engine.voice_limit < engine.voice_limit_restore) {
    if (add_voice_slots(engine, engine.voice_limit_restore - engine.voice_limit) > 0) {
      show_max_voices(engine, engine.voice_limit);
    }
  } else if (engine.voice_limit > engine.voice_limit_restore) {
    lower_voice_limit(engine, engine.voice_limit - engine.voice_limit_restore);
  }
}

}  // namespace

void reset_polyphony_control(Engine& engine) {
  const int32_t last_fill = engine.polyphony.last_fill;
  engine.polyphony = PolyphonyState{};
  engine.polyphony.last_fill = last_fill;
}

void control_polyphony(Engine& engine) {
  PolyphonyState& p = engine.polyphony;
  const int32_t capacity = audio_capacity_samples();
  if (capacity <= 0) return;
  const int32_t queued = queued_audio_samples();
  const int32_t rate = engine.output.rate;

  int32_t threshold = 75;
  int32_t limit;
  if (settings.reduce_voice_threshold >= 0) {
    limit = static_cast<int32_t>(int64_t{settings.reduce_voice_threshold} * rate / 1000 + 1);
  } else {
    limit = rate / 5;
    if (rate / 5 > capacity / 5) {
      limit = 1;
      // For a queue of less than about a second. With buffer_bits 11 and a capacity of 16384,
      // 204800 / 16384 is 12, a fifth of that is 2, and the threshold falls to 73 percent.
      threshold = 75 - static_cast<int32_t>((int64_t{100} << settings.buffer_bits) / capacity) / 5;
    }
  }
  const int32_t percent = static_cast<int32_t>(int64_t{queued} * 100 / capacity);
  const int32_t u = voices_in_use(engine);
  const bool automatic = settings.auto_reduce_polyphony;

  if (automatic && percent <= 84) {
    bool updated = true;
    if ((percent == p.last_fill_percent && u > p.poly_min) ||
        (p.last_fill_percent <= percent && percent <= 19)) {
      p.poly_sum += u;
      ++p.poly_count;
    } else if (u == engine.voice_limit && percent > p.last_fill_percent && queued > p.last_fill) {
      // The limit is reached and the queue still grows, so one voice more than in use is counted;
      // this can lift the average above the limit, which adds slots further down.
      p.poly_sum += u + 1;
      ++p.poly_count;
    } else if (percent <= 74 && percent < p.last_fill_percent && queued < p.last_fill) {
      p.poly_sum += p.poly_min;
      ++p.poly_count;
    } else {
      updated = false;
    }
    if (updated && engine.current_sample >= p.poly_halving_time && p.poly_count > 1) {
      // Halving sum and count keeps the average but lets older samples fade: 256 over 8 becomes
      // 128 over 4, still 32. In this place it happens at most once per second of rendered song.
      p.poly_count >>= 1;
      p.poly_sum >>= 1;
      p.poly_halving_time = engine.current_sample + rate;
    }
  }

  if (percent >= threshold && queued >= limit) {
    if (queued > p.last_fill) {
      if (percent > 85 && u > p.poly_max) {
        p.poly_max = u;
        p.poly_min = std::min(p.poly_min, u);
      }
      if (automatic) {
        p.poly_sum = p.poly_count * p.poly_max;
        if (p.poly_count > 1) {
          p.poly_count >>= 1;
          p.poly_sum >>= 1;
        }
        restore_voice_limit(engine);
      }
    }
    // Stores the limit and not the fill, so a queue that stays above it counts as rising in the
    // next call.
    p.last_fill = limit;
  } else if (queued > p.last_fill) {
    p.last_fill = queued;
  } else {
    if (percent > 20 && u < p.poly_min) {
      p.poly_min = u;
      p.poly_max = std::max(p.poly_max, u);
    }
    int32_t cheap = 0;
    for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
      const Voice& voice = engine.voice_table.voices[v];
      if (!used(voice) || voice.cache_entry) continue;
      if (voice.status == VOICE_DIE ||
          (voice.status == VOICE_OFF && !(voice.sample && voice.sample->fixed_note != 0))) {
        ++cheap;
      }
    }
    int32_t cut;
    if (queued < limit && percent <= 9) {
      if (u > cheap) {
        const double ud = u;
        // With 40 voices and 10 cheap ones, 40 / 30 + 1 is 2.33 and 40 - 40 / 2.33 is about 22.9,
        // so 22 are to be stolen, more than the cheap ones alone.
        const int32_t m = static_cast<int32_t>(ud - ud / (ud / (ud - cheap) + 1.0));
        cut = (cheap < m && m < u) ? m : cheap;
      } else {
        cut = u - 1;
      }
    } else {
      // Negative when fewer voices than poly_min are in use; the loop then steals nothing and left
      // stays at u.
      cut = std::min(cheap, u - p.poly_min);
    }
    for (int i = 0; i < cut; ++i) {
      if (steal_voice(engine) < 0) break;
    }
    if (automatic) {
      p.poly_average = p.poly_count > 0 ? p.poly_sum / p.poly_count : p.poly_sum;
      const int32_t left = u - std::max(cut, 0);
      // With 18 voices left and a limit of 64, an average of 12 aims the limit at 18 and one of 25
      // aims it at 25; an average of 70 asks for 6 more slots.
      if (engine.voice_limit > left && left > p.poly_average) {
        cut_voice_limit(engine, engine.voice_limit - left);
      } else if (engine.voice_limit > p.poly_average && p.poly_average >= left) {
        cut_voice_limit(engine, engine.voice_limit - p.poly_average);
      } else if (engine.voice_limit < p.poly_average) {
        add_voice_slots(engine, p.poly_average - engine.voice_limit);
        show_max_voices(engine, engine.voice_limit);
      }
    }
    lower_upper_voice(engine);
    p.last_fill = queued;
  }
  p.last_fill_percent = percent;
}
