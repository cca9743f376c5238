/*
 * Turns the sample headers, orders and pattern cells of MOD files into the module's records, in
 * steps a loader calls one after the other. Header fields become samples first, then the order
 * list fixes the number of patterns and tracks, then the cells are read and converted channel by
 * channel, and last the sample data is located. The steps share the reader's position: the size
 * check on the orders expects it at the first pattern, and the sample data is taken to start where
 * pattern reading left it.
 */
#include "readers/modules/mod_common.h"

#include <algorithm>
#include <vector>

#include "readers/modules/periods.h"
#include "readers/modules/sample_data.h"

namespace {

// The periods of the 84 notes of the MOD readers: 1712 (note 36 of the
// shared table) down to 14.
constexpr int FIRST_NOTE = 36;
constexpr int NOTES = 84;
static_assert(MODULE_NOTE_PERIODS[FIRST_NOTE] == 1712 &&
              MODULE_NOTE_PERIODS[FIRST_NOTE + NOTES - 1] == 14);

}  // namespace

void ModSampleHeader::read(ByteReader& in) {
  in.read(name.data(), name.size());
  length = in.u16be();
  finetune = in.u8();
  volume = in.u8();
  loop_start = in.u16be();
  loop_length = in.u16be();
}

void ModSampleHeader::to_sample(ModuleSample& s, bool loop_in_bytes,
                                uint16_t shortest_loop) const {
  s.name = copy_name(name, true);
  s.speed = mod_finetune_speed(finetune);
  // Widened before doubling, since 65535 words are 131070 bytes, too many for 16 bits.
  s.length = uint32_t{length} * 2;
  s.loop_start = loop_in_bytes ? loop_start : uint32_t{loop_start} * 2;
  s.loop_end = s.loop_start + uint32_t{loop_length} * 2;
  s.flags = SAMPLE_SIGNED;
  // With a shortest loop of 1, a loop length of 0 or 1 word leaves the sample unlooped and 2 words
  // loop it.
  if (loop_length > shortest_loop) s.flags |= SAMPLE_LOOP;
  if (s.loop_end > s.length) s.loop_end = s.length;
  s.file_offset = 0;
}

int32_t mod_finetune_speed(uint8_t finetune) { return MODULE_FINETUNE_SPEEDS[finetune & 15]; }

// The table falls, so the first entry not above the period wins: 1712 and anything larger give 1,
// 14 gives 84, 13 gives 0, and a period between two entries gets the smaller one.
int mod_note_of_period(int period) {
  for (int i = 0; i < NOTES; ++i)
    if (period >= MODULE_NOTE_PERIODS[FIRST_NOTE + i]) return i + 1;
  return 0;
}

// For example D with 0x32 becomes 32, and A with 0x35 becomes 0x30.
void mod_adjust_effect(int effect, int& parameter) {
  if (effect == 0xD)
    parameter = (parameter >> 4) * 10 + (parameter & 0x0F);
  else if (effect == 0xA && (parameter & 0xF0) && (parameter & 0x0F))
    parameter &= 0xF0;
  else if (effect == 0xC && parameter > 64)
    parameter = 64;
}

bool mod_make_positions(ModuleLoad& load, int song_length, std::span<const uint8_t, 128> orders,
                        bool curious, int order_shift, uint64_t pattern_bytes,
                        uint64_t sample_bytes) {
  Module& m = load.module;
  // The order list holds 128 entries; a longer song length cannot be meant.
  int count = std::min(song_length, MOD_ORDERS);
  int highest = 0;
  for (int i = 0; i < count; ++i) highest = std::max(highest, orders[i] >> order_shift);
  if (count < MOD_ORDERS &&
      std::all_of(orders.begin() + count, orders.end(), [](uint8_t o) { return o < 128; })) {
    // Patterns that only unused orders name count when the file holds them.
    int unused_highest = highest, last_used = -1;
    for (int i = count; i < MOD_ORDERS; ++i) {
      unused_highest = std::max(unused_highest, orders[i] >> order_shift);
      if (orders[i] != 0) last_used = i;
    }
    // With 1024-byte patterns, highest unused order 7 and 20000 sample bytes, 8 * 1024 + 20000 =
    // 28192 bytes must remain from the first pattern on.
    const uint64_t needed = uint64_t(unused_highest + 1) * pattern_bytes + sample_bytes;
    if (needed <= load.in.remaining()) {
      highest = unused_highest;
      // Ends at the last non-zero order, so trailing zeros, which are usual padding, add no
      // positions.
      if (curious && last_used >= 0) count = last_used + 1;
    }
  }
  m.pattern_count = static_cast<uint16_t>(highest + 1);
  m.track_total = static_cast<uint16_t>(m.pattern_count * m.channel_count);
  if (!load.make_position_list(static_cast<uint32_t>(count))) return false;
  // A shift of 1 maps the orders 0, 2, 4 of paired patterns to 0, 1, 2.
  for (int i = 0; i < count; ++i) m.positions[i] = static_cast<uint16_t>(orders[i] >> order_shift);
  return true;
}

