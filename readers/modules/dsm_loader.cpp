// DSIK modules: a RIFF file ("RIFF", length, "DSMF") of blocks: the song
// block first, then instrument blocks (a sample header and its data) and
// pattern blocks (one packed pattern of 64 rows each), in any order.
// Numbers are little-endian.
#include <algorithm>
#include <array>
#include <string_view>

#include "readers/modules/module_formats.h"

namespace {

constexpr size_t FIRST_BLOCK = 12;
constexpr size_t BLOCK_HEADER = 8;
constexpr size_t SONG_BYTES = 192;
constexpr size_t INSTRUMENT_HEADER = 64;
constexpr int CHANNELS = 16;  // what the pattern data can address
constexpr int ROWS = 64;
constexpr int ORDERS = 128;
constexpr uint8_t ABSENT = 255;
constexpr uint8_t SURROUND = 0xA4;

struct DsmCell {
  uint8_t note = ABSENT, instrument = ABSENT, volume = ABSENT, command = ABSENT,
          value = ABSENT;
};
using DsmPattern = std::array<std::array<DsmCell, ROWS>, CHANNELS>;

// Walks the blocks: where the current body starts and how long it is.
struct BlockWalk {
  size_t body = 0, length = 0;
  bool started = false;
  std::string_view id;

  // The next SONG, INST or PATT block; other blocks are passed over.
  bool next(ByteReader& in) {
    size_t at = started ? body + length : FIRST_BLOCK;
    started = true;
    for (;;) {
      if (!in.seek(at) || !in.can_read(BLOCK_HEADER)) return false;
      const std::span<const uint8_t> name = in.bytes(4);
      id = std::string_view(reinterpret_cast<const char*>(name.data()), 4);
      length = in.u32le();
      body = in.position();
      if (id == "SONG" || id == "INST" || id == "PATT") return true;
      at = body + length;
    }
  }
};

bool test(ModuleLoad& load) {
  return magic_at(load.in, 0, "RIFF") && magic_at(load.in, 8, "DSMF");
}

std::optional<std::string> read_title(ModuleLoad& load) {
  if (!load.in.seek(20) || !load.in.can_read(28)) return std::nullopt;
  return copy_name(load.in.bytes(28), true);
}

// The song block's body.
struct DsmSongHeader {
  static constexpr size_t SIZE = SONG_BYTES;

  std::span<const uint8_t> title, pannings, orders;
  uint16_t order_count = 0, sample_count = 0, pattern_count = 0, channel_count = 0;
  uint8_t speed = 0, tempo = 0;

  void read(ByteReader& in) {
    title = in.bytes(28);
    in.skip(2 + 2 + 4);  // version, flags, reserved
    order_count = in.u16le();
    sample_count = in.u16le();
    pattern_count = in.u16le();
    channel_count = in.u16le();
    in.skip(2);  // global and master volume
    speed = in.u8();
    tempo = in.u8();
    pannings = in.bytes(16);
    orders = in.bytes(ORDERS);
  }

  void to_module(Module& m) const {
    m.initial_speed = speed;
    m.initial_tempo = tempo;
    m.format_name = "DSIK DSM-format";
    // The pattern data addresses 16 channels.
    m.channel_count = static_cast<uint8_t>(std::min<int>(channel_count, CHANNELS));
    m.pattern_count = pattern_count;
    m.name = copy_name(title, true);
    m.restart_position = 0;
    for (int c = 0; c < CHANNELS; ++c) {
      const uint8_t p = pannings[c];
      m.channel_panning[c] = p == SURROUND ? MODULE_PANNING_SURROUND : p >= 128 ? 255 : p * 2;
    }
  }
};

// The header of an instrument block, which its sample data follows.
struct DsmInstrumentHeader {
  static constexpr size_t SIZE = INSTRUMENT_HEADER;

  uint16_t flags = 0;  // bit 0 loop, bit 1 signed data
  uint8_t volume = 0;
  uint32_t length = 0, loop_start = 0, loop_end = 0;
  uint16_t speed = 0;
  std::span<const uint8_t> name;

  void read(ByteReader& in) {
    in.skip(13);  // file name
    flags = in.u16le();
    volume = in.u8();
    length = in.u32le();
    loop_start = in.u32le();
    loop_end = in.u32le();
    in.skip(4);  // address
    speed = in.u16le();
    in.skip(2);  // period
    name = in.bytes(28);
  }

