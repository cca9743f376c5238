// The WRD tracers: the engine's hook and its argument collection, the plain
// tracer's messages, and what the terminal and console tracers write.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/trace_queue.h"
#include "wrd_fixture.h"

using namespace wrd_test;

namespace {

// Outlives each test, so a test that reads it clears it first.
std::vector<std::pair<int, std::vector<int32_t>>> applied;
// Copies the arguments by value, so an entry stays comparable whatever the caller later does with
// its list.
void record_apply(int command, int count, const int32_t* arguments) {
  applied.push_back({command, std::vector<int32_t>(arguments, arguments + count)});
}
int open_recorder(const char*) { return 0; }
void nothing() {}
// Its open function sets nothing, so the tests switch the opened field by hand and put it back to
// 0 at the end.
WrdTracer recorder = {"recorder", 'r', 0, open_recorder, record_apply, nullptr, nothing, nullptr,
                      nothing, nothing};

// Keeps only the texts, in the order captured; type and level are checked apart where they matter.
std::vector<std::string> message_texts(const CaptureInterface& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.text);
  return out;
}

const std::string ESC = "\x1b";

}  // namespace

TEST(WrdHook, CollectsArgumentsUntilACommand) {
  WrdTracer* saved = wrd_tracer;
  wrd_tracer = &recorder;
  applied.clear();

  recorder.opened = 0;
  wrd_hook(WRD_COLOR, 1);  // not open: nothing
  EXPECT_TRUE(applied.empty());

  recorder.opened = 1;
  wrd_hook(WRD_ARG, 1);
  wrd_hook(WRD_ARG, 2);
  // The command's own value joins the collected ones as the last argument, so 1, 2 and then 3 give
  // {1, 2, 3}.
  wrd_hook(WRD_LOCATE, 3);
  wrd_hook(WRD_ARG, 9);
  wrd_hook(-1, -1);  // a new song: the stray argument goes
  wrd_hook(WRD_COLOR, 4);
  for (int i = 0; i < 40; ++i) wrd_hook(WRD_ARG, i);  // only 33 places
  wrd_hook(WRD_MIDI, 0);
  // Only the three commands leave entries; WRD_ARG and the -1 call leave none. An assertion,
  // because the entries are indexed next.
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0], (std::pair<int, std::vector<int32_t>>{WRD_LOCATE, {1, 2, 3}}));
  EXPECT_EQ(applied[1], (std::pair<int, std::vector<int32_t>>{WRD_COLOR, {4}}));
  EXPECT_EQ(applied[2].first, WRD_MIDI);
  EXPECT_EQ(applied[2].second.size(), 33u);
  // The values 0 to 32 fill the 33 places, so 33 to 39 are dropped and so is WRD_MIDI's own 0,
  // which would otherwise be last.
  EXPECT_EQ(applied[2].second.back(), 32);

  recorder.opened = 0;
  wrd_tracer = saved;
}

// A flush of the trace queue tells the tracer that a skip starts and ends.
TEST(WrdHook, TraceQueueFlushSignalsASkip) {
  WrdTracer* saved = wrd_tracer;
  wrd_tracer = &recorder;
  recorder.opened = 1;
  applied.clear();
  install_wrd_reader();
  trace_flush();
  // The test makes no wrd_hook call of its own. Each signal arrives with WRD_NO_ARG as its one
  // argument, not with an empty list.
  EXPECT_EQ(applied, (std::vector<std::pair<int, std::vector<int32_t>>>{
                         {WRD_SKIP_START, {WRD_NO_ARG}}, {WRD_SKIP_END, {WRD_NO_ARG}}}));
  recorder.opened = 0;
  wrd_tracer = saved;
}

