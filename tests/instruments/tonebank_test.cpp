/*
 * Drives the tone bank tables end to end without reading real patches. A test names elements in a
 * bank, marks them requested, then runs preload_all_banks or fetch_instrument; loads go through
 * patch_load_function, which the fixture points at a fake that records its calls. Results are read
 * back from the elements' loaded pointers, the recorded calls and the captured messages. The
 * tables, settings and call log are globals, so the fixture clears them before a test body runs.
 */
#include "instruments/tonebank.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "instruments/font_list.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

struct LoadCall {
  std::string name;
  PatchOptions options;
  std::string description;
};
std::vector<LoadCall> load_calls;

// Loads every name except those beginning with "missing".
std::unique_ptr<Instrument> fake_loader(const char* name, const PatchOptions& options,
                                        const char* description) {
  // The call is recorded before the outcome is decided, so failed loads appear in load_calls too.
  // A null description becomes "" because a std::string can't be built from a null pointer.
  load_calls.push_back({name, options, description ? description : ""});
  // Searching backwards from position 0 can match only at the start, making this a prefix test:
  // "missing2.pat" fails and "special.pat" loads.
  if (std::string(name).rfind("missing", 0) == 0) return nullptr;
  auto instrument = std::make_unique<Instrument>();
  instrument->samples.resize(1);
  return instrument;
}

class ToneBankTest : public ::testing::Test {
 protected:
  // Zeroing progbase here matters because one test sets it to 1 and TearDown leaves it alone.
  void SetUp() override {
    clear_instrument_tables();
    saved_loader_ = patch_load_function;
    patch_load_function = fake_loader;
    load_calls.clear();
    settings.progbase = 0;
    for (int32_t& p : settings.default_program) p = 0;
  }
  void TearDown() override {
    clear_instrument_tables();
    patch_load_function = saved_loader_;
    for (int32_t& p : settings.default_program) p = 0;
  }
  // Tests call this repeatedly for one bank, so they depend on alloc_bank returning the existing
  // bank with its earlier elements intact.
  static void name_element(int is_drum, int bank, int program, const char* name) {
    ToneBankElement& e = alloc_bank(is_drum, bank)->tone[program];
    e.patch_name = name;
  }
  static void request(int is_drum, int bank, int program) {
    alloc_bank(is_drum, bank)->tone[program].loaded = LOAD_REQUESTED;
  }

  // Must stay declared before scope_, which is initialised from it; members are built in
  // declaration order and destroyed in reverse.
  CaptureInterface capture_;
  CaptureScope scope_{capture_};
  PatchLoadFunction saved_loader_ = nullptr;
};

TEST_F(ToneBankTest, FrequencyTableIsEqualTemperedInMilliHertz) {
  reset_frequency_table();
  // Values are rounded to the nearest millihertz: 440000 * 2^(-69/12) is about 8175.8, giving 8176
  // where truncation would give 8175.
  EXPECT_EQ(freq_table[0], 8176);
  EXPECT_EQ(freq_table[60], 261626);
  EXPECT_EQ(freq_table[69], 440000);
  EXPECT_EQ(freq_table[127], 12543854);
}

TEST_F(ToneBankTest, FrequencyTableFileReplacesOnlyTheNumbersItHolds) {
  std::string path = temp_dir() + "/freq.txt";
  {
    // The inner block closes the stream, so the numbers are flushed to disk before the table is
    // loaded.
    std::ofstream f(path);
    f << "# a comment line is skipped even with numbers 1 2 3\n";
    for (int i = 0; i < 64; ++i) f << (1000 + i) << (i % 8 == 7 ? "\n" : ", ");
  }
  reset_frequency_table();
  ASSERT_EQ(load_frequency_table(path.c_str()), 0);
  EXPECT_EQ(freq_table[0], 1000);
  EXPECT_EQ(freq_table[63], 1063);
  EXPECT_EQ(freq_table[64], 329628);  // untouched
  // The table is global and the fixture has no reset call for it, so the replaced values are put
  // back here.
  reset_frequency_table();

  EXPECT_EQ(load_frequency_table((temp_dir() + "/none").c_str()), -1);
  EXPECT_TRUE(capture_.has_message_containing("Can't read "));
}

