// Extended Module files.  Layout, all numbers little-endian:
//   0  "Extended Module: ", song name (20) and 0x1A, tracker name (20),
//  58  version (0x0102..0x0104), header size, song length, restart, channels,
//      patterns, instruments, flags (bit 0: linear periods), speed, tempo,
//  80  256 orders.
// Version 1.04 then holds the patterns and the instruments, each followed by
// its sample headers and its sample data; 1.02 and 1.03 hold the instruments
// with their sample headers, then the patterns, then the data of all samples.
#include "readers/modules/xm_loader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <span>
#include <vector>

#include "readers/modules/module_formats.h"

namespace {

constexpr size_t MAGIC_LENGTH = 17;
constexpr size_t END_BYTE_OFFSET = 37;
constexpr uint16_t OLDEST_VERSION = 0x0102;
constexpr uint16_t VERSION104 = 0x0104;
constexpr int ORDERS = 256;
constexpr int MAX_INSTRUMENT_SAMPLES = 96;
constexpr int TABLE_NOTES = 96;
constexpr int ENVELOPE_POINTS = 12;
constexpr int ENVELOPE_TOP = 64;
constexpr int PATTERN_ROWS_MAX = 256;  // the format's own limit on rows
constexpr uint16_t NO_SAMPLE = 0xFFFF;
constexpr uint8_t NO_NOTE = 255;
constexpr int HIGHEST_NOTE = MODULE_NOTES - 1;
constexpr int LAST_EFFECT = 35;  // Z

constexpr uint16_t XM_FLAGS =
    MODULE_XM_PERIODS | MODULE_INSTRUMENTS | MODULE_BG_SLIDES | MODULE_FT_JUMPS | MODULE_FT_QUIRKS;

bool test_xm(ModuleLoad& load) {
  const ByteReader& in = load.in;
  if (!magic_at(in, 0, "Extended Module: ") || in.size() <= END_BYTE_OFFSET) return false;
  ByteReader at = in;
  at.seek(END_BYTE_OFFSET);
  return at.u8() == 0x1A;
}

std::optional<std::string> read_title(ModuleLoad& load) {
  load.in.seek(MAGIC_LENGTH);
  return copy_name(load.in.bytes(21), true);
}

// The file header up to the orders.  The header size counts from its own
// field at offset 60: the orders are what it holds after the 16 bytes of
// counts, and the patterns (or instruments) start where it ends.
struct XmFileHeader {
  static constexpr size_t SIZE = 80;
  static constexpr uint32_t COUNTS_SIZE = 20;  // the size field and the eight counts

  std::span<const uint8_t> song_name, tracker;
  uint16_t version = 0;
  uint32_t header_size = 0;
  uint16_t song_length = 0, restart = 0, channels = 0, patterns = 0, instruments = 0;
  uint16_t flags = 0, speed = 0, tempo = 0;

  void read(ByteReader& in) {
    in.skip(MAGIC_LENGTH);
    song_name = in.bytes(20);
    in.u8();  // 0x1A
    tracker = in.bytes(20);
    version = in.u16le();
    header_size = in.u32le();
    song_length = in.u16le();
    restart = in.u16le();
    channels = in.u16le();
    patterns = in.u16le();
    instruments = in.u16le();
    flags = in.u16le();
    speed = in.u16le();
    tempo = in.u16le();
  }

  uint32_t order_room() const {
    return header_size > COUNTS_SIZE ? std::min<uint32_t>(header_size - COUNTS_SIZE, ORDERS) : 0;
  }
  uint64_t end() const { return uint64_t{60} + std::max(header_size, COUNTS_SIZE); }

  std::string format_name() const {
    std::string name = copy_name(tracker, true);
    if (name.empty()) name = "Unknown tracker";
    char text[96];
    std::snprintf(text, sizeof text, "%s (XM format %d.%02d)", name.c_str(), version >> 8,
                  version & 0xFF);
    return text;
  }

  void to_module(Module& m, uint16_t length) const {
    m.initial_speed = static_cast<uint8_t>(speed & 0xFF);
    m.initial_tempo = tempo;
    m.format_name = format_name();
    m.channel_count = static_cast<uint8_t>(channels & 0xFF);
    m.name = copy_name(song_name, true);
    m.restart_position = restart < length ? restart : 0;
    m.instrument_count = instruments;
    m.flags = XM_FLAGS | ((flags & 1) ? MODULE_LINEAR : 0);
    m.channel_volume.fill(64);
  }
};

struct XmSampleHeader {
  static constexpr size_t SIZE = 40;

