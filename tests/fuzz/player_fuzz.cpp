// The tracker player on modules built straight from the bytes: module flags,
// speed and tempo, one or two instruments with envelopes, new-note actions
// and auto-vibrato, samples, and tracks of any opcodes with any operands,
// under any tracker family's rules (FastTracker's its own replayer).
// Every effect command is reached whatever the readers produce.  The song
// is played into the event list, whose times must not go backwards.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "readers/event_list.h"
#include "readers/modules/player.h"
#include "readers/modules/track.h"
#include "readers/modules/track_builder.h"

namespace {

// A trap stops the process whatever the build type, unlike assert, which NDEBUG removes; the
// fuzzer then reports the input that led here.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Reads the input a byte at a time; 0 past its end.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Since reads past the end give 0, a short input still builds a whole module: with no bytes at
  // all it has one channel, one pattern and one position.
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void read_envelope(Bytes& in, ModuleEnvelope& e) {
  e.flags = in.u8() & 0x0F;
  // Taking the remainder by one more than the array size allows both an empty envelope and a full
  // one, and keeps the writes below within e.points.
  e.point_count = static_cast<uint8_t>(in.u8() % (MODULE_ENVELOPE_POINTS + 1));
  // The sustain and loop points are left unreduced, so they may lie past point_count or be in
  // reverse order.
  e.sustain_start = in.u8();
  e.sustain_end = in.u8();
  e.loop_start = in.u8();
  e.loop_end = in.u8();
  int16_t tick = 0;
  for (int i = 0; i < e.point_count; ++i) {
    // Each step is 0 to 31, so neighbouring points may share a tick. Even 255 points would reach
    // only 7905, well within int16_t.
    tick = static_cast<int16_t>(tick + (in.u8() & 0x1F));  // ticks never fall
    e.points[static_cast<size_t>(i)] = {tick, static_cast<int16_t>(in.u8() & 0x7F)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  if (size > 4096) return 0;
  Bytes in(data, size);

  // Whose rules play it: the general player's families, or FastTracker's
  // own replayer.
  PlaybackRules rules;
  rules.family = static_cast<TrackerFamily>(in.u8() % 5);

  Module m;
  m.flags = in.u16();
  m.channel_count = static_cast<uint8_t>(1 + in.u8() % 8);
  m.initial_speed = in.u8();
  m.initial_tempo = in.u8();
  m.initial_volume = in.u8();
  m.pattern_count = static_cast<uint16_t>(1 + in.u8() % 3);
  m.position_count = static_cast<uint16_t>(1 + in.u8() % 6);
  for (int p = 0; p < m.position_count; ++p) {
    const uint8_t v = in.u8();
    m.positions.push_back(v == 255 ? MODULE_END_POSITION : v % (m.pattern_count + 1));
  }
  for (int c = 0; c < m.channel_count; ++c) {
    const uint8_t pan = in.u8();
    m.channel_panning[static_cast<size_t>(c)] = pan == 1 ? MODULE_PANNING_SURROUND : pan;
    m.channel_volume[static_cast<size_t>(c)] = in.u8() % 65;
  }

  m.sample_count = static_cast<uint16_t>(1 + in.u8() % 3);
  for (int s = 0; s < m.sample_count; ++s) {
    ModuleSample sample;
    sample.flags = in.u16();
    sample.panning = in.u8();
    sample.speed = in.u16();
    sample.volume = in.u8() % 65;
    sample.global_volume = in.u8() % 65;
    sample.length = in.u16();
    sample.loop_start = sample.length ? in.u16() % sample.length : 0;
    sample.loop_end = sample.length ? sample.loop_start + 1 + in.u16() % (sample.length - sample.loop_start) : 0;
    if (!sample.length) sample.flags &= static_cast<uint16_t>(~(SAMPLE_LOOP | SAMPLE_BIDI));
    sample.vibrato_flags = in.u8() & 1;
    sample.vibrato_type = in.u8();
    sample.vibrato_sweep = in.u8();
    sample.vibrato_depth = in.u8();
    sample.vibrato_rate = in.u8();
    sample.relative_note = static_cast<int8_t>(in.u8());
    m.samples.push_back(sample);
  }
  m.instrument_count = static_cast<uint16_t>(1 + in.u8() % 2);
  for (int i = 0; i < m.instrument_count; ++i) {
    ModuleInstrument instrument = default_instrument(static_cast<uint16_t>(i % m.sample_count));
    instrument.flags = in.u8() & 3;
    instrument.new_note_action = in.u8() & 3;
    instrument.duplicate_action = in.u8() % 3;
    instrument.duplicate_check = in.u8() & 3;
    instrument.global_volume = in.u8() % 65;
    instrument.fadeout = in.u16();
    instrument.panning = in.u8();
    instrument.pitch_pan_separation = in.u8();
    instrument.pitch_pan_center = in.u8() % MODULE_NOTES;
    instrument.random_volume = in.u8() % 101;
    instrument.random_panning = in.u8() % 65;
    const uint8_t remap = in.u8();
    for (int n = 0; n < MODULE_NOTES; ++n) {
      instrument.note_map[static_cast<size_t>(n)] = static_cast<uint8_t>((n + remap) % MODULE_NOTES);
      if (remap & 0x80) instrument.note_sample[static_cast<size_t>(n)] = static_cast<uint16_t>(n % 4);
    }
    read_envelope(in, instrument.volume_envelope);
    read_envelope(in, instrument.panning_envelope);
    read_envelope(in, instrument.pitch_envelope);
    m.instruments.push_back(instrument);
  }

  // Pattern p of up to 64 rows, channel-major tracks; the rest of the input
  // is opcodes and operands, spread over the rows.
  const int rows = 1 + in.u8() % 64;
  for (int p = 0; p <= m.pattern_count; ++p) m.pattern_rows.push_back(static_cast<uint16_t>(p < m.pattern_count ? rows : 64));
  m.track_total = static_cast<uint16_t>(m.pattern_count * m.channel_count);
  for (int t = 0; t < m.track_total; ++t) {
    TrackBuilder builder;
    for (int r = 0; r < rows && !in.done(); ++r) {
      const int ops = in.u8() % 4;
      for (int k = 0; k < ops; ++k) {
        const int op = 1 + in.u8() % OP_LAST;
        const int size = op == OP_VOLUME_COLUMN || op == OP_IT_FILTER ? 2 : opcode_operand_size(op);
        int value = size == 2 ? in.u16() : size == 1 ? in.u8() : 0;
        if (op == OP_NOTE) value %= MODULE_NOTES;
        builder.op(op, value);
      }
      builder.end_row();
    }
    m.tracks.push_back(builder.finish());
  }
  for (int p = 0; p <= m.pattern_count; ++p)
    for (int c = 0; c < m.channel_count; ++c)
      m.pattern_tracks.push_back(p < m.pattern_count ? static_cast<uint16_t>(p * m.channel_count + c) : m.track_total);

  event_list_prepare();
  std::vector<int> numbers;
  for (int s = 0; s < m.sample_count; ++s) numbers.push_back(m.samples[static_cast<size_t>(s)].length ? s + 1 : 0);
  play_module(m, (m.flags & 1) ? 705 : 701, numbers, rules);
  const EventList& list = song_reader.list;
  int32_t last = 0;
  for (int32_t n = list.next(list.head()); n >= 0; n = list.next(n)) {
    check(list.node(n).event.time >= last);
    last = list.node(n).event.time;
  }
  event_list_release();
  return 0;
}
