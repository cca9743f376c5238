// What the MOD readers share: the sample header record, cells, note periods
// and finetune speeds, the position list, the pattern reading and the
// placing of the sample data.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "readers/modules/module_loader.h"

constexpr int MOD_ROWS = 64;
constexpr int MOD_ORDERS = 128;

struct ModSampleHeader {
  static constexpr size_t SIZE = 30;

  std::array<uint8_t, 22> name{};
  uint16_t length = 0;       // words
  uint8_t finetune = 0;
  uint8_t volume = 0;
  uint16_t loop_start = 0;   // words (bytes in Ultimate Soundtracker files)
  uint16_t loop_length = 0;  // words

  void read(ByteReader& in);  // big-endian
  // Name, speed, length and loop (the loop start in words, or in bytes when
  // `loop_in_bytes`), signed 8-bit data; a loop needs a loop length above
  // `shortest_loop` words.
  void to_sample(ModuleSample& s, bool loop_in_bytes, uint16_t shortest_loop) const;
};

struct ModCell {
  static constexpr size_t SIZE = 4;

  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  void read(ByteReader& in) {
    b0 = in.u8();
    b1 = in.u8();
    b2 = in.u8();
    b3 = in.u8();
  }
  int period() const { return ((b0 & 0x0F) << 8) | b1; }
  int effect() const { return b2 & 0x0F; }
  int parameter() const { return b3; }
};

// Base frequency of a finetune value (its low 4 bits).
int32_t mod_finetune_speed(uint8_t finetune);

// 1 + the index of the first of the 84 note periods (1712 down to 14) that
// the period is at least as large as; 0 (no note) below them all.
int mod_note_of_period(int period);

// Effect parameters as the player wants them: D (pattern break) from BCD,
// A with both nibbles keeps the upper one, C limited to 64.
void mod_adjust_effect(int effect, int& parameter);

// Positions and patterns from the song length and the order list (each
// order shifted right by `order_shift`): the highest pattern of the song,
// and of the unused orders when they all look like pattern numbers and the
// file has room for those patterns (`pattern_bytes` each, before the
// `sample_bytes` of sample data); `curious` extends the song over non-zero
// unused orders.  Needs channel_count.
bool mod_make_positions(ModuleLoad& load, int song_length, std::span<const uint8_t, 128> orders,
                        bool curious, int order_shift, uint64_t pattern_bytes,
                        uint64_t sample_bytes);

// Reads every pattern (64 rows of channel_count cells, or for `pairs` two
// blocks of 64 rows of four channels) and builds its tracks with `convert`,
// which puts one cell's opcodes into the open row.  A file that ends inside
// the patterns keeps the cells that are there, with a warning; the reader
// is then past the patterns' end.
bool mod_read_patterns(ModuleLoad& load, void (*convert)(ModuleLoad&, const ModCell&),
                       bool pairs = false);

// Places each sample's data, one after the other from the reader's position:
// data that starts with "ADPCM" is ModPlug's 4-bit packing of it.
void mod_place_sample_data(ModuleLoad& load);

// The total bytes of the samples' data as the headers give it.
uint64_t mod_sample_bytes(std::span<const ModSampleHeader> headers);

// The title: the first 20 bytes up to the first zero byte.
std::optional<std::string> mod_read_title(ModuleLoad& load);
