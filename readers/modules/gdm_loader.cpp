// General DigiMusic modules (little-endian), the format that the 2GDM
// converter writes from S3M, MOD and other files.  The header points with
// absolute offsets to the order list, the patterns, the sample headers and
// the sample data; patterns are packed, up to 32 channels of 64 rows, with up
// to four effects a cell.
#include <algorithm>
#include <array>
#include <vector>

#include "readers/modules/module_formats.h"

namespace {

// Turns a GDM file into the player's Module. load_gdm fills the counts from the header, then takes
// orders, sample headers and patterns in turn, each through its own copy of the reader, since each
// has its own absolute offset. A pattern is unpacked into a grid of rows and channels, which is
// then walked one channel at a time; every cell becomes opcodes in the load's track buffer, and
// the buffer is stored as one track.
constexpr int CHANNELS = 32;
constexpr int ROWS = 64;
constexpr int SLOTS = 4;
constexpr uint8_t kEmpty = 255;
constexpr uint8_t UNUSED_CHANNEL = 255;

struct GdmHeader {
  static constexpr size_t SIZE = 157;

  std::span<const uint8_t> title;
  uint8_t major = 0, minor = 0;
  std::array<uint8_t, CHANNELS> pannings{};
  uint8_t master_volume = 0, speed = 0, tempo = 0;
  uint32_t order_offset = 0, pattern_offset = 0, sample_offset = 0, data_offset = 0;
  uint8_t orders = 0, patterns = 0, samples = 0;  // each the count - 1

  void read(ByteReader& in) {
    in.skip(4);  // "GDM" 0xFE
    title = in.bytes(32);
    in.skip(32 + 3 + 4);  // musician, 13 10 26, "GMFS"
    major = in.u8();
    minor = in.u8();
    in.skip(2 + 2);  // tracker identifier and version
    in.read(pannings.data(), pannings.size());
    master_volume = in.u8();
    speed = in.u8();
    tempo = in.u8();
    in.skip(2);  // format origin
    order_offset = in.u32le();
    orders = in.u8();
    pattern_offset = in.u32le();
    patterns = in.u8();
    sample_offset = in.u32le();
    data_offset = in.u32le();
    samples = in.u8();
    in.skip(20);  // message, scroller and graphic
  }

  void to_module(Module& m) const {
    m.format_name = "General DigiMusic 1.xx";
    m.format_name[18] = static_cast<char>('0' + major % 10);
    m.format_name[20] = static_cast<char>('0' + minor / 10 % 10);
    m.format_name[21] = static_cast<char>('0' + minor % 10);
    m.name = copy_name(title, false);
    // The count bytes hold one less than the count, so 255 means 256 patterns, too many for a
    // byte.
    m.pattern_count = static_cast<uint16_t>(patterns + 1);
    m.instrument_count = m.sample_count = static_cast<uint16_t>(samples + 1);
    m.restart_position = 0;
    m.initial_speed = speed;
    m.initial_tempo = tempo;
    m.initial_volume = static_cast<uint8_t>(master_volume * 2);
    m.flags |= MODULE_S3M_SLIDES;
  }
};

// A pan byte of the format: 0..15 left to right, 16 surround.
uint16_t panning_of(uint8_t p) {
  // Multiplying by 17 spreads 0..15 over 0..255: 8 gives 136 and 15 gives 255.
  if (p <= 15) return static_cast<uint16_t>(p * 17);
  if (p == 16) return MODULE_PANNING_SURROUND;
  // Any other byte falls back to the centre, the 255 of an unused channel included.
  return 128;
}

struct GdmSampleHeader {
  static constexpr size_t SIZE = 62;

  std::span<const uint8_t> name;
  uint32_t length = 0, loop_begin = 0, loop_end = 0;  // bytes
  uint8_t flags = 0;  // bit 0 loop, bit 1 16-bit, bit 3 own panning, bit 4 stereo
  uint16_t speed = 0;
  uint8_t volume = 0, panning = 0;

