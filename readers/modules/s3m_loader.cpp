// Scream Tracker 3 modules (and the S3M files of other trackers): a 96-byte
// header, the order list, paragraph pointers to the sample headers and the
// packed patterns, and sample data wherever the sample headers point.
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "readers/modules/module_formats.h"
#include "readers/modules/scream_common.h"

namespace {

// The title's 28 bytes, 4 more and six 16-bit words come before the tag: 28 + 4 + 12 = 44.
constexpr size_t TAG_OFFSET = 44;
constexpr size_t TITLE_SIZE = 28;
constexpr uint8_t PANNING_MARKER = 252;
constexpr uint8_t FIRST_DISABLED_SETTING = 32;
constexpr uint8_t FIRST_RIGHT_SETTING = 8;
constexpr uint16_t HEADER_FAST_SLIDES = 0x40;
constexpr uint16_t FAST_SLIDE_VERSION = 0x1300;  // Scream Tracker 3.00 always slid fast

struct S3mHeader {
  static constexpr size_t SIZE = 96;

  std::array<uint8_t, TITLE_SIZE> title{};
  uint16_t order_count = 0;
  uint16_t instrument_count = 0;
  uint16_t pattern_count = 0;
  uint16_t flags = 0;
  uint16_t version = 0;
  uint16_t sample_format = 0;  // 1 signed, otherwise unsigned
  uint8_t global_volume = 0;
  uint8_t initial_speed = 0;
  uint8_t initial_tempo = 0;
  uint8_t panning_marker = 0;
  std::array<uint8_t, SCREAM_FILE_CHANNELS> channel_settings{};

  // The caller checks first that SIZE bytes are left. Every field is taken in file order, so the
  // skips matter as much as the reads: one byte more or less would shift all that follows, the
  // order list included.
  void read(ByteReader& in) {
    in.read(title.data(), title.size());
    in.skip(4);  // 0x1A, file type, two unused bytes
    order_count = in.u16le();
    instrument_count = in.u16le();
    pattern_count = in.u16le();
    flags = in.u16le();
    version = in.u16le();
    sample_format = in.u16le();
    in.skip(4);  // "SCRM"
    global_volume = in.u8();
    initial_speed = in.u8();
    initial_tempo = in.u8();
    in.skip(2);  // master volume, ultra click
    panning_marker = in.u8();
    in.skip(10);  // unused, special
    in.read(channel_settings.data(), channel_settings.size());
  }

  void to_module(Module& m) const {
    m.name = copy_name(title, false);
    m.pattern_count = pattern_count;
    m.restart_position = 0;
    m.instrument_count = m.sample_count = instrument_count;
    m.initial_speed = initial_speed;
    m.initial_tempo = initial_tempo;
    // The file counts 0..64 and the module 0..128, so a full 64 becomes 128.
    m.initial_volume = static_cast<uint8_t>(global_volume * 2);
    m.flags = MODULE_PT_MEMORY;
    if (version == FAST_SLIDE_VERSION || (flags & HEADER_FAST_SLIDES)) m.flags |= MODULE_S3M_SLIDES;
  }