bool mod_read_patterns(ModuleLoad& load, void (*convert)(ModuleLoad&, const ModCell&),
                       bool pairs) {
  Module& m = load.module;
  ByteReader& in = load.in;
  if (!load.make_pattern_tables() || !load.make_track_table()) return false;
  const size_t cells = size_t{MOD_ROWS} * m.channel_count;
  const size_t pattern_bytes = cells * ModCell::SIZE;
  // Taken before any cell is read, because reading moves both the position and the remaining
  // count.
  const size_t patterns_end =
      in.position() + std::min<uint64_t>(uint64_t{m.pattern_count} * pattern_bytes, in.remaining() + 1);
  std::vector<ModCell> pattern(cells);
  int whole = 0;
  for (int p = 0; p < m.pattern_count; ++p) {
    // Cells the file does not hold are empty.
    const size_t present = std::min(cells, in.remaining() / ModCell::SIZE);
    if (present == cells) ++whole;
    std::fill(pattern.begin(), pattern.end(), ModCell{});
    // For pairs with 8 channels, k = 261 is row 1 of the second block: 1 * 8 + 4 + 1 = 13, which
    // is row 1, channel 5.
    for (size_t k = 0; k < present; ++k) {
      // Paired blocks: 64 rows of channels 0..3, then 64 rows of 4..7.
      const size_t at = pairs ? (k % 256) / 4 * m.channel_count + (k / 256) * 4 + k % 4 : k;
      pattern[at].read(in);
    }
    for (int channel = 0; channel < m.channel_count; ++channel) {
      load.trackbuf_reset();
      for (int row = 0; row < MOD_ROWS; ++row) {
        convert(load, pattern[static_cast<size_t>(row) * m.channel_count + channel]);
        load.trackbuf_end_row();
      }
      // Tracks are numbered pattern by pattern: with 4 channels, pattern 2, channel 3 is track 11.
      if (!load.store_track(static_cast<uint32_t>(p) * m.channel_count + channel)) return false;
    }
  }
  if (whole < m.pattern_count)
    load.warn("the file holds %d of its %u patterns", whole, unsigned{m.pattern_count});
  in.seek(patterns_end);
  return true;
}

uint64_t mod_sample_bytes(std::span<const ModSampleHeader> headers) {
  uint64_t sum = 0;
  for (const ModSampleHeader& h : headers) sum += uint64_t{h.length} * 2;
  return sum;
}

void mod_place_sample_data(ModuleLoad& load) {
  ByteReader& in = load.in;
  uint64_t at = in.position();
  for (ModuleSample& s : load.module.samples) {
    if (s.length == 0) continue;
    // Probing with a copy keeps the shared reader where it is.
    ByteReader peek = in;
    const bool adpcm = at + 5 <= in.size() && peek.seek(static_cast<size_t>(at)) &&
                       peek.starts_with("ADPCM");
    if (adpcm) {
      s.flags = static_cast<uint16_t>((s.flags & ~SAMPLE_FORMAT_BITS) | SAMPLE_ADPCM);
      at += 5;
    }
    // Data the file does not hold starts at its end and loads as nothing.
    s.file_offset = static_cast<uint32_t>(std::min<uint64_t>(at, in.size()));
    // Lengths count sample values, so 1000 of them advance by 2000 bytes when 16-bit; that flag
    // must be set before this call.
    at += adpcm ? adpcm_packed_size(s.length) : (s.flags & SAMPLE_16BIT ? 2 : 1) * uint64_t{s.length};
  }
}

std::optional<std::string> mod_read_title(ModuleLoad& load) {
  load.in.seek(0);
  if (!load.in.can_read(20)) return std::nullopt;
  return copy_name(load.in.bytes(20), true);
}
