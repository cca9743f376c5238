/*
 * Feeds configuration texts and files to the reader, then checks its status, its messages and the
 * global state it leaves behind: tone banks, drum sets, maps, font list and settings. The tests
 * share a fixture that empties this state around each of them and captures messages. Within one
 * test, later reads build on what earlier ones left, and several checks depend on that. The
 * expected status is 0 for a read without errors, even with warnings, 1 after errors, and 2 when
 * nested reads were stopped as a probable loop.
 */
#include "driver/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "common/settings.h"
#include "driver/driver.h"
#include "instruments/font_list.h"
#include "instruments/tonebank.h"
#include "streams/files.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

// Binary mode keeps line ends as given. The stream closes on return, so the text is complete on
// disk before a test reads it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The reader works on globals, so they are reset on both sides of a test: before, to be
// independent of earlier tests, and after, to leave nothing for later ones.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Static and free of fixture members, so a test can also call it between reads to start again
  // from empty tables.
  static void reset() {
    settings = Settings{};
    driver_state = DriverState{};
    config_state = ConfigState{};
    clear_instrument_tables();
    clear_font_list();
  }
  int read_text(const std::string& text) { return read_configuration_text(text.data(), text.size()); }
  // Needs a bank that already exists: the result of find_bank is dereferenced unchecked, and it is
  // null for a bank that was not created. The first argument of find_bank picks tone banks (0) or
  // drum sets (1).
  const ToneBankElement& tone(int bank, int program) { return find_bank(0, bank)->tone[program]; }
  const ToneBankElement& drum(int set, int key) { return find_bank(1, set)->tone[key]; }

  CaptureInterface capture_;
  // Must stay declared after capture_, which it is built from: members are constructed in
  // declaration order and destroyed in reverse.
  CaptureScope scope_{capture_};
  std::string dir_ = temp_dir();
};

TEST_F(ConfigTest, AssignmentSetsNameOptionsAndLabel) {
  ASSERT_EQ(read_text("bank 0\n0 piano.pat amp=120 pan=left\n"
                      "1 organ.pat note=60 keep=loop strip=env strip=tail comm=Church,Organ\n"
                      "2 harp.pat pan=-100\n3 harp.pat pan=100\n4 harp.pat pan=0 pan=right\n"),
            0)
      << capture_.all_text();
  const ToneBankElement& e = tone(0, 0);
  EXPECT_EQ(e.patch_name, "piano.pat");
  EXPECT_EQ(e.amp_percent, 120);
  // Panning is stored as 0 to 127: left and -100 both give 0, right and 100 both give 127.
  EXPECT_EQ(e.pan, 0);
  // Without a comm option the label falls back to the patch name.
  EXPECT_EQ(e.label, "piano.pat");
  EXPECT_EQ(e.is_soundfont, 0);
  const ToneBankElement& o = tone(0, 1);
  EXPECT_EQ(o.fixed_note, 60);
  // These choices have three states: -1 when not given, 0 for keep, 1 for strip. The two strip
  // options on this line add up rather than replace each other.
  EXPECT_EQ(o.loop_choice, 0);
  EXPECT_EQ(o.envelope_choice, 1);
  EXPECT_EQ(o.tail_choice, 1);
  // The comma in comm=Church,Organ stands for a space, since a space would end the option.
  EXPECT_EQ(o.label, "Church Organ");
  EXPECT_EQ(tone(0, 2).pan, 0);
  EXPECT_EQ(tone(0, 3).pan, 127);
  // With two pan options on one line the later one wins: 0 gives way to right, which is 127.
  EXPECT_EQ(tone(0, 4).pan, 127);

  // A new assignment resets what the old one set, but keeps timeout and label.
  ASSERT_EQ(read_text("bank 0\ntimeout 1 5\n1 flute.pat\n"), 0);
  EXPECT_EQ(tone(0, 1).patch_name, "flute.pat");
  EXPECT_EQ(tone(0, 1).fixed_note, -1);
  EXPECT_EQ(tone(0, 1).loop_choice, -1);
  EXPECT_EQ(tone(0, 1).note_timeout, 5);
  // The fallback to the patch name does not apply here, because program 1 already had a label from
  // the first read.
  EXPECT_EQ(tone(0, 1).label, "Church Organ");
}