  uint32_t length = 0;  // bytes
  uint32_t loop_start = 0;
  uint32_t loop_length = 0;
  uint8_t volume = 0;
  int8_t finetune = 0;
  uint8_t type = 0;  // bits 0..1 loop kind, bit 4 16-bit data, bit 5 stereo
  uint8_t panning = 0;
  int8_t relative_note = 0;
  std::span<const uint8_t> name;
  uint64_t data_position = 0;
  // The instrument's auto-vibrato.
  uint8_t vibrato_type = 0, vibrato_sweep = 0, vibrato_depth = 0, vibrato_rate = 0;

  void read(ByteReader& in) {
    length = in.u32le();
    loop_start = in.u32le();
    loop_length = in.u32le();
    volume = in.u8();
    finetune = in.s8();
    type = in.u8();
    panning = in.u8();
    relative_note = in.s8();
    in.u8();  // reserved
    name = in.bytes(22);
  }

  // `data_base` is where the data of the positions counted so far starts;
  // data the file cannot hold starts at its end, and so loads as nothing.
  void to_sample(ModuleSample& s, uint64_t data_base, uint64_t file_size) const {
    const bool sixteen = type & 0x10;
    // A stereo sample (ModPlug's extension) holds its left channel's frames,
    // then its right channel's, each delta-coded from 0; its length and loop
    // count both.  The two channels are mixed.
    const bool stereo = type & 0x20;
    const unsigned shift = (sixteen ? 1 : 0) + (stereo ? 1 : 0);
    const uint64_t loop_end = uint64_t{loop_start} + loop_length;
    s.name = copy_name(name, true);
    s.length = length >> shift;
    s.loop_start = loop_start >> shift;
    s.loop_end = static_cast<uint32_t>(std::min<uint64_t>(loop_end >> shift, UINT32_MAX));
    s.volume = std::min<uint8_t>(volume, 64);
    s.speed = finetune + 128;
    s.panning = panning;
    s.relative_note = relative_note;
    s.file_offset = static_cast<uint32_t>(
        std::min<uint64_t>({data_position + data_base, file_size, UINT32_MAX}));
    s.vibrato_type = vibrato_type;
    s.vibrato_sweep = vibrato_sweep;
    s.vibrato_depth = vibrato_depth;
    s.vibrato_rate = vibrato_rate;
    s.flags = SAMPLE_OWN_PANNING | SAMPLE_DELTA | SAMPLE_SIGNED;
    const int loop_kind = type & 3;
    if (loop_kind != 0) s.flags |= SAMPLE_LOOP;
    if (loop_kind & 2) s.flags |= SAMPLE_BIDI;
    if (sixteen) s.flags |= SAMPLE_16BIT;
    if (stereo) s.flags |= SAMPLE_PLANAR;
  }
};

struct EnvelopeFields {
  uint16_t points[ENVELOPE_POINTS][2] = {};
  uint8_t count = 0, sustain = 0, loop_start = 0, loop_end = 0, type = 0;

  void to_envelope(ModuleEnvelope& e) const {
    e.point_count = std::min<uint8_t>(count, ENVELOPE_POINTS);
    for (int k = 0; k < ENVELOPE_POINTS; ++k) {
      e.points[k].tick = static_cast<int16_t>(points[k][0]);
      // Envelope values run 0..64; larger ones are not the editor's.
      e.points[k].value = static_cast<int16_t>(std::min<int>(points[k][1], ENVELOPE_TOP) * 4);
    }
    e.flags = type & (ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP);
    e.sustain_start = e.sustain_end = sustain;
    e.loop_start = loop_start;
    e.loop_end = loop_end;
    if ((e.flags & ENVELOPE_ON) && e.point_count < 2) e.flags &= static_cast<uint8_t>(~ENVELOPE_ON);
    // A sustain or loop point past the last point is never reached.
    if (e.sustain_start >= e.point_count) e.flags &= static_cast<uint8_t>(~ENVELOPE_SUSTAIN);
    if (e.loop_end >= e.point_count || e.loop_start > e.loop_end)
      e.flags &= static_cast<uint8_t>(~ENVELOPE_LOOP);
  }
};

// An instrument header: its size (counted from the size field), name, type
// and sample count; with samples and a header of more than 29 bytes, the
// fields up to the fade-out, as far as the header holds them.
struct XmInstrumentHeader {
  static constexpr uint32_t SHORT_SIZE = 29;  // size, name, type, sample count

  uint32_t size = 0;
  std::span<const uint8_t> name;
  uint16_t sample_count = 0;
  std::array<uint8_t, TABLE_NOTES> table{};
  EnvelopeFields volume, panning;
  uint8_t vibrato_type = 0, vibrato_sweep = 0, vibrato_depth = 0, vibrato_rate = 0;
  uint16_t fadeout = 0;

