// Tracks: building with merged rows, reading rows back, and tracks that do
// not hold together.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "readers/modules/track.h"
#include "readers/modules/track_builder.h"

namespace {

using Row = std::vector<uint8_t>;  // the opcode bytes of one row

// Drops the header byte at the front of the span, so rows compare by their opcodes whatever repeat
// count they are stored with.
std::vector<uint8_t> bytes_of(std::optional<std::span<const uint8_t>> row) {
  // An empty row comes back as an empty vector, so a missing row needs a value that differs from
  // it.
  if (!row) return {0xFF};  // marks "none"
  return std::vector<uint8_t>(row->begin() + 1, row->end());
}

}  // namespace

TEST(TrackBuilder, SixtyFourEmptyRowsAreNineBytes) {
  TrackBuilder b;
  for (int i = 0; i < 64; ++i) b.end_row();
  const ModuleTrack t = b.finish();
  // A header holds the row's length, itself included, in the low five bits and the extra repeats
  // in the top three: 0xE1 is length 1 and 7 repeats, thus eight rows. Eight such headers make 64
  // rows, and the 0 ends the track.
  EXPECT_EQ(t, (ModuleTrack{0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0}));
  EXPECT_TRUE(track_seek_row(t, 63).has_value());
  EXPECT_FALSE(track_seek_row(t, 64).has_value());
}

TEST(TrackBuilder, MergesEqualNeighboursOnly) {
  TrackBuilder b;
  b.op(OP_NOTE, 48);
  b.end_row();
  b.op(OP_NOTE, 48);
  b.end_row();          // merged with the first
  b.end_row();          // empty: a row of its own
  b.op(OP_NOTE, 49);
  b.end_row();
  b.op(OP_VOLUME_COLUMN, 0x0120);
  b.end_row();
  // 0x23 is length 3 with one repeat, the two rows of note 48. 0x04 covers its header, opcode 30
  // and two operand bytes, high byte first.
  EXPECT_EQ(b.finish(), (ModuleTrack{0x23, 1, 48, 0x01, 0x03, 1, 49, 0x04, 30, 0x01, 0x20, 0}));
}

// Rows read back as they were written, whatever runs of equal rows the
// track holds (runs longer than eight rows need several headers).
TEST(TrackBuilder, RowsReadBackAsWritten) {
  // The fixed seed gives the same rows on each run, so a failing round can be repeated.
  std::mt19937 random(515);
  for (int round = 0; round < 200; ++round) {
    std::vector<Row> rows;
    TrackBuilder b;
    while (rows.size() < 64) {
      Row row;
      // Three opcodes with at most two operand bytes each take 9 bytes, well within a row's limit,
      // so nothing is dropped.
      const int ops = static_cast<int>(random() % 4);
      for (int i = 0; i < ops; ++i) {
        // Opcode 0 is left out because the builder drops it, and the row would then not match.
        const int op = 1 + static_cast<int>(random() % OP_LAST);
        const int value = static_cast<int>(random() % 65536);
        row.push_back(static_cast<uint8_t>(op));
        if (opcode_operand_size(op) == 2) {
          row.push_back(static_cast<uint8_t>(value >> 8));
          row.push_back(static_cast<uint8_t>(value));
        } else if (opcode_operand_size(op) == 1) {
          row.push_back(static_cast<uint8_t>(value));
        }
        b.op(op, opcode_operand_size(op) == 2 ? value : value & 0xFF);
      }
      // A run of 12 needs one header for eight rows and another for four.
      const int repeats = 1 + static_cast<int>(random() % 12);
      for (int r = 0; r < repeats && rows.size() < 64; ++r) {
        // The first copy went in through op(); later ones are written byte by byte and must read
        // back the same.
        if (r > 0)
          for (uint8_t byte : row) b.byte(byte);
        b.end_row();
        rows.push_back(row);
      }
    }
    const ModuleTrack t = b.finish();
    for (size_t n = 0; n < rows.size(); ++n)
      ASSERT_EQ(bytes_of(track_seek_row(t, static_cast<uint32_t>(n))), rows[n])
          << "round " << round << " row " << n;
    EXPECT_FALSE(track_seek_row(t, 64).has_value());
  }
}

