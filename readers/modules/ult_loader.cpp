// UltraTracker modules ("MAS_UTrack_V00" and a version 1..4): tracks stored
// channel by channel with run-length repeated events, two effects a row.
//
// Layout: the 15-byte identification with its version character, a 32-byte
// title, the song message (a line count, then 32-character lines from
// version 2 on), the sample count and headers (64 bytes; 66 from version 4,
// which adds a C2 speed), 256 orders, the channel and pattern counts less
// one, channel pannings (version 3 on), the tracks (for each channel, for
// each pattern, events of 5 bytes, of which a run of repeats is announced
// by 0xFC and a count), and the signed sample data in sample order.
#include <algorithm>
#include <array>

#include "readers/modules/module_formats.h"

namespace {

constexpr size_t VERSION_OFFSET = 14;
constexpr int ROWS = 64;
constexpr int ORDERS = 256;
constexpr uint8_t REPEAT = 0xFC;
constexpr int32_t DEFAULT_C2_SPEED = 8363;
// Finetune counts 1/32768 of a semitone: a speed changes by about
// finetune / 567290 of itself (ln 2 / (12 x 32768)).
constexpr int64_t FINETUNE_DIVISOR = 567290;

bool test_ult(ModuleLoad& l) {
  ByteReader at = l.in;
  if (!magic_at(l.in, 0, "MAS_UTrack_V00") || !at.seek(VERSION_OFFSET) || !at.can_read(1))
    return false;
  const uint8_t version = at.u8();
  return version >= '1' && version <= '4';
}

std::optional<std::string> read_title_ult(ModuleLoad& l) {
  if (!l.in.seek(15) || !l.in.can_read(32)) return std::nullopt;
  return copy_name(l.in.bytes(32), true);
}

struct UltHeader {
  static constexpr size_t SIZE = VERSION_OFFSET + 1 + 32 + 1;

  uint8_t version = 0;
  std::span<const uint8_t> title;
  uint8_t lines = 0;  // of the song message

  void read(ByteReader& in) {
    in.skip(VERSION_OFFSET);
    version = in.u8();
    title = in.bytes(32);
    lines = in.u8();
  }
  void to_module(Module& m) const {
    m.format_name = "Ultra Tracker v1.";
    m.format_name.push_back(static_cast<char>(version + 2));
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.restart_position = 0;
    m.name = copy_name(title, true);
  }
};

// 64 bytes; 66 from version 4, which adds a C2 speed.
struct UltSampleHeader {
  std::span<const uint8_t> name;
  uint32_t loop_start = 0, loop_end = 0, data_start = 0, data_end = 0;
  uint8_t volume = 0, flags = 0;
  int64_t c2 = DEFAULT_C2_SPEED;
  int16_t finetune = 0;

