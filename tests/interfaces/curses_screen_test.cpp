/*
 * Sends display events and messages to the curses screen and compares the text and attributes that
 * arrive in an in-memory canvas. ScreenFixture points the screen's services at globals in this
 * file, builds the screen and offers event() as a shorthand; a test sets the globals it needs,
 * sends events, then reads the canvas by row and column, both counted from 0. Built with tracing
 * on, the screen shows channel rows instead of a message window. The final test calls the text
 * cutter directly, without a screen.
 */
#include "interfaces/curses_screen.h"

#include <gtest/gtest.h>

#include "common/messages.h"
#include "common/trace_queue.h"
#include "interfaces/curses_text.h"
#include "memory_canvas.h"
#include "support/capture_interface.h"

namespace {

// The service lambdas capture nothing, so they reach these values as globals. They are read when a
// service is called, which lets a test change them between two events.
int32_t fill_soft = 0;
int32_t fill_queued = 0;
int32_t fill_capacity = 0;
const char* fake_title = nullptr;
const char* fake_text = nullptr;

struct ScreenFixture {
  explicit ScreenFixture(int lines = 40, int cols = 100, bool tracing = false)
      : canvas(lines, cols), screen(&canvas, &list) {
    screen_services.output_rate = [] { return int32_t{44100}; };
    screen_services.audio_soft_samples = [] { return fill_soft; };
    screen_services.audio_queued_samples = [] { return fill_queued; };
    screen_services.audio_capacity_samples = [] { return fill_capacity; };
    screen_services.amplification = [] { return int32_t{70}; };
    screen_services.voice_limit = [] { return int32_t{64}; };
    screen_services.song_title = [](const char*) { return fake_title; };
    screen_services.song_text = [](int) { return fake_text; };
    // Globals outlive a test, so leftovers are cleared here, before build() can draw anything from
    // them.
    fill_soft = fill_queued = fill_capacity = 0;
    fake_title = nullptr;
    screen.build(tracing);
  }
  void event(int32_t type, intptr_t v1 = 0, intptr_t v2 = 0, intptr_t v3 = 0, intptr_t v4 = 0) {
    screen.notify(DisplayEvent{type, v1, v2, v3, v4});
  }
  ServicesScope services;
  // The screen receives pointers to canvas and list, and members are constructed in declaration
  // order, so both must stay above it.
  MemoryCanvas canvas;
  FileList list;
  CursesScreen screen;
};

TEST(CursesScreen, HeaderRows) {
  ScreenFixture f;
  f.event(DISP_LOADING_START, display_text_value("songs/test.mid"));
  // The length is in samples: 44100 * 125 at the service's rate of 44100 gives 125 seconds, shown
  // as 2:05.
  f.event(DISP_PLAY_START, 44100 * 125);
  f.event(DISP_CURRENT_TIME, 61, 12);
  EXPECT_EQ(f.canvas.row(0).rfind("Sonavyre v", 0), 0u);
  EXPECT_EQ(f.canvas.row(2), "File: songs/test.mid");
  EXPECT_EQ(f.canvas.attr(2, 6), ATTR_BOLD);
  EXPECT_EQ(f.canvas.at(4, 0, 23), "Time:  1:01 /  2:05    ");
  // The time takes columns 5 to 10, padded on the left, so the first digit of 1:01 is at column 7.
  EXPECT_EQ(f.canvas.attr(4, 5 + 2), ATTR_BOLD);
  EXPECT_EQ(f.canvas.at(4, 40, 15), "Voices: 12 / 64");
  EXPECT_EQ(f.canvas.attr(4, 48), ATTR_BOLD);
  EXPECT_EQ(f.canvas.at(4, 80, 20), "Master volume: 070 %");
  EXPECT_EQ(f.canvas.at(5, 0, 34), std::string(34, '-'));
  EXPECT_EQ(f.canvas.at(5, 34, 19), " Audio queue:  0% -");
  EXPECT_EQ(f.canvas.row(1), "Press 'h' for help with keys, or 'q' to quit.");
  f.event(DISP_MASTER_VOLUME, 150);
  EXPECT_EQ(f.canvas.at(4, 95, 5), "150 %");
  f.event(DISP_PAUSE, 1, 75);
  EXPECT_EQ(f.canvas.at(4, 5, 6), "  1:15");
  // Voice counts of four digits (-p up to 1024), and back below 1000 without
  // a digit left behind.
  f.event(DISP_MAX_VOICES, 1024);
  f.event(DISP_CURRENT_TIME, 62, 1000);
  EXPECT_EQ(f.canvas.at(4, 40, 16), "Voices:1000/1024");
  f.event(DISP_MAX_VOICES, 999);
  f.event(DISP_CURRENT_TIME, 63, 998);
  EXPECT_EQ(f.canvas.at(4, 40, 16), "Voices:998 /999 ");
}

TEST(CursesScreen, AudioQueueFill) {
  struct Case {
    int32_t soft, queued, capacity;
    const char* shown;
  } cases[] = {
      {0, 505, 1000, " Audio queue: 51% "},   // 50.5 rounds up
      {250, 0, 1000, " Audio queue: 25% "},
      {9000, 1000, 1000, " Audio queue:***% "},  // 1000 percent and more
      {500, 500, 0, " Audio queue:  0% "},      // no device queue: unchanged
  };
  for (const Case& c : cases) {
    ScreenFixture f;
    // Set after the fixture, whose constructor zeroes them. The percentage is (soft + queued) *
    // 100 / capacity, so 9000 + 1000 over 1000 gives 1000, which three digits cannot hold and
    // stars replace.
    fill_soft = c.soft;
    fill_queued = c.queued;
    fill_capacity = c.capacity;
    f.event(DISP_CURRENT_TIME, 1, 0);
    EXPECT_EQ(f.canvas.at(5, 34, 18), c.shown);
  }
}

TEST(CursesScreen, MessageWindowScrollsWithAttributes) {
  ScreenFixture f(12, 60);  // window of 5 rows, rows 6..10
  f.screen.message(MSG_INFO, "first");
  f.screen.message(MSG_WARNING, "careful");
  f.screen.message(MSG_ERROR, "broken\tline\rend");
  EXPECT_EQ(f.canvas.row(6), "first");
  EXPECT_EQ(f.canvas.attr(7, 0), ATTR_BOLD);
  EXPECT_EQ(f.canvas.row(8), "broken line end");
  EXPECT_EQ(f.canvas.attr(8, 0), ATTR_REVERSE);
  // Three rows are in use, so four more make seven for five rows: the two oldest leave and the
  // error moves from row 8 to row 6.
  for (int i = 0; i < 4; ++i) f.screen.message(MSG_INFO, std::string(1, 'm') + std::to_string(i));
  EXPECT_EQ(f.canvas.row(6), "broken line end");
  EXPECT_EQ(f.canvas.row(10), "m3");
  EXPECT_EQ(f.canvas.row(11), "") << "the input line stays free";
  // A long message continues on the next rows.
  f.screen.message(MSG_INFO, std::string(70, 'x'));
  EXPECT_EQ(f.canvas.row(9), std::string(60, 'x'));
  EXPECT_EQ(f.canvas.row(10), std::string(10, 'x'));
}

TEST(CursesScreen, ChannelModeMessagesTakeThePromptLine) {
  ScreenFixture f(40, 100, true);
  EXPECT_EQ(f.canvas.row(6).rfind("Ch cCdDefFgGaAb", 0), 0u);
  EXPECT_EQ(f.canvas.at(6, 80, 19), "Prg Vol Exp Pan S B");
  EXPECT_EQ(f.canvas.at(7, 0, 3), "01 ");
  EXPECT_EQ(f.canvas.at(22, 0, 3), "16 ");
  EXPECT_EQ(f.canvas.at(23, 0, 3), "   ") << "16 rows for a song without upper channels";
  f.screen.message(MSG_WARNING, "a warning");
  EXPECT_EQ(f.canvas.row(1), "a warning");
  EXPECT_EQ(f.canvas.attr(1, 0), ATTR_REVERSE);
  f.screen.message(MSG_INFO, "news");
  EXPECT_EQ(f.canvas.row(1), "news");
  EXPECT_EQ(f.canvas.attr(1, 0), ATTR_PLAIN);
  // A channel above 16 brings the upper rows.
  f.event(DISP_VOLUME, 20, 90);
  EXPECT_EQ(f.canvas.at(27, 0, 3), "21 ");
  EXPECT_EQ(f.canvas.at(27, 84, 3), " 90");
}

TEST(CursesScreen, NotesAndLyricsInChannelMode) {
  ScreenFixture f(40, 100, true);
  f.event(DISP_PLAY_START, 44100);
  f.event(DISP_NOTE, NOTE_ON, 0, 60, 100);
  EXPECT_EQ(f.canvas.attr(7, 63), ATTR_REVERSE);
  // The first character and the slash are not shown. The blank after the 9 in the second text is,
  // which joins both into one line.
  fake_text = "9/Hello";
  f.event(DISP_LYRIC, 1);
  fake_text = "9 world";
  f.event(DISP_LYRIC, 2);
  // Instruments line on row 23, lyric line on row 24.
  EXPECT_EQ(f.canvas.row(24), "Hello world");
  f.event(DISP_RESET);
  EXPECT_EQ(f.canvas.at(7, 63, 1), " ");
}

TEST(CursesScreen, EventsWhileFlushingAreIgnored) {
  ScreenFixture f(40, 100, true);
  trace_flushing = true;
  f.event(DISP_NOTE, NOTE_ON, 0, 60, 100);
  f.event(DISP_MASTER_VOLUME, 300);
  // The flag is global and has to be off again before the next test. The canvas is read
  // afterwards, so drawing during the flush would still be noticed.
  trace_flushing = false;
  EXPECT_EQ(f.canvas.at(7, 63, 1), " ");
  EXPECT_EQ(f.canvas.at(4, 95, 5), "070 %");
}

TEST(CursesScreen, SongTextsCannotReachTheTerminal) {
  ScreenFixture f;
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 2
  // would become part of \x9b.
  fake_title = "Evil\x1b]0;owned\x07 title\x9b" "2J";
  f.event(DISP_LOADING_START, display_text_value("bad\x1b[2Jname.mid"));
  f.screen.message(MSG_INFO, "text \x1b[31m red");
  EXPECT_FALSE(f.canvas.has_control_bytes());
  EXPECT_TRUE(f.canvas.shows("Title: Evil.]0;owned. title"));
  for (int r = 0; r < f.canvas.lines(); ++r)
    EXPECT_EQ(f.canvas.row(r).find('\x9b'), std::string::npos);
}

TEST(CursesScreen, HelpScreen) {
  ScreenFixture f;
  f.screen.set_mode(DISPLAY_HELP);
  EXPECT_EQ(f.canvas.row(6), "                 NEW ncurses interface Help");
  EXPECT_EQ(f.canvas.row(22), "                   Type `h' to go to privious screen");
  EXPECT_EQ(f.canvas.attr(22, 20), ATTR_BOLD);
}

TEST(CursesScreen, FileListRows) {
  ScreenFixture f(10, 40);  // pages of 3 rows, rows cut to 34 characters
  screen_services.song_title = [](const char* name) -> const char* {
    return std::string(name) == "dir/b.mid" ? "  Second Song" : nullptr;
  };
  screen_services.song_manufacturer = [](const char* name) {
    return std::string(name) == "dir/b.mid" ? 0x41 : 0;
  };
  f.list.assign({"a.mid", "dir/b.mid", "c.mid", "d/e/a_very_long_file_name_indeed.mid"});
  f.list.set_current(1);
  f.list.set_cursor(1);
  f.screen.set_mode(DISPLAY_LIST);
  EXPECT_EQ(f.canvas.row(7), "001 (a.mid)");
  // The star marks the current song and reverse video the cursor. The title loses its leading
  // blanks, the file name its directory, and 0x41 adds /GS.
  EXPECT_EQ(f.canvas.row(8), "002*Second Song (b.mid)/GS");
  EXPECT_EQ(f.canvas.attr(8, 0), ATTR_REVERSE);
  EXPECT_EQ(f.canvas.attr(7, 0), ATTR_PLAIN);
  f.list.set_cursor(3);
  f.screen.draw_body();
  // Index 3 opens the second page of three, so it takes the first row and the row below is
  // emptied. The width of 34 cuts the name just after its dot.
  EXPECT_EQ(f.canvas.row(7), "004 (a_very_long_file_name_indeed.");
  EXPECT_EQ(f.canvas.row(8), "");
}

TEST(CursesScreen, SmallestScreens) {
  // Eight lines and very few columns: nothing is drawn outside the screen.
  for (int cols : {1, 5, 20, 53}) {
    ScreenFixture f(8, cols, true);
    f.event(DISP_LOADING_START, display_text_value("x.mid"));
    f.event(DISP_PLAY_START, 1000);
    f.event(DISP_NOTE, NOTE_ON, 0, 60, 100);
    f.event(DISP_CURRENT_TIME, 3, 3);
    f.screen.message(MSG_ERROR, "problem");
    f.screen.set_mode(DISPLAY_HELP);
    f.screen.set_mode(DISPLAY_LIST);
    f.screen.set_mode(DISPLAY_MESSAGES);
    EXPECT_LE(static_cast<int>(f.canvas.row(4).size()), cols);
  }
}

}  // namespace