TEST_F(ConfigTest, ProgbaseShiftsProgramsAndDrumSetsButNotBanks) {
  ASSERT_EQ(read_text("progbase 1\nbank 1\n1 piano.pat\ndrumset 1\n36 kick.pat\n"
                      "bank 2 1 strings.pat\nmap sc55drum 1 36 1 40\n"),
            0)
      << capture_.all_text();
  // With progbase 1, program 1 is stored at index 0 while bank 1 stays 1. Drum set 1 becomes set
  // 0, but its key 36 is not shifted.
  EXPECT_EQ(tone(1, 0).patch_name, "piano.pat");
  EXPECT_EQ(drum(0, 36).patch_name, "kick.pat");
  EXPECT_EQ(tone(2, 0).patch_name, "strings.pat");
  // The map line is shifted the same way: set 1 is looked up as 0, while keys 36 and 40 stay as
  // written. apply_map returns 1 on a match and changes both variables in place.
  int bank = 0, key = 36;
  EXPECT_EQ(apply_map(SC_55_DRUM_MAP, &bank, &key), 1);
  EXPECT_EQ(key, 40);
}

TEST_F(ConfigTest, CommentsNeedSpaceAroundTheHash) {
  // What counts is the space before the hash: "#comment" is dropped although nothing separates the
  // hash from the word, while "x.pat#1" remains one name.
  ASSERT_EQ(read_text("bank 0\n10 x.pat #comment\n11 x.pat#1\n12 y.pat # c\n# whole line\n"), 0)
      << capture_.all_text();
  EXPECT_EQ(tone(0, 10).patch_name, "x.pat");
  EXPECT_EQ(tone(0, 11).patch_name, "x.pat#1");
  EXPECT_EQ(tone(0, 12).patch_name, "y.pat");
}

TEST_F(ConfigTest, ExtensionLinesAndUnknownStatements) {
  // A line starting with #extension is read as a statement, not skipped as a comment. An unknown
  // one, such as foo, is passed over without an error.
  ASSERT_EQ(read_text("bank 0\n#extension comm 0 Grand,Piano\n#extension foo bar\n"
                      "#extension timeout 3 300\ntimeout 4 -300\n"),
            0)
      << capture_.all_text();
  EXPECT_EQ(tone(0, 0).label, "Grand Piano");
  // Wrapping to eight bits would have given 300 - 256 = 44 here and -44 for the next one.
  EXPECT_EQ(tone(0, 3).note_timeout, 127);  // clamped, not wrapped
  EXPECT_EQ(tone(0, 4).note_timeout, -128);
  // The same unknown statement without the #extension prefix is an error.
  EXPECT_EQ(read_text("foo bar\n"), 1);
  EXPECT_TRUE(capture_.has_message("(configuration): line 1: syntax error"));
}

TEST_F(ConfigTest, OptLinesApplyOptions) {
  ASSERT_EQ(read_text("opt -s44100\n"), 0);
  EXPECT_EQ(settings.requested_rate, 44100);
  // The dash is optional, and a value may be attached or stand as a separate word.
  ASSERT_EQ(read_text("opt s 22050\nopt -U\nopt A 90\n"), 0);
  EXPECT_EQ(settings.requested_rate, 22050);
  EXPECT_TRUE(settings.unload_instruments);
  EXPECT_EQ(settings.amplification, 90);

  EXPECT_EQ(read_text("opt -y\n"), 1);
  EXPECT_EQ(capture_.count_containing("Invalid command line option"), 1);
  // Without this, the message left by -y would satisfy the last check below.
  capture_.clear();
  EXPECT_EQ(read_text("opt -Ewq\n"), 1);  // one bad letter: one error, w applied
  EXPECT_TRUE(capture_.has_message("-E: Illegal mode `q'"));
  EXPECT_TRUE(capture_.has_message("(configuration): line 1: Invalid command line option"));
}

