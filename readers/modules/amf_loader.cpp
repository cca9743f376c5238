// DSMI Advanced Module Format, versions 0.8 to 1.4 (little-endian).  The
// rows of a channel are stored once, as a numbered track of sparse
// (row, command, value) events; a pattern lists one track number per
// channel, so one stored track can serve many patterns and channels.  Each
// stored track is converted once.  Version 0.8 files have four channels and
// no channel table; 0.9 files are laid out as 1.0 files are.
//
// The same extension names the ASYLUM Music Format (the music of a few DOS
// games): eight channels of ProTracker patterns and up to 64 samples.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "readers/modules/mod_common.h"
#include "readers/modules/module_formats.h"

namespace {

constexpr int TRACK_ROWS = 64;
constexpr int MAX_EFFECTS = 3;
constexpr size_t EVENT_BYTES = 3;
constexpr int NOTE_BASE = 12;  // note commands above this are notes

// One row of a stored track while it is read.
struct AmfRow {
  uint8_t note = 0;
  uint8_t instrument = 0;  // instrument + 1; 0 none
  uint8_t volume = 0;      // volume + 1; 0 none
  uint8_t effect_count = 0;
  std::array<uint8_t, MAX_EFFECTS> type{};
  std::array<int8_t, MAX_EFFECTS> value{};
};
using AmfTrack = std::array<AmfRow, TRACK_ROWS>;

constexpr int OLDEST_VERSION = 8;
constexpr int NEWEST_VERSION = 14;
constexpr char ASYLUM_MAGIC[] = "ASYLUM Music Format V1.0";

// The file header up to the pattern table.
struct AmfFileHeader {
  int version = 0;
  std::span<const uint8_t> title;
  uint8_t sample_count = 0, pattern_count = 0, channels = 4;
  uint16_t track_numbers = 0;
  std::array<int8_t, 32> pan{};
  int tempo = 125, speed = 6;

  // The counts, then by version the channel table (remap or pannings) and
  // the tempo and speed; false (the format error) for counts the format
  // does not allow.
  bool read(ByteReader& in) {
    in.skip(3);
    version = in.u8();
    title = in.bytes(32);
    sample_count = in.u8();
    pattern_count = in.u8();
    track_numbers = in.u16le();
    if (version == 8) return true;  // four channels, no channel table
    channels = in.u8();
    if (channels == 0 || channels > (version < 12 ? 16 : 32)) return false;
    if (version <= 10) {
      in.skip(16);  // channel remap table
    } else {
      const int count = version <= 12 ? 16 : 32;
      for (int c = 0; c < count; ++c) pan[c] = in.s8();
    }
    if (version >= 13) {
      tempo = in.u8();
      speed = in.u8();
      if (tempo < 32 || speed > 32) return false;
    }
    return true;
  }

  void to_module(Module& m) const;
};

struct AmfSampleHeader {
  uint8_t type = 0;  // 0: no data
  std::span<const uint8_t> name;
  uint32_t data_number = 0;
  uint32_t length = 0;
  uint16_t rate = 0;
  uint8_t volume = 0;
  uint32_t loop_start = 0, loop_end = 0;

