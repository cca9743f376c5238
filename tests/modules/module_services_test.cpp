// The services every module reader uses: the record's defaults, tables,
// names, song messages, and the S3M/IT positions and command translation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/modules/module_loader.h"

namespace {

using Row = std::vector<uint8_t>;

Row bytes_of(std::span<const char> text) { return Row(text.begin(), text.end()); }

std::string name_of(const Row& field, bool stop) { return copy_name(field, stop); }

}  // namespace

TEST(ModuleRecord, StartsWithAmigaPanningAndFullVolumes) {
  const Module m;
  const uint16_t expected[8] = {0, 255, 255, 0, 0, 255, 255, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m.channel_panning[i], expected[i]) << i;
  // The panning repeats in groups of four, so channel 63, the last of its group, has the 0 of
  // channel 3.
  EXPECT_EQ(m.channel_panning[63], 0);
  EXPECT_EQ(m.channel_volume[63], 64);
  EXPECT_EQ(m.initial_volume, 128);
  EXPECT_EQ(m.track_of(0, 0), nullptr);
}

TEST(ModuleTables, DefaultsAndZeroCounts) {
  // The tables are sized from counts and not from file data, so a reader over no bytes is enough.
  ByteReader none;
  ModuleLoad load(none);
  Module& m = load.module;
  load.error = 0;
  EXPECT_FALSE(load.make_samples());
  EXPECT_EQ(load.error, MODULE_ERR_FORMAT);
  for (bool (ModuleLoad::*make)() : {&ModuleLoad::make_pattern_tables,
                                     &ModuleLoad::make_track_table,
                                     &ModuleLoad::make_instruments}) {
    // The error is cleared before each call, so that the code left by the call before cannot pass
    // for this one's.
    load.error = 0;
    EXPECT_FALSE((load.*make)());
    EXPECT_EQ(load.error, MODULE_ERR_FORMAT);
  }
  EXPECT_FALSE(load.make_position_list(0));

  // The make calls size their tables from these counts, which therefore have to be set first.
  m.sample_count = 2;
  m.instrument_count = 3;
  m.pattern_count = 2;
  m.channel_count = 3;
  m.track_total = 6;
  ASSERT_TRUE(load.make_samples() && load.make_instruments() && load.make_pattern_tables() &&
              load.make_track_table() && load.make_position_list(5));
  EXPECT_EQ(m.samples[1].panning, 128);
  EXPECT_EQ(m.samples[1].volume, 64);
  EXPECT_EQ(m.samples[1].global_volume, 64);
  EXPECT_TRUE(m.samples[1].data.empty());
  EXPECT_EQ(m.instruments[2].note_sample[0], 2);
  EXPECT_EQ(m.instruments[2].note_sample[119], 2);
  EXPECT_EQ(m.instruments[2].note_map[77], 77);
  EXPECT_EQ(m.instruments[2].global_volume, 64);
  // The pattern tables have one entry more than there are patterns: 3 row counts for 2 patterns,
  // and (2 + 1) * 3 = 9 track numbers. Tracks are numbered one after the other by default, so
  // pattern 1, channel 2 has track 1 * 3 + 2 = 5.
  EXPECT_EQ(m.pattern_rows, (std::vector<uint16_t>{64, 64, 64}));
  EXPECT_EQ(m.pattern_tracks.size(), 9u);
  EXPECT_EQ(m.pattern_tracks[1 * 3 + 2], 5);
  EXPECT_EQ(m.tracks.size(), 6u);
  EXPECT_EQ(m.position_count, 5);
  // Six tracks have the numbers 0 to 5, so 6 is the first one refused.
  EXPECT_FALSE(load.store_track(6));
  EXPECT_EQ(load.error, MODULE_ERR_TRACKS);
}