  void read(ByteReader& in) {
    size = in.u32le();
    name = in.bytes(22);
    in.u8();  // type, not used
    sample_count = in.u16le();
  }
  // Nothing more belongs to an instrument whose header size (taken as a
  // signed 16-bit number) is 29 or less.
  bool short_header() const { return static_cast<int16_t>(size & 0xFFFF) <= int16_t{SHORT_SIZE}; }
  bool has_details() const {
    return !short_header() && sample_count != 0 && sample_count <= MAX_INSTRUMENT_SAMPLES;
  }
  // Fields past a short header's end read as 0.
  void read_details(ByteReader fields) {
    fields.u32le();  // sample header size, not used
    fields.read(table.data(), table.size());
    for (auto& point : volume.points) point[0] = fields.u16le(), point[1] = fields.u16le();
    for (auto& point : panning.points) point[0] = fields.u16le(), point[1] = fields.u16le();
    volume.count = fields.u8();
    panning.count = fields.u8();
    volume.sustain = fields.u8();
    volume.loop_start = fields.u8();
    volume.loop_end = fields.u8();
    panning.sustain = fields.u8();
    panning.loop_start = fields.u8();
    panning.loop_end = fields.u8();
    volume.type = fields.u8();
    panning.type = fields.u8();
    vibrato_type = fields.u8();
    vibrato_sweep = fields.u8();
    vibrato_depth = fields.u8();
    vibrato_rate = fields.u8();
    fadeout = fields.u16le();
  }
  // Notes, fade-out and envelopes; the samples are numbered from `first`.
  void to_instrument(ModuleInstrument& ins, size_t first) const {
    for (int n = 0; n < TABLE_NOTES; ++n)
      // An entry past the instrument's own samples names an empty slot.
      if (table[n] < sample_count) ins.note_sample[n] = static_cast<uint16_t>(first + table[n]);
    ins.fadeout = fadeout;
    volume.to_envelope(ins.volume_envelope);
    panning.to_envelope(ins.panning_envelope);
  }
};

struct XmPatternHeader {
  uint32_t size = 0;
  uint8_t packing = 0;
  uint32_t rows = 0;
  uint16_t packed_size = 0;