  // 59 bytes up to version 1.0, 65 after.
  static size_t size(int version) { return version <= 10 ? 59 : 65; }
  void read(ByteReader& in, int version) {
    type = in.u8();
    name = in.bytes(32);
    in.skip(13);  // file name
    data_number = in.u32le();
    length = in.u32le();
    rate = in.u16le();
    volume = in.u8();
    loop_start = version <= 10 ? in.u16le() : in.u32le();
    loop_end = version <= 10 ? length : in.u32le();
  }
  // The data is 8-bit unsigned (no data flags); its place comes later.
  void to_sample(ModuleSample& s) const {
    s.name = copy_name(name, true);
    s.speed = rate == 8368 ? 8363 : rate;
    s.volume = std::min<uint8_t>(volume, 64);  // the player's range
    if (type == 0) return;
    s.length = length;
    s.loop_start = loop_start;
    s.loop_end = std::min(loop_end, length);
    if (s.loop_end > s.loop_start + 2) s.flags |= SAMPLE_LOOP;
  }
};

bool test(ModuleLoad& load) {
  if (magic_at(load.in, 0, ASYLUM_MAGIC)) return true;
  ByteReader at = load.in;
  if (!magic_at(at, 0, "AMF") || !at.seek(3) || at.at_end()) return false;
  const uint8_t version = at.u8();
  return version >= OLDEST_VERSION && version <= NEWEST_VERSION;
}

std::optional<std::string> read_title(ModuleLoad& load) {
  if (magic_at(load.in, 0, ASYLUM_MAGIC)) return std::string();  // the format has none
  if (!load.in.seek(4) || !load.in.can_read(32)) return std::nullopt;
  return copy_name(load.in.bytes(32), true);
}

// Maps -64..63 to 0..254 in steps of two, so 0 gives 128. 64 has its own case because the formula
// would give 256, and anything above it means surround.
uint16_t channel_panning(int p) {
  if (p == 64) return 255;
  if (p > 64) return MODULE_PANNING_SURROUND;
  return static_cast<uint16_t>((std::max(p, -64) + 64) * 2);  // below -64: hard left
}

// Reads one stored track into `rows`; false when its events are invalid.
bool read_track(ByteReader& in, AmfTrack& rows) {
  rows.fill(AmfRow{});
  const uint32_t count = in.u16le() + (uint32_t{in.u8()} << 16);
  if (in.ran_out() || !in.can_read(size_t{count} * EVENT_BYTES)) return false;
  for (uint32_t e = 0; e < count; ++e) {
    const uint8_t r = in.u8(), command = in.u8();
    const int8_t x = in.s8();
    if (r >= TRACK_ROWS) {
      // 255, 255, 255 may end the track as its last event.
      return e + 1 == count && r == 255 && command == 255 && static_cast<uint8_t>(x) == 255;
    }
    AmfRow& row = rows[r];
    if (command <= 126) {
      row.note = command;
      row.volume = static_cast<uint8_t>(x + 1);
    } else if (command == 127) {
      if (x < 0 && r + x >= 0) row = rows[r + x];
    } else if (command == 128) {
      row.instrument = static_cast<uint8_t>(x + 1);
    } else if (command == 131) {
      row.volume = static_cast<uint8_t>(x + 1);
    } else if (command <= 151) {
      if (row.effect_count >= MAX_EFFECTS) return false;
      row.type[row.effect_count] = command & 0x7F;
      row.value[row.effect_count] = x;
      ++row.effect_count;
    } else {
      return false;
    }
  }
  return true;
}

// Negative x slides down through the low nibble, positive x up through the high one: -3 gives
// 0x03, 3 gives 0x30. Zero writes nothing.
void volume_slide(ModuleLoad& load, int x) {
  if (x < 0) load.trackbuf_op(OP_S3M_VOLUME_SLIDE, -x & 15);
  else if (x > 0) load.trackbuf_op(OP_S3M_VOLUME_SLIDE, (x << 4) & 0xFF);
}

// Portamento up or down; 0 repeats the last one of the track (with 0).
void portamento(ModuleLoad& load, int x, int value, int& last) {
  // x supplies only the direction, while the caller has already coded the size in value. Normal,
  // fine and extra fine slides share `last`, which is 0 until the track has its first portamento.
  if (x == 0) {
    if (last) load.trackbuf_op(last, 0);
    return;
  }
  last = x < 0 ? OP_S3M_PORTA_UP : OP_S3M_PORTA_DOWN;
  load.trackbuf_op(last, value);
}

void convert_track(ModuleLoad& load, AmfTrack& rows) {
  int last_portamento = 0;
  load.trackbuf_reset();
  for (AmfRow& row : rows) {
    if (row.instrument) load.trackbuf_op(OP_INSTRUMENT, row.instrument - 1);
    if (row.note > NOTE_BASE) load.trackbuf_op(OP_NOTE, row.note - NOTE_BASE);
    for (int i = row.effect_count - 1; i >= 0; --i) {
      const int x = row.value[i];
      const int magnitude = x < 0 ? -x : x;
      switch (row.type[i]) {
        case 1: load.trackbuf_op(OP_S3M_SPEED, x & 0xFF); break;
        case 2: volume_slide(load, x); break;
        case 4: portamento(load, x, magnitude, last_portamento); break;
        case 6: load.trackbuf_op(OP_IT_TONE_PORTA, x & 0xFF); break;
        case 7: load.trackbuf_op(OP_S3M_TREMOR, x & 0xFF); break;
        case 8: load.trackbuf_pt_effect(0x0, x & 0xFF); break;
        case 9: load.trackbuf_pt_effect(0x4, x & 0xFF); break;
        case 10:
          load.trackbuf_pt_effect(0x3, 0);
          volume_slide(load, x);
          break;
        case 11:
          load.trackbuf_pt_effect(0x4, 0);
          volume_slide(load, x);
          break;
        case 12: load.trackbuf_pt_effect(0xD, x & 0xFF); break;
        case 13: load.trackbuf_pt_effect(0xB, x & 0xFF); break;
        case 15: load.trackbuf_op(OP_S3M_RETRIGGER, x & 15); break;
        case 16: load.trackbuf_pt_effect(0x9, x & 0xFF); break;
        case 17:  // fine volume slide
          if (x < 0) load.trackbuf_op(OP_S3M_VOLUME_SLIDE, (0xF0 | -x) & 0xFF);
          else if (x > 0) load.trackbuf_op(OP_S3M_VOLUME_SLIDE, ((x << 4) | 0x0F) & 0xFF);
          break;
        case 18: portamento(load, x, (0xF0 | magnitude) & 0xFF, last_portamento); break;
        case 19: load.trackbuf_pt_effect(0xE, 0xD0 | (x & 15)); break;
        case 20:  // note cut
          load.trackbuf_pt_effect(0xC, 0);
          row.volume = 0;
          break;
        case 21: load.trackbuf_op(OP_S3M_TEMPO, x & 0xFF); break;
        case 22:
          portamento(load, x, 0xE0 | ((magnitude >> 2) & 15), last_portamento);
          break;
        case 23:  // panning
          if (x > 64) load.trackbuf_op(OP_IT_SPECIAL, 0x91);
          else if (x == 64) load.trackbuf_pt_effect(0x8, 255);
          else load.trackbuf_pt_effect(0x8, ((x + 64) * 2) & 0xFF);
          break;
        default: break;
      }
    }
    if (row.volume) load.trackbuf_vol_effect(VOLFX_SET_VOLUME, row.volume - 1);
    load.trackbuf_end_row();
  }
}

void AmfFileHeader::to_module(Module& m) const {
  m.initial_speed = static_cast<uint8_t>(speed);
  m.initial_tempo = static_cast<uint16_t>(tempo);
  m.format_name = "DSMI Module Format " + std::to_string(version / 10) + "." +
                  std::to_string(version % 10);
  m.channel_count = channels;
  m.track_total = static_cast<uint16_t>(
      std::max<uint32_t>(uint32_t{pattern_count} * channels, track_numbers));
  m.name = copy_name(title, true);
  m.position_count = m.pattern_count = pattern_count;
  m.flags |= MODULE_S3M_SLIDES;
  m.restart_position = 0;
  for (int c = 0; c < 32; ++c) m.channel_panning[c] = channel_panning(pan[c]);
  m.instrument_count = m.sample_count = sample_count;
}

bool load_asylum(ModuleLoad& load);

bool load_amf(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;
  if (in.size() > UINT32_MAX) return load.fail(MODULE_ERR_HEADER);  // offsets are 32-bit
  if (magic_at(in, 0, ASYLUM_MAGIC)) return load_asylum(load);
  AmfFileHeader h;
  if (!h.read(in)) return load.fail(in.ran_out() ? MODULE_ERR_HEADER : MODULE_ERR_FORMAT);
  if (in.ran_out()) return load.fail(MODULE_ERR_HEADER);
  const int version = h.version;
  const uint8_t sample_count = h.sample_count, pattern_count = h.pattern_count;
  const uint8_t channels = h.channels;
  const uint16_t track_numbers = h.track_numbers;
  h.to_module(m);

  if (!load.make_position_list(m.position_count)) return false;
  for (int i = 0; i < m.position_count; ++i) m.positions[i] = static_cast<uint16_t>(i);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;

  for (int p = 0; p < pattern_count; ++p) {
    if (version == 14) m.pattern_rows[p] = in.u16le();
    for (int c = 0; c < channels; ++c) m.pattern_tracks[size_t(p) * channels + c] = in.u16le();
  }
  if (in.ran_out()) return load.fail(MODULE_ERR_HEADER);

  if (!load.make_samples()) return false;
  if (!in.can_read(AmfSampleHeader::size(version) * sample_count))
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  std::vector<AmfSampleHeader> headers(sample_count);
  for (int i = 0; i < sample_count; ++i) {
    headers[i].read(in, version);
    headers[i].to_sample(m.samples[i]);
  }

  std::vector<uint16_t> numbers(size_t{track_numbers} + 1, 0);
  for (size_t k = 1; k < numbers.size(); ++k) numbers[k] = in.u16le();
  if (in.ran_out()) return load.fail(MODULE_ERR_TRACKS);
  const uint32_t last = *std::max_element(numbers.begin(), numbers.end());
  // Every stored track takes three bytes at least; the empty track goes
  // behind the last one.
  if (size_t{last} * EVENT_BYTES > in.remaining() || last >= 0xFFFF)
    return load.fail(MODULE_ERR_TRACKS);
  for (uint16_t& e : m.pattern_tracks)
    e = e <= track_numbers ? static_cast<uint16_t>(numbers[e] - 1) : static_cast<uint16_t>(last);
  // The entries for the pattern behind the last stay on no track.
  for (size_t i = size_t{pattern_count} * channels; i < m.pattern_tracks.size(); ++i)
    m.pattern_tracks[i] = 0xFFFF;
  if (last + 1 > m.track_total) {
    m.track_total = static_cast<uint16_t>(last + 1);
    if (!load.make_track_table()) return false;
  }

  AmfTrack rows;
  for (uint32_t k = 0; k < last; ++k) {
    if (in.at_end() || !read_track(in, rows)) return load.fail(MODULE_ERR_TRACKS);
    convert_track(load, rows);
    if (!load.store_track(k)) return false;
  }
  rows.fill(AmfRow{});
  convert_track(load, rows);
  if (!load.store_track(last)) return false;

  // The data follows the tracks, in the order of the samples' data numbers;
  // samples that share a number share the data.  A sample without a number
  // has no data.
  std::vector<uint32_t> order;
  for (const AmfSampleHeader& h : headers)
    if (h.type != 0 && h.data_number != 0) order.push_back(h.data_number);
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  uint64_t position = in.position();
  for (uint32_t d : order) {
    size_t first = headers.size();
    for (size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].type == 0 || headers[i].data_number != d) continue;
      if (first == headers.size()) first = i;
      m.samples[i].file_offset = static_cast<uint32_t>(std::min<uint64_t>(position, in.size()));
    }
    position += m.samples[first].length;
  }
  for (size_t i = 0; i < headers.size(); ++i)
    if (headers[i].type != 0 && headers[i].data_number == 0) {
      m.samples[i].length = 0;
      m.samples[i].flags &= static_cast<uint16_t>(~SAMPLE_LOOP);
    }
  return true;
}