TEST_F(ConfigTest, SoundFontStatementsKeepTheFontList) {
  // Options are applied from left to right up to the bad one: order=1 takes effect, amp=50 does
  // not, and the font stays in the list although the read fails.
  EXPECT_EQ(read_text("soundfont a.sf2 order=1 foo amp=50\n"), 1);
  EXPECT_TRUE(capture_.has_message("(configuration): line 1: bad patch option foo"));
  // This pointer is used again after the next read, so adding or redeclaring a font must not move
  // existing records.
  FontRecord* a = find_font("a.sf2");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->order, 1);
  EXPECT_DOUBLE_EQ(a->font_amp, 1.0);  // after the bad option: not given

  // The font lines apply to the soundfont named last before them, here b.sf2. In "font order 1 128
  // 0 36" the order comes first, then bank, preset and key.
  ASSERT_EQ(read_text("soundfont b.sf2 cutoff=1 reso=0\nfont exclude 0 5\nfont order 1 128 0 36\n"
                      "soundfont a.sf2 amp=50\n"),
            0)
      << capture_.all_text();
  FontRecord* b = find_font("b.sf2");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->use_cutoff, 1);
  EXPECT_EQ(b->use_resonance, 0);
  EXPECT_TRUE(b->excludes(0, 5, -1));
  EXPECT_FALSE(b->excludes(0, 6, -1));
  EXPECT_EQ(b->rule_order(128, 0, 36), 1);
  // A result of -1 means that no rule matches: the rule names key 36 only.
  EXPECT_EQ(b->rule_order(128, 0, 35), -1);
  EXPECT_DOUBLE_EQ(a->font_amp, 0.5);
  // Redeclaring a.sf2 changes just the options given: amp=50 becomes 0.5, and the earlier order
  // stays. It also keeps its place, so b remains in front.
  EXPECT_EQ(a->order, 1);
  EXPECT_EQ(&font_list.records.front(), b);  // most recently declared first

  ASSERT_EQ(read_text("soundfont a.sf2 remove\nsoundfont c.sf2\n"), 0);
  EXPECT_EQ(find_font("a.sf2"), nullptr);
  EXPECT_EQ(font_list.records.size(), 2u);  // a's record was reused for c
  EXPECT_EQ(font_list.records.front().file_name, "c.sf2");
}

TEST_F(ConfigTest, FontElementsNameAPreset) {
  // After the file name come bank and preset, then an optional key that ends up in fixed_note. "0
  // 5 amp=90" has no key and leaves it at -1; "0 6 60" sets it to 60.
  ASSERT_EQ(read_text("bank 0\n0 %font gm.sf2 0 5 amp=90\n1 %font gm.sf2 0 6 60\n"
                      "drumset 0\n36 %font gm.sf2 128 0 36\n"),
            0)
      << capture_.all_text();
  EXPECT_EQ(tone(0, 0).patch_name, "gm.sf2");
  EXPECT_EQ(tone(0, 0).is_soundfont, 1);
  EXPECT_EQ(tone(0, 0).sf_preset, 5);
  EXPECT_EQ(tone(0, 0).fixed_note, -1);
  EXPECT_EQ(tone(0, 0).amp_percent, 90);
  EXPECT_EQ(tone(0, 1).fixed_note, 60);
  EXPECT_EQ(drum(0, 36).sf_bank, 128);
  EXPECT_EQ(drum(0, 36).fixed_note, 36);
}

TEST_F(ConfigTest, CopyUndefAltassignAndMaps) {
  ASSERT_EQ(read_text("bank 3\n0 a.pat amp=50\n1 b.pat\ncopybank 3\n"
                      "bank 4\ncopybank 3\nundef 1\n"
                      "drumset 2\naltassign 42 44 46\ncopydrumset 0\n"
                      "map xg 0 0 0 48\n"),
            0)
      << capture_.all_text();
  // Copying a bank onto itself leaves it as it was.
  EXPECT_EQ(tone(3, 0).patch_name, "a.pat");
  // The undef ran while bank 4 was current, so program 1 is gone from the copy but not from bank
  // 3.
  EXPECT_EQ(tone(3, 1).patch_name, "b.pat");
  EXPECT_EQ(tone(4, 0).patch_name, "a.pat");
  EXPECT_EQ(tone(4, 0).amp_percent, 50);
  EXPECT_FALSE(tone(4, 1).has_name());
  EXPECT_TRUE(tone(4, 1).label.empty());
  // The group was set before copydrumset ran and must survive it. A null here ends the test, as
  // the next line dereferences it.
  ASSERT_NE(find_bank(1, 2)->alt, nullptr);
  EXPECT_TRUE(find_bank(1, 2)->alt->has_key(44));
  int bank = 0, program = 0;
  EXPECT_EQ(apply_map(XG_NORMAL_MAP, &bank, &program), 1);
  EXPECT_EQ(program, 48);
}

TEST_F(ConfigTest, DefaultNamesAndSearchDirectories) {
  ASSERT_EQ(read_text("default special.pat\ndir /tmp/a /tmp/b\n"), 0);
  EXPECT_EQ(settings.default_instrument_name, "special.pat");
  EXPECT_EQ(search_path_dirs().front(), "/tmp/b");  // the last one is searched first

  // The second read keeps the settings of the first, so the old name still being there shows that
  // the overlong one changed nothing.
  EXPECT_EQ(read_text("default " + std::string(256, 'p') + "\n"), 1);
  EXPECT_EQ(settings.default_instrument_name, "special.pat");  // refused, not cut
}

