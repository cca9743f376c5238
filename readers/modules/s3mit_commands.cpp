/*
 * Turns the order list and the lettered effect commands of Scream Tracker 3 and Impulse Tracker
 * files into the module's positions and track opcodes. Both functions share the state in
 * load.s3mit: the position list is built first, and its lookup then turns the order in a jump
 * command into a position. A jump past the song's end builds the list again, so the position count
 * can still grow while patterns are converted. The chosen filter macro also carries over from cell
 * to cell, which makes the order of translation matter.
 */
#include "readers/modules/s3mit_commands.h"

#include "readers/modules/module_loader.h"
#include "readers/modules/track.h"

namespace {

constexpr uint16_t SKIP_ORDER = 254;
constexpr uint16_t END_ORDER = 255;

}  // namespace

// Orders 0, 254, 1, 255, 2 give positions 0 and 1 when `curious` is 0, and the last order keeps -1
// in the lookup. With `curious` 1 the end mark is passed and pattern 2 becomes a third position.
bool s3mit_build_positions(ModuleLoad& load, int curious) {
  S3mItState& s = load.s3mit;
  Module& m = load.module;
  if (s.orders.size() > S3MIT_MAX_ORDERS) s.orders.resize(S3MIT_MAX_ORDERS);
  if (!load.make_position_list(static_cast<uint32_t>(s.orders.size()))) return false;
  s.position_lookup.fill(-1);
  uint16_t count = 0;
  for (size_t t = 0; t < s.orders.size(); ++t) {
    const uint16_t entry = s.orders[t];
    // Marks are written too, but the count does not move past them: the next pattern overwrites
    // them, or they lie beyond the final count.
    m.positions[count] = entry;
    // A skip mark gets the position of the next pattern played, so a jump to it lands there.
    s.position_lookup[t] = static_cast<int16_t>(count);
    if (entry < SKIP_ORDER) {
      ++count;
    } else if (entry == END_ORDER) {
      if (curious <= 0) break;
      --curious;
    }
  }
  m.position_count = count;
  return true;
}

// Bit 0 of `style` selects the old Scream Tracker effects. Only a style of exactly 1 is an S3M
// file, so another odd style has old effects without the decimal break rows.
void s3mit_translate_command(ModuleLoad& load, int command, int value, int style) {
  S3mItState& s = load.s3mit;
  const bool old = style & 1;
  const bool s3m = style == 1;
  value &= 0xFF;
  switch (command) {
    case 1: load.trackbuf_op(OP_S3M_SPEED, value); break;                      // A
    case 2:                                                                    // B
      if (static_cast<size_t>(value) < s.orders.size()) {
        // A jump to an order past the song's end makes that order part of it.
        if (s.position_lookup[value] == -1 && s.orders[value] != END_ORDER)
          s3mit_build_positions(load, 1);
        // Orders and positions differ once marks are left out: with orders 0, 254, 1 a jump to
        // order 2 goes to position 1. An order still without a position writes no jump.
        if (s.position_lookup[value] != -1) load.trackbuf_pt_effect(0xB, s.position_lookup[value]);
      }
      break;
    case 3:                                                                    // C
      // S3M files store the row as two decimal digits: 0x15 is row 15 there, and row 21 in the
      // other styles.
      load.trackbuf_pt_effect(0xD, s3m ? (value >> 4) * 10 + (value & 0x0F) : value);
      break;
    case 4: load.trackbuf_op(OP_S3M_VOLUME_SLIDE, value); break;               // D
    case 5: load.trackbuf_op(OP_S3M_PORTA_DOWN, value); break;                 // E
    case 6: load.trackbuf_op(OP_S3M_PORTA_UP, value); break;                   // F
    case 7: load.trackbuf_op(OP_IT_TONE_PORTA, value); break;                  // G
    case 8:                                                                    // H
      if (old) load.trackbuf_pt_effect(4, value); else load.trackbuf_op(OP_IT_VIBRATO, value);
      break;
    case 9:                                                                    // I
      load.trackbuf_op(old ? OP_S3M_TREMOR : OP_IT_TREMOR, value);
      break;
    case 10: load.trackbuf_pt_effect(0, value); break;                         // J
    case 11:                                                                   // K
      // The zero parameter lets the vibrato go on with its remembered values, as the command's own
      // value belongs to the volume slide. Command L does the same with the tone portamento.
      if (old) load.trackbuf_pt_effect(4, 0); else load.trackbuf_op(OP_IT_VIBRATO, 0);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, value);
      break;
    case 12:                                                                   // L
      if (old) load.trackbuf_pt_effect(3, 0); else load.trackbuf_op(OP_IT_TONE_PORTA, 0);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, value);
      break;
    case 13: load.trackbuf_op(OP_IT_CHANNEL_VOLUME, value); break;             // M
    case 14: load.trackbuf_op(OP_IT_CHANNEL_SLIDE, value); break;              // N
    case 15: load.trackbuf_pt_effect(9, value); break;                         // O
    case 16: load.trackbuf_op(OP_IT_PANNING_SLIDE, value); break;              // P
    case 17:                                                                   // Q
      load.trackbuf_op(OP_S3M_RETRIGGER,
                       value != 0 && (value & 0x0F) == 0 && !old ? 1 : value);
      break;
    case 18: load.trackbuf_op(OP_S3M_TREMOLO, value); break;                   // R
    case 19:                                                                   // S
      if (value < 0xF0) {
        // Values from 0xF0 write no opcode. They choose the macro that later Z commands use, by
        // changing the filter of the first 128 settings and leaving their values alone.
        load.trackbuf_op(OP_IT_SPECIAL, value);
      } else if (s.filters_enabled && (value & 0x0F) != s.active_macro) {
        s.active_macro = value & 0x0F;
        for (int i = 0; i < 128; ++i) s.filter_settings[i].filter = s.filter_macros[s.active_macro];
      }
      break;
    case 20:                                                                   // T
      // From 0x20 up the value is a tempo. Below that it is a tempo slide, which the old effects
      // do not have, so nothing is written for them.
      if (value >= 0x20)
        load.trackbuf_op(OP_S3M_TEMPO, value);
      else if (!old)
        load.trackbuf_op(OP_IT_TEMPO_SLIDE, value);
      break;
    case 21:                                                                   // U
      load.trackbuf_op(old ? OP_S3M_FINE_VIBRATO : OP_IT_FINE_VIBRATO, value);
      break;
    case 22: load.trackbuf_op(OP_XM_GLOBAL_VOLUME, value); break;              // V
    case 23: load.trackbuf_op(OP_IT_GLOBAL_SLIDE, value); break;               // W
    case 24:                                                                   // X
      if (!old)
        load.trackbuf_pt_effect(8, value);
      else if (value <= 128)
        load.trackbuf_pt_effect(8, value == 128 ? 255 : value * 2);
      else
        load.trackbuf_op(OP_IT_SPECIAL, 0x91);  // surround
      break;
    case 25: load.trackbuf_op(OP_IT_PANBRELLO, value); break;                  // Y
    case 26: {                                                                 // Z
      const FilterSetting& f = s.filter_settings[value];
      // The filter goes into the high byte and its value into the low one; a setting with filter 0
      // writes nothing.
      if (f.filter != 0) load.trackbuf_op(OP_IT_FILTER, (f.filter << 8) | f.value);
      break;
    }
    default:
      break;
  }
}