  void read(ByteReader& in) {
    name = in.bytes(32);
    in.skip(12 + 1);  // file name, memory handle
    length = in.u32le();
    loop_begin = in.u32le();
    loop_end = in.u32le();
    flags = in.u8();
    speed = in.u16le();
    volume = in.u8();
    panning = in.u8();
  }

  // Lengths and loops count bytes: a 16-bit or stereo frame takes more.
  void to_sample(ModuleSample& s, uint32_t data_position) const {
    s.name = copy_name(name, false);
    s.speed = speed;
    s.volume = std::min<uint8_t>(volume, 64);
    s.panning = static_cast<int16_t>(panning_of(panning));
    if ((flags & 0x08) && panning <= 16) s.flags |= SAMPLE_OWN_PANNING;
    // One halving for 16-bit data and one for stereo: 4000 bytes of 16-bit stereo are 1000 frames.
    // The loop end is then held to the shortened length.
    const unsigned shift = ((flags & 0x02) ? 1 : 0) + ((flags & 0x10) ? 1 : 0);
    s.length = length >> shift;
    s.loop_start = loop_begin >> shift;
    s.loop_end = std::min(loop_end >> shift, s.length);
    s.file_offset = data_position;
    if (flags & 0x01) s.flags |= SAMPLE_LOOP;
    if (flags & 0x02) s.flags |= SAMPLE_16BIT;
    if (flags & 0x10) s.flags |= SAMPLE_STEREO;
  }
};

struct GdmCell {
  uint8_t note = kEmpty, instrument = kEmpty;
  std::array<uint8_t, SLOTS> type{kEmpty, kEmpty, kEmpty, kEmpty};
  std::array<uint8_t, SLOTS> value{};
};
using GdmPattern = std::array<std::array<GdmCell, CHANNELS>, ROWS>;

bool test(ModuleLoad& load) {
  return magic_at(load.in, 0, "GDM\xFE") && magic_at(load.in, 71, "GMFS");
}

std::optional<std::string> read_title(ModuleLoad& load) {
  if (!load.in.seek(4) || !load.in.can_read(32)) return std::nullopt;
  return copy_name(load.in.bytes(32).first(28), false);
}

// Reads the packed rows of the pattern at the reader's position.  False
// when the file ends inside it.
bool read_pattern(ByteReader& in, GdmPattern& pattern) {
  // load_gdm passes the same grid for each pattern, so the last one's cells must go first; rows
  // that the data never reaches then stay empty.
  for (auto& row : pattern) row.fill(GdmCell{});
  const uint16_t size = in.u16le();
  if (in.ran_out()) return false;
  // The stored size counts its own two bytes, so 100 means 98 bytes of packed data. A size below 2
  // gives an empty pattern, not an error.
  ByteReader data = in.sub(size >= 2 ? size - 2u : 0u);
  if (in.ran_out()) return false;
  int row = 0;
  while (!data.at_end()) {
    // A zero byte ends the row. Otherwise the low five bits name the channel, 0x20 announces note
    // and instrument, and 0x40 a chain of effects: 0x63 has both, for channel 3.
    const uint8_t flag = data.u8();
    if (flag == 0) {
      ++row;
      continue;
    }
    GdmCell cell;
    if (flag & 0x20) {
      cell.note = data.u8() & 0x7F;
      cell.instrument = data.u8();
    }
    if (flag & 0x40) {
      for (;;) {
        const uint8_t effect = data.u8();
        const uint8_t value = data.u8();
        // Bits 6 and 7 choose the slot, bit 5 says that another effect follows, and the low five
        // bits are the type: 0x6A is type 10 in slot 1 with more to come. A slot named twice keeps
        // the later effect.
        const int slot = effect >> 6;
        cell.type[slot] = effect & 0x1F;
        cell.value[slot] = value;
        // The ran_out test ends the chain on truncated data, whatever the reads past the end
        // return.
        if (!(effect & 0x20) || data.ran_out()) break;
      }
    }
    if (data.ran_out()) return false;
    // Rows past the 64 of a pattern are dropped.
    if ((flag & 0x60) && row < ROWS) pattern[row][flag & 31] = cell;
  }
  return true;
}

// The high nibble of v is the sub-command, the low one its argument. Slides become S3M parameters,
// in which an F or E nibble marks the fine and extra fine forms: 0x13 gives a portamento up of
// 0xF3, and 0xA3 a volume slide of 0x3F.
void convert_extended(ModuleLoad& load, int v) {
  const int x = v & 15;
  switch (v >> 4) {
    case 0x1: load.trackbuf_op(OP_S3M_PORTA_UP, 0xF0 | x); break;          // fine up
    case 0x2: load.trackbuf_op(OP_S3M_PORTA_DOWN, 0xF0 | x); break;        // fine down
    case 0x3: case 0x4: case 0x5: case 0x7:                                // glissando,
      load.trackbuf_pt_effect(0xE, v);                                     // waveforms,
      break;                                                               // finetune
    case 0x6: load.trackbuf_op(OP_IT_SPECIAL, 0xB0 | x); break;            // pattern loop
    case 0x8: load.trackbuf_pt_effect(0x8, x * 17); break;                 // panning
    case 0x9: load.trackbuf_op(OP_S3M_PORTA_DOWN, 0xE0 | x); break;
    case 0xA: load.trackbuf_op(OP_S3M_VOLUME_SLIDE, (x << 4) | 0x0F); break;  // fine up
    case 0xB: load.trackbuf_op(OP_S3M_VOLUME_SLIDE, 0xF0 | x); break;         // fine down
    case 0xC: case 0xD: case 0xE: load.trackbuf_pt_effect(0xE, v); break;  // cut, delays
    default: break;
  }
}

void convert_effect(ModuleLoad& load, int type, int v) {
  switch (type) {
    case 1: load.trackbuf_op(OP_S3M_PORTA_UP, v); break;
    case 2: load.trackbuf_op(OP_S3M_PORTA_DOWN, v); break;
    case 3: load.trackbuf_op(OP_IT_TONE_PORTA, v); break;
    case 4: load.trackbuf_op(OP_IT_VIBRATO, v); break;
    // The value belongs to the volume slide. The portamento gets 0, which in S3M and IT effects
    // means to go on at the last speed; case 6 treats the vibrato alike.
    case 5:
      load.trackbuf_op(OP_IT_TONE_PORTA, 0);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, v);
      break;
    case 6:
      load.trackbuf_op(OP_IT_VIBRATO, 0);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, v);
      break;
    case 7: load.trackbuf_op(OP_S3M_TREMOLO, v); break;
    case 8: load.trackbuf_op(OP_S3M_TREMOR, v); break;
    case 9: load.trackbuf_pt_effect(0x9, v); break;
    case 10: load.trackbuf_op(OP_S3M_VOLUME_SLIDE, v); break;
    case 11: load.trackbuf_pt_effect(0xB, v); break;
    case 12: load.trackbuf_pt_effect(0xC, v); break;
    case 13: load.trackbuf_pt_effect(0xD, v); break;
    case 14: convert_extended(load, v); break;
    case 15: load.trackbuf_op(OP_S3M_SPEED, v); break;
    case 16: load.trackbuf_pt_effect(0x0, v); break;
    case 18: load.trackbuf_op(OP_S3M_RETRIGGER, v); break;
    case 19: load.trackbuf_op(OP_XM_GLOBAL_VOLUME, v); break;
    case 20: load.trackbuf_op(OP_IT_FINE_VIBRATO, v); break;
    case 30:  // panning, 0..15 and 16 surround
      if (v == 16) load.trackbuf_op(OP_IT_SPECIAL, 0x91);
      else if (v < 16) load.trackbuf_pt_effect(0x8, v * 17);
      break;
    // Speed has a type of its own, 15, so a tempo of 31 or less is ignored here.
    case 31:
      if (v > 31) load.trackbuf_op(OP_S3M_TEMPO, v);
      break;
    default: break;
  }
}

