// STX files (Scream Tracker Music Interface Kit): Scream Tracker 2 songs in
// a layout close to S3M, with paragraph pointers to the sample headers and
// the packed patterns, four channels.  Version 1.0 patterns begin with their
// length, version 1.1 patterns do not.
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "readers/modules/module_formats.h"
#include "readers/modules/scream_common.h"

namespace {

constexpr int CHANNELS = 4;
constexpr size_t TITLE_SIZE = 20;
constexpr size_t ORDER_TABLE_SKIP = 32;  // the channel table before the orders
constexpr size_t ORDER_ENTRY_SIZE = 5;   // the pattern byte and four unused bytes
constexpr uint16_t SKIP_ORDER = 254;
constexpr uint16_t END_ORDER = 255;

struct StxHeader {
  static constexpr size_t SIZE = 64;

  std::array<uint8_t, TITLE_SIZE> title{};
  std::array<uint8_t, 8> signature{};
  uint16_t pattern_size = 0;
  uint16_t pattern_table = 0;  // paragraphs
  uint16_t sample_table = 0;
  uint16_t order_table = 0;
  uint8_t initial_speed = 0;
  uint16_t pattern_count = 0;
  uint16_t sample_count = 0;
  uint16_t order_count = 0;

  void read(ByteReader& in) {
    in.read(title.data(), title.size());
    in.read(signature.data(), signature.size());
    pattern_size = in.u16le();
    in.skip(2);
    pattern_table = in.u16le();
    sample_table = in.u16le();
    order_table = in.u16le();
    in.skip(5);  // unused, master multiplier
    initial_speed = in.u8();
    in.skip(4);
    pattern_count = in.u16le();
    sample_count = in.u16le();
    order_count = in.u16le();
    in.skip(10);  // unused, "SCRM"
  }

