/*
 * Checks the VT100 interface at three levels: typed characters become lines and lines become play
 * commands, events and messages are drawn on an in-memory canvas of 24 rows by 80 columns, and
 * canvas calls become escape sequences. The screen tests share Vt100Fixture, which replaces the
 * screen's clock with a static value so that a test decides how much time has passed.
 */
#include <gtest/gtest.h>

#include "common/messages.h"
#include "interfaces/vt100_canvas.h"
#include "interfaces/vt100_commands.h"
#include "interfaces/vt100_screen.h"
#include "memory_canvas.h"

namespace {

constexpr int32_t RATE = 32000;

bool same(PlayCommand a, PlayCommand b) { return a.code == b.code && a.value == b.value; }

// The count belongs to the last letter and the letters before it add one each: ff2 is 1 + 2 = 3,
// the same as fff and f3. That total is scaled per command, by RATE for seeking and by 10 for
// volume. Down is negative for volume and key but positive for speed, voices and backward seeking,
// where the code alone gives the direction.
TEST(Vt100Commands, LinesWithCounts) {
  struct Case {
    const char* line;
    PlayCommand expected;
  } cases[] = {
      {"ff2", {CMD_FORWARD, 3 * RATE}},  {"f3", {CMD_FORWARD, 3 * RATE}},
      {"fff", {CMD_FORWARD, 3 * RATE}},  {"f", {CMD_FORWARD, RATE}},
      {"b2", {CMD_BACKWARD, 2 * RATE}},  {"v", {CMD_CHANGE_VOLUME, -10}},
      {"VV", {CMD_CHANGE_VOLUME, 20}},    {"+", {CMD_KEY_UP, 1}},
      {"--", {CMD_KEY_DOWN, -2}},         {">4", {CMD_SPEED_UP, 4}},
      {"<", {CMD_SPEED_DOWN, 1}},         {"O2", {CMD_VOICES_UP, 2}},
      {"o", {CMD_VOICES_DOWN, 1}},        {"n", {CMD_NEXT, 0}},
      {"p", {CMD_PREVIOUS_FILE, 0}},      {"r", {CMD_RESTART, 0}},
      {"s", {CMD_TOGGLE_PAUSE, 0}},       {"g", {CMD_RESERVED_23, 0}},
      {"\33[A", {CMD_CHANGE_VOLUME, 10}}, {"\33[B", {CMD_CHANGE_VOLUME, -10}},
      {"\33[C", {CMD_FORWARD, RATE}},    {"\33[D", {CMD_BACKWARD, RATE}},
      {"x", {}},                          {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same(interpret_line(c.line, RATE).command, c.expected)) << c.line;
  }
  EXPECT_EQ(interpret_line("cc", RATE).channel_move, 2);
  EXPECT_EQ(interpret_line("C5", RATE).channel_move, -5);
  EXPECT_TRUE(interpret_line("d", RATE).toggle_drum);
  // A huge count stays within the command's value range.
  PlayCommand big = interpret_line("f99999999999999999", RATE).command;
  EXPECT_EQ(big.code, CMD_FORWARD);
  // Multiplied by RATE the count would be about 3.2e21, beyond even 64 bits; a wrapped product
  // could come out negative and seek the wrong way.
  EXPECT_GT(big.value, 0);
  EXPECT_GT(interpret_line("V99999999999", RATE).command.value, 0);
}

TEST(Vt100Commands, KeystrokesMakeLines) {
  CommandLine line;
  for (char c : std::string("ff2")) EXPECT_EQ(line.key(c), CommandLine::TYPING);
  EXPECT_EQ(line.text(), "ff2");
  EXPECT_EQ(line.key('\r'), CommandLine::LINE_DONE) << "CR counts as LF";
  EXPECT_EQ(line.done(), "ff2");
  EXPECT_EQ(line.text(), "");
  line.key('f');
  EXPECT_EQ(line.key('q'), CommandLine::QUIT_NOW) << "q acts without Enter";
  EXPECT_EQ(line.text(), "");
  EXPECT_EQ(line.key(3), CommandLine::QUIT_NOW);
  EXPECT_EQ(line.key(4), CommandLine::QUIT_NOW);
  for (int i = 0; i < 80; ++i) line.key('v');
  // The line holds 79 characters; the eightieth is dropped.
  EXPECT_EQ(line.text(), std::string(79, 'v'));
}

struct Vt100Fixture {
  explicit Vt100Fixture(bool tracing) : canvas(24, 80), screen(&canvas) {
    // The clock is replaced before build(), and now is static because the lambda captures nothing.
    // As tests share it, each fixture sets it back to 100.
    screen.clock = [] { return now; };
    now = 100.0;
    screen.build(tracing);
  }
  void event(int32_t type, intptr_t v1 = 0, intptr_t v2 = 0, intptr_t v3 = 0, intptr_t v4 = 0) {
    screen.notify(DisplayEvent{type, v1, v2, v3, v4});
  }
  static double now;
  ServicesScope services;
  MemoryCanvas canvas;
  Vt100Screen screen;
};
double Vt100Fixture::now = 0.0;

TEST(Vt100Screen, ChannelLayout) {
  Vt100Fixture f(true);
  EXPECT_EQ(f.canvas.row(0).rfind("Sonavyre v", 0), 0u);
  EXPECT_EQ(f.canvas.at(6, 0, 27), "Ch c d ef g a bc d ef g a b");
  EXPECT_EQ(f.canvas.at(6, 60, 19), "Prg Vol Exp Pan S B");
  EXPECT_EQ(f.canvas.row(5), std::string(80, '_'));
  EXPECT_EQ(f.canvas.row(7), std::string(80, '-'));
  for (int ch = 1; ch <= 16; ++ch) {
    char number[8];
    std::snprintf(number, sizeof number, "%02d ", ch);
    EXPECT_EQ(f.canvas.at(7 + ch, 0, 3), number);
  }
  EXPECT_EQ(f.canvas.at(4, 40, 7), "Voices:");
  EXPECT_EQ(f.canvas.at(4, 60, 14), "Master volume:");
  f.event(DISP_CURRENT_TIME, 125, 3);
  EXPECT_EQ(f.canvas.at(4, 0, 14), "Time:   2:05 /");
  f.event(DISP_NOTE, NOTE_ON, 15, 60, 90);
  // Notes wrap every 48 columns: 60 % 48 = 12, so note 60 is drawn at column 15.
  EXPECT_EQ(f.canvas.at(23, 3 + 60 % 48, 1), "c");
  EXPECT_EQ(f.canvas.attr(23, 3 + 60 % 48), ATTR_REVERSE);
  // Index 16 would need row 24, one past the last.
  f.event(DISP_NOTE, NOTE_ON, 16, 60, 90);  // no row for channel 17
  EXPECT_EQ(f.canvas.lines(), 24);
}

TEST(Vt100Screen, MessagesRunDownAndStartAgain) {
  Vt100Fixture f(false);
  EXPECT_EQ(f.canvas.at(4, 40, 7), "       ") << "voices only in the channel view";
  for (int i = 0; i < 18; ++i) f.screen.message(MSG_INFO, "line " + std::to_string(i));
  EXPECT_EQ(f.canvas.row(6), "line 0");
  EXPECT_EQ(f.canvas.row(23), "line 17");
  // Rows 6 to 23 are full after 18 messages, so this one starts again at row 6. It is cut to 78
  // columns, not continued below.
  f.screen.message(MSG_ERROR, std::string(100, 'e') + "\tx");
  EXPECT_EQ(f.canvas.row(6), std::string(78, 'e'));
  EXPECT_EQ(f.canvas.attr(6, 0), ATTR_REVERSE);
  EXPECT_EQ(f.canvas.row(7), "") << "rows below were cleared";
  f.screen.message(MSG_INFO, "a\tb\nc");
  EXPECT_EQ(f.canvas.row(7), "a b c");
}

TEST(Vt100Screen, InstrumentLineExpiresAfterTenSeconds) {
  Vt100Fixture f(true);
  f.event(DISP_PROGRAM, 0, 0, display_text_value("Piano"), 0);
  f.event(DISP_NOTE, NOTE_ON, 0, 60, 90);
  f.event(DISP_NOTE_STEP, 1);
  EXPECT_EQ(f.canvas.row(2), "000:Piano");
  // The text dates from 100.0: nine seconds later it stays, eleven seconds later it goes.
  Vt100Fixture::now = 109.0;
  f.screen.expire_instruments(Vt100Fixture::now);
  EXPECT_EQ(f.canvas.row(2), "000:Piano");
  f.screen.expire_instruments(111.0);
  EXPECT_EQ(f.canvas.row(2), "");
  // What is typed takes the status line.
  f.screen.show_input("ff");
  EXPECT_EQ(f.canvas.row(2), "ff");
}

TEST(Vt100Canvas, EscapeSequences) {
  std::string out;
  Vt100Canvas canvas([&](const std::string& bytes) { out += bytes; });
  canvas.clear_screen();
  canvas.put(4, 10, "Hi", ATTR_BOLD);
  canvas.put(0, 0, "R", ATTR_REVERSE);
  canvas.clear_row(3);
  canvas.put(2, 78, "abcdef");  // cut at the right edge
  canvas.refresh();
  // Positions are sent counted from 1 with two digits, so row 4, column 10 becomes 05;11. An
  // attribute is switched off right after its text; plain text sends none. Only two columns remain
  // from 78 on, hence ab.
  EXPECT_EQ(out,
            "\33[m\33[H\33[J"
            "\33[05;11H\33[1mHi\33[m"
            "\33[01;01H\33[7mR\33[m"
            "\33[04;01H\033[K"
            "\33[03;79Hab"
            "\033[H");
}

}  // namespace