// Emits instrument, note and effects in that order, the effects by slot number and not as the file
// lists them. Instruments count from 1 in the file; 0 means none, as kEmpty does.
void convert_cell(ModuleLoad& load, const GdmCell& cell) {
  if (cell.instrument != 0 && cell.instrument != kEmpty)
    load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  if (cell.note != kEmpty) {
    // The high nibble is the octave, the low the semitone counted from 1.
    const int note = (cell.note & 15) + (cell.note >> 4) * 12 - 1;
    // 0x41 gives 1 + 48 - 1 = 48, while a zero byte gives -1 and is dropped.
    if (note >= 0 && note < MODULE_NOTES) load.trackbuf_op(OP_NOTE, note);
  }
  for (int slot = 0; slot < SLOTS; ++slot)
    if (cell.type[slot] != kEmpty) convert_effect(load, cell.type[slot], cell.value[slot]);
}

bool load_gdm(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;
  if (in.size() > UINT32_MAX) return load.fail(MODULE_ERR_HEADER);  // offsets are 32-bit
  GdmHeader h;
  if (!in.can_read(GdmHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  if (h.orders == 255) return load.fail(MODULE_ERR_PATTERNS);
  h.to_module(m);

  // Orders 254 and 255 mark no pattern and are left out.
  ByteReader orders = in;
  if (!orders.seek(h.order_offset) || !orders.can_read(h.orders + 1u))
    return load.fail(MODULE_ERR_HEADER);
  if (!load.make_position_list(h.orders + 1u)) return false;
  uint16_t count = 0;
  for (int i = 0; i <= h.orders; ++i) {
    const uint8_t order = orders.u8();
    // An order past the last pattern is kept as the number just after that pattern: with 10
    // patterns, 200 becomes 10. count moves only for kept orders, so the list closes up over the
    // skipped ones.
    if (order < 254) m.positions[count++] = std::min<uint16_t>(order, m.pattern_count);
  }
  m.position_count = count;

  if (!load.make_samples()) return false;
  ByteReader headers = in;
  if (!headers.seek(h.sample_offset) || !headers.can_read(GdmSampleHeader::SIZE * m.sample_count))
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  // Sample data lies back to back in the order of the headers. The sum takes the byte lengths, not
  // the shifted ones, and has 64 bits so that huge lengths cannot wrap it round to a low offset.
  uint64_t data = h.data_offset;
  for (ModuleSample& s : m.samples) {
    GdmSampleHeader sh;
    sh.read(headers);
    // Data the file does not hold starts at its end, and so loads as nothing.
    sh.to_sample(s, static_cast<uint32_t>(std::min<uint64_t>(data, in.size())));
    data += sh.length;
  }

  // The highest used channel sets the count, and unused ones below it stay, panned to the centre:
  // pan bytes on channels 0 and 5 alone give 6 channels. With none in use, one channel remains.
  int channels = 1;
  for (int c = 0; c < CHANNELS; ++c)
    if (h.pannings[c] != UNUSED_CHANNEL) channels = c + 1;
  m.channel_count = static_cast<uint8_t>(channels);
  for (int c = 0; c < channels; ++c) m.channel_panning[c] = panning_of(h.pannings[c]);
  m.track_total = static_cast<uint16_t>(channels * m.pattern_count);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;

  ByteReader patterns = in;
  if (!patterns.seek(h.pattern_offset)) return load.fail(MODULE_ERR_PATTERNS);
  GdmPattern pattern;
  for (uint32_t p = 0; p < m.pattern_count; ++p) {
    if (!read_pattern(patterns, pattern)) return load.fail(MODULE_ERR_PATTERNS);
    for (int c = 0; c < channels; ++c) {
      load.trackbuf_reset();
      for (int r = 0; r < ROWS; ++r) {
        convert_cell(load, pattern[r][c]);
        load.trackbuf_end_row();
      }
      // Tracks are numbered pattern by pattern: with 6 channels, channel 3 of pattern 2 is track
      // 15.
      if (!load.store_track(p * channels + c)) return false;
    }
  }
  return true;
}

}  // namespace

// The null entries stand where imf_loader has its init and cleanup; this loader keeps nothing in
// reader_state.
const ModuleLoader gdm_loader = {
    "GDM", "GDM (General DigiMusic)", nullptr, test, load_gdm, nullptr, read_title, "gdm",
};