  // The speed byte is Scream Tracker 2's tempo byte: the speed is its high
  // nibble (0: the player's default).
  void to_module(Module& m) const {
    m.name = copy_name(title, true);
    m.pattern_count = pattern_count;
    m.restart_position = 0;
    m.instrument_count = m.sample_count = sample_count;
    m.initial_speed = static_cast<uint8_t>(initial_speed >> 4);
    m.initial_tempo = 125;
    m.channel_count = CHANNELS;
    m.flags = MODULE_S3M_SLIDES;
  }
};

// The one ScreamPattern is some 10 KB and serves every pattern in turn, so its cells hold the
// previous pattern until they are overwritten.
struct StxState : LoaderState {
  StxHeader header;
  std::vector<uint16_t> sample_pointers;
  std::vector<uint16_t> pattern_pointers;
  bool version_10 = false;  // patterns begin with their length
  ScreamPattern pattern;
};

StxState& state_of(ModuleLoad& load) { return static_cast<StxState&>(*load.reader_state); }

bool init(ModuleLoad& load) {
  try {
    load.reader_state = std::make_unique<StxState>();
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  return true;
}

void cleanup(ModuleLoad& load) { load.reader_state.reset(); }

// "SCRM" at 60, or else a Scream Tracker 2 signature at 20 in a file that
// is not a Scream Tracker 2 song (file type 2 without "SCRM" is the STM
// reader's, whatever the file is called).
bool test(ModuleLoad& load) {
  if (magic_at(load.in, 60, "SCRM")) return true;
  ByteReader at = load.in;
  if (!at.seek(20) || !at.can_read(10) || !stm_tracker_name(at.bytes(8))) return false;
  at.u8();  // 0x1A
  return at.u8() != 2;
}

std::optional<std::string> read_title(ModuleLoad& load) {
  load.in.seek(0);
  if (!load.in.can_read(TITLE_SIZE)) return std::nullopt;
  return copy_name(load.in.bytes(TITLE_SIZE), true);
}

// The whole table must lie in the file before the vector grows, so a damaged count fails here
// instead of claiming memory.
bool read_pointers(ModuleLoad& load, uint16_t table, size_t count, std::vector<uint16_t>& out) {
  ByteReader& in = load.in;
  if (!in.seek(scream_paragraph(table)) || !in.can_read(2 * count))
    return load.fail(MODULE_ERR_HEADER);
  out.resize(count);
  for (uint16_t& p : out) p = in.u16le();
  return true;
}

// Positions as the S3M order list makes them (254 skipped, 255 the end),
// except that a curious load passes over every end mark.  Orders naming a
// pattern the file lacks end the song.
bool read_orders(ModuleLoad& load, bool curious) {
  const StxHeader& h = state_of(load).header;
  ByteReader& in = load.in;
  Module& m = load.module;
  if (!in.seek(scream_paragraph(h.order_table) + ORDER_TABLE_SKIP) ||
      !in.can_read(ORDER_ENTRY_SIZE * h.order_count))
    return load.fail(MODULE_ERR_HEADER);
  if (!load.make_position_list(h.order_count)) return false;
  uint16_t count = 0;
  for (uint16_t t = 0; t < h.order_count; ++t) {
    uint16_t entry = in.u8();
    in.skip(ORDER_ENTRY_SIZE - 1);
    if (entry >= m.pattern_count && entry < SKIP_ORDER) entry = END_ORDER;
    m.positions[count] = entry;
    if (entry < SKIP_ORDER) {
      ++count;
    } else if (entry == END_ORDER && !curious) {
      break;
    }
  }
  m.position_count = count;
  return !load.ran_out(MODULE_ERR_HEADER);
}

void convert_cell(ModuleLoad& load, const ScreamCell& cell) {
  // Both 0 and SCREAM_EMPTY mean no instrument; without the test for 0, the subtraction would give
  // -1.
  if (cell.instrument != 0 && cell.instrument != SCREAM_EMPTY)
    load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  bool volume = cell.volume != SCREAM_EMPTY;
  // As the cut itself is a volume of 0, the entry's volume is dropped so that it cannot override
  // it.
  if (cell.note == SCREAM_NOTE_CUT) {
    load.trackbuf_pt_effect(0xC, 0);
    volume = false;
  } else if (cell.note != 0 && cell.note != SCREAM_EMPTY) {
    const int note = scream_note(cell.note, 24);
    if (note >= 0) load.trackbuf_op(OP_NOTE, note);
  }
  // Volumes above 64 are capped, unlike in STM cells, where they mean no volume; here SCREAM_EMPTY
  // has that role.
  if (volume) load.trackbuf_pt_effect(0xC, std::min<uint8_t>(cell.volume, 64));
  // Command 24 lies beyond the twelve that stm_translate_command knows, so it is turned into
  // ProTracker effect 8 here.
  if (cell.command == 24)
    load.trackbuf_pt_effect(8, cell.value);
  else
    stm_translate_command(load, cell.command, cell.value);
}

bool read_patterns(ModuleLoad& load) {
  StxState& st = state_of(load);
  Module& m = load.module;
  if ((uint32_t{m.pattern_count} + 1) * CHANNELS > 0xFFFF) return load.fail(MODULE_ERR_HEADER);
  m.track_total = static_cast<uint16_t>(CHANNELS * m.pattern_count);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;
  ScreamPatternReader reader(load.in.size(), m.pattern_count);
  ScreamPointerMemo first;
  for (size_t p = 0; p < m.pattern_count; ++p) {
    const uint16_t pointer = st.pattern_pointers[p];
    if (const int64_t earlier = first.earlier(pointer, p); earlier >= 0) {
      std::copy_n(m.pattern_tracks.begin() + earlier * CHANNELS, CHANNELS,
                  m.pattern_tracks.begin() + static_cast<int64_t>(p) * CHANNELS);
      continue;
    }
    if (pointer == 0) {
      // A pattern the file does not hold plays empty.
      for (auto& row : st.pattern.cells) row.fill(ScreamCell{});
    } else {
      if (!load.in.seek(scream_paragraph(pointer) + (st.version_10 ? 2 : 0)))
        return load.fail(MODULE_ERR_PATTERNS);
      if (!reader.read(load, st.pattern)) return false;
    }
    for (int c = 0; c < CHANNELS; ++c) {
      load.trackbuf_reset();
      for (const auto& row : st.pattern.cells) {
        convert_cell(load, row[c]);
        load.trackbuf_end_row();
      }
      if (!load.store_track(static_cast<uint32_t>(p * CHANNELS + c))) return false;
    }
  }
  return true;
}

bool load_stx(ModuleLoad& load, bool curious) {
  if (!load.reader_state) return load.fail(MODULE_ERR_MEMORY);
  StxState& st = state_of(load);
  StxHeader& h = st.header;
  ByteReader& in = load.in;
  Module& m = load.module;
  if (!in.can_read(StxHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  h.to_module(m);

  if (!read_pointers(load, h.sample_table, h.sample_count, st.sample_pointers) ||
      !read_pointers(load, h.pattern_table, h.pattern_count, st.pattern_pointers))
    return false;
  // A first pattern past the end is the patterns' failure, found when they
  // are read; the look at it leaves no mark on the reader.
  if (!st.pattern_pointers.empty()) {
    const size_t first = scream_paragraph(st.pattern_pointers[0]);
    if (first + 2 <= in.size() && in.seek(first)) st.version_10 = in.u16le() == h.pattern_size;
  }
  const char* tracker = stm_tracker_name(h.signature);
  m.format_name = std::string("STM2STX 1.") + (st.version_10 ? "0" : "1") + " (" +
                  (tracker ? tracker : "unknown tracker") + ")";

  return read_orders(load, curious) &&
         scream_read_samples(load, st.sample_pointers, ScreamSampleStyle::STX) &&
         read_patterns(load) && scream_check_sample_data(load);
}

}  // namespace

const ModuleLoader stx_loader = {
    "STX", "STX (Scream Tracker Music Interface Kit)", init, test, load_stx, cleanup, read_title,
    "stx",
};