// Texts are cut to terminal columns: wide characters take two, a character
// that does not fit whole is left out, a sequence is never split.
TEST(ScreenText, CutToWidth) {
  struct Case {
    const char* text;
    int columns;
    const char* kept;
  };
  // With 5 columns two wide characters use 4 and the third needs 2, so one column stays unused.
  // The half-width voicing mark takes a column of its own, unlike the combining accent. An \xE9
  // followed by s is no valid UTF-8 sequence, so that text is counted byte by byte.
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"\xE5\xA4\x9C\xE6\x98\x8E\xE3\x81\x91", 4, "\xE5\xA4\x9C\xE6\x98\x8E"},  // 夜明|け
      {"\xE5\xA4\x9C\xE6\x98\x8E\xE3\x81\x91", 5, "\xE5\xA4\x9C\xE6\x98\x8E"},
      {"a\xE5\xA4\x9C", 2, "a"},
      {"e\xCC\x81x", 1, "e\xCC\x81"},  // a combining accent takes no column
      {"\xEF\xBD\xB6\xEF\xBE\x9E", 2, "\xEF\xBD\xB6\xEF\xBE\x9E"},  // half-width ｶﾞ
      {"caf\xE9s", 4, "caf\xE9"},  // not UTF-8: one column a character
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_to_width(c.text, c.columns), c.kept) << c.text;
}
