// What the two MOD readers share: sample headers, note periods, finetune
// speeds, the position list and the pattern reading.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "readers/modules/module_loader.h"

constexpr int MOD_ROWS = 64;
constexpr int MOD_ORDERS = 128;

struct ModSampleHeader {
  std::array<uint8_t, 22> name{};
  uint16_t length = 0;       // words
  uint8_t finetune = 0;
  uint8_t volume = 0;
  uint16_t loop_start = 0;   // words (bytes in Ultimate Soundtracker files)
  uint16_t loop_length = 0;  // words

  void read(ByteReader& in);  // 30 bytes, big-endian
};

struct ModCell {
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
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

// Positions and patterns from the song length and the order list: the
// highest pattern of the song (and of the unused orders when they all look
// like pattern numbers); `curious` extends the song over non-zero unused
// orders.  Needs channel_count.
bool mod_make_positions(ModuleLoad& load, int song_length, std::span<const uint8_t, 128> orders,
                        bool curious);

// Reads every pattern (64 rows of channel_count cells) and builds its tracks
// with `convert`, which puts one cell's opcodes into the open row.
bool mod_read_patterns(ModuleLoad& load, void (*convert)(ModuleLoad&, const ModCell&));

// The title: the first 20 bytes up to the first zero byte.
std::optional<std::string> mod_read_title(ModuleLoad& load);
