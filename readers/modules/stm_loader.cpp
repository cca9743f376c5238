// Scream Tracker 2 songs (and the two converters that write their layout):
// a 48-byte header, 31 sample headers, 128 orders, patterns of 64 rows x 4
// channels x 4 bytes, then the sample data, each sample on a 16-byte
// boundary.
#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "readers/modules/module_formats.h"
#include "readers/modules/scream_common.h"

namespace {

constexpr int CHANNELS = 4;
constexpr int SAMPLES = 31;
constexpr int ORDERS = 128;
constexpr size_t TITLE_SIZE = 20;
constexpr size_t SIGNATURE_OFFSET = 20;
constexpr size_t PATTERN_BYTES = size_t{SCREAM_ROWS} * CHANNELS * 4;
constexpr uint8_t END_ORDER = 99;
constexpr uint8_t FIRST_NON_NOTE = 251;

struct StmSampleHeader {
  static constexpr size_t SIZE = 32;

  std::array<uint8_t, 12> file_name{};
  uint16_t length = 0;
  uint16_t loop_begin = 0;
  uint16_t loop_end = 0;
  uint8_t volume = 0;
  uint16_t c2_speed = 0;

  void read(ByteReader& in) {
    in.read(file_name.data(), file_name.size());
    in.skip(4);  // 0, disk, reserved
    length = in.u16le();
    loop_begin = in.u16le();
    loop_end = in.u16le();
    volume = in.u8();
    in.u8();  // reserved
    c2_speed = in.u16le();
    in.skip(6);  // reserved, paragraph
  }

  // A length of 1 is no sample; a loop needs an end that is neither 0 nor
  // 0xFFFF nor its start.
  void to_sample(ModuleSample& s, uint32_t data_offset) const {
    s.name = copy_name(file_name, true);
    s.speed = static_cast<int32_t>(uint32_t{c2_speed} * 8363 / 8448);
    s.volume = std::min<uint8_t>(volume, 64);
    s.length = length == 1 ? 0 : length;
    s.loop_start = loop_begin;
    s.loop_end = loop_end;
    if (length <= loop_begin) s.loop_start = s.loop_end = 0;
    s.flags = SAMPLE_SIGNED;
    if (s.loop_end != 0 && s.loop_end != 0xFFFF && s.loop_end != s.loop_start) s.flags |= SAMPLE_LOOP;
    s.loop_end = std::min(s.loop_end, s.length);
    s.file_offset = data_offset;
  }
};

struct StmHeader {
  static constexpr size_t SIZE = 48 + SAMPLES * StmSampleHeader::SIZE + ORDERS;

  std::array<uint8_t, TITLE_SIZE> title{};
  std::array<uint8_t, 8> signature{};
  uint8_t tempo = 0;  // the speed in the high nibble
  uint8_t pattern_count = 0;
  std::array<StmSampleHeader, SAMPLES> samples;
  std::array<uint8_t, ORDERS> orders{};

  void read(ByteReader& in) {
    in.read(title.data(), title.size());
    in.read(signature.data(), signature.size());
    in.skip(4);  // 0x1A, file type, major and minor version
    tempo = in.u8();
    pattern_count = in.u8();
    in.skip(14);  // global volume, reserved
    for (StmSampleHeader& s : samples) s.read(in);
    in.read(orders.data(), orders.size());
  }