  // `body` is where the block's body starts and `body_length` its length:
  // the data ends with its block, what follows is the next block.
  void to_sample(ModuleSample& s, size_t body, size_t body_length) const {
    s.name = copy_name(name, true);
    s.file_offset = static_cast<uint32_t>(body + SIZE);
    s.speed = speed;
    const size_t body_data = body_length > SIZE ? body_length - SIZE : 0;
    s.length = static_cast<uint32_t>(std::min<size_t>(length, body_data));
    s.loop_start = loop_start;
    s.loop_end = std::min(loop_end, s.length);
    s.volume = std::min<uint8_t>(volume, 64);  // the player's range
    s.flags = ((flags & 1) ? SAMPLE_LOOP : 0) | ((flags & 2) ? SAMPLE_SIGNED : 0);
  }
};

// One packed pattern: items of a flag byte (0 ends the row; else the
// channel in its low nibble and which fields follow in its high bits).
bool read_pattern(ByteReader in, DsmPattern& pattern) {
  for (auto& channel : pattern) channel.fill(DsmCell{});
  int budget = in.s16le();
  int row = 0;
  while (row < ROWS) {
    const uint8_t flag = in.u8();
    if (in.ran_out() || --budget < 0) return false;
    if (flag == 0) {
      ++row;
      continue;
    }
    DsmCell& cell = pattern[flag & 15][row];
    if (flag & 0x80) cell.note = in.u8();
    if (flag & 0x40) cell.instrument = in.u8();
    if (flag & 0x20) cell.volume = in.u8();
    if (flag & 0x10) {
      cell.command = in.u8();
      cell.value = in.u8();
    }
  }
  return true;
}

void convert_cell(ModuleLoad& load, const DsmCell& cell) {
  if (cell.instrument != 0 && cell.instrument != ABSENT)
    load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  // Note 0 would be below the lowest note.
  if (cell.note != ABSENT && cell.note >= 1 && cell.note <= MODULE_NOTES)
    load.trackbuf_op(OP_NOTE, cell.note - 1);
  if (cell.volume <= 64) load.trackbuf_pt_effect(0xC, cell.volume);
  if (cell.command == ABSENT) return;
  const int v = cell.value;
  switch (cell.command) {
    case 8:  // panning
      if (v == SURROUND) load.trackbuf_op(OP_IT_SPECIAL, 0x91);
      else if (v < 128) load.trackbuf_pt_effect(0x8, v * 2);
      else if (v == 128) load.trackbuf_pt_effect(0x8, 255);
      break;
    case 11:
      if (v < 128) load.trackbuf_pt_effect(0xB, v);
      break;
    case 13: load.trackbuf_pt_effect(0xD, (v >> 4) * 10 + (v & 15)); break;
    default: load.trackbuf_pt_effect(cell.command, v); break;
  }
}

bool load_dsm(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;
  if (in.size() > UINT32_MAX) return load.fail(MODULE_ERR_HEADER);  // offsets are 32-bit
  BlockWalk walk;
  if (!walk.next(in) || walk.id != "SONG") return load.fail(MODULE_ERR_HEADER);
  if (!in.can_read(DsmSongHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  DsmSongHeader h;
  h.read(in);
  h.to_module(m);
  const uint16_t order_count = h.order_count, sample_count = h.sample_count;
  const uint16_t pattern_count = h.pattern_count;
  const std::span<const uint8_t> orders = h.orders;

  if (!load.make_position_list(order_count)) return false;
  uint16_t positions = 0;
  for (int i = 0; i < std::min<int>(order_count, ORDERS); ++i) {
    // Orders on patterns the file lacks play the empty pattern behind the last.
    const uint8_t o = orders[i];
    m.positions[positions] = o < 254 ? std::min<uint16_t>(o, pattern_count) : o;
    if (o < 254) ++positions;
  }
  m.position_count = positions;

  // Every block has a header at least: counts the file cannot hold are refused.
  if ((size_t{sample_count} + pattern_count) * BLOCK_HEADER > in.remaining())
    return load.fail(MODULE_ERR_HEADER);
  const uint32_t tracks = uint32_t{m.channel_count} * pattern_count;
  if (tracks > 0xFFFF) return load.fail(MODULE_ERR_HEADER);
  m.instrument_count = m.sample_count = sample_count;
  m.track_total = static_cast<uint16_t>(tracks);
  if (!load.make_samples() || !load.make_track_table() || !load.make_pattern_tables()) return false;

  DsmPattern pattern;
  int samples_read = 0, patterns_read = 0;
  while (samples_read < sample_count || patterns_read < pattern_count) {
    if (!walk.next(in)) return load.fail(MODULE_ERR_HEADER);
    if (walk.id == "INST" && samples_read < sample_count) {
      DsmInstrumentHeader ih;
      ByteReader header(in.rest());
      ih.read(header);
      ih.to_sample(m.samples[samples_read], walk.body, walk.length);
      ++samples_read;
    } else if (walk.id == "PATT" && patterns_read < pattern_count) {
      if (!read_pattern(ByteReader(in.rest()), pattern)) return load.fail(MODULE_ERR_PATTERNS);
      for (int c = 0; c < m.channel_count; ++c) {
        load.trackbuf_reset();
        for (int r = 0; r < ROWS; ++r) {
          convert_cell(load, pattern[c][r]);
          load.trackbuf_end_row();
        }
        if (!load.store_track(static_cast<uint32_t>(patterns_read) * m.channel_count + c))
          return false;
      }
      ++patterns_read;
    }
  }
  return true;
}

}  // namespace

const ModuleLoader dsm_loader = {
    "DSM", "DSM (DSIK internal format)", nullptr, test, load_dsm, nullptr, read_title,
    "dsm",
};