TEST_F(ToneBankTest, UnconfiguredProgramFallsBackToBankZeroWithOneWarning) {
  name_element(0, 0, 25, "guitar");
  request(0, 8, 25);
  EXPECT_EQ(preload_all_banks(nullptr), 2);  // bank 8's request, then bank 0's
  Instrument* bank0 = find_element(0, 0, 25)->loaded;
  ASSERT_TRUE(is_instrument(bank0));
  // Preloading only passes the request on to bank 0. The fetch below then stores bank 0's pointer
  // in this element, so two elements refer to one instrument.
  EXPECT_EQ(find_element(0, 8, 25)->loaded, nullptr);
  EXPECT_EQ(fetch_instrument(0, 8, 25), bank0);
  EXPECT_EQ(find_element(0, 8, 25)->loaded, bank0);

  ASSERT_EQ(capture_.count_containing("No instrument mapped to"), 1);
  const CapturedMessage& m = capture_.messages[0];
  EXPECT_EQ(m.text, "No instrument mapped to tone bank 8, program 25");
  EXPECT_EQ(m.type, MSG_WARNING);
  EXPECT_EQ(m.level, LEVEL_VERBOSE);
  ASSERT_EQ(load_calls.size(), 1u);
  EXPECT_EQ(load_calls[0].description, "Tonebank 0 25");
}

TEST_F(ToneBankTest, ProgramMissingFromBankZeroIsSilentAfterOneWarning) {
  request(0, 0, 7);
  preload_all_banks(nullptr);
  EXPECT_TRUE(capture_.has_message(
      "No instrument mapped to tone bank 0, program 7 - this instrument will not be heard"));
  // NO_INSTRUMENT is a marker stored in the element, distinct from null. Fetching turns it into
  // null without a further warning.
  EXPECT_EQ(find_element(0, 0, 7)->loaded, NO_INSTRUMENT);
  capture_.clear();
  EXPECT_EQ(fetch_instrument(0, 0, 7), nullptr);
  EXPECT_EQ(fetch_instrument(0, 0, 7), nullptr);
  EXPECT_TRUE(capture_.messages.empty());
}

TEST_F(ToneBankTest, NamedElementThatFailsIsReportedWithProgbase) {
  // With a progbase of 1, bank 2 is reported as 3 while the drum program stays 36. The note name
  // is C because 36 is a multiple of 12.
  settings.progbase = 1;
  name_element(1, 2, 36, "missing-kick");
  request(1, 2, 36);
  preload_all_banks(nullptr);
  EXPECT_TRUE(capture_.has_message(
      "Couldn't load instrument missing-kick (drum set 3, program 36)"));
  ASSERT_FALSE(load_calls.empty());
  EXPECT_EQ(load_calls[0].description, "Drumset 3 36(C)");
}

TEST_F(ToneBankTest, PreloadStopsAtAnEndCommand) {
  name_element(0, 0, 1, "a");
  name_element(0, 0, 2, "b");
  request(0, 0, 1);
  request(0, 0, 2);
  // A command is taken before each load: CMD_NONE lets program 1 load, then CMD_NEXT stops the run
  // before program 2, hence a count of 1. Program 2 keeps its request.
  capture_.commands.push_back({CMD_NONE, 0});
  capture_.commands.push_back({CMD_NEXT, 5});
  PlayCommand command;
  EXPECT_EQ(preload_all_banks(&command), 1);
  EXPECT_EQ(command.code, CMD_NEXT);
  EXPECT_EQ(command.value, 5);
  EXPECT_EQ(find_element(0, 0, 2)->loaded, LOAD_REQUESTED);
}

