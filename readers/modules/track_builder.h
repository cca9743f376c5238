// Builds one track at a time in the encoding of track.h, merging identical
// consecutive rows (up to eight under one header).
#pragma once

#include <cstdint>
#include <vector>

#include "readers/modules/module.h"

class TrackBuilder {
 public:
  TrackBuilder() { reset(); }

  // Starts a new track.
  void reset();
  // Append to the open row; a word goes high byte first.  Bytes that would
  // make the row longer than TRACK_ROW_MAX_BYTES are dropped.
  void byte(uint8_t b);
  void word(uint16_t w);
  // The opcode (1..59, others ignored) and its operand, as a word for the
  // 2-byte opcodes; dropped whole when the row has no room for it.
  void op(int opcode, int value);
  // ProTracker effect 0..F as opcode 3 + effect.  Effect 0 with value 0 is
  // dropped unless `module_flags` has MODULE_PT_MEMORY; effects above 56 too.
  void pt_effect(int effect, int value, uint16_t module_flags);
  // Volume-column effect: nothing when both are 0.
  void vol_effect(int type, int value);
  // Closes the open row, merging it into the previous one when they are equal.
  void end_row();
  // Ends the track and returns it.
  ModuleTrack finish();

 private:
  size_t open_row_length() const { return buffer_.size() - open_header_; }

  std::vector<uint8_t> buffer_;
  size_t open_header_ = 0;
  size_t previous_header_ = 0;
};