// ---- ASYLUM Music Format ------------------------------------------------

constexpr int ASYLUM_CHANNELS = 8;
constexpr int ASYLUM_SAMPLE_SLOTS = 64;

struct AsylumHeader {
  static constexpr size_t SIZE = 32 + 6 + 256;

  uint8_t speed = 0, tempo = 0, sample_count = 0, pattern_count = 0, song_length = 0;
  uint8_t restart = 0;
  std::array<uint8_t, 256> orders{};

  void read(ByteReader& in) {
    in.skip(32);  // the identification
    speed = in.u8();
    tempo = in.u8();
    sample_count = in.u8();
    pattern_count = in.u8();
    song_length = in.u8();
    restart = in.u8();
    in.read(orders.data(), orders.size());
  }
  void to_module(Module& m) const {
    m.format_name = "ASYLUM Music Format 1.0";
    m.initial_speed = speed;
    m.initial_tempo = tempo;
    m.channel_count = ASYLUM_CHANNELS;
    m.pattern_count = pattern_count;
    m.track_total = static_cast<uint16_t>(pattern_count * ASYLUM_CHANNELS);
    m.restart_position = restart < song_length ? restart : 0;
    m.instrument_count = m.sample_count = sample_count;
  }
};

// Name, finetune (the MOD nibble), volume, transpose in semitones, and the
// length and loop in bytes.
struct AsylumSampleHeader {
  static constexpr size_t SIZE = 37;

