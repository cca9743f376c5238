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

constexpr size_t kMagicLength = 17;
constexpr size_t kEndByteOffset = 37;
constexpr uint16_t kOldestVersion = 0x0102;
constexpr uint16_t kVersion103 = 0x0103;
constexpr uint16_t kVersion104 = 0x0104;
constexpr int kOrders = 256;
constexpr uint32_t kShortInstrumentHeader = 29;  // size, name, type, sample count
constexpr int kMaxInstrumentSamples = 96;
constexpr int kTableNotes = 96;
constexpr int kEnvelopePoints = 12;
constexpr int kEnvelopeTop = 64;
constexpr int kPatternRowsMax = 256;  // the format's own limit on rows
constexpr uint16_t kNoSample = 0xFFFF;
constexpr uint8_t kNoNote = 255;
constexpr int kHighestNote = MODULE_NOTES - 1;

constexpr uint16_t kXmFlags =
    MODULE_XM_PERIODS | MODULE_INSTRUMENTS | MODULE_BG_SLIDES | MODULE_FT_JUMPS | MODULE_FT_QUIRKS;

bool test_xm(ModuleLoad& load) {
  const ByteReader& in = load.in;
  if (!magic_at(in, 0, "Extended Module: ") || in.size() <= kEndByteOffset) return false;
  ByteReader at = in;
  at.seek(kEndByteOffset);
  return at.u8() == 0x1A;
}

std::optional<std::string> read_title(ModuleLoad& load) {
  load.in.seek(kMagicLength);
  return copy_name(load.in.bytes(21), true);
}

struct SampleHeader {
  uint32_t length = 0;  // bytes
  uint32_t loop_start = 0;
  uint32_t loop_length = 0;
  uint8_t volume = 0;
  int8_t finetune = 0;
  uint8_t type = 0;  // bits 0..1 loop kind, bit 4 16-bit data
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
};

// What the instruments leave for the samples and the note maps.
struct XmWork {
  uint16_t version = 0;
  std::vector<SampleHeader> samples;
  uint64_t data_sum = 0;  // running sum of sample lengths, for the data positions
};

struct EnvelopeFields {
  uint16_t points[kEnvelopePoints][2] = {};
  uint8_t count = 0, sustain = 0, loop_start = 0, loop_end = 0, type = 0;
};

void fill_envelope(ModuleEnvelope& e, const EnvelopeFields& f) {
  e.point_count = std::min<uint8_t>(f.count, kEnvelopePoints);
  for (int k = 0; k < kEnvelopePoints; ++k) {
    e.points[k].tick = static_cast<int16_t>(f.points[k][0]);
    // Envelope values run 0..64; larger ones are not the editor's.
    e.points[k].value = static_cast<int16_t>(std::min<int>(f.points[k][1], kEnvelopeTop) * 4);
  }
  e.flags = f.type & (ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP);
  e.sustain_start = e.sustain_end = f.sustain;
  e.loop_start = f.loop_start;
  e.loop_end = f.loop_end;
  if ((e.flags & ENVELOPE_ON) && e.point_count < 2) e.flags &= static_cast<uint8_t>(~ENVELOPE_ON);
  // A sustain or loop point past the last point is never reached.
  if (e.sustain_start >= e.point_count) e.flags &= static_cast<uint8_t>(~ENVELOPE_SUSTAIN);
  if (e.loop_end >= e.point_count || e.loop_start > e.loop_end)
    e.flags &= static_cast<uint8_t>(~ENVELOPE_LOOP);
}

// Positions from the file are 64-bit sums; one past the file marks the
// reader as ran out.
void seek_to(ByteReader& in, uint64_t position) {
  in.seek(static_cast<size_t>(std::min<uint64_t>(position, SIZE_MAX)));
}

