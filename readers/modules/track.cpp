/*
 * Finds a row in an encoded track by walking from header to header, then hands out that row's
 * bytes, with one table of operand sizes deciding how far a skip goes.
 */
#include "readers/modules/track.h"

int opcode_operand_size(int opcode) {
  switch (opcode) {
    case OP_KEY_OFF: case OP_MED_TWICE: case OP_MED_DELAY_HALF: case OP_MED_THRICE:
      return 0;
    case OP_VOLUME_COLUMN: case OP_IT_FILTER: case OP_ULT_OFFSET: case OP_MED_TEMPO:
    case OP_XM_EFFECT:
      return 2;
    default:
      return opcode >= 1 && opcode <= OP_LAST ? 1 : 0;
  }
}

std::optional<std::span<const uint8_t>> track_seek_row(std::span<const uint8_t> track,
                                                       uint32_t n) {
  size_t at = 0;
  while (at < track.size()) {
    const uint8_t header = track[at];
    const size_t length = header & 0x1F;
    if (length == 0 || length > track.size() - at) return std::nullopt;
    // Header 0x43 is 3 bytes long and covers (0x43 >> 5) + 1 = 3 rows, so n = 0, 1 and 2 return
    // the same bytes.
    const uint32_t covers = (header >> 5) + 1u;
    if (n < covers) return track.subspan(at, length);
    n -= covers;
    at += length;
  }
  return std::nullopt;
}

void RowReader::row_open(std::optional<std::span<const uint8_t>> row) {
  if (!row || row->empty()) {
    bytes_ = ByteReader();
    return;
  }
  bytes_ = ByteReader(row->subspan(1));  // past the header
}

void RowReader::row_skip(int opcode) {
  for (int i = opcode_operand_size(opcode); i > 0; --i) row_byte();
}