TEST(WrdHook, TracerTableAndNames) {
  std::string letters;
  // The table ends with a null pointer, and the string built here pins its order as well as its
  // contents.
  for (WrdTracer* const* t = wrd_tracer_list; *t; ++t) letters += static_cast<char>((*t)->id);
  EXPECT_EQ(letters, "wtd-");
  EXPECT_STREQ(find_wrd_tracer('w')->name, "Console WRD tracer");
  EXPECT_STREQ(find_wrd_tracer('t')->name, "TTY WRD tracer");
  EXPECT_STREQ(find_wrd_tracer('d')->name, "dumb WRD tracer");
  for (WrdTracer* const* t = wrd_tracer_list; *t; ++t) {
    EXPECT_EQ((*t)->open_tracer(""), 0) << (*t)->name;
    // The '-' entry is exempt from the check after opening, but must still read 0 after closing.
    EXPECT_EQ((*t)->id == '-' ? 1 : (*t)->opened, 1) << (*t)->name;
    (*t)->close_tracer();
    EXPECT_EQ((*t)->opened, 0) << (*t)->name;
  }
}

// A script's commands as the plain tracer shows them while the song plays.
TEST(WrdTracers, PlainTracerShowsEachCommand) {
  ScriptSong song(1);
  auto loaded = song.load(
      "@STARTUP(0);\n@MAG(a.mag);\n@MAG(b.mag,3,,2,1);\n^VSRES;\n^REGSAVE(1,,$1F);\n"
      "@PAL(1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10);\n@GMOVE(1,2,3,4,5,6,7,8,9);\n"
      "@TCLS(1,1,80,25,0,32);\n@REM note\x07;\n@ESC(2J);\n@INKEY(1);\ntext\x07\n@GINIT;\n"
      "@FADE(1,2,0);\n@WAIT(1,0)\n");
  ASSERT_TRUE(loaded);
  // Has to come before the messages are read: replay first drops those captured while loading.
  EXPECT_EQ(song.replay(dumb_wrd_tracer, *loaded), "* * ");
  // Omitted arguments show as an asterisk, though @MAG(a.mag) gets 1 and 0 for its last two. $1F
  // becomes 31, @PAL prints three hex digits, @GMOVE loses its 8 and 9, @TCLS gains a final 0, the
  // control byte 0x07 turns into a dot, and @WAIT leaves no message.
  EXPECT_EQ(message_texts(song.capture()),
            (std::vector<std::string>{
                "@STARTUP(0)", "@MAG(a.mag,*,*,1,0)", "@MAG(b.mag,3,*,2,1)", "^VSRES(*)",
                "^REGSAVE(1,*,31)",
                "@PAL(000,001,002,003,004,005,006,007,008,009,00a,00b,00c,00d,00e,00f,010)",
                "@GMOVE(1,2,3,4,5,6,7)", "@TCLS(1,1,80,25,0,32,0)", "@REM note.",
                "@ESC(2J)", "@INKEY - begin", "text.", "@INKEY - end", "@GINIT()",
                "@FADE(1,2,0)"}));
  for (const auto& m : song.capture().messages) {
    EXPECT_EQ(m.type, MSG_INFO);
    EXPECT_EQ(m.level, LEVEL_VERBOSE);
  }
}

TEST(WrdTracers, PlainTracerShowsFadeSteps) {
  ScriptSong song(1);
  auto loaded = song.load("@STARTUP(0);\n@FADE(0,15,0);\n@FADE(0,15,1);\n");
  ASSERT_TRUE(loaded);
  song.replay(dumb_wrd_tracer, *loaded);
  const auto texts = message_texts(song.capture());
  // Three messages for the commands plus twelve fade steps make 15, so the steps take indexes 3 to
  // 14.
  ASSERT_EQ(texts.size(), 15u);
  EXPECT_EQ(texts[3], "@FADESTEP(1/12)");
  EXPECT_EQ(texts[14], "@FADESTEP(12/12)");
}

