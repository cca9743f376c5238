/*
 * Drives a channel view directly and checks the characters and attributes it leaves on an
 * in-memory canvas. Each test builds its own fixture, sends channel events such as notes, programs
 * and controller values, and reads cells back by row and column. Channel n is drawn on row 7 + n,
 * and position p of the note area in column 3 + p, so the literal coordinates below follow from
 * the fixture's geometry.
 */
#include "interfaces/curses_channel_view.h"

#include <gtest/gtest.h>

#include "common/commands.h"
#include "memory_canvas.h"

namespace {

// The canvas is declared before the view because the view is built with its address. The default
// 40 lines give a height of min(40 - 8, 32) = 32 rows, and 12 lines give 4.
struct ViewFixture {
  explicit ViewFixture(int lines = 40, int cols = 100) : canvas(lines, cols), view(&canvas) {
    view.set_geometry(7, std::min(lines - 8, 32), false);
    view.set_visible(true);
    // Channels count from 0, so bit 9 makes channel 10 a drum channel; the bold program number and
    // the <Drum> names below depend on it.
    view.reset(1u << 9);
  }
  MemoryCanvas canvas;
  ChannelView view;
};

TEST(ChannelView, NoteStatesDrawTheirMarks) {
  struct Case {
    int state;
    char shown;
    int attr;
  } cases[] = {
      {NOTE_ON, 'c', ATTR_REVERSE},  {NOTE_SUSTAINED, 'c', ATTR_BOLD},
      {NOTE_OFF, 'c', ATTR_PLAIN},   {NOTE_DIE, ',', ATTR_PLAIN},
      {NOTE_FREE, '.', ATTR_PLAIN},
  };
  for (const Case& c : cases) {
    ViewFixture f;
    // 100 columns: 6 octaves, 72 positions; note 60 is at column 3 + 60.
    ASSERT_EQ(f.view.note_positions(), 72);
    f.view.note(c.state, 0, 60, 100);
    EXPECT_EQ(f.canvas.at(7, 63, 1)[0], c.shown) << "state " << c.state;
    EXPECT_EQ(f.canvas.attr(7, 63), c.attr) << "state " << c.state;
  }
}

TEST(ChannelView, NotesWrapOverThePositionsAndUseTheirLetter) {
  ViewFixture f;
  f.view.note(NOTE_ON, 2, 73, 100);  // 73 mod 72 = 1: a C# drawn as 'C'
  EXPECT_EQ(f.canvas.at(9, 4, 1), "C");
  // With velocities switched on, a digit replaces the note letter. Note 64 needs no wrapping and
  // lands in column 3 + 64 = 67.
  f.view.set_show_velocity(true);
  f.view.note(NOTE_ON, 2, 64, 127);  // 127 * 10 / 128 = 9
  EXPECT_EQ(f.canvas.at(9, 67, 1), "9");
}

TEST(ChannelView, MarksGiveWayToSoundingNotes) {
  ViewFixture f;
  f.view.note(NOTE_MARK_SET, 0, 10, 0);
  EXPECT_EQ(f.canvas.at(7, 13, 1), "$");
  f.view.note(NOTE_ON, 0, 10, 80);
  f.view.note(NOTE_MARK_CLEAR, 0, 10, 0);
  EXPECT_EQ(f.canvas.at(7, 13, 1), "A") << "a sounding note stays drawn";
  // A mark set under a sounding note is remembered without being drawn, and appears once the note
  // is freed.
  f.view.note(NOTE_MARK_SET, 0, 10, 0);
  f.view.note(NOTE_FREE, 0, 10, 0);
  EXPECT_EQ(f.canvas.at(7, 13, 1), "$") << "a freed position shows its mark";
  f.view.note(NOTE_MARK_CLEAR, 0, 10, 0);
  EXPECT_EQ(f.canvas.at(7, 13, 1), ".");
}

TEST(ChannelView, ColumnsOfTheRow) {
  ViewFixture f;  // cols 100: program 79, volume 84, expression 88, pan 92, pedal 96, bend 98
  // The field has a leading blank, so its digits start in column 80, where the attribute is
  // checked.
  f.view.program(9, 5, "", 0);
  EXPECT_EQ(f.canvas.at(16, 79, 4), " 005");
  EXPECT_EQ(f.canvas.attr(16, 80), ATTR_BOLD) << "channel 10 is a drum channel";
  f.view.program(0, 12, "Marimba", 0);
  EXPECT_EQ(f.canvas.attr(7, 80), ATTR_PLAIN);
  f.view.volume(0, 100);
  f.view.expression(0, 7);
  f.view.sustain(0, 1);
  EXPECT_EQ(f.canvas.at(7, 84, 3), "100");
  EXPECT_EQ(f.canvas.at(7, 88, 3), "  7");
  EXPECT_EQ(f.canvas.at(7, 96, 1), "S");

  // The values 0, 64 and 127 show letters, while 80 and 10 show their signed distance from 64: 80
  // - 64 = +16 and 10 - 64 = -54. A value of -1 blanks the field.
  struct Pan {
    int value;
    const char* shown;
  } pans[] = {{0, " L "}, {64, " C "}, {127, " R "}, {-1, "   "}, {80, "+16"}, {10, "-54"}};
  for (const Pan& p : pans) {
    f.view.panning(0, p.value);
    EXPECT_EQ(f.canvas.at(7, 92, 3), p.shown) << p.value;
  }
  f.view.pitch_bend(0, 9000);
  EXPECT_EQ(f.canvas.at(7, 98, 1), "+");
  // Bend and modulation share column 98, so the bend goes back to its centre, 8192, before the
  // modulation mark is checked.
  f.view.pitch_bend(0, 8192);
  f.view.modulation(0, 20);
  EXPECT_EQ(f.canvas.at(7, 98, 1), "*");
}

TEST(ChannelView, SelectedRowShowsProgramDetails) {
  ViewFixture f;
  // The bank numbers are packed by byte: the lowest, 8, is shown after the arrow, the next, 3,
  // after the slash, and the third, 8, before it.
  f.view.program(0, 24, "Nylon Guitar", 8 | (3 << 8) | (8 << 16));
  f.view.select(0);
  EXPECT_EQ(f.canvas.row(7).substr(3, 40).find("24 Bank 8/3=>8 Prog 24 Nylon Guitar"), 0u)
      << f.canvas.row(7);
  f.view.program(9, 0, "", 0);
  EXPECT_EQ(f.view.program_details(9), "Drumset Bank 0=>0 <Drum>");
  EXPECT_EQ(f.view.program_details(3), "Not installed");
  // A SoundFont preset and a tracker sample show where they come from.
  f.view.program(1, 48, "Strings", 2 | program_font_bits(0, 49));
  EXPECT_EQ(f.view.program_details(1), "48 Bank 0/0=>2 Prog 48 (SF 0,49) Strings");
  f.view.program(2, 7, "Bass sample", PROGRAM_TRACKER_SAMPLE);
  EXPECT_EQ(f.view.program_details(2), "MOD 7 (Bass sample)");
  f.view.program(2, 3, "", PROGRAM_TRACKER_SAMPLE);
  EXPECT_EQ(f.view.program_details(2), "MOD 3 (<GrandPiano>)");
  f.view.select(-1);
  EXPECT_EQ(f.canvas.at(7, 3, 5), "     ");
}

TEST(ChannelView, OutOfRangeInputDrawsNothing) {
  ViewFixture f;
  // Counted after the fixture's own setup, so a single write by the rejected calls would show up
  // as a difference.
  long before = f.canvas.writes;
  f.view.note(NOTE_ON, 32, 60, 100);
  f.view.note(NOTE_ON, -1, 60, 100);
  f.view.note(NOTE_ON, 0, 128, 100);
  f.view.note(NOTE_ON, 0, -5, 100);
  f.view.volume(40, 1);
  f.view.program(-3, 1, "x", 0);
  EXPECT_EQ(f.canvas.writes, before);
  // Rows past the shown ones (16 without channels above 16) stay blank.
  f.view.volume(20, 50);
  EXPECT_EQ(f.canvas.row(27), "");
  // Selection is clamped rather than rejected: 15 is the last shown channel and -1 means that none
  // is selected.
  f.view.select(1000);
  EXPECT_EQ(f.view.selected(), 15);
  f.view.select(-1000);
  EXPECT_EQ(f.view.selected(), -1);
}

TEST(ChannelView, NarrowScreensKeepColumnsInside) {
  for (int cols : {1, 10, 23, 24, 30}) {
    ViewFixture f(12, cols);
    // Notes are placed modulo this count, so it has to stay at least 1 even on a one-column
    // screen.
    EXPECT_GE(f.view.note_positions(), 1);
    f.view.note(NOTE_ON, 0, 127, 127);
    f.view.program(0, 1, "Piano", 0);
    f.view.panning(0, 3);
    f.view.select(0);
    f.view.draw_header(6);
    f.view.draw_all();
    EXPECT_LE(static_cast<int>(f.canvas.row(7).size()), cols);
  }
}

TEST(ChannelView, RecentInstrumentsNewestFirst) {
  ViewFixture f;
  f.view.program(0, 0, "Piano", 0);
  f.view.program(1, 40, "Violin", 0);
  f.view.note_step(4);
  f.view.note(NOTE_ON, 0, 60, 90);
  f.view.note(NOTE_ON, 1, 62, 90);
  EXPECT_EQ(f.view.recent_instruments(99), "040:Violin   000:Piano   ");
  // No note is switched off here; moving the step from 4 to 6 is enough to drop both.
  f.view.note_step(6);  // two beats later both have gone quiet
  EXPECT_EQ(f.view.recent_instruments(99), "");
  // Channel 9 was never given a program, so it is listed as number 0 with the drum name. The
  // argument limits the width, and 5 cuts the text after five characters.
  f.view.note(NOTE_ON, 9, 36, 90);
  EXPECT_EQ(f.view.recent_instruments(99), "000:<Drum>   ");
  EXPECT_EQ(f.view.recent_instruments(5), "000:<");
}

}  // namespace
