// Voice envelopes (volume, panning, pitch) with sustain and loop points,
// and the sample's auto-vibrato.
#include <algorithm>
#include <cmath>

#include "readers/modules/player_state.h"

namespace {

// Turns an instrument's envelopes and its sample's auto-vibrato into per-tick changes of a voice.
// start_envelopes sets up the state that step_envelope reads and advances, and records the base
// period that apply_pitch_envelope measures from, so it has to run first. The key state links
// them: KEY_OFF releases a sustain, step_envelope can set KEY_FADE, and apply_pitch_envelope can
// set KEY_OFF itself.
struct AutoVibratoSine {
  int8_t table[128];
  AutoVibratoSine() {
    // Half a wave, peaking at 64 for i = 64; auto_vibrato negates it for positions from 128 up.
    for (int i = 0; i < 128; ++i)
      table[i] = static_cast<int8_t>(64.0 * std::sin(M_PI * i / 128.0));
  }
};
const AutoVibratoSine& auto_vibrato_sine() {
  static const AutoVibratoSine table;
  return table;
}

bool key_is_off(const PlayerVoice& v) { return (v.key_state & KEY_OFF) != 0; }

uint8_t point_index(uint8_t index, uint8_t count) {
  return count == 0 ? 0 : std::min<uint8_t>(index, static_cast<uint8_t>(count - 1));
}

// Points a..b for a position moved to point `a` (the sustain or loop start).
void jump_to(EnvelopeState& e, int a, int end) {
  e.a = a;
  e.p = e.points[a].tick;
  // With a equal to b, step_envelope returns a flat value, which is how a one-point range holds.
  e.b = a == end ? a : std::min(a + 1, e.point_count - 1);
}

}  // namespace

void start_envelopes(Player& player, PlayerVoice& voice) {
  const ModuleInstrument& in = *voice.instrument;
  const ModuleEnvelope* sources[PLAYER_ENVELOPES] = {&in.volume_envelope, &in.panning_envelope,
                                                     &in.pitch_envelope, &in.filter_envelope};
  for (int k = 0; k < PLAYER_ENVELOPES; ++k) {
    const ModuleEnvelope& s = *sources[k];
    EnvelopeState& e = voice.envelopes[k];
    e.flags = voice.envelope_flags[k];
    e.point_count = std::min<uint8_t>(s.point_count, MODULE_ENVELOPE_POINTS);
    if (e.point_count == 0) e.flags &= static_cast<uint8_t>(~ENVELOPE_ON);
    e.sustain_start = point_index(s.sustain_start, e.point_count);
    // An end before its start collapses onto the start: 5 to 2 becomes 5 to 5.
    e.sustain_end = std::max(point_index(s.sustain_end, e.point_count), e.sustain_start);
    e.loop_start = point_index(s.loop_start, e.point_count);
    e.loop_end = std::max(point_index(s.loop_end, e.point_count), e.loop_start);
    // This points into the instrument's own points, so they must stay in place while the voice
    // steps.
    e.points = s.points.data();
    e.p = 0;
    e.a = 0;
    e.b = (e.flags & ENVELOPE_SUSTAIN) && !key_is_off(voice) ? 0 : 1;
    // Two points on the first tick: begin at the second, so its value is the one heard.
    if (e.point_count >= 2 && e.points[0].tick == e.points[1].tick) {
      ++e.a;
      ++e.b;
    }
    const int last = std::max(e.point_count - 1, 0);
    e.a = std::min(e.a, last);
    e.b = std::min(e.b, last);
  }
  if (voice.envelopes[ENV_PITCH].flags & ENVELOPE_ON)
    voice.pitch_base_period = note_period(player, 2 * voice.note, voice.speed);
}

