// Composer 669 and Extended 669 songs ("if" / "JN"): eight channels,
// unsigned 8-bit samples, a speed and a break row stored per pattern.
//
// Layout: marker (2), a song message of three 36-character lines, sample,
// pattern and loop bytes at 110, then 128 orders, 128 per-pattern speeds and
// 128 per-pattern break rows, 25-byte sample headers, patterns of 64 rows of
// 8 three-byte cells, and the unsigned 8-bit sample data in sample order.
#include <algorithm>
#include <array>
#include <vector>

#include "readers/modules/module_formats.h"

namespace {

constexpr int CHANNELS = 8;
constexpr int ROWS = 64;
constexpr int TABLE_SIZE = 128;
constexpr size_t COUNTS_OFFSET = 110;
constexpr size_t SAMPLE_HEADER_BYTES = 25;
constexpr size_t CELL_BYTES = 3;
constexpr size_t PATTERN_BYTES = size_t{ROWS} * CHANNELS * CELL_BYTES;
constexpr int TEMPO = 78;  // the players' fixed beats per minute
constexpr int32_t NO_LOOP_END = 0xFFFFF;

bool test_669(ModuleLoad& l) {
  ByteReader& in = l.in;
  if (!(magic_at(in, 0, "if") || magic_at(in, 0, "JN"))) return false;
  if (!in.seek(COUNTS_OFFSET) || !in.can_read(3 + 3 * TABLE_SIZE)) return false;
  const uint8_t samples = in.u8(), patterns = in.u8(), loop = in.u8();
  if (samples > 64 || patterns > 128 || loop >= 128) return false;
  for (int i = 0; i < TABLE_SIZE; ++i) {
    const uint8_t order = in.u8();
    if (order >= 128 && order != 255) return false;
  }
  for (int i = 0; i < TABLE_SIZE; ++i) {
    const uint8_t speed = in.u8();
    if (speed < 1 || speed > 32) return false;
  }
  for (int i = 0; i < TABLE_SIZE; ++i)
    if (in.u8() >= ROWS) return false;
  return true;
}

std::optional<std::string> read_title_669(ModuleLoad& l) {
  if (!l.in.seek(2) || !l.in.can_read(36)) return std::nullopt;
  return copy_name(l.in.bytes(36), true);
}

// The file header: marker, message, counts, orders, speeds and breaks.
struct C669Header {
  static constexpr size_t SIZE = COUNTS_OFFSET + 3 + 3 * TABLE_SIZE;

  std::span<const uint8_t> marker, message;
  uint8_t samples = 0, patterns = 0, loop = 0;
  std::array<uint8_t, TABLE_SIZE> orders{}, speeds{}, breaks{};

  void read(ByteReader& in) {
    marker = in.bytes(2);
    message = in.bytes(108);
    samples = in.u8();
    patterns = in.u8();
    loop = in.u8();
    in.read(orders.data(), orders.size());
    in.read(speeds.data(), speeds.size());
    in.read(breaks.data(), breaks.size());
  }

  void to_module(Module& m) const {
    m.initial_speed = 4;
    m.initial_tempo = TEMPO;
    m.name = copy_name(message.first(36), true);
    m.format_name = marker[0] == 'J' ? "Extended 669" : "Composer 669";
    m.channel_count = CHANNELS;
    m.pattern_count = patterns;
    m.track_total = static_cast<uint16_t>(patterns * CHANNELS);
    m.instrument_count = m.sample_count = samples;
    m.flags = MODULE_XM_PERIODS | MODULE_LINEAR;
    ByteReader lines(message);
    ModuleLoad text(lines);
    text.load_comment_lines(3, 36);
    m.comment_text = std::move(text.module.comment_text);
  }
};

struct C669SampleHeader {
  static constexpr size_t SIZE = SAMPLE_HEADER_BYTES;

  std::span<const uint8_t> file_name;
  int32_t length = 0, loop_begin = 0, loop_end = 0;

  void read(ByteReader& in) {
    file_name = in.bytes(13);
    length = in.s32le();
    loop_begin = in.s32le();
    loop_end = in.s32le();
    if (loop_end == NO_LOOP_END) loop_end = 0;
  }
  bool valid() const { return length >= 0 && loop_begin >= -1 && loop_end >= -1; }