bool read_instrument(ModuleLoad& load, XmWork& w, ModuleInstrument& ins) {
  ByteReader& in = load.in;
  ins.note_sample.fill(kNoSample);
  const uint64_t start = in.position();
  const uint32_t header_size = in.u32le();
  const uint64_t header_end = start + header_size;
  ins.name = copy_name(in.bytes(22), true);
  in.u8();  // type, not used
  const uint16_t sample_count = in.u16le();
  if (load.ran_out(MODULE_ERR_SAMPLE_INFO)) return false;

  if (static_cast<int16_t>(header_size & 0xFFFF) <= static_cast<int16_t>(kShortInstrumentHeader))
    return true;
  if (sample_count == 0 || sample_count > kMaxInstrumentSamples) {
    seek_to(in, header_end);
    return !load.ran_out(MODULE_ERR_SAMPLE_INFO);
  }

  // The fields after the sample count, as far as the header holds them:
  // fields past a short header's end read as 0, and the sample headers start
  // at its end all the same.
  ByteReader fields = in.sub(static_cast<size_t>(std::min<uint64_t>(
      header_end - std::min<uint64_t>(header_end, in.position()), SIZE_MAX)));
  if (load.ran_out(MODULE_ERR_SAMPLE_INFO)) return false;
  fields.u32le();  // sample header size, not used
  std::array<uint8_t, kTableNotes> table{};
  fields.read(table.data(), table.size());
  EnvelopeFields volume, panning;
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
  const uint8_t vibrato_type = fields.u8();
  const uint8_t vibrato_sweep = fields.u8();
  const uint8_t vibrato_depth = fields.u8();
  const uint8_t vibrato_rate = fields.u8();
  const uint16_t fadeout = fields.u16le();

  const size_t first = w.samples.size();
  if (first + sample_count > kNoSample) return load.fail(MODULE_ERR_SAMPLE_INFO);
  for (int n = 0; n < kTableNotes; ++n)
    // An entry past the instrument's own samples names an empty slot.
    if (table[n] < sample_count) ins.note_sample[n] = static_cast<uint16_t>(first + table[n]);
  ins.fadeout = fadeout;
  fill_envelope(ins.volume_envelope, volume);
  fill_envelope(ins.panning_envelope, panning);

  if (w.version == kVersion104) w.data_sum = 0;
  try {
    // Grown 64 headers at a time, whatever the instruments hold.
    if (w.samples.capacity() < first + sample_count)
      w.samples.reserve((first + sample_count + 63) / 64 * 64);
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  for (int i = 0; i < sample_count; ++i) {
    SampleHeader h;
    h.read(in);
    if (load.ran_out(MODULE_ERR_SAMPLE_INFO)) return false;
    h.data_position = w.data_sum;
    w.data_sum += h.length;
    h.vibrato_type = vibrato_type;
    h.vibrato_sweep = vibrato_sweep;
    h.vibrato_depth = static_cast<uint8_t>(std::min(vibrato_depth * 4, 255));
    h.vibrato_rate = vibrato_rate;
    w.samples.push_back(h);
  }
  if (w.version == kVersion104) {
    // The instrument's sample data follows its sample headers.
    const uint64_t here = in.position();
    for (size_t i = first; i < w.samples.size(); ++i) w.samples[i].data_position += here;
    seek_to(in, here + w.data_sum);
  }
  return true;
}

bool read_instruments(ModuleLoad& load, XmWork& w) {
  Module& m = load.module;
  // Every instrument takes at least its short header.
  if (uint64_t{m.instrument_count} * kShortInstrumentHeader > load.in.remaining())
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (!load.make_instruments()) return false;
  for (ModuleInstrument& ins : m.instruments)
    if (!read_instrument(load, w, ins)) return false;
  if (w.samples.empty()) return load.fail(MODULE_ERR_SAMPLE_INFO);
  return true;
}

bool read_patterns(ModuleLoad& load, uint16_t file_patterns, uint16_t version) {
  ByteReader& in = load.in;
  Module& m = load.module;
  const uint32_t fixed_header = version == kOldestVersion ? 8 : 9;
  if (uint64_t{file_patterns} * fixed_header > in.remaining()) return load.fail(MODULE_ERR_PATTERNS);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;

  const uint32_t channels = m.channel_count;
  std::vector<XmCell> cells;
  for (uint32_t p = 0; p < file_patterns; ++p) {
    const uint32_t header_size = in.u32le();
    const uint8_t packing = in.u8();
    const uint32_t rows = version == kOldestVersion ? in.u8() + 1u : in.u16le();
    const uint16_t packed_size = in.u16le();
    if (load.ran_out(MODULE_ERR_PATTERNS)) return false;
    if (header_size < fixed_header || packing != 0) return load.fail(MODULE_ERR_PATTERNS);
    in.skip(header_size - fixed_header);
    ByteReader data = in.sub(packed_size);
    if (load.ran_out(MODULE_ERR_PATTERNS)) return false;
    m.pattern_rows[p] = static_cast<uint16_t>(rows);

    // Cells in row order while packed bytes remain; each takes at least one.
    cells.clear();
    const uint64_t grid = uint64_t{rows} * channels;
    while (cells.size() < grid && !data.at_end()) {
      XmCell cell;
      if (!xm_unpack_cell(data, cell)) return load.fail(MODULE_ERR_PATTERNS);
      cells.push_back(cell);
    }
    // Rows past the last cell read as empty at the track's end; longer
    // patterns than the format's own stop their tracks there.
    const uint32_t filled = static_cast<uint32_t>((cells.size() + channels - 1) / channels);
    const uint32_t written = std::max(std::min<uint32_t>(rows, kPatternRowsMax), filled);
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
  // The pattern that stands in for orders past the last one: 64 empty rows.
  for (uint32_t p = file_patterns; p < m.pattern_count; ++p) {
    for (uint32_t c = 0; c < channels; ++c) {
      load.trackbuf_reset();
      for (uint32_t r = 0; r < m.pattern_rows[p]; ++r) load.trackbuf_end_row();
      if (!load.store_track(p * channels + c)) return false;
    }
  }
  return true;
}

void fill_samples(ModuleLoad& load, const XmWork& w, uint64_t data_base) {
  Module& m = load.module;
  const uint64_t file_size = load.in.size();
  for (size_t i = 0; i < w.samples.size(); ++i) {
    const SampleHeader& h = w.samples[i];
    ModuleSample& s = m.samples[i];
    const bool sixteen = h.type & 0x10;
    const unsigned shift = sixteen ? 1 : 0;
    const uint64_t loop_end = uint64_t{h.loop_start} + h.loop_length;
    s.name = copy_name(h.name, true);
    s.length = h.length >> shift;
    s.loop_start = h.loop_start >> shift;
    s.loop_end = static_cast<uint32_t>(std::min<uint64_t>(loop_end >> shift, UINT32_MAX));
    s.volume = std::min<uint8_t>(h.volume, 64);
    s.speed = h.finetune + 128;
    s.panning = h.panning;
    // Data the file cannot hold starts at its end, and so loads as nothing.
    s.file_offset = static_cast<uint32_t>(
        std::min<uint64_t>({h.data_position + data_base, file_size, UINT32_MAX}));
    s.vibrato_type = h.vibrato_type;
    s.vibrato_sweep = h.vibrato_sweep;
    s.vibrato_depth = h.vibrato_depth;
    s.vibrato_rate = h.vibrato_rate;
    s.flags = SAMPLE_OWN_PANNING | SAMPLE_DELTA | SAMPLE_SIGNED;
    const int loop_kind = h.type & 3;
    if (loop_kind != 0) s.flags |= SAMPLE_LOOP;
    if (loop_kind & 2) s.flags |= SAMPLE_BIDI;
    if (sixteen) s.flags |= SAMPLE_16BIT;
  }
}

void make_note_maps(Module& m, const XmWork& w) {
  for (ModuleInstrument& ins : m.instruments)
    for (int n = 0; n < kTableNotes; ++n) {
      const uint16_t sample = ins.note_sample[n];
      if (sample >= w.samples.size()) {
        ins.note_map[n] = kNoNote;
        continue;
      }
      const int note = n + w.samples[sample].relative_note;
      ins.note_map[n] = static_cast<uint8_t>(std::clamp(note, 0, kHighestNote));
    }
}

std::string format_name_of(std::span<const uint8_t> tracker, uint16_t version) {
  std::string name = copy_name(tracker, true);
  if (name.empty()) name = "Unknown tracker";
  char text[96];
  std::snprintf(text, sizeof text, "%s (XM format %d.%02d)", name.c_str(), version >> 8,
                version & 0xFF);
  return text;
}

bool load_xm(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;
  XmWork w;

  in.skip(kMagicLength);
  const std::span<const uint8_t> song_name = in.bytes(20);
  in.u8();  // 0x1A
  const std::span<const uint8_t> tracker = in.bytes(20);
  w.version = in.u16le();
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  if (w.version < kOldestVersion || w.version > kVersion104) return load.fail(MODULE_ERR_FORMAT);
  in.u32le();  // header size: the orders always end the header
  const uint16_t song_length = in.u16le();
  const uint16_t restart = in.u16le();
  const uint16_t channels = in.u16le();
  const uint16_t patterns = in.u16le();
  const uint16_t instruments = in.u16le();
  const uint16_t header_flags = in.u16le();
  const uint16_t speed = in.u16le();
  const uint16_t tempo = in.u16le();
  // A header cut before its tempo reads as tempo 0 here: it is cut, not invalid.
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  if (tempo == 0) return load.fail(MODULE_ERR_FORMAT);
  const std::span<const uint8_t> orders = in.bytes(kOrders);
  if (load.ran_out(MODULE_ERR_HEADER)) return false;

  m.initial_speed = static_cast<uint8_t>(speed & 0xFF);
  m.initial_tempo = tempo;
  m.format_name = format_name_of(tracker, w.version);
  m.channel_count = static_cast<uint8_t>(channels & 0xFF);
  if (m.channel_count == 0) return load.fail(MODULE_ERR_FORMAT);
  if (m.channel_count > MODULE_MAX_CHANNELS) return load.fail(MODULE_ERR_HEADER);
  m.name = copy_name(song_name, true);
  // The order list holds 256 entries; a longer song cannot be meant.
  const uint16_t length = std::min<uint16_t>(song_length, kOrders);
  m.restart_position = restart < length ? restart : 0;
  m.instrument_count = instruments;
  m.flags = kXmFlags | ((header_flags & 1) ? MODULE_LINEAR : 0);
  m.channel_volume.fill(64);

  if (!load.make_position_list(uint32_t{length} + 1)) return false;
  m.position_count = length;
  bool extra_pattern = false;
  for (int i = 0; i < length; ++i) {
    uint16_t order = orders[i];
    if (order >= patterns) {
      order = patterns;
      extra_pattern = true;
    }
    m.positions[i] = order;
  }
  // Tracks and pattern tables are indexed in 16 bits.
  const uint32_t all_patterns = uint32_t{patterns} + (extra_pattern ? 1 : 0);
  if ((all_patterns + 1) * m.channel_count > 0xFFFF) return load.fail(MODULE_ERR_HEADER);
  m.pattern_count = static_cast<uint16_t>(all_patterns);
  m.track_total = static_cast<uint16_t>(all_patterns * m.channel_count);

  uint64_t data_base = 0;
  if (w.version == kVersion104) {
    if (!read_patterns(load, patterns, w.version) || !read_instruments(load, w)) return false;
  } else {
    if (!read_instruments(load, w) || !read_patterns(load, patterns, w.version)) return false;
    data_base = in.position();
  }

  m.sample_count = static_cast<uint16_t>(w.samples.size());
  if (!load.make_samples()) return false;
  fill_samples(load, w, data_base);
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

namespace {

void convert_volume_column(ModuleLoad& load, uint8_t v) {
  if (v >= 0x10 && v <= 0x50) {
    load.trackbuf_pt_effect(0xC, v - 0x10);
    return;
  }
  const int x = v & 0x0F;
  switch (v >> 4) {
    case 0x6: if (x) load.trackbuf_op(OP_XM_VOLUME_SLIDE, x); break;        // down
    case 0x7: if (x) load.trackbuf_op(OP_XM_VOLUME_SLIDE, x << 4); break;   // up
    case 0x8: load.trackbuf_pt_effect(0xE, 0xB0 + x); break;                // fine down
    case 0x9: load.trackbuf_pt_effect(0xE, 0xA0 + x); break;                // fine up
    case 0xA: load.trackbuf_pt_effect(0x4, x << 4); break;                  // vibrato speed
    case 0xB: load.trackbuf_pt_effect(0x4, x); break;                       // vibrato depth
    case 0xC: load.trackbuf_pt_effect(0x8, x << 4); break;                  // panning
    case 0xD: if (x) load.trackbuf_op(OP_XM_PANNING_SLIDE, x); break;       // left
    case 0xE: if (x) load.trackbuf_op(OP_XM_PANNING_SLIDE, x << 4); break;  // right
    case 0xF: load.trackbuf_pt_effect(0x3, x << 4); break;                  // tone portamento
    default: break;
  }
}

void convert_effect(ModuleLoad& load, int e, int p) {
  const int x = p & 0x0F;
  switch (e) {
    case 0x4: load.trackbuf_op(OP_XM_VIBRATO, p); return;
    case 0xA: load.trackbuf_op(OP_XM_VOLUME_SLIDE, p); return;
    case 0xE:
      switch (p >> 4) {
        case 0x1: load.trackbuf_op(OP_XM_FINE_PORTA_UP, x); return;
        case 0x2: load.trackbuf_op(OP_XM_FINE_PORTA_DOWN, x); return;
        case 0xA: load.trackbuf_op(OP_XM_FINE_VOLUME_UP, x); return;
        case 0xB: load.trackbuf_op(OP_XM_FINE_VOLUME_DOWN, x); return;
        default: load.trackbuf_pt_effect(0xE, p); return;
      }
    case 'G' - 'A' + 10: load.trackbuf_op(OP_XM_GLOBAL_VOLUME, std::min(p, 64)); return;
    case 'H' - 'A' + 10: load.trackbuf_op(OP_XM_GLOBAL_SLIDE, p); return;
    case 'K' - 'A' + 10: load.trackbuf_op(OP_KEY_FADE, p); return;
    case 'L' - 'A' + 10: load.trackbuf_op(OP_XM_ENVELOPE_POSITION, p); return;
    case 'P' - 'A' + 10: load.trackbuf_op(OP_XM_PANNING_SLIDE, p); return;
    case 'R' - 'A' + 10: load.trackbuf_op(OP_S3M_RETRIGGER, p); return;
    case 'T' - 'A' + 10: load.trackbuf_op(OP_S3M_TREMOR, p); return;
    case 'X' - 'A' + 10:
      if ((p >> 4) == 1) load.trackbuf_op(OP_XM_EXTRA_FINE_UP, x);
      else if ((p >> 4) == 2) load.trackbuf_op(OP_XM_EXTRA_FINE_DOWN, x);
      return;
    case 0xD:
      // The pattern-break row is written in decimal digits.
      if (p < 160 && x <= 9) p = (p >> 4) * 10 + x;
      load.trackbuf_pt_effect(0xD, p);
      return;
    default:
      if (e <= 0xF) load.trackbuf_pt_effect(e, p);
      return;
  }
}

}  // namespace

void xm_convert_cell(ModuleLoad& load, const XmCell& cell) {
  if (cell.note >= 1 && cell.note <= 96)
    load.trackbuf_op(OP_NOTE, cell.note - 1);
  else if (cell.note > 96)
    load.trackbuf_op(OP_KEY_FADE, 0);
  if (cell.instrument) load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  convert_volume_column(load, cell.volume);
  convert_effect(load, cell.effect, cell.parameter);
}

const ModuleLoader xm_loader = {
    "XM", "XM (FastTracker 2)", nullptr, test_xm, load_xm, nullptr, read_title,
    "xm",
};