TEST_F(ToneBankTest, FetchLoadsOnDemandAndNeverIndexesWithTheDefaultMark) {
  name_element(0, 0, 3, "organ");
  request(0, 0, 3);
  Instrument* ip = fetch_instrument(0, 99, 3);  // missing bank: bank 0
  EXPECT_TRUE(is_instrument(ip));
  // A program of -1 is what installing a default instrument writes to default_program, so it can
  // reach these lookups and must be rejected before it is used as an index. 128 is one past the
  // last program.
  EXPECT_EQ(fetch_instrument(0, 0, -1), nullptr);
  EXPECT_EQ(fetch_instrument(1, 0, 128), nullptr);
  EXPECT_EQ(find_element(0, 0, -1), nullptr);
  int bank = 5, program = -1;
  // Gives bank 5 a row, so the unchanged program below comes from the check on -1 and not from a
  // missing row.
  add_map_entry(SC_55_TONE_MAP, 5, 0, 1, 1);
  EXPECT_EQ(apply_map(SC_55_TONE_MAP, &bank, &program), 0);
  EXPECT_EQ(program, -1);
}

TEST_F(ToneBankTest, PatchCacheSharesOneInstrumentPerNameAndOptions) {
  name_element(0, 0, 0, "piano");
  name_element(0, 0, 1, "piano");
  name_element(0, 0, 2, "piano");
  find_element(0, 0, 2)->amp_percent = 120;
  for (int p = 0; p < 3; ++p) request(0, 0, p);
  preload_all_banks(nullptr);
  EXPECT_EQ(find_element(0, 0, 0)->loaded, find_element(0, 0, 1)->loaded);
  EXPECT_NE(find_element(0, 0, 0)->loaded, find_element(0, 0, 2)->loaded);
  // Three requests need two loads: program 1 reuses program 0's patch, while the amp of 120 gives
  // program 2 its own cache entry. That makes load_calls[1] the load for program 2.
  EXPECT_EQ(load_calls.size(), 2u);
  EXPECT_EQ(patch_cache_size(), 2);
  EXPECT_EQ(load_calls[1].options.amp, 120);

  // Two drum keys naming one file differ by their resolved note.
  name_element(1, 0, 36, "drum");
  name_element(1, 0, 38, "drum");
  request(1, 0, 36);
  request(1, 0, 38);
  preload_all_banks(nullptr);
  EXPECT_NE(find_element(1, 0, 36)->loaded, find_element(1, 0, 38)->loaded);

  release_instruments(0);
  EXPECT_EQ(patch_cache_size(), 0);
  EXPECT_EQ(find_element(0, 0, 0)->loaded, nullptr);
}

TEST_F(ToneBankTest, DefaultInstrumentSurvivesReleaseAndReloadsWithoutDoubleFree) {
  EXPECT_EQ(install_default_instrument("missing.pat"), -1);
  EXPECT_EQ(default_instrument(), nullptr);
  EXPECT_EQ(settings.default_program[0], 0);

  ASSERT_EQ(install_default_instrument("special.pat"), 0);
  Instrument* first = default_instrument();
  ASSERT_NE(first, nullptr);
  for (int32_t p : settings.default_program) EXPECT_EQ(p, -1);

  EXPECT_EQ(install_default_instrument("missing2.pat"), -1);
  EXPECT_EQ(default_instrument(), first);  // the old default stays

  release_instruments(0);
  EXPECT_EQ(default_instrument(), first);
  release_instruments(1);  // released, then loaded again from the remembered name
  ASSERT_NE(default_instrument(), nullptr);
  // The last recorded call before this release was "missing2.pat", so this proves a fresh load and
  // that the failed install did not replace the remembered name. The new pointer is not compared
  // with first, since a freed address may be reused.
  EXPECT_EQ(load_calls.back().name, "special.pat");
  release_instruments(1);
  EXPECT_NE(default_instrument(), nullptr);
}