TEST(TrackBuilder, EffectRulesAndOperandWidths) {
  struct Case {
    const char* what;
    void (*write)(TrackBuilder&);
    Row expected;
  };
  const Case cases[] = {
      {"effect 0 with 0 is dropped", [](TrackBuilder& b) { b.pt_effect(0, 0, 0); }, {}},
      {"kept with effect memory",
       [](TrackBuilder& b) { b.pt_effect(0, 0, MODULE_PT_MEMORY); }, {3, 0}},
      {"effect C", [](TrackBuilder& b) { b.pt_effect(0xC, 40, 0); }, {15, 40}},
      {"effect above 56", [](TrackBuilder& b) { b.pt_effect(57, 1, 0); }, {}},
      {"volume column 0, 0", [](TrackBuilder& b) { b.vol_effect(0, 0); }, {}},
      {"volume column", [](TrackBuilder& b) { b.vol_effect(VOLFX_SET_PANNING, 9); }, {30, 2, 9}},
      {"opcode 0 and one past the last", [](TrackBuilder& b) { b.op(0, 1); b.op(OP_LAST + 1, 1); }, {}},
      {"two-byte operand high first",
       [](TrackBuilder& b) { b.op(OP_ULT_OFFSET, 0x1234); }, {55, 0x12, 0x34}},
      {"no operand", [](TrackBuilder& b) { b.op(OP_KEY_OFF, 99); }, {28}},
  };
  for (const Case& c : cases) {
    TrackBuilder b;
    c.write(b);
    b.end_row();
    // The span points into a temporary track, so bytes_of has to copy the row within this one
    // expression.
    EXPECT_EQ(bytes_of(track_seek_row(b.finish(), 0)), c.expected) << c.what;
  }
}

TEST(TrackBuilder, RowsStayWithinThirtyOneBytes) {
  TrackBuilder b;
  for (int i = 0; i < 20; ++i) b.op(OP_VOLUME_COLUMN, 0x0101);  // 3 bytes each
  b.end_row();
  b.op(OP_NOTE, 5);
  b.end_row();
  const ModuleTrack t = b.finish();
  const auto first = track_seek_row(t, 0);
  ASSERT_TRUE(first.has_value());
  // 1 + 10 x 3 = 31 is the most that five length bits can express; an eleventh opcode would need
  // 34.
  EXPECT_EQ(first->size(), 31u);  // header and ten whole opcodes
  EXPECT_EQ(bytes_of(track_seek_row(t, 1)), (Row{OP_NOTE, 5}));
}

TEST(TrackReading, DamagedTracksEndCleanly) {
  struct Case {
    const char* what;
    ModuleTrack track;
    uint32_t row;
    bool found;
  };
  // A length of 0 would never move the search forward. 0x21 is length 1 with one repeat, so rows 0
  // and 1 exist and row 2 lies past the bytes.
  const Case cases[] = {
      {"empty track", {}, 0, false},
      {"header of length 0 with a repeat count", {0xE0, 0x01, 0}, 0, false},
      {"row longer than the track", {0x05, 1, 2}, 0, false},
      {"no end byte", {0x21}, 1, true},
      {"past a missing end byte", {0x21}, 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(track_seek_row(c.track, c.row).has_value(), c.found) << c.what;

  RowReader reader;
  reader.row_open(std::nullopt);
  EXPECT_EQ(reader.row_byte(), 0);
  EXPECT_EQ(reader.row_word(), 0);

  // Row 0 is five bytes long; the 0x03 behind it is the header of row 1, which the reader must not
  // hand out as an opcode.
  const ModuleTrack t = {0x05, OP_MED_TEMPO, 0x01, 0x02, OP_KEY_OFF, 0x03, OP_NOTE, 7, 0};
  reader.row_open(track_seek_row(t, 0));
  EXPECT_EQ(reader.row_byte(), OP_MED_TEMPO);
  // Takes the opcode just read and passes over its operands: two bytes here, none for OP_KEY_OFF.
  reader.row_skip(OP_MED_TEMPO);
  EXPECT_EQ(reader.row_byte(), OP_KEY_OFF);
  reader.row_skip(OP_KEY_OFF);
  EXPECT_EQ(reader.row_byte(), 0);  // the row has ended
  reader.row_open(track_seek_row(t, 1));
  EXPECT_EQ(reader.row_byte(), OP_NOTE);
  EXPECT_EQ(reader.row_byte(), 7);
}