// The terminal tracer's bytes for one fixed script.
TEST(WrdTracers, TerminalTracerWritesEscapeSequences) {
  ScriptSong song(3);
  auto loaded = song.load(
      "@STARTUP(0);\n@COLOR(18);\n@LOCATE(3,4);\nHi\x1b[2J\n@ESC(1m\x1b);\n"
      "@TCLS(1,1,4,2,9,42);\n@COLOR(5);\n@TCLS(2,5,3,5,18,7);\n@FADE(1,2,0);\n");
  ASSERT_TRUE(loaded);
  const std::string E = ESC;
  // Each @TCLS saves the cursor (ESC 7), fills, restores it (ESC 8) and sets the current colour
  // again. The right-hand column is left out: columns 1 to 4 give three asterisks (42) on rows 1
  // and 2, and columns 2 to 3 give one character, the control code 7 shown as a dot. @FADE writes
  // nothing here, only a message.
  EXPECT_EQ(song.replay(tty_wrd_tracer, *loaded),
            E + "[0m" + E + "[H" + E + "[J" +       // @STARTUP
                E + "[34m" +                        // colour 18
                E + "[4;3H" +                       // @LOCATE(3,4)
                "Hi.[2J\n" +                        // the text, its control characters shown
                E + "[1m." +                        // @ESC
                E + "7" + E + "[41m" + E + "[1;1H***" + E + "[2;1H***" + E + "8" + E + "[34m" +
                E + "[5m" +
                E + "7" + E + "[50m" + E + "[5;2H" + "." + E + "8" + E + "[5m" +
                E + "[0m\n" +                       // end of the song
                E + "[0m");                         // closing
  EXPECT_TRUE(song.capture().has_message("@STARTUP(0)"));
  EXPECT_TRUE(song.capture().has_message("@FADE(1,2,0)"));
  for (const auto& m : song.capture().messages) EXPECT_EQ(m.level, LEVEL_DEBUG) << m.text;
}

TEST(WrdTracers, TerminalTracerClearsWholeScreens) {
  ScriptSong song(1);
  auto loaded = song.load("@STARTUP(0);\n@TCLS(1,1,80,25,0,32);\n");
  ASSERT_TRUE(loaded);
  const std::string E = ESC;
  std::string rows;
  // Columns 1 to 80 give 79 spaces, as the last column is not filled, while all 25 rows are.
  for (int y = 1; y <= 25; ++y) rows += E + "[" + std::to_string(y) + ";1H" + std::string(79, ' ');
  EXPECT_EQ(song.replay(tty_wrd_tracer, *loaded),
            E + "[0m" + E + "[H" + E + "[J" + E + "7" + E + "[30m" + rows + E + "8" + E + "[0m" +
                E + "[0m\n" + E + "[0m");
}

// The console tracer: its own colours, and a filter that consumes the
// escape sequences in texts.
TEST(WrdTracers, ConsoleTracerFiltersTexts) {
  ScriptSong song(1);
  // The literal is split before "Ecd" because E, c and d are hex digits and would otherwise be
  // read as part of the \x1b escape.
  auto loaded = song.load(
      "@STARTUP(0);\n@COLOR(18);\n@COLOR(16);\n@LOCATE(3,1);\n"
      "A\x1b[2JB\x1b[>5h\x1b[s\x1b[K\x1b" "Ecd\x1bZ\x1b[1;\x7f\n"
      "@TCLS(1,1,2,1,18,35);\n");
  ASSERT_TRUE(loaded);
  const std::string E = ESC;
  // ESC [K becomes spaces to the edge of an 80-column line: A and B stand in columns 3 and 4, so
  // columns 5 to 80 take 76. ESC E becomes a line feed, and the other complete ESC [ sequences
  // vanish. ESC Z and the sequence broken off by 0x7F are shown with a dot for the ESC.
  EXPECT_EQ(song.replay(console_wrd_tracer, *loaded),
            E + "[0m" + E + "[H" + E + "[J" + E + "[32m" + E + "[16m" + E + "[1;3H" + "AB" +
                std::string(76, ' ') + "\n" + "cd" + ".Z" + ".[1;" + "\n" + E + "7" + E +
                "[32m" + E + "[1;1H#" + E + "8" + E + "[16m" + E + "[0m\n" + E + "[0m");
  EXPECT_TRUE(song.capture().has_message("@STARTUP(0)"));  // at the verbose level
}