TEST_F(ToneBankTest, MapsReplaceBankAndProgram) {
  add_map_entry(SC_55_TONE_MAP, 8, 4, 0, 100);
  // Each row holds the inputs, then the expected return value and outputs. A result of 2 does not
  // say whether anything changed: bank 9 comes back as it was, while the XG case after the loop is
  // remapped through bank 0.
  struct Case {
    int map, bank, program, result, out_bank, out_program;
  } cases[] = {
      {SC_55_TONE_MAP, 8, 4, 1, 0, 100},
      {SC_55_TONE_MAP, 8, 5, 1, 0, 0},   // an entry never set: bank 0 program 0
      {SC_55_TONE_MAP, 0, 4, 0, 0, 4},   // no row, bank 0: unchanged
      {SC_55_TONE_MAP, 9, 4, 2, 9, 4},   // no row and no bank-0 row
      {INST_NO_MAP, 8, 4, 0, 8, 4},
      {SC_88_TONE_MAP, 8, 4, 2, 8, 4},
  };
  for (const Case& c : cases) {
    // apply_map writes through its pointers, so it gets copies and the case stays intact for the
    // failure text.
    int bank = c.bank, program = c.program;
    EXPECT_EQ(apply_map(c.map, &bank, &program), c.result) << c.map << " " << c.bank;
    EXPECT_EQ(bank, c.out_bank);
    EXPECT_EQ(program, c.out_program);
  }
  add_map_entry(XG_NORMAL_MAP, 0, 0, 0, 48);
  int bank = 3, program = 0;
  EXPECT_EQ(apply_map(XG_NORMAL_MAP, &bank, &program), 2);  // through the bank-0 row
  EXPECT_EQ(program, 48);
}

TEST_F(ToneBankTest, AlternateGroupsTakeKeysAndRanges) {
  ToneBank* drums = alloc_bank(1, 0);
  // Covers the accepted forms: a single key, a reversed range read as 38 to 40, an open start
  // meaning 0 to 2, and an open end meaning 126 to 127.
  const char* first[] = {"36", "40-38", "-2", "126-"};
  AlternateAssignGroup* g = add_alternate_group(drums, first, 4);
  ASSERT_NE(g, nullptr);
  for (int k : {0, 1, 2, 36, 38, 39, 40, 126, 127}) EXPECT_TRUE(g->has_key(k)) << k;
  for (int k : {3, 35, 37, 41, 125}) EXPECT_FALSE(g->has_key(k)) << k;

  // 200 lies outside the key range, yet the group is still created with key 36.
  const char* second[] = {"36", "200"};
  AlternateAssignGroup* h = add_alternate_group(drums, second, 2);
  EXPECT_EQ(drums->alt, h);
  EXPECT_EQ(find_alternate_group(drums->alt, 36), h);  // the newest group first
  // Key 1 is only in the older group, so the search has to continue past the head of the chain.
  EXPECT_EQ(find_alternate_group(drums->alt, 1), g);
  EXPECT_EQ(find_alternate_group(drums->alt, 50), nullptr);

  const char* clear[] = {"clear"};
  // Null is the normal result for "clear", which empties the chain and adds no group, so a null
  // return alone does not mean failure.
  EXPECT_EQ(add_alternate_group(drums, clear, 1), nullptr);
  EXPECT_EQ(drums->alt, nullptr);
}

TEST_F(ToneBankTest, SoundFontElementsWaitForTheBuilder) {
  // Without a SoundFont builder a %font element gives no instrument.
  ToneBankElement& e = alloc_bank(0, 0)->tone[10];
  e.patch_name = "font.sf2";
  e.is_soundfont = 1;
  e.loaded = LOAD_REQUESTED;
  preload_all_banks(nullptr);
  EXPECT_TRUE(capture_.has_message_containing("Couldn't load instrument font.sf2"));
  // A SoundFont element is not handed to patch_load_function, even though it has a name and a
  // request.
  EXPECT_TRUE(load_calls.empty());
}

}  // namespace
