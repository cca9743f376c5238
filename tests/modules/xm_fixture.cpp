/*
 * Has a script write XM files, and decodes one track row into text that tests can compare.
 */
#include "xm_fixture.h"

#include <gtest/gtest.h>

#include "readers/modules/track.h"

Bytes make_xm(const std::string& json) { return write_fixture("make_xm.py", json); }

std::string track_row_text(const ModuleTrack& track, int row) {
  const auto bytes = track_seek_row(track, static_cast<uint32_t>(row));
  // Differs from the empty text of a row without opcodes.
  if (!bytes) return "none";
  RowReader reader;
  reader.row_open(bytes);
  std::string text;
  while (!reader.row_done()) {
    const int op = reader.row_byte();
    const int size = opcode_operand_size(op);
    // Reading the operand moves the reader to the next opcode; without one, the number stands
    // alone, like "28".
    const int value = size == 2 ? reader.row_word() : size == 1 ? reader.row_byte() : 0;
    if (!text.empty()) text += ' ';
    text += std::to_string(op);
    if (size) text += ':' + std::to_string(value);
  }
  return text;
}