int step_envelope(EnvelopeState& e, int default_value, PlayerVoice& voice) {
  if (!(e.flags & ENVELOPE_ON) || e.point_count == 0 || !e.points) return default_value;
  const bool key_on = !key_is_off(voice);
  const bool sustain = (e.flags & ENVELOPE_SUSTAIN) != 0;

  // Returning before the position moves holds a one-point sustain until the key is released.
  if (sustain && e.sustain_start == e.sustain_end && key_on &&
      e.p == e.points[e.sustain_start].tick)
    return e.points[e.sustain_start].value;

  int value;
  const EnvelopePoint& pa = e.points[e.a];
  const EnvelopePoint& pb = e.points[e.b];
  if (e.a == e.b) {
    value = pb.value;
  } else if (pa.tick == pb.tick || e.p == pa.tick) {
    value = pa.value;
  } else {
    // From 64 at tick 10 to 32 at tick 20, position 15 gives 64 + 5 * -32 / 10 = 48.
    value = pa.value + (e.p - pa.tick) * (pb.value - pa.value) / (pb.tick - pa.tick);
  }

  // The jump comes one tick before the end point: a loop over ticks 0 to 10 plays 0 to 9, then 0
  // again. A held sustain is tested before the loop.
  if (e.p + 1 < pb.tick) {
    ++e.p;
  } else if (sustain && key_on && e.b + 1 > e.sustain_end) {
    jump_to(e, e.sustain_start, e.sustain_end);
  } else if ((e.flags & ENVELOPE_LOOP) && e.b + 1 > e.loop_end) {
    jump_to(e, e.loop_start, e.loop_end);
  } else if (e.b + 1 >= e.point_count) {
    e.a = e.b;
    if (e.flags & ENVELOPE_FADE_AT_END) {
      voice.key_state |= KEY_FADE;
      if (value == 0) voice.fade_volume = 0;
    }
  } else {
    e.a = e.b;
    ++e.b;
    ++e.p;
  }
  return value;
}

int32_t auto_vibrato(const Player& player, PlayerVoice& voice, int32_t period, bool owned) {
  const ModuleSample& s = *voice.sample;
  const int q = voice.vibrato_position;
  const int depth_max = s.vibrato_depth;
  int w = 0;
  if (period != 0 && depth_max != 0) {
    switch (s.vibrato_type) {
      case 0:
        w = auto_vibrato_sine().table[q & 127];
        if (q >= 128) w = -w;
        break;
      case 1:
        w = q < 128 ? 64 : -64;
        break;
      case 2:
        w = 63 - ((q + 128) % 256) / 2;
        break;
      default:
        w = ((q + 128) % 256) / 2 - 64;
        break;
    }
  }
  const int sweep = s.vibrato_sweep;
  // The sweep counter holds ticks in this branch, but 256ths of the depth in the other. Here depth
  // 16 with sweep 32 has reached 4 at count 8, and a key released before the sweep is complete
  // gets no vibrato.
  if (!(s.vibrato_flags & 1)) {
    int depth;
    if (!key_is_off(voice)) {
      if (voice.vibrato_sweep < sweep) {
        depth = voice.vibrato_sweep * depth_max / sweep;
        ++voice.vibrato_sweep;
      } else {
        depth = depth_max;
      }
    } else {
      depth = voice.vibrato_sweep >= sweep ? depth_max : 0;
    }
    period -= (w * depth) >> 8;
  } else {
    int depth;
    if ((voice.vibrato_sweep >> 8) < depth_max) {
      voice.vibrato_sweep += sweep;
      depth = voice.vibrato_sweep;
    } else {
      depth = depth_max * 256;
    }
    // The sweep has already advanced, so a voice that isn't owned only misses the period change.
    if (owned) {
      int amount = (depth * w) >> 16;
      if (!player.has(MODULE_LINEAR)) amount /= 2;
      period -= amount;
    }
  }
  voice.vibrato_position = static_cast<uint8_t>((q + s.vibrato_rate) % 256);
  return period;
}

int32_t apply_pitch_envelope(const Player& player, PlayerVoice& voice, int32_t period, int value) {
  if (value == 32) return period;
  int m = (value - 32) + 2 * voice.note;
  if (m < 1) m = 0;
  // Adding the difference from the base period keeps slides already in `period`. Notes count
  // double here, so a value of 34 is one note up.
  const int32_t moved = period + (note_period(player, m, voice.speed) - voice.pitch_base_period);
  if (moved < 0 || moved > 65535) {
    voice.key_state |= KEY_OFF;
    return period;
  }
  return moved;
}

void set_envelope_position(PlayerVoice& voice, int tick) {
  for (int k : {ENV_VOLUME, ENV_PANNING}) {
    EnvelopeState& e = voice.envelopes[k];
    if (e.point_count == 0 || !e.points) continue;
    // Past the last point the position stops there. With points at ticks 0, 10 and 20, tick 15
    // gives a = 1 and b = 2, while tick 50 becomes 20 with both at 2.
    const int t = std::clamp(tick, 0, static_cast<int>(e.points[e.point_count - 1].tick));
    int a = 0;
    while (a + 1 < e.point_count && e.points[a + 1].tick <= t) ++a;
    e.a = a;
    e.b = std::min(a + 1, e.point_count - 1);
    e.p = t;
  }
}
