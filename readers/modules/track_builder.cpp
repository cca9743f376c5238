/*
 * Packs rows into one buffer, where open_header_ marks the row being filled and previous_header_
 * the last one closed. Call reset, then add opcodes and call end_row for each row, then finish;
 * reset must come again before the next track.
 */
#include "readers/modules/track_builder.h"

#include <algorithm>

#include "readers/modules/track.h"

void TrackBuilder::reset() {
  buffer_.assign(1, 0);  // the first row's header
  open_header_ = 0;
  previous_header_ = 0;
}

void TrackBuilder::byte(uint8_t b) {
  if (open_row_length() >= TRACK_ROW_MAX_BYTES) return;
  buffer_.push_back(b);
}

void TrackBuilder::word(uint16_t w) {
  byte(static_cast<uint8_t>(w >> 8));
  byte(static_cast<uint8_t>(w & 0xFF));
}

void TrackBuilder::op(int opcode, int value) {
  if (opcode < 1 || opcode > OP_LAST) return;
  const int operand = opcode_operand_size(opcode);
  // Checks room for opcode and operand together, since byte drops single bytes and could leave an
  // opcode without its operand.
  if (open_row_length() + 1 + static_cast<size_t>(operand) > TRACK_ROW_MAX_BYTES) return;
  byte(static_cast<uint8_t>(opcode));
  if (operand == 2)
    word(static_cast<uint16_t>(value));
  else if (operand == 1)
    byte(static_cast<uint8_t>(value));
}

void TrackBuilder::pt_effect(int effect, int value, uint16_t module_flags) {
  if (effect == 0 && value == 0 && !(module_flags & MODULE_PT_MEMORY)) return;
  // 3 + 56 is 59, the last opcode.
  if (effect < 0 || effect > 56) return;
  op(OP_PT_EFFECT + effect, value);
}

void TrackBuilder::vol_effect(int type, int value) {
  if (type == 0 && value == 0) return;
  if (open_row_length() + 3 > TRACK_ROW_MAX_BYTES) return;
  byte(OP_VOLUME_COLUMN);
  byte(static_cast<uint8_t>(type));
  byte(static_cast<uint8_t>(value));
}

void TrackBuilder::end_row() {
  const size_t length = open_row_length();
  const uint8_t previous = buffer_[previous_header_];
  // A row of 3 bytes has header 0x03; an equal one after it makes that 0x23, and so on up to 0xE3
  // for eight rows. The ninth starts a new header, as another 0x20 would overflow the byte.
  // Lengths are compared first, so std::equal stays inside the buffer.
  const bool same =
      (previous >> 5) < TRACK_MAX_REPEAT && (previous & 0x1F) == length &&
      previous_header_ != open_header_ &&
      std::equal(buffer_.begin() + static_cast<long>(previous_header_ + 1),
                 buffer_.begin() + static_cast<long>(previous_header_ + length),
                 buffer_.begin() + static_cast<long>(open_header_ + 1));
  if (same) {
    buffer_[previous_header_] = static_cast<uint8_t>(previous + 0x20);
    buffer_.resize(open_header_);
  } else {
    buffer_[open_header_] = static_cast<uint8_t>(length);
    previous_header_ = open_header_;
  }
  open_header_ = buffer_.size();
  buffer_.push_back(0);
}

ModuleTrack TrackBuilder::finish() {
  // Bytes of a row that was never closed are left out.
  buffer_[open_header_] = 0;
  return ModuleTrack(buffer_.begin(), buffer_.begin() + static_cast<long>(open_header_ + 1));
}