  void to_sample(ModuleSample& s) const {
    s.name = copy_name(file_name, true);
    s.speed = 0;
    s.length = static_cast<uint32_t>(length);
    // A loop point of -1 lies outside the sample; the loop is then dropped.
    s.loop_start = static_cast<uint32_t>(loop_begin);
    s.loop_end = std::min(static_cast<uint32_t>(loop_end), s.length);
    s.volume = 64;
    s.flags = loop_begin < loop_end ? SAMPLE_LOOP : 0;  // unsigned 8-bit data
    s.file_offset = 0;
  }
};

// What a cell's command leaves for the following cells of the channel that
// have none: the slides and vibrato go on until the next note.
struct Remembered {
  int effect = -1;  // ProTracker effect, -1 none
  int value = 0;
};

void convert_cell(ModuleLoad& load, const uint8_t* cell, Remembered& last) {
  const uint8_t a = cell[0], b = cell[1], c = cell[2];
  if (a < 254) {
    load.trackbuf_op(OP_INSTRUMENT, ((a & 3) << 4) + (b >> 4));
    load.trackbuf_op(OP_NOTE, (a >> 2) + 24);
    last.effect = -1;
  }
  if (a < 255) load.trackbuf_pt_effect(0xC, (b & 15) * 4);

  if (c == 255) {
    if (last.effect >= 0) load.trackbuf_pt_effect(last.effect, last.value);
    return;
  }
  const int command = c >> 4, value = c & 15;
  switch (command) {
    case 0:  // portamento up
    case 1:  // portamento down
    case 2:  // tone portamento
    case 4:  // vibrato
      last.effect = command == 4 ? 4 : command + 1;
      last.value = value;
      load.trackbuf_pt_effect(last.effect, value);
      break;
    case 3:  // frequency adjust: a fine slide up
      load.trackbuf_op(OP_S3M_PORTA_UP, 0xF0 + value);
      break;
    case 5:  // set speed
      if (value != 0) load.trackbuf_pt_effect(0xF, value);
      break;
    default:
      break;
  }
}

bool load_669(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;

  C669Header h;
  if (!in.can_read(C669Header::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  // The recognition test bounds these, but the reader does not rely on it.
  if (h.samples > 64 || h.patterns > TABLE_SIZE) return load.fail(MODULE_ERR_HEADER);
  h.to_module(m);
  const uint8_t patterns = h.patterns;
  const std::array<uint8_t, TABLE_SIZE>& orders = h.orders;

  if (!load.make_position_list(TABLE_SIZE)) return false;
  int count = 0;
  while (count < TABLE_SIZE && orders[count] < patterns) {
    m.positions[count] = orders[count];
    ++count;
  }
  m.position_count = static_cast<uint16_t>(count);
  m.restart_position = h.loop < count ? h.loop : 0;

  if (!in.can_read(size_t{h.samples} * C669SampleHeader::SIZE))
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (!load.make_samples()) return false;
  for (ModuleSample& s : m.samples) {
    C669SampleHeader sh;
    sh.read(in);
    if (!sh.valid()) return load.fail(MODULE_ERR_HEADER);
    sh.to_sample(s);
  }

  // The patterns come whole before the sample data.
  if (!in.can_read(size_t{patterns} * PATTERN_BYTES)) return load.fail(MODULE_ERR_PATTERNS);
  if (!load.make_pattern_tables() || !load.make_track_table()) return false;
  std::vector<uint8_t> cells(PATTERN_BYTES);
  for (int p = 0; p < patterns; ++p) {
    const int last_row = h.breaks[p];
    m.pattern_rows[p] = static_cast<uint16_t>(last_row + 1);
    in.read(cells.data(), cells.size());
    if (load.ran_out(MODULE_ERR_PATTERNS)) return false;
    for (int channel = 0; channel < CHANNELS; ++channel) {
      load.trackbuf_reset();
      load.trackbuf_pt_effect(0xF, TEMPO);
      load.trackbuf_pt_effect(0xF, h.speeds[p]);
      Remembered last;
      for (int row = 0; row <= last_row && row < ROWS; ++row) {
        convert_cell(load, &cells[(size_t(row) * CHANNELS + channel) * CELL_BYTES], last);
        load.trackbuf_end_row();
      }
      if (!load.store_track(static_cast<uint32_t>(p) * CHANNELS + channel)) return false;
    }
  }
  return true;
}

}  // namespace

const ModuleLoader c669_loader = {
    "669", "669 (Composer 669, Unis 669)", nullptr, test_669, load_669, nullptr, read_title_669,
    "669",
};