TEST_F(ConfigTest, WarningsDoNotFailTheRead) {
  EXPECT_EQ(read_text("mailaddr x\nHTTPproxy host\n"), 0);
  EXPECT_TRUE(capture_.has_message("(configuration): line 1: Warning: Mail address x is not valid"));
  // altassign under a tone bank is only a warning; with no bank or drum set chosen at all it is an
  // error.
  EXPECT_EQ(read_text("bank 0\naltassign 36\n"), 0);
  EXPECT_TRUE(capture_.has_message_containing("Not a drumset altassign (ignored)"));
}

TEST_F(ConfigTest, EveryErrorHasItsMessage) {
  // One failing text and its message, without the source name in front. The texts do not end in a
  // newline, so the cases also show that an unterminated last line is read.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"bank 0\ncomm 200 x", "line 2: extension comm must be between 0 and 127"},
      {"bank 0\ncomm 1", "line 2: syntax error"},
      {"bank 0\ntimeout 1", "line 2: syntax error"},
      {"bank 0\ntimeout 300 1", "line 2: extension timeout must be between 0 and 127"},
      {"bank 0\ncopydrumset", "line 2: No copydrumset number given"},
      {"bank 0\ncopydrumset 200", "line 2: extension copydrumset must be between 0 and 127"},
      {"bank 0\ncopybank", "line 2: No copybank number given"},
      {"bank 0\ncopybank 300", "line 2: extension copybank must be between 0 and 127"},
      {"bank 0\nundef", "line 2: No undef number given"},
      {"bank 0\nundef -1", "line 2: extension undef must be between 0 and 127"},
      {"undef 1", "line 1: Must specify tone bank or drum set before assignment"},
      {"comm 0 x", "line 1: Must specify tone bank or drum set before assignment"},
      {"HTTPproxy", "line 1: No proxy name given"},
      {"FTPproxy", "line 1: No proxy name given"},
      {"mailaddr", "line 1: No mail address given"},
      {"opt", "line 1: Syntax error"},
      {"opt a b c", "line 1: Syntax error"},
      {"opt -y", "line 1: Invalid command line option"},
      {"altassign 1", "line 1: Must specify tone bank or drum set before altassign"},
      {"drumset 0\naltassign", "line 2: No alternate assignment"},
      {"soundfont", "line 1: No soundfont file given"},
      {"soundfont a.sf2 order=x", "line 1: order must be a digit"},
      {"soundfont a.sf2 cutoff=-1", "line 1: cutoff must be a digit"},
      {"soundfont a.sf2 reso=", "line 1: reso must be a digit"},
      {"font", "line 1: no font command"},
      {"font exclude", "line 1: No bank/preset/key is given"},
      {"font order 1", "line 1: No order/bank is given"},
      {"font exclude 0 1", "line 1: No soundfont is given"},
      {"font order 1 0", "line 1: No soundfont is given"},
      {"progbase x", "line 1: syntax error"},
      {"map xg 0 0 0", "line 1: syntax error"},
      {"map foo 0 0 0 0", "line 1: Invalid map name: foo"},
      {"map xg 0 0 0 128", "line 1: Invalid parameter"},
      {"dir", "line 1: No directory given"},
      {"source", "line 1: No file name given"},
      {"default", "line 1: Must specify exactly one patch name"},
      {"default a b", "line 1: Must specify exactly one patch name"},
      {"drumset", "line 1: No drum set number given"},
      {"drumset 128", "line 1: Drum set must be between 0 and 127"},
      {"drumset 0 x a.pat", "line 1: syntax error"},
      {"drumset 0 36", "line 1: syntax error"},
      {"drumset 0 200 a.pat", "line 1: Drum number must be between 0 and 127"},
      {"bank", "line 1: No bank number given"},
      {"bank 128", "line 1: Tone bank must be between 0 and 127"},
      {"bank 0 200 a.pat", "line 1: Program must be between 0 and 127"},
      {"bank 0\n200 a.pat", "line 2: Program must be between 0 and 127"},
      {"drumset 0\n200 a.pat", "line 2: Drum number must be between 0 and 127"},
      {"0 a.pat", "line 1: Must specify tone bank or drum set before assignment"},
      {"5", "line 1: syntax error"},
      {"bank 0\n0 a.pat foo", "line 2: bad patch option foo"},
      {"bank 0\n0 a.pat foo=1", "line 2: bad patch option foo"},
      {"bank 0\n0 a.pat amp=900", "line 2: amplification must be between 0 and 800"},
      {"bank 0\n0 a.pat amp=x", "line 2: amplification must be between 0 and 800"},
      {"bank 0\n0 a.pat note=128", "line 2: note must be between 0 and 127"},
      {"bank 0\n0 a.pat pan=101",
       "line 2: panning must be left, right, center, or between -100 and 100"},
      {"bank 0\n0 a.pat pan=middle",
       "line 2: panning must be left, right, center, or between -100 and 100"},
      {"bank 0\n0 a.pat keep=tail", "line 2: keep must be env or loop"},
      {"bank 0\n0 a.pat strip=all", "line 2: strip must be env, loop, or tail"},
      {"bank 0\n0 %font a.sf2 0", "line 2: Syntax error"},
      {"bank 0\n0 %font a.sf2 128 0", "line 2: Syntax error"},
      {"progbase 1\nbank 0 0 a.pat", "line 2: Program must be between 1 and 128"},
      {"progbase 1\ndrumset 0", "line 2: Drum set must be between 1 and 128"},
  };
  for (const Case& c : cases) {
    reset();
    capture_.clear();
    EXPECT_EQ(read_text(c.text), 1) << c.text;
    // Text read from memory is reported under this name; errors in a file carry its path instead.
    std::string expected = std::string("(configuration): ") + c.message;
    EXPECT_TRUE(capture_.has_message(expected)) << c.text << "\ngot:\n" << capture_.all_text();
  }
}

