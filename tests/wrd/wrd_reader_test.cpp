// WRD scripts read into a song's event list: the command language, the
// musical clock, the script search and damaged scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/settings.h"
#include "wrd_fixture.h"

using namespace wrd_test;

namespace {

// Builds the oversized scripts of the damage test.
std::string repeat(const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

// The twelve steps of a fade whose whole length is `v` ticks, from `start`.
std::string fade_steps(int start, int v) {
  // Each step is two events on the same tick: code 55 carries the step number and code 56 the
  // total of 12.
  std::string out;
  for (int i = 1; i <= 12; ++i) {
    // Multiplying before dividing keeps the rounding from adding up. A length of 40 gives ticks 3,
    // 6, 10, 13 and so on, and the last step falls exactly on start + v.
    const int tick = start + v * i / 12;
    out += std::to_string(tick) + " 55 " + std::to_string(i) + "\n";
    out += std::to_string(tick) + " 56 12\n";
  }
  return out;
}

// The name labels a failure, except in the timing table of the quirk test, where it holds the
// option to set. The expected text has the format of wrd_lines.
struct ScriptCase {
  const char* name;
  std::string script;
  std::string expected;
};

}  // namespace

// 480 ticks a quarter note, 4/4: a bar is 1920 ticks; a step 10 ticks.
TEST(WrdScript, CommandsBecomeTimedEvents) {
  // Scripts open with this line so that the reader does not supply a start-up of its own and warn
  // about it. The ';' keeps the line from taking a wait, so what follows still begins at tick 0.
  const std::string S = "@STARTUP(0);\n";
  // Arguments before the last travel as separate events of code 55, and the last one goes with the
  // command: @FADE(0,15,11) gives 55 0, 55 15 and 9 11. The value 32767 marks an argument that was
  // not given. Times given as t last (t + 1) * 20 ticks, so @WMODE(5) makes 120 and @WMODE(11)
  // makes 240. Negative values show up as unsigned 16-bit numbers, because wrd_lines joins two
  // bytes: -2 reads 65534.
  const ScriptCase cases[] = {
      {"a text line waits one line wait (a bar)", S + "Hello\nWorld\n",
       "0 34 0\n0 3 'Hello'\n0 58 32767\n1920 3 'World'\n1920 58 32767\n"},
      {"two commands share a tick and one wait; ';' drops the wait",
       S + "@COLOR(1)@GCLS(0)\n@COLOR(2);\n@COLOR(3)\n@COLOR(4)\n",
       "0 34 0\n0 5 1\n0 11 0\n1920 5 2\n1920 5 3\n3840 5 4\n"},
      {"@WMODE(5) makes a line 120 ticks; 'abc;' takes none",
       S + "@WMODE(5);\nab\nabc;\nx\ny\n",
       "0 34 0\n0 3 'ab'\n0 58 32767\n120 3 'abc'\n120 3 'x'\n120 58 32767\n240 3 'y'\n"
       "240 58 32767\n"},
      {"@WMODE(0) alone goes back to the bar length", S + "@WMODE(5);\n@WMODE(0);\na\nb\n",
       "0 34 0\n0 3 'a'\n0 58 32767\n1920 3 'b'\n1920 58 32767\n"},
      {"the command line's own wait follows its @WMODE", S + "@WMODE(11)\na\n",
       "0 34 0\n240 3 'a'\n240 58 32767\n"},
      {"@FADE places twelve steps over (t + 1) / 24 quarter notes", S + "@FADE(0,15,11);\n",
       "0 34 0\n0 55 0\n0 55 15\n0 9 11\n" + fade_steps(0, 240)},
      {"a fade time of 0 places no steps", S + "@FADE(1,2,0);\n", "0 34 0\n0 55 1\n0 55 2\n0 9 0\n"},
      {"a fade without its third number lasts one step unit", S + "@FADE(1,2);\n",
       "0 34 0\n0 55 1\n0 55 2\n0 9 1\n" + fade_steps(0, 40)},
      {"@INKEY in bar 1: its end two first-bar lengths later; a past bar is ignored",
       S + "@REST(1,0);\n@INKEY(3);\n@INKEY(0);\n", "0 34 0\n1920 18 32767\n5760 57 32767\n"},
      {"^XCOPY gives eight ARG and code 54; after @ it is ignored",
       S + "^XCOPY(1,2,3,4,5,6,7,8,9);\n@XCOPY(1,2,3,4,5,6,7,8,9);\n",
       "0 34 0\n0 55 1\n0 55 2\n0 55 3\n0 55 4\n0 55 5\n0 55 6\n0 55 7\n0 55 8\n0 54 9\n"},
      {"an unknown @ word is a remark", S + "@ABC(1);\n@7;\n", "0 34 0\n0 29 'ABC(1)'\n0 29 '7'\n"},
      {"':' and any other character start a remark", S + "@COLOR(1):note;\n@COLOR(2) junk\n",
       "0 34 0\n0 5 1\n0 29 'note'\n0 5 2\n0 29 'junk'\n"},
      {"text commands keep their argument whole",
       S + "@ESC(2J);\n@PATH(pics/);\n@PLOAD(a.pal);\n@REMARK(x, y);\n@PALCHG(p.pal);\n",
       "0 34 0\n0 7 '2J'\n0 27 'pics/'\n0 28 'a.pal'\n0 30 'x, y'\n0 25 'p.pal'\n"},
      {"a command without parentheses takes the rest of the line",
       S + "@COLOR 5\n@STARTUP 3 @COLOR(7);\n",
       "0 34 0\n0 5 5\n1920 34 3\n1920 5 7\n"},
      {"@LOCATE swaps its numbers when written with ';'", S + "@LOCATE(3,4);\n@LOCATE(3;4);\n",
       "0 34 0\n0 55 3\n0 19 4\n0 55 4\n0 19 3\n"},
      {"@LOCATE needs exactly two numbers", S + "@LOCATE(3);\n@LOCATE(1,2,3);\n", "0 34 0\n"},
      {"@PAL: 17 items with the palette number, or 16 for palette 0",
       S + "@PAL(#2,1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10);\n@PAL(1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,FFF);\n"
           "@PAL(1,2);\n",
       "0 34 0\n0 55 2\n0 55 1\n0 55 2\n0 55 3\n0 55 4\n0 55 5\n0 55 6\n0 55 7\n0 55 8\n"
       "0 55 9\n0 55 10\n0 55 11\n0 55 12\n0 55 13\n0 55 14\n0 55 15\n0 24 16\n"
       "0 55 0\n0 55 1\n0 55 2\n0 55 3\n0 55 4\n0 55 5\n0 55 6\n0 55 7\n0 55 8\n"
       "0 55 9\n0 55 10\n0 55 11\n0 55 12\n0 55 13\n0 55 14\n0 55 15\n0 24 4095\n"},
      {"@MIDI: hexadecimal items, an empty one not given", S + "@MIDI(90,3c,,7f);\n",
       "0 34 0\n0 55 144\n0 55 60\n0 55 32767\n0 55 127\n0 22 0\n"},
      {"@SCROLL and @TCLS fill in their defaults; a fill of 0 is a space",
       S + "@SCROLL();\n@TCLS(2,3,,,0,0);\n",
       "0 34 0\n0 55 1\n0 55 1\n0 55 80\n0 55 25\n0 55 0\n0 55 0\n0 33 32\n"
       "0 55 2\n0 55 3\n0 55 80\n0 55 25\n0 55 0\n0 36 32\n"},
      {"commands with too few numbers are skipped",
       S + "@GCIRCLE(1,2,3,4);\n@GLINE(1,2,3);\n@GMOVE(1,2,3,4,5);\n@GSCREEN(1);\n@GCIRCLE(1,2,3,4,5);\n",
       "0 34 0\n0 55 1\n0 55 2\n0 55 3\n0 55 4\n0 55 5\n0 10 0\n"},
      {"^ numbers: decimal, $ hexadecimal, $- negative, empty not given; ^VSRES has none",
       S + "^TMODE($-1F);\n^VSGE(1,,$10);\n^VSRES(5);\n^LINE(-2);\n",
       "0 34 0\n0 49 65505\n0 55 1\n0 55 32767\n0 52 16\n0 53 32767\n0 44 65534\n"},
      {"^ commands outside their argument counts are skipped", S + "^FONTP(1,2,3);\n^VSGE(1,2,3,4,5);\n",
       "0 34 0\n"},
      {"numbers are 16 bits in the event: negatives wrap, huge ones saturate",
       S + "@COLOR(-1);\n@COLOR(99999999999999);\n@COLOR(  12x);\n",
       "0 34 0\n0 5 65535\n0 5 65535\n0 5 12\n"},
      {"pieces in text mode: characters, \\x, |groups|, _ waits, two-byte characters",
       S + "@WMODE(1,1);\nab\\c|de|_\x82\xa0;\nx\n",
       "0 34 0\n0 3 'a'\n40 3 'b'\n80 3 'c'\n120 3 'de'\n200 3 '\x82\xa0'\n240 3 'x'\n"
       "280 58 32767\n"},
      {"a '@' before a blank or ';' is passed over", S + "@ @COLOR(1);\n@;\n", "0 34 0\n0 5 1\n"},
  };
  // A new ScriptSong for each case resets the reader and uses a fresh directory, so neither state
  // nor a script file carries over.
  for (const ScriptCase& c : cases) {
    ScriptSong song;
    EXPECT_EQ(song.lines(c.script), c.expected) << c.name;
  }
}

TEST(WrdScript, AbsoluteAndRelativeWaits) {
  const std::string S = "@STARTUP(0);\n";
  // Bars count from 1. @WAIT(3,24) is 2 * 1920 + 24 * 10 = 4080, and @WAIT(2,0) goes back to 1920,
  // so the second colour is listed first. After @OFFSET(2), @WAIT(1,48) means bar 3: 3840 + 480 =
  // 4320. Step 500 would be 5000 ticks but is held to the bar length, so bar 2 gives 1920 + 1920 =
  // 3840. @REST(2,96) from the first bar reaches 3840 + 960 = 4800.
  const ScriptCase cases[] = {
      {"@WAIT(bar, step) goes to that bar and step, back when earlier; @OFFSET moves the bars",
       S + "@WAIT(3,24);\n@COLOR(1);\n@WAIT(2,0);\n@COLOR(2);\n@OFFSET(2);\n@WAIT(1,48);\n"
           "@COLOR(3);\n",
       "0 34 0\n1920 5 2\n4080 5 1\n4320 5 3\n"},
      {"a step stays within its bar", S + "@WAIT(2,500);\n@COLOR(1);\n", "0 34 0\n3840 5 1\n"},
      {"@REST(bars, step) counts bar starts from the current bar",
       S + "@COLOR(1);\n@REST(2,96);\n@COLOR(2);\n@REST(0,500);\n@COLOR(3);\n",
       "0 34 0\n0 5 1\n4800 5 2\n5760 5 3\n"},
      {"a bar before the first is the first", S + "@REST(2,0);\n@WAIT(-5,0);\n@COLOR(1);\n",
       "0 34 0\n0 5 1\n"},
  };
  for (const ScriptCase& c : cases) {
    ScriptSong song;
    EXPECT_EQ(song.lines(c.script), c.expected) << c.name;
  }

  // The song's last event is at bar 7 + 100 ticks: @END goes to bar 8.
  ScriptSong song;
  // The last event stands at 13540, and the next bar start after it is 8 * 1920 = 15360.
  EXPECT_EQ(song.lines(S + "@END;\n@COLOR(1);\n", song_bytes(4, 7 * 1920 + 100)),
            "0 34 0\n15360 5 1\n");
}

// 3/4 for two bars, then 4/4: bar 2 starts at 2880, bar 3 at 4800, and the
// first bar length (1440) stays the line wait's default.
TEST(WrdScript, BarsFollowTheTimeSignatures) {
  ScriptSong song;
  const Bytes three_four = song_bytes(3, 15360, 2880);
  // @REST(1,0) leaves the bar at 4800 and adds its 1920 ticks to reach 6720. The text line then
  // waits 1440, the length of the first bar, and ends at 8160 although the bar in force is longer.
  EXPECT_EQ(song.lines("@STARTUP(0);\n@WAIT(3,0);\n@COLOR(1);\n@WAIT(4,0);\n@COLOR(2);\n@REST(1,0);\n"
                       "@WMODE(0);\na\nb\n",
                       three_four),
            "0 34 0\n2880 5 1\n4800 5 2\n6720 3 'a'\n6720 58 32767\n8160 3 'b'\n8160 58 32767\n");
}

TEST(WrdScript, MissingStartupIsReportedAndSupplied) {
  ScriptSong song;
  // The supplied start-up has the value 0 and stands at tick 0, ahead of the rest that opens the
  // script.
  EXPECT_EQ(song.lines("@REST(1,0);\n@COLOR(1);\n"), "0 34 0\n1920 5 1\n");
  EXPECT_TRUE(song.capture().has_message("WRD: No @STARTUP"));

  // The same ScriptSong can be used again because each load clears the captured messages first;
  // the check below therefore sees only the second script.
  EXPECT_EQ(song.lines("@STARTUP(2);\nHi;\n"), "0 34 2\n0 3 'Hi'\n");
  EXPECT_FALSE(song.capture().has_message("WRD: No @STARTUP"));
}

TEST(WrdScript, WarningsNameTheLine) {
  ScriptSong song;
  // In text mode 1 the closing 58 comes after the line's wait, at 1920, whereas in mode 0 it
  // shares the tick of the text. Script lines are counted from 1 in the messages. COLOR is a
  // command after '@' but not after '^', which gives the second warning.
  EXPECT_EQ(song.lines("@STARTUP(0);\n@WMODE(5);\n@WMODE(0,1);\na\n^COLOR(1);\n"),
            "0 34 0\n0 3 'a'\n1920 58 32767\n");  // text mode 1 from then on
  EXPECT_TRUE(song.capture().has_message("WRD: Out of value range: @WMODE(0,1) at line 3"));
  EXPECT_TRUE(song.capture().has_message("WRD: Unknown WRD command at line 5 (Ignored)"));
}

TEST(WrdScript, LinesEndAtLineFeedsCarriageReturnsAndTheEndMark) {
  ScriptSong song;
  // The carriage return and line feed together cost one wait, since 'cd' stands at 1920. Nothing
  // after the 0x1A is read. The literal is split there because the letters e and f would otherwise
  // be taken as more hexadecimal digits.
  EXPECT_EQ(song.lines("@STARTUP(0);\r\nab\r\ncd\x1A" "ef\n"),
            "0 34 0\n0 3 'ab'\n0 58 32767\n1920 3 'cd'\n1920 58 32767\n");
  // The last line needs no line feed; a NUL ends its line.
  EXPECT_EQ(song.lines("@STARTUP(0);\nxy" + std::string(1, '\0') + "z\nlast"),
            "0 34 0\n0 3 'xy'\n0 58 32767\n1920 3 'last'\n1920 58 32767\n");
}

TEST(WrdScript, QuirkLevelsReproduceKnownTimings) {
  // Going back from bar 3 to bar 2 and then resting one bar separates the levels, because each
  // treats the backward wait differently.
  const std::string script = "@STARTUP(0);\n@WAIT(3,0);\n@COLOR(1);\n@WAIT(2,0);\n@COLOR(2);\n"
                             "@REST(1,0);\n@COLOR(3);\n";
  // At d=0 the clock runs 3840, 1920, 3840. At d=1 it does the same, but the second colour is
  // placed at 3840, not before the first. At d=2 the clock stays at 3840 for the backward wait, so
  // the rest leads on to 5760. A null message means that no text about MIMPI may appear.
  struct Level {
    const char* option;
    std::string expected;
    const char* message;
  } levels[] = {
      {"d=0", "0 34 0\n1920 5 2\n3840 5 1\n3840 5 3\n", nullptr},
      // Events never go back in time, though the clock does.
      {"d=1", "0 34 0\n3840 5 1\n3840 5 2\n3840 5 3\n", "WRD: Try to emulate bug of MIMPI at line 5"},
      // An earlier bar leaves the clock where it is.
      {"d=2", "0 34 0\n3840 5 1\n3840 5 2\n5760 5 3\n", "WRD: Try to emulate bug of MIMPI at line 4"},
  };
  for (const Level& l : levels) {
    ScriptSong song;
    // Set after the constructor has reset the reader and before the script is loaded, so the
    // option is in place when the script is read.
    settings.wrd_options = {l.option};
    EXPECT_EQ(song.lines(script), l.expected) << l.option;
    if (l.message) {
      EXPECT_TRUE(song.capture().has_message(l.message)) << l.option;
    } else {
      EXPECT_FALSE(song.capture().has_message_containing("MIMPI")) << l.option;
    }
    // The options are global and ScriptSong does not restore them, so they are cleared here for
    // the tests that follow.
    settings.wrd_options.clear();
  }

  // Line waits: with a start-up below 1, a line-wait change takes effect
  // after its own line when the old wait, the new one and the bar all
  // differ; above level 8 a five-bar rest after @WMODE(1) is four bars.
  const ScriptCase timing[] = {
      {"d=0", "@STARTUP(0);\n@WMODE(5);\n@WMODE(11)\na;\n", "0 34 0\n240 3 'a'\n"},
      {"d=1", "@STARTUP(0);\n@WMODE(5);\n@WMODE(11)\na;\n", "0 34 0\n120 3 'a'\n"},
      {"d=1", "@STARTUP(1);\n@WMODE(5);\n@WMODE(11)\na;\n", "0 34 1\n240 3 'a'\n"},
      {"d=9", "@STARTUP(0);\n@WMODE(1);\n@REST(5,0);\na;\n", "0 34 0\n7680 3 'a'\n"},
      {"d=8", "@STARTUP(0);\n@WMODE(1);\n@REST(5,0);\na;\n", "0 34 0\n9600 3 'a'\n"},
  };
  // @WMODE(11) has no ';', so its own line waits: 240 ticks with the new value, or the old 120
  // when the change is delayed at d=1. A start-up of 1 brings back 240 at the same level. For the
  // rest, five bars are 5 * 1920 = 9600 and four are 7680.
  for (const ScriptCase& c : timing) {
    ScriptSong song;
    settings.wrd_options = {c.name};
    EXPECT_EQ(song.lines(c.script), c.expected) << c.name << " " << c.script;
    settings.wrd_options.clear();
  }

  // ':' in a command line is passed over; '.' separates @GSCREEN numbers.
  ScriptSong song;
  // One option string may hold several settings separated by commas.
  settings.wrd_options = {"x=1,d=1"};
  // Both colours stay commands with no remark event between them, and 1.2 is read as the two
  // numbers 1 and 2.
  EXPECT_EQ(song.lines("@STARTUP(0);\n@COLOR(1):@COLOR(2);\n@GSCREEN(1.2);\n"),
            "0 34 0\n0 5 1\n0 5 2\n0 55 1\n0 17 2\n");
  settings.wrd_options.clear();
}

TEST(WrdScript, StopEndsTheSongWhereItStands) {
  ScriptSong song;
  // The song itself runs to tick 15360, so an end at 1920 can only come from the script.
  auto loaded = song.load("@STARTUP(0);\n@REST(1,0);\n@STOP;\n");
  ASSERT_TRUE(loaded);
  const std::string lines = wrd_lines(*loaded, true);
  // Compares only up to the end of the first EOT line; whatever the list holds after it does not
  // matter here. Without an EOT the search runs to the end and the whole list is compared, which
  // fails.
  EXPECT_EQ(lines.substr(0, lines.find('\n', lines.find("EOT"))), "0 34 0\n1920 EOT");
}

TEST(WrdScriptSearch, ScriptNamesFollowTheSong) {
  const struct {
    const char* song;
    const char* script;
  } names[] = {
      {"a/song.mid", "a/song.wrd"}, {"SONG.MID", "SONG.WRD"}, {"x.Mid", "x.WRD"},
      {"x.", "x.wrd"},              {"song", ""},             {"dir.v2/song", ""},
      {"a.b/c.kar", "a.b/c.wrd"},   {"arc.zip#in/s.mid", "arc.zip#in/s.wrd"},
  };
  // An empty result means that no script name can be formed. The extension must belong to the last
  // path component, so the dot in dir.v2/song does not count. A song extension of .MID or .Mid
  // leads to .WRD.
  for (const auto& n : names) EXPECT_EQ(wrd_script_name(n.song), n.script) << n.song;
}

TEST(WrdScriptSearch, ForcedAndFallbackScripts) {
  // All stages share one directory, so a script file written by an earlier stage is still there in
  // the later ones.
  ScriptSong song;
  const std::string own = "@STARTUP(1);\n", other = "@STARTUP(2);\n";
  write_file(song.path("other.wrd"), other);

  // No script of its own: none, unless a fallback is named.
  EXPECT_EQ(song.lines(""), "");
  // The reader is reset before each change of the options, so script names remembered from an
  // earlier stage do not carry over.
  wrd_reader_reset();
  settings.wrd_options = {"f=" + song.path("other.wrd")};
  EXPECT_EQ(song.lines(""), "0 34 2\n");
  // The song's own script comes first.
  EXPECT_EQ(song.lines(own), "0 34 1\n");
  // A forced script replaces it.
  wrd_reader_reset();
  settings.wrd_options = {"F=" + song.path("other.wrd")};
  // The song's own script is written again by this call, so the result shows that it was passed
  // over and not merely absent.
  EXPECT_EQ(song.lines(own), "0 34 2\n");
  // When nothing opens both names are forgotten.
  wrd_reader_reset();
  settings.wrd_options = {"F=" + song.path("none.wrd") + ";f=" + song.path("none2.wrd")};
  // The earlier stages left song.wrd on disk. It has to go, or the reader would still find a
  // script and the case where nothing opens would not arise.
  std::remove(song.path("song.wrd").c_str());
  EXPECT_EQ(song.lines(""), "");
  EXPECT_TRUE(wrd_reader.forced_script.empty());
  EXPECT_TRUE(wrd_reader.fallback_script.empty());
  settings.wrd_options.clear();
}

TEST(WrdScriptSearch, DataDirectories) {
  ScriptSong song;
  // Commas and semicolons both separate settings, and the list may have several strings. The
  // directory named twice is kept once, and the song's own directory comes last, with its trailing
  // slash. A 'd' without a value gives quirk level 0.
  settings.wrd_options = {"p=/data/one,p=/data/two;d", "p=/data/one"};
  song.lines("@STARTUP(0);\n");
  EXPECT_EQ(wrd_reader.data_dirs,
            (std::vector<std::string>{"/data/one", "/data/two", song.path("")}));
  EXPECT_EQ(wrd_reader.quirk_level, 0);
  settings.wrd_options.clear();
}

TEST(WrdScriptSearch, NotReadWithoutAnOpenTracerOrForFileOutput) {
  ScriptSong song;
  const std::string script = "@STARTUP(0);\nHello\n";
  // Shows first that this script does produce events, so the empty lists below come from the way
  // the song is loaded.
  EXPECT_NE(song.lines(script), "");

  song.load(script);  // writes the files
  const Bytes bytes = song_bytes();
  // The final false asks for a load that is not for real-time output; the script beside the song
  // is then left unread.
  auto file_output = load_song_bytes(bytes, 48000, song.path("song.mid").c_str(), false);
  ASSERT_TRUE(file_output);
  EXPECT_EQ(wrd_lines(*file_output), "");

  select_wrd_tracer(&null_wrd_tracer);
  // Marked as open by hand, so that a closed tracer cannot be the reason why the script is not
  // read.
  null_wrd_tracer.opened = 1;
  auto no_tracer = load_song_bytes(bytes, 48000, song.path("song.mid").c_str(), true);
  ASSERT_TRUE(no_tracer);
  EXPECT_EQ(wrd_lines(*no_tracer), "");
  // The tracer object is global. The ScriptSong destructor restores which tracer is selected but
  // not this flag.
  null_wrd_tracer.opened = 0;
}

// Damaged scripts load in bounded time with their messages, and the song
// still plays.
TEST(WrdScriptDamage, DamagedScriptsAreReadSafely) {
  std::string binary;
  // A formula instead of a random source gives the same 20000 bytes on each run, NULs and
  // escape-like bytes included.
  for (int i = 0; i < 20000; ++i) binary += static_cast<char>((i * 7919 + (i >> 3)) & 0xFF);
  const struct {
    const char* name;
    std::string script;
    const char* message;  // expected, or null
  } cases[] = {
      {"unterminated arguments", "@STARTUP(0);\n@COLOR(1\n@PAL(1,2\n@MAG(\n@FADE(1,", nullptr},
      {"a wait beyond the song's end", "@STARTUP(0);\n@WAIT(2147483647,2147483647)@COLOR(1)\n@COLOR(2)\n",
       "WRD: line 2 waits too far beyond the end of the song; the rest of the script is ignored"},
      {"a key wait beyond the song's end", "@STARTUP(0);\n@INKEY(99999999999);\n",
       "WRD: line 2 waits too far beyond the end of the song; the rest of the script is ignored"},
      {"huge relative waits", "@STARTUP(0);\n@REST(2147483647,-2147483648);\n@COLOR(1);\n",
       "WRD: line 3 waits too far beyond the end of the song; the rest of the script is ignored"},
      {"a very long text line", "@STARTUP(0);\n@WMODE(1,1);\n" + repeat("x", 100000) + "\n", nullptr},
      {"a very long command line", "@STARTUP(0);\n" + repeat("@COLOR(1)", 20000) + "\n", nullptr},
      {"a very long word", "@STARTUP(0);\n@" + repeat("G", 5000) + "(1)\n^" + repeat("Q", 5000) + "\n",
       nullptr},
      {"more events than a song holds", "@STARTUP(0);\n" + repeat("@FADE(0,0,1);\n", 30000),
       "Maxmum number of events is exceeded"},
      {"binary data", binary, nullptr},
  };
  // The row with too many events asks for 30000 * 27 = 810000 of them: three for each @FADE and
  // two for each of its twelve steps.
  for (const auto& c : cases) {
    ScriptSong song;
    // A steady clock is used because a change of the system time must not affect the measured
    // duration.
    const auto start = std::chrono::steady_clock::now();
    auto loaded = song.load(c.script);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(loaded) << c.name << "\n" << song.capture().all_text();
    EXPECT_LT(seconds, 10.0) << c.name;
    // The song's own note is still there.
    EXPECT_NE(dump_events(*loaded, {ME_NOTEON}), "") << c.name;
    if (c.message) {
      EXPECT_TRUE(song.capture().has_message(c.message)) << c.name << "\n"
                                                         << song.capture().all_text();
    }
    for (const MidiEvent& e : loaded->events) {
      if (e.type == ME_WRD && e.channel == WRD_TEXT) {
        // The limit holds for each text event, even when the line behind it is 100000 characters
        // long.
        EXPECT_LE(wrd_event_text(e.a + 256 * e.b).size(), 254u) << c.name;
      }
    }
  }
}
