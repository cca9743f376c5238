/*
 * Turns the raw fields of MOD files into module data. A reader first parses its sample headers and
 * sets channel_count, then calls mod_make_positions, which derives the pattern and track counts
 * that mod_read_patterns uses to size its tables and reads. The period and effect helpers keep no
 * state and serve the reader's own cell conversion.
 */
#include "readers/modules/mod_common.h"

#include <algorithm>
#include <vector>

namespace {

// The entries must keep falling, as the search stops at the first one that is not above the
// period. Twelve entries make an octave, which halves the period: 856, 428, 214.
constexpr std::array<uint16_t, 84> kNotePeriods = {
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 906,
    856,  808,  762,  720,  678,  640,  604,  570,  538,  508,  480, 453,
    428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240, 226,
    214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120, 113,
    107,  101,  95,   90,   85,   80,   75,   71,   67,   63,   60,  56,
    53,   50,   47,   45,   42,   40,   37,   35,   33,   31,   30,  28,
    27,   25,   24,   22,   21,   20,   19,   18,   17,   16,   15,  14,
};

// Finetune 0..7, then -8..-1.
constexpr std::array<int32_t, 16> kFinetuneSpeeds = {
    8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
    7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280,
};

}  // namespace

void ModSampleHeader::read(ByteReader& in) {
  in.read(name.data(), name.size());
  length = in.u16be();
  finetune = in.u8();
  volume = in.u8();
  loop_start = in.u16be();
  loop_length = in.u16be();
}

// The low four bits are a signed value, so 15 means -1 and gives 8280. The mask also keeps the
// index inside the table.
int32_t mod_finetune_speed(uint8_t finetune) { return kFinetuneSpeeds[finetune & 15]; }

int mod_note_of_period(int period) {
  // A period between two entries takes the smaller one: 427 is below 428, so it stops at 404 and
  // gives 26.
  for (size_t i = 0; i < kNotePeriods.size(); ++i)
    if (period >= kNotePeriods[i]) return static_cast<int>(i) + 1;
  return 0;
}

// D with 0x25 becomes 25, A with 0x35 becomes 0x30, and C with 0x50 (80) becomes 64. Other effects
// keep their parameter.
void mod_adjust_effect(int effect, int& parameter) {
  if (effect == 0xD)
    parameter = (parameter >> 4) * 10 + (parameter & 0x0F);
  else if (effect == 0xA && (parameter & 0xF0) && (parameter & 0x0F))
    parameter &= 0xF0;
  else if (effect == 0xC && parameter > 64)
    parameter = 64;
}

bool mod_make_positions(ModuleLoad& load, int song_length, std::span<const uint8_t, 128> orders,
                        bool curious) {
  Module& m = load.module;
  // The order list holds 128 entries; a longer song length cannot be meant.
  int count = std::min(song_length, MOD_ORDERS);
  int highest = 0;
  for (int i = 0; i < count; ++i) highest = std::max<int>(highest, orders[i]);
  // Patterns named only behind the song's end still take up room in the file before the sample
  // data, so they count even when not played. A single entry of 128 or more there discards the
  // whole unused part.
  if (count < MOD_ORDERS &&
      std::all_of(orders.begin() + count, orders.end(), [](uint8_t o) { return o < 128; })) {
    int last_used = -1;
    for (int i = count; i < MOD_ORDERS; ++i) {
      highest = std::max<int>(highest, orders[i]);
      if (orders[i] != 0) last_used = i;
    }
    // With length 3 and the last non-zero entry at index 5, the song grows to 6 positions; zero
    // entries in between play pattern 0.
    if (curious && last_used >= 0) count = last_used + 1;
  }
  m.pattern_count = static_cast<uint16_t>(highest + 1);
  m.track_total = static_cast<uint16_t>(m.pattern_count * m.channel_count);
  // A song length of 0 that was not extended fails here, as an empty list is refused.
  if (!load.make_position_list(static_cast<uint32_t>(count))) return false;
  for (int i = 0; i < count; ++i) m.positions[i] = orders[i];
  return true;
}

bool mod_read_patterns(ModuleLoad& load, void (*convert)(ModuleLoad&, const ModCell&)) {
  Module& m = load.module;
  // Four channels give 256 cells, or 1024 bytes per pattern.
  const size_t cells = size_t{MOD_ROWS} * m.channel_count;
  // A file that cannot hold its patterns has lost its sample data as well.
  if (!load.in.can_read(cells * 4 * m.pattern_count)) return load.fail(MODULE_ERR_PATTERNS);
  if (!load.make_pattern_tables() || !load.make_track_table()) return false;
  std::vector<ModCell> pattern(cells);
  for (int p = 0; p < m.pattern_count; ++p) {
    for (ModCell& c : pattern) {
      c.b0 = load.in.u8();
      c.b1 = load.in.u8();
      c.b2 = load.in.u8();
      c.b3 = load.in.u8();
    }
    // The file stores a pattern row by row across the channels, while a track holds one channel,
    // so the whole pattern is buffered and then walked by column.
    for (int channel = 0; channel < m.channel_count; ++channel) {
      load.trackbuf_reset();
      for (int row = 0; row < MOD_ROWS; ++row) {
        convert(load, pattern[static_cast<size_t>(row) * m.channel_count + channel]);
        load.trackbuf_end_row();
      }
      // The index follows the same p * channels + c numbering that make_pattern_tables gives the
      // patterns.
      if (!load.store_track(static_cast<uint32_t>(p) * m.channel_count + channel)) return false;
    }
  }
  return true;
}

std::optional<std::string> mod_read_title(ModuleLoad& load) {
  load.in.seek(0);
  if (!load.in.can_read(20)) return std::nullopt;
  return copy_name(load.in.bytes(20), true);
}