TEST_F(ConfigTest, TenthErrorStopsReading) {
  std::string text;
  // Two more bad lines than the limit: the tenth stops the read, so the last two go unreported and
  // the bank 5 line is not reached.
  for (int i = 0; i < 12; ++i) text += "nonsense\n";
  text += "bank 5\n";
  EXPECT_EQ(read_text(text), 1);
  EXPECT_EQ(capture_.count_containing("syntax error"), 10);
  EXPECT_TRUE(capture_.has_message("Too many errors... Give up read (configuration)"));
  EXPECT_EQ(find_bank(0, 5), nullptr);
}

TEST_F(ConfigTest, SelfSourcingFileStopsOnceThroughEveryLevel) {
  std::string file = dir_ + "/self.cfg";
  write_file(file, "bank 0\nsource " + file + "\n0 after.pat\n");
  // The stop has its own status, 2, so that each outer level can tell it from ordinary errors and
  // end too. Only one level reports it.
  EXPECT_EQ(read_configuration(file.c_str(), 0), 2);
  EXPECT_EQ(capture_.count_containing("Probable source loop in configuration files"), 1);
  EXPECT_FALSE(tone(0, 0).has_name());  // no level read on after the stop
  // The depth must be back at zero after the stop, or later reads would start with part of the
  // nesting limit used up.
  EXPECT_EQ(config_state.source_depth, 0);
}

// `source` of a device or a FIFO would read for ever or block: refused,
// with the rest of the file read on.  No configuration is read past 16 MiB
// or a million lines.
TEST_F(ConfigTest, SourceRefusesFilesThatAreNotRegularAndReadingIsBounded) {
  // Nothing writes to this FIFO, so a plain open for reading would wait for ever.
  std::string fifo = dir_ + "/fifo.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_text("source /dev/zero\nsource " + fifo + "\nbank 0\n0 after.pat\n"), 1);
  EXPECT_TRUE(capture_.has_message("(configuration): line 1: /dev/zero is not a regular file"))
      << capture_.all_text();
  EXPECT_TRUE(capture_.has_message("(configuration): line 2: " + fifo + " is not a regular file"));
  EXPECT_TRUE(tone(0, 0).has_name());
  capture_.clear();
  // Named directly instead of through source, the device is not refused by type; the length limit
  // is what ends this read.
  EXPECT_EQ(read_configuration("/dev/zero", 0), 1);
  EXPECT_TRUE(capture_.has_message_containing("/dev/zero: too long for a configuration"))
      << capture_.all_text();
}