  std::span<const uint8_t> name;
  uint8_t finetune = 0, volume = 0;
  int8_t transpose = 0;
  uint32_t length = 0, loop_start = 0, loop_length = 0;

  void read(ByteReader& in) {
    name = in.bytes(22);
    finetune = in.u8();
    volume = in.u8();
    transpose = in.s8();
    length = in.u32le();
    loop_start = in.u32le();
    loop_length = in.u32le();
  }
  void to_sample(ModuleSample& s) const {
    s.name = copy_name(name, true);
    s.speed = mod_finetune_speed(finetune);
    s.volume = std::min<uint8_t>(volume, 64);
    s.length = length;
    s.loop_start = loop_start;
    s.loop_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{loop_start} + loop_length, length));
    s.flags = SAMPLE_SIGNED;
    if (loop_length > 2) s.flags |= SAMPLE_LOOP;
  }
};

void convert_asylum_cell(ModuleLoad& load, const ModCell& cell) {
  // Bytes: note (0 none; 48 plays period 428), sample, effect, parameter.
  if (cell.b1 != 0) load.trackbuf_op(OP_INSTRUMENT, cell.b1 - 1);
  if (cell.b0 != 0 && cell.b0 < MODULE_NOTES) load.trackbuf_op(OP_NOTE, cell.b0);
  if (cell.b2 > 0x0F) return;
  int effect = cell.b2, parameter = cell.b3;
  mod_adjust_effect(effect, parameter);
  if (effect >= 1 && effect <= 3 && parameter == 0) effect = 0;
  load.trackbuf_pt_effect(effect, parameter);
}