  static uint32_t fixed_size(uint16_t version) { return version == OLDEST_VERSION ? 8 : 9; }
  void read(ByteReader& in, uint16_t version) {
    size = in.u32le();
    packing = in.u8();
    rows = version == OLDEST_VERSION ? in.u8() + 1u : in.u16le();
    packed_size = in.u16le();
  }
};

// What the instruments leave for the samples and the note maps.
struct XmWork {
  uint16_t version = 0;
  std::vector<XmSampleHeader> samples;
  uint64_t data_sum = 0;  // running sum of sample lengths, for the data positions
};

// Positions from the file are 64-bit sums; one past the file marks the
// reader as ran out.
void seek_to(ByteReader& in, uint64_t position) {
  in.seek(static_cast<size_t>(std::min<uint64_t>(position, SIZE_MAX)));
}

// Marks the file as ending here, for the parts that follow.
void cut_off(ByteReader& in) { in.skip(in.remaining() + 1); }

// Reads one instrument with its sample headers (and, in version 1.04, steps
// over its data).  False when the file ends inside it; nothing of the
// instrument is kept then.
bool read_instrument(ModuleLoad& load, XmWork& w, ModuleInstrument& ins) {
  ByteReader& in = load.in;
  ins.note_sample.fill(NO_SAMPLE);
  const uint64_t start = in.position();
  XmInstrumentHeader h;
  h.read(in);
  if (in.ran_out()) return false;
  const uint64_t header_end = start + h.size;
  ins.name = copy_name(h.name, true);

  if (h.short_header()) return true;
  if (!h.has_details()) {
    seek_to(in, header_end);
    return !in.ran_out();
  }
  h.read_details(in.sub(static_cast<size_t>(std::min<uint64_t>(
      header_end - std::min<uint64_t>(header_end, in.position()), SIZE_MAX))));
  if (in.ran_out()) return false;

  const size_t first = w.samples.size();
  if (first + h.sample_count > NO_SAMPLE) return false;
  h.to_instrument(ins, first);

  const uint64_t sum_before = w.data_sum;
  if (w.version == VERSION104) w.data_sum = 0;
  for (int i = 0; i < h.sample_count; ++i) {
    XmSampleHeader s;
    if (!in.can_read(XmSampleHeader::SIZE)) {
      cut_off(in);
      w.samples.resize(first);
      w.data_sum = sum_before;
      return false;
    }
    s.read(in);
    s.data_position = w.data_sum;
    w.data_sum += s.length;
    s.vibrato_type = h.vibrato_type;
    s.vibrato_sweep = h.vibrato_sweep;
    s.vibrato_depth = static_cast<uint8_t>(std::min(h.vibrato_depth * 4, 255));
    s.vibrato_rate = h.vibrato_rate;
    w.samples.push_back(s);
  }
  if (w.version == VERSION104) {
    // The instrument's sample data follows its sample headers.
    const uint64_t here = in.position();
    for (size_t i = first; i < w.samples.size(); ++i) w.samples[i].data_position += here;
    seek_to(in, here + w.data_sum);
  }
  return true;
}

// Reads the instruments the file holds; a count larger than that keeps the
// ones that are there.
bool read_instruments(ModuleLoad& load, XmWork& w) {
  Module& m = load.module;
  const uint16_t declared = m.instrument_count;
  // Every instrument takes at least its short header.
  m.instrument_count = static_cast<uint16_t>(
      std::min<uint64_t>(declared, load.in.remaining() / XmInstrumentHeader::SHORT_SIZE + 1));
  if (m.instrument_count == 0) return true;
  if (!load.make_instruments()) return false;
  try {
    w.samples.reserve(64);
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  size_t kept = 0;
  while (kept < m.instruments.size()) {
    try {
      if (!read_instrument(load, w, m.instruments[kept])) break;
    } catch (const std::bad_alloc&) {
      return load.fail(MODULE_ERR_MEMORY);
    }
    ++kept;
  }
  if (kept < declared) {
    load.warn("the file holds %zu of its %u instruments", kept, unsigned{declared});
    m.instruments.resize(kept);
    m.instrument_count = static_cast<uint16_t>(kept);
  }
  return true;
}

// Reads the file's patterns; a file that ends inside them keeps the rows
// that are there, and the patterns after them are empty.
bool read_patterns(ModuleLoad& load, uint16_t file_patterns, uint16_t version) {
  ByteReader& in = load.in;
  Module& m = load.module;
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;

  const uint32_t channels = m.channel_count;
  const uint32_t fixed_header = XmPatternHeader::fixed_size(version);
  std::vector<XmCell> cells;
  uint32_t complete = 0;
  for (uint32_t p = 0; p < m.pattern_count; ++p) {
    cells.clear();
    // A pattern whose header the file does not hold keeps 64 empty rows.
    if (p < file_patterns && in.can_read(fixed_header)) {
      XmPatternHeader h;
      h.read(in, version);
      if (h.size < fixed_header || h.packing != 0) return load.fail(MODULE_ERR_PATTERNS);
      seek_to(in, in.position() + uint64_t{h.size - fixed_header});
      ByteReader data = in.sub(h.packed_size);
      if (!in.ran_out()) ++complete;
      m.pattern_rows[p] = static_cast<uint16_t>(h.rows);
      // Cells in row order while packed bytes remain; a cell cut by the end
      // of the data is dropped.
      const uint64_t grid = uint64_t{h.rows} * channels;
      while (cells.size() < grid && !data.at_end()) {
        XmCell cell;
        if (!xm_unpack_cell(data, cell)) break;
        cells.push_back(cell);
      }
    } else if (p < file_patterns) {
      cut_off(in);
    }
    // Rows past the last cell read as empty at the track's end; longer
    // patterns than the format's own stop their tracks there.
    const uint32_t filled = static_cast<uint32_t>((cells.size() + channels - 1) / channels);
    const uint32_t written =
        std::max(std::min<uint32_t>(m.pattern_rows[p], PATTERN_ROWS_MAX), filled);
    for (uint32_t c = 0; c < channels; ++c) {
      load.trackbuf_reset();
      for (uint32_t r = 0; r < written; ++r) {
        const size_t k = size_t{r} * channels + c;
        if (k < cells.size()) xm_convert_cell(load, cells[k]);
        load.trackbuf_end_row();
      }
      if (!load.store_track(p * channels + c)) return false;
    }
  }
  if (complete < file_patterns)
    load.warn("the file holds %u of its %u patterns", complete, unsigned{file_patterns});
  return true;
}

void make_note_maps(Module& m, const XmWork& w) {
  for (ModuleInstrument& ins : m.instruments)
    for (int n = 0; n < TABLE_NOTES; ++n) {
      const uint16_t sample = ins.note_sample[n];
      if (sample >= w.samples.size()) {
        ins.note_map[n] = NO_NOTE;
        continue;
      }
      const int note = n + w.samples[sample].relative_note;
      ins.note_map[n] = static_cast<uint8_t>(std::clamp(note, 0, HIGHEST_NOTE));
    }
}

bool load_xm(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;
  XmWork w;

  XmFileHeader h;
  if (!in.can_read(XmFileHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  w.version = h.version;
  // A header cut before its tempo reads as tempo 0 here: it is cut, not invalid.
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  if (h.version < OLDEST_VERSION || h.version > VERSION104 || h.tempo == 0)
    return load.fail(MODULE_ERR_FORMAT);
  const std::span<const uint8_t> orders = in.bytes(h.order_room());
  seek_to(in, h.end());
  if (load.ran_out(MODULE_ERR_HEADER)) return false;

  // The order list holds what the header holds; a longer song cannot be meant.
  const uint16_t length = static_cast<uint16_t>(std::min<size_t>(h.song_length, orders.size()));
  h.to_module(m, length);
  if (m.channel_count == 0) return load.fail(MODULE_ERR_FORMAT);
  if (m.channel_count > MODULE_MAX_CHANNELS) return load.fail(MODULE_ERR_HEADER);

  if (!load.make_position_list(uint32_t{length} + 1)) return false;
  m.position_count = length;
  bool extra_pattern = false;
  for (int i = 0; i < length; ++i) {
    uint16_t order = orders[i];
    if (order >= h.patterns) {
      order = h.patterns;
      extra_pattern = true;
    }
    m.positions[i] = order;
  }
  // Tracks and pattern tables are indexed in 16 bits.
  const uint32_t all_patterns = uint32_t{h.patterns} + (extra_pattern ? 1 : 0);
  if ((all_patterns + 1) * m.channel_count > 0xFFFF) return load.fail(MODULE_ERR_HEADER);
  if (all_patterns == 0) return load.fail(MODULE_ERR_FORMAT);
  m.pattern_count = static_cast<uint16_t>(all_patterns);
  m.track_total = static_cast<uint16_t>(all_patterns * m.channel_count);

  uint64_t data_base = 0;
  if (w.version == VERSION104) {
    if (!read_patterns(load, h.patterns, w.version) || !read_instruments(load, w)) return false;
  } else {
    if (!read_instruments(load, w) || !read_patterns(load, h.patterns, w.version)) return false;
    data_base = in.position();
  }

  // A module without samples loads, and plays silence.
  m.sample_count = static_cast<uint16_t>(w.samples.size());
  if (m.sample_count > 0 && !load.make_samples()) return false;
  for (size_t i = 0; i < w.samples.size(); ++i)
    w.samples[i].to_sample(m.samples[i], data_base, in.size());
  make_note_maps(m, w);
  return true;
}

}  // namespace

bool xm_unpack_cell(ByteReader& data, XmCell& cell) {
  cell = XmCell{};
  const uint8_t first = data.u8();
  if (first & 0x80) {
    if (first & 0x01) cell.note = data.u8();
    if (first & 0x02) cell.instrument = data.u8();
    if (first & 0x04) cell.volume = data.u8();
    if (first & 0x08) cell.effect = data.u8();
    if (first & 0x10) cell.parameter = data.u8();
  } else {
    cell.note = first;
    cell.instrument = data.u8();
    cell.volume = data.u8();
    cell.effect = data.u8();
    cell.parameter = data.u8();
  }
  return !data.ran_out();
}

// A cell keeps what the file says, for FastTracker's own replayer
// (player_ft2.cpp): the note (97 and above key off), the instrument, the
// volume-column byte and the effect with its parameter, each as it stands.
// FastTracker reads effect numbers up to 35 (Z); the volume column's values
// below 0x10 do nothing.
void xm_convert_cell(ModuleLoad& load, const XmCell& cell) {
  if (cell.note >= 1 && cell.note <= 96)
    load.trackbuf_op(OP_NOTE, cell.note - 1);
  else if (cell.note > 96)
    load.trackbuf_op(OP_KEY_OFF, 0);
  if (cell.instrument) load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  if (cell.volume >= 0x10) load.trackbuf_vol_effect(VOLFX_XM, cell.volume);
  if ((cell.effect || cell.parameter) && cell.effect <= LAST_EFFECT)
    load.trackbuf_op(OP_XM_EFFECT, (cell.effect << 8) | cell.parameter);
}

const ModuleLoader xm_loader = {
    "XM", "XM (FastTracker 2)", nullptr, test_xm, load_xm, nullptr, read_title,
    "xm",
};