TEST_F(ConfigTest, ConfigurationOptionCountsTowardTheNestingLimit) {
  // Two self-including options a level: if a level read on after the stop,
  // the reads would number 2^50.
  std::string file = dir_ + "/opt.cfg";
  write_file(file, "opt c " + file + "\nopt c " + file + "\nbank 0\n0 after.pat\n");
  EXPECT_EQ(read_configuration(file.c_str(), 0), 2);
  EXPECT_EQ(capture_.count_containing("Probable source loop in configuration files"), 1);
  // The stop passes up through the option handling without being reported as a bad option.
  EXPECT_FALSE(capture_.has_message_containing("Invalid command line option"));
  // The options come before "bank 0" in the file, so the bank may not exist. The tone helper would
  // dereference null here.
  ToneBank* bank = find_bank(0, 0);
  EXPECT_TRUE(!bank || !bank->tone[0].has_name());
  EXPECT_EQ(config_state.source_depth, 0);
  // The next outermost read starts afresh.
  EXPECT_EQ(read_text("bank 0\n0 a.pat\n"), 0);
}

TEST_F(ConfigTest, SourcedFileStartsWithoutACurrentBank) {
  std::string inner = dir_ + "/inner.cfg";
  write_file(inner, "0 lost.pat\n");
  // The inner error makes the outer read return 1, yet the outer file goes on with its own bank 2,
  // where kept.pat lands.
  EXPECT_EQ(read_text("bank 2\nsource " + inner + "\n1 kept.pat\n"), 1);
  EXPECT_TRUE(capture_.has_message(inner + ": line 1: Must specify tone bank or drum set before assignment"));
  EXPECT_EQ(tone(2, 1).patch_name, "kept.pat");
  EXPECT_EQ(read_configuration((dir_ + "/missing.cfg").c_str(), 0), 1);
}

TEST_F(ConfigTest, StaleErrnoIsNotAReadError) {
  std::string file = dir_ + "/ok.cfg";
  write_file(file, "bank 0\n0 a.pat\n");
  // Set after the file is written, so that nothing in the setup can overwrite it before the read.
  errno = EIO;
  EXPECT_EQ(read_configuration(file.c_str(), 0), 0);
  EXPECT_FALSE(capture_.has_message_containing("Can't read")) << capture_.all_text();
}

TEST_F(ConfigTest, LongLinesAreSplit) {
  // A line longer than 1023 characters goes on as the next line.
  std::string text = "bank 0\n0 a.pat comm=" + std::string(1100 - 15, 'c') + " amp=30\n";
  EXPECT_EQ(read_text(text), 1);
  EXPECT_TRUE(capture_.has_message_containing("line 3: syntax error"));
}

TEST_F(ConfigTest, FreepatsConfigurationReadsCleanly) {
  REQUIRE_CORPUS();
  std::string folder = corpus_dir() + "/instruments/freepats";
  std::string cfg = folder + "/freepats.cfg";
  add_search_dir(folder.c_str());
  ASSERT_EQ(read_configuration(cfg.c_str(), 0), 0);
  // Stricter than the status, which is 0 even when there are warnings.
  EXPECT_TRUE(capture_.messages.empty()) << capture_.all_text();

  // Every assignment line is in the tables with its name and options.
  std::ifstream in(cfg);
  std::string line;
  // Serves as the first argument of find_bank, so a bank or drumset line has to come before the
  // first assignment in the file.
  int is_drum = -1, assigned = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first[0] == '#') continue;
    if (first == "bank" || first == "drumset") {
      // The number after the word is not read; the lookup below assumes set 0 throughout.
      is_drum = first == "drumset";
      continue;
    }
    // Throws on a word that is not a number, so this simple second parser accepts no statements
    // besides bank, drumset and assignments.
    int number = std::stoi(first);
    std::string name, option;
    words >> name;
    const ToneBankElement& e = find_bank(is_drum, 0)->tone[number];
    EXPECT_EQ(e.patch_name, name) << line;
    EXPECT_EQ(e.label, name);
    // The tables hold -1 for an option that was not given, so lines without amp or pan are checked
    // as well.
    int amp = -1, pan = -1;
    while (words >> option) {
      // rfind with position 0 tests for a prefix; substr(4) then skips "amp=".
      if (option.rfind("amp=", 0) == 0) amp = std::stoi(option.substr(4));
      if (option == "pan=center") pan = 64;
    }
    EXPECT_EQ(e.amp_percent, amp) << line;
    EXPECT_EQ(e.pan, pan) << line;
    ++assigned;
  }
  // Guards against an empty pass: if the file could not be opened here, the loop would check
  // nothing.
  EXPECT_GT(assigned, 100);
}

}  // namespace