bool load_asylum(ModuleLoad& load) {
  ByteReader& in = load.in;
  Module& m = load.module;
  AsylumHeader h;
  if (!in.can_read(AsylumHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  if (h.sample_count > ASYLUM_SAMPLE_SLOTS) return load.fail(MODULE_ERR_HEADER);
  h.to_module(m);
  // An order past the patterns ends the song.
  int length = 0;
  while (length < h.song_length && h.orders[length] < h.pattern_count) ++length;
  if (!load.make_position_list(std::max(length, 1))) return false;
  for (int i = 0; i < length; ++i) m.positions[i] = h.orders[i];
  m.position_count = static_cast<uint16_t>(length);

  if (!in.can_read(AsylumSampleHeader::SIZE * ASYLUM_SAMPLE_SLOTS))
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  std::array<AsylumSampleHeader, ASYLUM_SAMPLE_SLOTS> headers;
  for (AsylumSampleHeader& sh : headers) sh.read(in);
  if (h.sample_count > 0 && !load.make_samples()) return false;
  bool transposed = false;
  for (int i = 0; i < h.sample_count; ++i) {
    headers[i].to_sample(m.samples[i]);
    transposed |= headers[i].transpose != 0;
  }
  // A sample's transpose moves every note it plays: instruments, one per
  // sample, carry it in their note maps.
  if (transposed) {
    if (!load.make_instruments()) return false;
    m.flags |= MODULE_INSTRUMENTS;
    for (int i = 0; i < h.sample_count; ++i)
      for (int n = 0; n < MODULE_NOTES; ++n)
        m.instruments[i].note_map[n] =
            static_cast<uint8_t>(std::clamp(n + headers[i].transpose, 0, MODULE_NOTES - 1));
  }

  if (!mod_read_patterns(load, convert_asylum_cell)) return false;
  mod_place_sample_data(load);
  return true;
}

}  // namespace

const ModuleLoader amf_loader = {
    "AMF", "AMF (DSMI Advanced Module Format)", nullptr, test, load_amf, nullptr, read_title,
    "amf",
};