  void to_module(Module& m, const char* tracker) const {
    m.format_name = tracker;
    m.name = copy_name(title, true);
    m.pattern_count = pattern_count;
    m.initial_tempo = 125;
    m.initial_speed = tempo >> 4;
    m.flags = MODULE_S3M_SLIDES;
    m.channel_count = CHANNELS;
    // Scream Tracker 2 mixes in mono; players place its channels right,
    // left, right, left, half way out.
    for (int c = 0; c < CHANNELS; ++c) m.channel_panning[c] = (c & 1) ? 64 : 192;
    m.restart_position = 0;
  }
};

// With b1 = 0x0B and b2 = 0x24 the instrument is 1, the volume 3 + 16 = 19 and the command 4.
struct StmCell {
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  int instrument() const { return b1 >> 3; }
  // The high volume bits are the high nibble of b2 (volume 64 and the "no
  // volume" mark 65 need its top bit).
  int volume() const { return (b1 & 7) + ((b2 & 0xF0) >> 1); }
  int command() const { return b2 & 15; }
};

struct StmState : LoaderState {
  StmHeader header;
  std::array<StmCell, SCREAM_ROWS * CHANNELS> pattern;
};

// Dereferences without a check, so it may be used only once init has succeeded; load_stm tests the
// pointer first.
StmState& state_of(ModuleLoad& load) { return static_cast<StmState&>(*load.reader_state); }

bool init(ModuleLoad& load) {
  try {
    load.reader_state = std::make_unique<StmState>();
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  return true;
}

void cleanup(ModuleLoad& load) { load.reader_state.reset(); }

bool test(ModuleLoad& load) {
  const ByteReader& in = load.in;
  ByteReader at = in;
  if (!at.seek(SIGNATURE_OFFSET) || !at.can_read(44)) return false;
  const std::span<const uint8_t> head = at.bytes(44);
  return head[9] == 2 && !magic_at(in, 60, "SCRM") && stm_tracker_name(head) != nullptr;
}

std::optional<std::string> read_title(ModuleLoad& load) {
  load.in.seek(0);
  if (!load.in.can_read(TITLE_SIZE)) return std::nullopt;
  return copy_name(load.in.bytes(TITLE_SIZE), true);
}

void convert_cell(ModuleLoad& load, const StmCell& cell) {
  const int instrument = cell.instrument();
  if (instrument >= 1 && instrument <= SAMPLES) load.trackbuf_op(OP_INSTRUMENT, instrument - 1);
  bool volume = true;
  if (cell.b0 == 252 || cell.b0 == 254) {
    load.trackbuf_pt_effect(0xC, 0);
    volume = false;
  } else if (cell.b0 < FIRST_NON_NOTE) {
    const int note = scream_note(cell.b0, 24);
    if (note >= 0) load.trackbuf_op(OP_NOTE, note);
  }
  if (volume && cell.volume() <= 64) load.trackbuf_pt_effect(0xC, cell.volume());
  stm_translate_command(load, cell.command(), cell.b3);
}

// Positions run from the first order up to the end mark 99; an order naming
// a pattern the file lacks ends them too, but plays pattern 0 first.
bool make_positions(ModuleLoad& load) {
  Module& m = load.module;
  const StmHeader& h = state_of(load).header;
  if (!load.make_position_list(ORDERS)) return false;
  int copied = 0;
  while (copied < ORDERS && h.orders[copied] != END_ORDER && h.orders[copied] < h.pattern_count) {
    m.positions[copied] = h.orders[copied];
    ++copied;
  }
  const bool too_large = copied < ORDERS && h.orders[copied] != END_ORDER;
  m.position_count = static_cast<uint16_t>(too_large ? copied + 1 : copied);
  return true;
}

bool read_patterns(ModuleLoad& load) {
  StmState& st = state_of(load);
  Module& m = load.module;
  if (!load.make_pattern_tables() || !load.make_track_table()) return false;
  if (!load.in.can_read(PATTERN_BYTES * m.pattern_count)) return load.fail(MODULE_ERR_PATTERNS);
  for (int p = 0; p < m.pattern_count; ++p) {
    for (StmCell& c : st.pattern) {
      c.b0 = load.in.u8();
      c.b1 = load.in.u8();
      c.b2 = load.in.u8();
      c.b3 = load.in.u8();
    }
    if (load.ran_out(MODULE_ERR_PATTERNS)) return false;
    for (int channel = 0; channel < CHANNELS; ++channel) {
      load.trackbuf_reset();
      for (int row = 0; row < SCREAM_ROWS; ++row) {
        convert_cell(load, st.pattern[static_cast<size_t>(row) * CHANNELS + channel]);
        load.trackbuf_end_row();
      }
      if (!load.store_track(static_cast<uint32_t>(p * CHANNELS + channel))) return false;
    }
  }
  return true;
}

bool load_stm(ModuleLoad& load, bool) {
  if (!load.reader_state) return load.fail(MODULE_ERR_MEMORY);
  StmHeader& h = state_of(load).header;
  ByteReader& in = load.in;
  Module& m = load.module;
  if (!in.can_read(StmHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  if (h.tempo == 0) return load.fail(MODULE_ERR_FORMAT);
  const char* tracker = stm_tracker_name(h.signature);
  if (!tracker) return load.fail(MODULE_ERR_HEADER);
  h.to_module(m, tracker);
  if (!make_positions(load)) return false;

  m.track_total = static_cast<uint16_t>(m.pattern_count * CHANNELS);
  m.sample_count = m.instrument_count = SAMPLES;
  if (!load.make_samples() || !read_patterns(load)) return false;

  // Each sample's data starts at the next 16-byte boundary.
  uint64_t start = uint64_t{in.position()} + 15;
  for (int i = 0; i < SAMPLES; ++i) {
    const uint64_t offset = start & ~uint64_t{15};
    h.samples[i].to_sample(m.samples[i], static_cast<uint32_t>(offset));
    start = offset + h.samples[i].length + 15;
  }
  return true;
}

}  // namespace

const ModuleLoader stm_loader = {
    "STM", "STM (Scream Tracker)", init, test, load_stm, cleanup, read_title,
    "stm",
};