TEST(ModuleNames, CopyName) {
  struct Case {
    Row field;
    bool stop;
    std::string expected;
  };
  // Blanks, control bytes and high bytes are cut from the end, while a zero or a high byte inside
  // the name becomes a dot. With stop set, the first zero ends the name.
  const Case cases[] = {
      {{'S', 'o', 'n', 'g', 0, ' '}, false, "Song"},
      {{'A', 'B', 0, 'C', 'D'}, false, "AB.CD"},
      {{'A', 'B', 0, 'C', 'D'}, true, "AB"},
      {{'C', 'a', 0xE9, 'f'}, false, "Ca.f"},
      {{'x', ' ', 0x85, 0x10, 0xFF}, false, "x"},      // trailing control and high bytes
      {{0, 0, 0}, true, ""},
      {{}, false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(c.field, c.stop), c.expected);
}

TEST(ModuleNames, SongMessages) {
  const char text[] = "one\rtwo\r";
  Row file = bytes_of(std::span<const char>(text, 8));
  ByteReader in(file.data(), file.size());
  ModuleLoad load(in);
  ASSERT_TRUE(load.load_comment_text(8));
  EXPECT_EQ(load.module.comment_text, "one\ntwo\n");

  const Row empty_first = {0, 'a', 'b'};
  ByteReader in2(empty_first.data(), empty_first.size());
  ModuleLoad load2(in2);
  // A text that starts with a zero byte is no failure: the call succeeds and leaves the message
  // unset.
  EXPECT_TRUE(load2.load_comment_text(3));
  EXPECT_FALSE(load2.module.comment_text.has_value());

  // Three lines of four: trailing spaces go, text ends at a zero byte.
  const Row lines = {'a', 'b', ' ', ' ', 'c', 0, 'd', ' ', ' ', ' ', ' ', ' '};
  ByteReader in3(lines.data(), lines.size());
  ModuleLoad load3(in3);
  EXPECT_TRUE(load3.load_comment_lines(3, 4));
  // Lines are joined with carriage returns here, whereas load_comment_text turned them into
  // newlines. The blank third line still adds its own.
  EXPECT_EQ(load3.module.comment_text, "ab\rc\r\r");

  const Row blank = {' ', ' ', 0, 0};
  ByteReader in4(blank.data(), blank.size());
  ModuleLoad load4(in4);
  EXPECT_TRUE(load4.load_comment_lines(2, 2));
  EXPECT_FALSE(load4.module.comment_text.has_value());

  // A message longer than the file takes what is there.
  ByteReader in5(blank.data(), blank.size());
  ModuleLoad load5(in5);
  EXPECT_TRUE(load5.load_comment_text(1000000));
  EXPECT_TRUE(in5.ran_out());
}

TEST(S3mItPositions, SkipAndEndMarkers) {
  ByteReader none;
  ModuleLoad load(none);
  load.s3mit.orders = {0, 254, 1, 255, 2, 255, 3};
  // Order 254 is skipped and 255 ends the song. The lookup goes from an index in the order list to
  // a position: index 2 is position 1 because index 1 was skipped, and index 4 lies behind the end
  // marker and gets -1.
  ASSERT_TRUE(s3mit_build_positions(load, 0));
  EXPECT_EQ(load.module.position_count, 2);
  EXPECT_EQ(load.module.positions[0], 0);
  EXPECT_EQ(load.module.positions[1], 1);
  EXPECT_EQ(load.s3mit.position_lookup[2], 1);
  EXPECT_EQ(load.s3mit.position_lookup[4], -1);

  // The second build replaces the first, giving 3 positions in all. The next end marker, at index
  // 5, still keeps pattern 3 out.
  ASSERT_TRUE(s3mit_build_positions(load, 1));  // look past one end marker
  EXPECT_EQ(load.module.position_count, 3);
  EXPECT_EQ(load.module.positions[2], 2);
  EXPECT_EQ(load.s3mit.position_lookup[4], 2);
}

TEST(S3mItCommands, Translation) {
  struct Case {
    const char* what;
    int command, value, style;
    Row expected;
  };
  // Style 1 is S3M, 2 is IT and 3 is IT with old effects. The expected bytes are pairs of opcode
  // and value, so K gives a vibrato with 0 and then a volume slide. Read as BCD 0x12 is 12, in
  // binary it is 18. The old X doubles its value up to 255: 0x40 becomes 0x80, and 0x80 would
  // reach 256.
  const Case cases[] = {
      {"A speed", 1, 6, 1, {19, 6}},
      {"S3M pattern break is BCD", 3, 0x12, 1, {3 + 0xD, 12}},
      {"IT pattern break is binary", 3, 0x12, 2, {3 + 0xD, 0x12}},
      {"D volume slide", 4, 0x0F, 1, {20, 0x0F}},
      {"H old vibrato", 8, 0x44, 1, {3 + 4, 0x44}},
      {"H new vibrato", 8, 0x44, 2, {44, 0x44}},
      {"I old tremor", 9, 0x11, 3, {23, 0x11}},
      {"J arpeggio 0 is dropped", 10, 0, 1, {}},
      {"K old", 11, 0x20, 1, {3 + 4, 0, 20, 0x20}},
      {"K new", 11, 0x20, 2, {44, 0, 20, 0x20}},
      {"L new", 12, 0x02, 2, {43, 0, 20, 0x02}},
      {"Q with a zero low nibble, new effects", 17, 0x30, 2, {24, 1}},
      {"Q old effects", 17, 0x30, 3, {24, 0x30}},
      {"S below F0", 19, 0x91, 2, {54, 0x91}},
      {"S F0 and above", 19, 0xF1, 2, {}},
      {"T tempo", 20, 0x80, 1, {26, 0x80}},
      {"T slide, old", 20, 0x10, 1, {}},
      {"T slide, new", 20, 0x10, 2, {49, 0x10}},
      {"U old", 21, 0x12, 1, {27, 0x12}},
      {"V global volume", 22, 0x40, 2, {37, 0x40}},
      {"X new", 24, 0x40, 2, {3 + 8, 0x40}},
      {"X old 0x40", 24, 0x40, 1, {3 + 8, 0x80}},
      {"X old 0x80", 24, 0x80, 1, {3 + 8, 255}},
      {"X old 0xA4 surround", 24, 0xA4, 1, {54, 0x91}},
      {"Z without filter setting", 26, 0x10, 2, {}},
      {"no command", 255, 0x10, 2, {}},
  };
  for (const Case& c : cases) {
    ByteReader none;
    ModuleLoad load(none);
    load.trackbuf_reset();
    s3mit_translate_command(load, c.command, c.value, c.style);
    load.trackbuf_end_row();
    const ModuleTrack t = load.trackbuf_finish();
    const auto row = track_seek_row(t, 0);
    ASSERT_TRUE(row.has_value()) << c.what;
    // The row's first byte is not one of the opcode pairs, so the comparison starts behind it; a
    // dropped command leaves nothing there.
    EXPECT_EQ(Row(row->begin() + 1, row->end()), c.expected) << c.what;
  }
}

TEST(S3mItCommands, JumpToAnOrderPastTheEndExtendsTheSong) {
  ByteReader none;
  ModuleLoad load(none);
  load.s3mit.orders = {0, 1, 255, 5, 255};
  ASSERT_TRUE(s3mit_build_positions(load, 0));
  EXPECT_EQ(load.module.position_count, 2);
  load.trackbuf_reset();
  s3mit_translate_command(load, 2, 3, 1);   // B to order 3, past the end marker
  s3mit_translate_command(load, 2, 2, 1);   // B to the end marker: where it stood
  s3mit_translate_command(load, 2, 9, 1);   // B past the order list: nothing
  load.trackbuf_end_row();
  const ModuleTrack t = load.trackbuf_finish();
  const auto row = track_seek_row(t, 0);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(Row(row->begin() + 1, row->end()), (Row{3 + 0xB, 2, 3 + 0xB, 2}));
  // Order 3 holds pattern 5 and had no position, so the first jump appended one, number 2. The
  // other two jumps add none, and the count goes from 2 to 3.
  EXPECT_EQ(load.module.position_count, 3);
  EXPECT_EQ(load.module.positions[2], 5);
}