  ScreamSampleStyle sample_style() const {
    return sample_format == 1 ? ScreamSampleStyle::S3M_SIGNED : ScreamSampleStyle::S3M_UNSIGNED;
  }
};

// Lives in the load's reader_state from init to cleanup. The one pattern buffer is overwritten by
// each read_pattern, so its cells and channel mask must be used before the next pattern is read.
struct S3mState : LoaderState {
  S3mHeader header;
  std::vector<uint16_t> sample_pointers;
  std::vector<uint16_t> pattern_pointers;
  std::array<uint8_t, SCREAM_FILE_CHANNELS> panning_table{};
  std::array<int, SCREAM_FILE_CHANNELS> channel_map{};  // file channel -> module channel, -1
  ScreamPattern pattern;
};

S3mState& state_of(ModuleLoad& load) { return static_cast<S3mState&>(*load.reader_state); }

char digit(int n) { return static_cast<char>(n < 10 ? '0' + n : 'A' + n - 10); }

// The tracker that wrote the file, by the version field (tracker in the high
// nibble, then three version digits).
std::string tracker_name(uint16_t v) {
  static const char* const NAMES[] = {
      "Screamtracker x.xx",
      "Imago Orpheus x.xx (S3M format)",
      "Impulse Tracker x.xx (S3M format)",
      "Unknown tracker x.xx (S3M format)",
      "Impulse Tracker 2.14p3 (S3M format)",
      "Impulse Tracker 2.14p4 (S3M format)",
  };
  const int tracker = v >> 12;
  int entry;
  // Only trackers 1 to 3 have names of their own. The two late Impulse Tracker versions are
  // matched by their whole number, since their names are fixed and take no digits.
  if (tracker == 0 || tracker > 3)
    entry = 3;
  else if (v >= 0x3217)
    entry = 5;
  else if (v == 0x3216)
    entry = 4;
  else
    entry = tracker - 1;
  std::string name = NAMES[entry];
  if (entry <= 3) {
    // The place of the first x in the name; the dot after it is stepped over. Version 0x1320 is
    // tracker 1 with the digits 3, 2 and 0, which gives "Screamtracker 3.20".
    const size_t at = entry <= 1 ? 14 : 16;
    name[at] = digit((v >> 8) & 15);
    name[at + 2] = digit((v >> 4) & 15);
    name[at + 3] = digit(v & 15);
  }
  return name;
}

bool init(ModuleLoad& load) {
  try {
    load.reader_state = std::make_unique<S3mState>();
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  // Zero is a valid channel and a valid position, so both tables need -1 for "none" before
  // anything looks into them.
  state_of(load).channel_map.fill(-1);
  load.s3mit.position_lookup.fill(-1);
  return true;
}

void cleanup(ModuleLoad& load) { load.reader_state.reset(); }

bool test(ModuleLoad& load) { return magic_at(load.in, TAG_OFFSET, "SCRM"); }

std::optional<std::string> read_title(ModuleLoad& load) {
  load.in.seek(0);
  if (!load.in.can_read(TITLE_SIZE)) return std::nullopt;
  return copy_name(load.in.bytes(TITLE_SIZE), false);
}

// The whole table is checked for before the vector grows, so a file that is too short leaves the
// vector as it was.
bool read_pointers(ByteReader& in, std::vector<uint16_t>& pointers, size_t count) {
  if (!in.can_read(2 * count)) return false;
  pointers.resize(count);
  for (uint16_t& p : pointers) p = in.u16le();
  return true;
}

// The header, the order list, the pointers and the panning table.
bool read_tables(ModuleLoad& load, bool curious) {
  S3mState& st = state_of(load);
  ByteReader& in = load.in;
  Module& m = load.module;
  S3mHeader& h = st.header;
  if (!in.can_read(S3mHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  h.to_module(m);

  // The order state holds 255 entries; orders past them are read over.
  if (!in.can_read(h.order_count)) return load.fail(MODULE_ERR_HEADER);
  const std::span<const uint8_t> orders = in.bytes(h.order_count);
  load.s3mit.orders.assign(orders.begin(),
                           orders.begin() + std::min<size_t>(orders.size(), S3MIT_MAX_ORDERS));
  // An order for a pattern the file does not hold becomes an end mark, while 254, the skip mark,
  // stays. With 10 patterns, order 12 turns into 255. This has to come before the position list is
  // built, which stops at end marks.
  for (uint16_t& order : load.s3mit.orders)
    if (order >= m.pattern_count && order < 254) order = 255;
  if (!s3mit_build_positions(load, curious ? 1 : 0)) return false;

  if (!read_pointers(in, st.sample_pointers, h.instrument_count) ||
      !read_pointers(in, st.pattern_pointers, h.pattern_count))
    return load.fail(MODULE_ERR_HEADER);
  // The table is in the file only when the marker says so. Without it map_channels does not look
  // at the table and pans by the channel settings alone.
  if (h.panning_marker == PANNING_MARKER) in.read(st.panning_table.data(), st.panning_table.size());
  return !load.ran_out(MODULE_ERR_HEADER);
}

// Reads pattern p into the state's buffer; a pointer of 0 is a pattern the
// file does not hold, which plays empty.
bool read_pattern(ModuleLoad& load, ScreamPatternReader& reader, size_t p) {
  S3mState& st = state_of(load);
  const uint16_t pointer = st.pattern_pointers[p];
  if (pointer == 0) {
    // The buffer still holds the pattern read before, so both the cells and the mask have to be
    // cleared by hand.
    for (auto& row : st.pattern.cells) row.fill(ScreamCell{});
    st.pattern.channels_with_entries = 0;
    return true;
  }
  // A pointer counts paragraphs of 16 bytes. The two bytes stepped over are the packed length,
  // which is not used here.
  if (!load.in.seek(scream_paragraph(pointer) + 2)) return load.fail(MODULE_ERR_PATTERNS);
  return reader.read(load, st.pattern);
}

// Module channels are the enabled file channels that some pattern uses, in
// file order.
bool map_channels(ModuleLoad& load) {
  S3mState& st = state_of(load);
  const S3mHeader& h = st.header;
  Module& m = load.module;
  uint32_t used = 0;
  ScreamPatternReader reader(load.in.size(), h.pattern_count);
  ScreamPointerMemo first;
  for (size_t p = 0; p < h.pattern_count; ++p) {
    // Patterns that share a pointer have the same cells, so reading the first of them is enough
    // for the mask.
    if (first.earlier(st.pattern_pointers[p], p) >= 0) continue;
    if (!read_pattern(load, reader, p)) return false;
    used |= st.pattern.channels_with_entries;
  }
  st.channel_map.fill(-1);
  m.channel_count = 0;
  for (int c = 0; c < SCREAM_FILE_CHANNELS; ++c) {
    const uint8_t setting = h.channel_settings[c];
    // A channel needs both an entry in some pattern and an enabled setting. If only file channels
    // 0, 1 and 4 pass, they become module channels 0, 1 and 2, and the rest keep -1.
    if (!(used & (uint32_t{1} << c)) || setting >= FIRST_DISABLED_SETTING) continue;
    const int channel = m.channel_count++;
    st.channel_map[c] = channel;
    // Pan positions 0..15 spread over 0..255 (15 is fully right); Scream
    // Tracker's default left and right are positions 3 and 12.
    uint16_t pan = setting < FIRST_RIGHT_SETTING ? 3 * 17 : 12 * 17;
    // Bit 0x20 tells that the entry holds a pan, and the low four bits are its position: 0x2C
    // gives 12 x 17 = 204. Other entries leave the default from the channel's setting.
    if (h.panning_marker == PANNING_MARKER && (st.panning_table[c] & 0x20))
      pan = static_cast<uint16_t>((st.panning_table[c] & 15) * 17);
    m.channel_panning[channel] = pan;
  }
  return true;
}

// Writes one cell as track opcodes in a fixed order: instrument, note or cut, volume, then the
// command.
void convert_cell(ModuleLoad& load, const ScreamCell& cell) {
  // Instruments count from 1 in the file and from 0 in the track; 0 means the cell has none.
  if (cell.instrument != 0 && cell.instrument != SCREAM_EMPTY)
    load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  bool volume = cell.volume != SCREAM_EMPTY;
  if (cell.note == SCREAM_NOTE_CUT) {
    // A cut is written as volume 0. The cell's own volume is then dropped, as it would come after
    // the cut and make the channel sound again.
    load.trackbuf_pt_effect(0xC, 0);
    volume = false;
  } else if (cell.note != SCREAM_EMPTY) {
    const int note = scream_note(cell.note, 0);
    if (note >= 0) load.trackbuf_op(OP_NOTE, note);
  }
  if (volume) load.trackbuf_pt_effect(0xC, cell.volume);
  s3mit_translate_command(load, cell.command, cell.value, 1);
}

bool convert_patterns(ModuleLoad& load) {
  S3mState& st = state_of(load);
  Module& m = load.module;
  // Track numbers (one past the last pattern too) are 16-bit.
  if ((uint32_t{m.pattern_count} + 1) * m.channel_count > 0xFFFF)
    return load.fail(MODULE_ERR_HEADER);
  // The check above keeps this product within 16 bits.
  m.track_total = static_cast<uint16_t>(m.channel_count * m.pattern_count);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;
  ScreamPatternReader reader(load.in.size(), m.pattern_count);
  ScreamPointerMemo first;
  for (size_t p = 0; p < m.pattern_count; ++p) {
    const int64_t earlier = first.earlier(st.pattern_pointers[p], p);
    if (earlier >= 0) {
      // A pattern that repeats an earlier pointer takes over that pattern's track numbers and
      // stores no tracks. With 4 channels, pattern 5 as a copy of pattern 2 takes entries 8..11
      // into 20..23. The earlier pattern always has the lower index, so its entries are settled by
      // now.
      std::copy_n(m.pattern_tracks.begin() + earlier * m.channel_count, m.channel_count,
                  m.pattern_tracks.begin() + static_cast<int64_t>(p) * m.channel_count);
      continue;
    }
    if (!read_pattern(load, reader, p)) return false;
    for (int c = 0; c < SCREAM_FILE_CHANNELS; ++c) {
      // The buffer is laid out by rows and the module by tracks, so each mapped channel walks all
      // the rows once and collects its own column.
      const int channel = st.channel_map[c];
      if (channel < 0) continue;
      load.trackbuf_reset();
      for (const auto& row : st.pattern.cells) {
        convert_cell(load, row[c]);
        load.trackbuf_end_row();
      }
      if (!load.store_track(static_cast<uint32_t>(p * m.channel_count + channel))) return false;
    }
  }
  return true;
}

bool load_s3m(ModuleLoad& load, bool curious) {
  if (!load.reader_state) return load.fail(MODULE_ERR_MEMORY);
  S3mState& st = state_of(load);
  // The order matters: the tables give the pointers that the next two steps follow, and
  // map_channels must settle the channel count before convert_patterns sizes and numbers the
  // tracks by it.
  if (!read_tables(load, curious) ||
      !scream_read_samples(load, st.sample_pointers, st.header.sample_style()) ||
      !map_channels(load))
    return false;
  load.module.format_name = tracker_name(state_of(load).header.version);
  return convert_patterns(load) && scream_check_sample_data(load);
}

}  // namespace

const ModuleLoader s3m_loader = {
    "S3M", "S3M (Scream Tracker 3)", init, test, load_s3m, cleanup, read_title,
    "s3m",
};