  static size_t size(int version) { return version >= 4 ? 66 : 64; }
  void read(ByteReader& in, int version) {
    name = in.bytes(32);
    in.skip(12);  // file name
    loop_start = in.u32le();
    loop_end = in.u32le();
    data_start = in.u32le();
    data_end = in.u32le();
    volume = in.u8();
    flags = in.u8();
    if (version >= 4) c2 = in.u16le();
    finetune = in.s16le();
  }
  void to_sample(ModuleSample& s) const {
    s.name = copy_name(name, true);
    s.speed = static_cast<int32_t>(c2 + finetune * c2 / FINETUNE_DIVISOR);
    s.length = data_end > data_start ? data_end - data_start : 0;
    s.volume = volume >> 2;
    s.loop_start = loop_start;
    s.loop_end = loop_end;
    s.flags = SAMPLE_SIGNED;
    if (flags & 8) s.flags |= SAMPLE_LOOP;
    if (flags & 4) {
      s.flags |= SAMPLE_16BIT;
      s.loop_start /= 2;
      s.loop_end /= 2;
    }
    s.file_offset = 0;
  }
};

struct Event {
  uint8_t note = 0, sample = 0, effects = 0, value2 = 0, value1 = 0;
};

void put_effect(ModuleLoad& load, int effect, int value, int other_effect, int other_value,
                bool first) {
  switch (effect) {
    case 3:
      load.trackbuf_op(OP_IT_TONE_PORTA, value);
      break;
    case 5:  // not played
      break;
    case 9:
      // Two offsets make one fine offset: the first its high, the second its
      // low byte.
      if (first)
        load.trackbuf_op(OP_ULT_OFFSET, value * 256 + (other_effect == 9 ? other_value : 0));
      else if (other_effect != 9)
        load.trackbuf_op(OP_ULT_OFFSET, value * 256);
      break;
    case 0xB:  // panning 0..15
      load.trackbuf_pt_effect(8, std::min(value * 15, 255));
      break;
    case 0xC:  // volume 0..255
      load.trackbuf_pt_effect(0xC, value >> 2);
      break;
    case 0xF:  // speed 1..0x2F, tempo from 0x30; 0 resets both
      if (value == 0) {
        load.trackbuf_op(OP_S3M_SPEED, 6);
        load.trackbuf_op(OP_MED_TEMPO, 125);
      } else if (value < 0x30) {
        load.trackbuf_op(OP_S3M_SPEED, value);
      } else {
        load.trackbuf_op(OP_MED_TEMPO, value);
      }
      break;
    default:
      load.trackbuf_pt_effect(effect, value);
      break;
  }
}

void put_row(ModuleLoad& load, const Event& e) {
  if (e.sample) load.trackbuf_op(OP_INSTRUMENT, e.sample - 1);
  // Notes above the range are dropped.
  if (e.note && e.note + 23 < MODULE_NOTES) load.trackbuf_op(OP_NOTE, e.note + 23);
  const int e1 = e.effects >> 4, e2 = e.effects & 15;
  if (e1 == 0xF && e2 == 0xF) {
    // Of two speed commands one plays: a speed (1..0x2F) rather than a tempo
    // or a reset, and of two speeds the second (as openmpt123 times them).
    const auto speed = [](int v) { return v >= 1 && v < 0x30; };
    if (speed(e.value2) || !speed(e.value1))
      put_effect(load, e2, e.value2, 0, 0, false);
    else
      put_effect(load, e1, e.value1, 0, 0, true);
  } else {
    put_effect(load, e1, e.value1, e2, e.value2, true);
    put_effect(load, e2, e.value2, e1, e.value1, false);
  }
  load.trackbuf_end_row();
}

bool read_track(ModuleLoad& load) {
  ByteReader& in = load.in;
  load.trackbuf_reset();
  int rows = 0;
  while (rows < ROWS) {
    int count = 1;
    Event e;
    e.note = in.u8();
    if (e.note == REPEAT) {
      count = in.u8();
      e.note = in.u8();
    }
    e.sample = in.u8();
    e.effects = in.u8();
    e.value2 = in.u8();
    e.value1 = in.u8();
    if (load.ran_out(MODULE_ERR_TRACKS)) return false;
    // A run past the last row ends the track.
    for (; count > 0 && rows < ROWS; --count, ++rows) put_row(load, e);
  }
  return true;
}

bool load_ult(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;

  UltHeader h;
  if (!in.can_read(UltHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  if (h.version < '1' || h.version > '4') return load.fail(MODULE_ERR_HEADER);
  const int v = h.version - '0';
  h.to_module(m);
  if (v >= 2 && h.lines) load.load_comment_lines(h.lines, 32);

  const uint8_t samples = in.u8();
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  m.instrument_count = m.sample_count = samples;
  if (!in.can_read(size_t{samples} * UltSampleHeader::size(v)))
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (!load.make_samples()) return false;
  for (ModuleSample& s : m.samples) {
    UltSampleHeader sh;
    sh.read(in, v);
    sh.to_sample(s);
  }

  std::array<uint8_t, ORDERS> orders{};
  in.read(orders.data(), orders.size());
  const int channels = in.u8() + 1;
  const int patterns = in.u8() + 1;
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  if (channels > MODULE_MAX_CHANNELS) return load.fail(MODULE_ERR_HEADER);
  if (!load.make_position_list(ORDERS)) return false;
  // The song ends at the first 255, or at an order that names no pattern.
  int count = 0;
  while (count < ORDERS && orders[count] != 255 && orders[count] < patterns) {
    m.positions[count] = orders[count];
    ++count;
  }
  m.position_count = static_cast<uint16_t>(count);

  m.channel_count = static_cast<uint8_t>(channels);
  m.pattern_count = static_cast<uint16_t>(patterns);
  m.track_total = static_cast<uint16_t>(channels * patterns);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;
  for (int p = 0; p < patterns; ++p)
    for (int c = 0; c < channels; ++c)
      m.pattern_tracks[static_cast<size_t>(p) * channels + c] =
          static_cast<uint16_t>(c * patterns + p);

  if (v >= 3) {
    for (int c = 0; c < channels; ++c)
      m.channel_panning[c] = static_cast<uint16_t>(std::min(in.u8() * 16, 255));
    if (load.ran_out(MODULE_ERR_HEADER)) return false;
  }

  for (uint32_t t = 0; t < m.track_total; ++t)
    if (!read_track(load) || !load.store_track(t)) return false;
  return true;
}

}  // namespace

const ModuleLoader ult_loader = {
    "ULT", "ULT (UltraTracker)", nullptr, test_ult, load_ult, nullptr, read_title_ult,
    "ult",
};
