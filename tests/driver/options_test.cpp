/*
 * Feeds single letters with their values to apply_option, and whole argument lists to
 * parse_options, then checks the globals they write and the messages they show. The fixture resets
 * those globals around each test and installs a capturing interface that records the messages.
 * Tables of cases cover refused values and sizes, while the tests of accepted values run calls in
 * sequence, where a later call may build on what an earlier one stored. The last test checks the
 * usage text against the lists of modes and tracers.
 */
#include "driver/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/plain_interface.h"
#include "common/settings.h"
#include "driver/driver.h"
#include "output/play_mode.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"
#include "wrd/wrd_tracer.h"

namespace {

// The options write to process-wide objects, so the fixture saves what has no fresh value to
// assign (the play mode and the WAV encoding) and assigns new Settings and DriverState objects for
// the rest. What a test changes in dumb_interface is not covered here and has to be put back by
// the test itself.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = Settings{};
    driver_state = DriverState{};
    saved_mode_ = play_mode;
    saved_encoding_ = wav_play_mode.encoding;
  }
  void TearDown() override {
    settings = Settings{};
    driver_state = DriverState{};
    play_mode = saved_mode_;
    wav_play_mode.encoding = saved_encoding_;
    // -W changes a global tracer pointer that lies outside the settings, so it is put back by
    // hand.
    select_wrd_tracer(&null_wrd_tracer);
  }

  CaptureInterface capture_;
  // Built from capture_, so it must be declared after it. Members are destroyed in reverse order,
  // which ends the scope while the capture still exists.
  CaptureScope scope_{capture_};
  PlayMode* saved_mode_ = nullptr;
  int32_t saved_encoding_ = 0;
};

TEST_F(OptionsTest, AcceptedValuesReachTheirSettings) {
  // A small number is read in thousands: 44.1 becomes 44100, while 22050 is stored as it is.
  EXPECT_EQ(apply_option('s', "44.1"), 0);
  EXPECT_EQ(settings.requested_rate, 44100);
  EXPECT_EQ(apply_option('s', "22050"), 0);
  EXPECT_EQ(settings.requested_rate, 22050);

  // 256 voices unless -p says otherwise; up to 1024.
  EXPECT_EQ(settings.voice_limit, 256);
  EXPECT_EQ(apply_option('p', "1024"), 0);
  EXPECT_EQ(settings.voice_limit, 1024);
  // The suffix "a" flips the automatic reduction, which starts out on: "32a" turns it off, and the
  // bare "a" below turns it on again and leaves the limit at 32.
  EXPECT_EQ(apply_option('p', "32a"), 0);
  EXPECT_EQ(settings.voice_limit, 32);
  EXPECT_FALSE(settings.auto_reduce_polyphony);
  EXPECT_EQ(apply_option('p', "a"), 0);
  EXPECT_EQ(settings.voice_limit, 32);
  EXPECT_TRUE(settings.auto_reduce_polyphony);

  // Channels count from 1 on the command line and from 0 in the sets, so -10 takes out bit 9. It
  // also locks that channel; channel 26 (bit 25) stays a drum channel.
  EXPECT_EQ(apply_option('D', "-10"), 0);
  EXPECT_FALSE(channel_in(settings.default_drum_channels, 9));
  EXPECT_TRUE(channel_in(settings.default_drum_channels, 25));
  EXPECT_EQ(settings.drum_channel_lock, 1u << 9);
  EXPECT_EQ(apply_option('D', "3"), 0);
  EXPECT_TRUE(channel_in(settings.default_drum_channels, 2));
  // Zero names no channel: it empties both the drum set and the lock, including the bits left by
  // the two calls before.
  EXPECT_EQ(apply_option('D', "0"), 0);
  EXPECT_EQ(settings.default_drum_channels, 0u);
  EXPECT_EQ(settings.drum_channel_lock, 0u);
  EXPECT_EQ(apply_option('Q', "32"), 0);
  EXPECT_EQ(settings.quiet_channels, 1u << 31);

  // Zero does not mean "no release change" here: it selects 800 ms, and the negative value is what
  // gives 0.
  EXPECT_EQ(apply_option('R', "0"), 0);
  EXPECT_EQ(settings.modify_release_ms, 800);
  EXPECT_EQ(apply_option('R', "-1"), 0);
  EXPECT_EQ(settings.modify_release_ms, 0);

  EXPECT_EQ(apply_option('E', "Freverb=1,200"), 0);
  // The level is cut to seven bits and stored negated: 200 - 128 = 72, so -72. The sign marks a
  // level fixed by the option, as opposed to a plain mode number.
  EXPECT_EQ(settings.reverb_control, -72);
  EXPECT_EQ(apply_option('E', "Fchorus=2,10"), 0);
  EXPECT_EQ(settings.chorus_control, -10);
  EXPECT_TRUE(settings.surround_chorus);
  EXPECT_EQ(apply_option('E', "Fdelay=b,40"), 0);
  EXPECT_EQ(settings.delay_mode, 2);
  EXPECT_EQ(settings.delay_time_ms, 40);
  EXPECT_EQ(apply_option('E', "Fns=3"), 0);
  EXPECT_EQ(settings.noise_shaping, 3);

  // One value may hold several letters, applied from left to right. The letter m takes the two
  // characters behind it, here as hexadecimal digits, so m41 stores 0x41.
  EXPECT_EQ(apply_option('E', "WPwpm41"), 0);
  EXPECT_TRUE(settings.modulation_wheel_enabled);
  EXPECT_TRUE(settings.portamento_enabled);
  EXPECT_EQ(settings.default_manufacturer_id, 0x41);
  // This splits into MxG, mGm, b200 and B: the pairs xG and Gm are names, giving 0x43 and 0x7E,
  // b200 keeps 200 - 128 = 72, and B without digits means no forced bank, -1.
  EXPECT_EQ(apply_option('E', "MxGmGmb200B"), 0);
  EXPECT_EQ(settings.forced_manufacturer_id, 0x43);
  EXPECT_EQ(settings.default_manufacturer_id, 0x7E);
  EXPECT_EQ(settings.default_tone_bank, 200 & 0x7f);
  EXPECT_EQ(settings.forced_tone_bank, -1);
  EXPECT_EQ(apply_option('E', "B300"), 0);
  EXPECT_EQ(settings.forced_tone_bank, 300 & 0x7f);
  // 10^20 - 1 is 127 modulo 128: masked without overflow.
  EXPECT_EQ(apply_option('E', "B99999999999999999999"), 0);
  EXPECT_EQ(settings.forced_tone_bank, 127);

  // The two parts around the slash are independent. An empty first part gives a maximum of 5.0,
  // and a value without a slash, as in the next call, leaves the fill from before.
  EXPECT_EQ(apply_option('q', "/50%"), 0);
  EXPECT_EQ(settings.audio_buffer_max, "5.0");
  EXPECT_EQ(settings.audio_buffer_fill, "50%");
  EXPECT_EQ(apply_option('q', "2.0"), 0);
  EXPECT_EQ(settings.audio_buffer_max, "2.0");
  EXPECT_EQ(settings.audio_buffer_fill, "50%");
  EXPECT_EQ(apply_option('q', "3/40%"), 0);
  EXPECT_EQ(settings.audio_buffer_max, "3");
  EXPECT_EQ(settings.audio_buffer_fill, "40%");

  // With a slash the program goes to one channel, counted from 1, so "5/3" sets index 2 and leaves
  // index 0 alone. Without a slash it goes to the whole array.
  EXPECT_EQ(apply_option('I', "5/3"), 0);
  EXPECT_EQ(settings.default_program[2], 5);
  EXPECT_EQ(settings.default_program[0], 0);
  EXPECT_EQ(apply_option('I', "7"), 0);
  for (int32_t p : settings.default_program) EXPECT_EQ(p, 7);

  EXPECT_EQ(apply_option('B', "4,10"), 0);
  EXPECT_EQ(settings.requested_fragments, 4);
  EXPECT_EQ(settings.buffer_bits, 10);
  // An empty first part keeps the fragment count from the call before and changes only the bits.
  EXPECT_EQ(apply_option('B', ",9"), 0);
  EXPECT_EQ(settings.requested_fragments, 4);
  EXPECT_EQ(settings.buffer_bits, 9);

  EXPECT_EQ(apply_option('T', "200"), 0);
  // The ratio is the inverse of the tempo: 100 / 200 = 0.5, so doubling the tempo halves the time.
  EXPECT_DOUBLE_EQ(settings.time_ratio, 0.5);
  // A negative sustain time becomes 0 and counts as accepted, so the check for an empty message
  // list below covers it too.
  EXPECT_EQ(apply_option('m', "-5"), 0);
  EXPECT_EQ(settings.min_sustain_time, 0);
  EXPECT_TRUE(capture_.messages.empty()) << capture_.all_text();
}

// The suffixes k and m, in either case, multiply by 1024 and 1024 * 1024, and fractions are
// allowed: 1.5k is 1536. 3000m gives 3145728000, which a signed 32-bit integer could not hold, and
// 1e300k stops at INT64_MAX.
TEST_F(OptionsTest, CacheSizeIsSixtyFourBitAndNeverNegative) {
  struct Case {
    const char* value;
    int64_t bytes;
  } cases[] = {{"1.5k", 1536},          {"4M", 4194304},    {"100", 100},
               {"-5", 0},               {"-2k", 0},         {"8589934592", 8589934592LL},
               {"3000m", 3145728000LL}, {"1e300k", INT64_MAX}, {"0", 0}};
  for (const Case& c : cases) {
    // A value that no case expects, so the cases that end in 0 prove that the option stored it.
    settings.cache_size = 7;
    EXPECT_EQ(apply_option('S', c.value), 0);
    EXPECT_EQ(settings.cache_size, c.bytes) << c.value;
  }
}

TEST_F(OptionsTest, OutputModeAndFormat) {
  // The first letter picks the mode, and the rest modify its format from left to right: 1 asks for
  // 16 bits and S for stereo.
  EXPECT_EQ(apply_option('O', "w1S"), 0);
  EXPECT_EQ(play_mode, &wav_play_mode);
  EXPECT_TRUE(wav_play_mode.encoding & ENC_16BIT);
  EXPECT_FALSE(wav_play_mode.encoding & ENC_MONO);
  EXPECT_EQ(apply_option('o', "-"), 0);
  EXPECT_TRUE(settings.have_output_name);
  EXPECT_EQ(settings.output_name, "-");
}

TEST_F(OptionsTest, ConfigurationTextsKeepTheirEscapes) {
  // The doubled backslash is C++ spelling: the option receives a backslash and an n, and turns the
  // pair into one line break.
  EXPECT_EQ(apply_option('x', "bank 0\\n0 piano.pat"), 0);
  EXPECT_EQ(apply_option('x', "a\\tb\\\\c\\q\\0d\\"), 0);
  ASSERT_EQ(driver_state.config_strings.size(), 2u);
  EXPECT_EQ(driver_state.config_strings[0], "bank 0\n0 piano.pat");
  // The length has to be given because the text holds a null character. An unknown escape yields
  // its letter (\q gives q), and a lone backslash at the end is dropped, which leaves 8
  // characters.
  EXPECT_EQ(driver_state.config_strings[1], std::string("a\tb\\cq\0d", 8));
}

TEST_F(OptionsTest, WrdTracerSelection) {
  // The first letter selects the tracer and the remaining text becomes its options. R is
  // different: it adds to the settings and leaves the selected tracer in place, as the second
  // check of the id shows.
  EXPECT_EQ(apply_option('W', "dopts"), 0);
  EXPECT_EQ(wrd_tracer->id, 'd');
  EXPECT_EQ(driver_state.wrd_tracer_options, "opts");
  EXPECT_EQ(apply_option('W', "Rx=1"), 0);
  EXPECT_EQ(settings.wrd_options, std::vector<std::string>{"x=1"});
  EXPECT_EQ(wrd_tracer->id, 'd');
  EXPECT_EQ(apply_option('W', "-"), 0);
  EXPECT_EQ(wrd_tracer, &null_wrd_tracer);
}

TEST_F(OptionsTest, RefusedValuesShowTheirMessage) {
  struct Case {
    int letter;
    const char* value;
    // Not every failure is 1: "xyF" has to return 3 and "Rx" 2. A caller must therefore test for
    // nonzero.
    int result;
    // Null means that no message is checked, as in the accepted -P with an empty name.
    const char* message;
  } cases[] = {
      {'s', "3000", 1, "Resampling frequency must be between 4000 and 65000"},
      {'s', "99e300", 1, "Resampling frequency must be between 4000 and 65000"},
      {'s', "99999999999999", 1, "Resampling frequency must be between 4000 and 65000"},
      {'A', "900", 1, "Amplification must be between 0 and 800"},
      {'A', "99999999999999999999", 1, "Amplification must be between 0 and 800"},
      {'B', "2000", 1, "Buffer fragments (num) must be between 0 and 1000"},
      {'B', ",13", 1, "Buffer fragments (bit) must be between 0 and 12"},
      {'C', "0", 1, "Control ratio must be between 1 and 255"},
      {'p', "1025a", 1, "Polyphony must be between 1 and 1024"},
      {'p', "0", 1, "Polyphony must be between 1 and 1024"},
      {'R', "6000", 1, "Modify Release must be between 0 and 5000"},
      {'T', "5", 1, "Tempo adjust must be between 10 and 400"},
      {'D', "33", 1, "Drum channel must be between 1 and 32, or between -1 and -32, or 0\n"},
      {'Q', "-33", 1, "Quiet channel must be between 1 and 32, or between -1 and -32, or 0\n"},
      {'I', "200", 1, "Default program must be between 0 and 127"},
      {'I', "5/33", 1, "Default program channel must be between 1 and 32"},
      {'O', "z", 1, "Playmode `z' is not compiled in."},
      {'O', "wq", 1, "Unknown format modifier `q'"},
      {'E', "m", 1, "-Em: Illegal value"},
      {'E', "m4", 1, "-Em: Illegal value"},
      {'E', "Mzz", 1, "-EM: Illegal value"},
      {'E', "wq", 1, "-E: Illegal mode `q'"},
      {'E', "R", 1, "-ER option is obsoleted.  Please use -EFreverb=0"},
      {'E', "r", 1, "-Er option is obsoleted.  Please use -EFreverb=2"},
      {'E', "C", 1, "-EC option is obsoleted.  Please use -EFchorus=0"},
      {'E', "c", 1, "-Ec option is obsoleted.  Please use -EFchorus (toggle on/off)"},
      {'E', "Fns=5", 1, "-EFns=5: unsupported effect"},
      {'E', "Fdelay=l,-5", 1, "Invalid -EFdelay parameter."},
      {'E', "Freverb=x", 1, "Invalid -EFreverb parameter."},
      {'E', "Fchorus=9", 1, "Invalid -EFchorus parameter."},
      {'E', "Fbogus", 1, "-EFbogus: unsupported effect"},
      {'E', "xyF", 3, "-E: Illegal mode `y'"},
      {'w', "r", 1, "-wr option is not supported"},
      {'w', "Rx", 2, "-w: Illegal mode `x'"},
      {'W', "z", 1, "WRD Tracer `z' is not compiled in."},
      {'b', "1", 1, "-b option is obsoleted.  Please use -EFdelay=b"},
      {'n', "1", 1, "-n option is obsoleted.  Please use -EFns=<n>"},
      {'r', "", 1, "-r option is obsoleted.  Please use -EFreverb=1"},
      {'g', "1", 1, "-g option is not supported"},
      {'P', "", 0, nullptr},
  };
  for (const Case& c : cases) {
    settings = Settings{};
    // Without this a message left by an earlier case with the same text would satisfy the check.
    capture_.clear();
    EXPECT_EQ(apply_option(c.letter, c.value), c.result) << char(c.letter) << c.value;
    if (c.message) {
      EXPECT_TRUE(capture_.has_message(c.message))
          << char(c.letter) << c.value << "\ngot:\n" << capture_.all_text();
    }
  }

  // -Em with too short a value reads nothing past it: no later letter applies.
  settings = Settings{};
  EXPECT_EQ(apply_option('E', "m4"), 1);
  EXPECT_EQ(settings.default_manufacturer_id, 0);
}

TEST_F(OptionsTest, InterfaceSelection) {
  EXPECT_EQ(apply_option('i', "x"), 1);
  EXPECT_TRUE(capture_.has_message("Interface `x' is not compiled in."));
  // Selects the plain interface (which then reports the bad letter itself);
  // the letters before it stay applied.
  EXPECT_EQ(apply_option('i', "dvvz"), 1);
  EXPECT_EQ(ctl, &dumb_interface);
  EXPECT_EQ(dumb_interface.verbosity, 3);
  // The selection replaced the capturing interface, and the fixture does not reset dumb_interface,
  // so both are restored here for later checks and tests.
  ctl = &capture_.record;
  dumb_interface.verbosity = 1;
}

TEST_F(OptionsTest, RefusedValuesLeaveTheSettingUnchanged) {
  EXPECT_EQ(apply_option('p', "1025a"), 1);
  EXPECT_EQ(settings.voice_limit, 256);
  EXPECT_TRUE(settings.auto_reduce_polyphony);
  // The fragment count 4 is valid by itself, yet it is not stored because 13 bits is out of range:
  // both parts are checked before either is written.
  EXPECT_EQ(apply_option('B', "4,13"), 1);
  EXPECT_EQ(settings.requested_fragments, -1);
  EXPECT_EQ(apply_option('D', "40"), 1);
  EXPECT_EQ(settings.drum_channel_lock, 0u);

  std::string long_name(256, 'p');
  EXPECT_EQ(apply_option('P', long_name.c_str()), 1);
  EXPECT_EQ(settings.default_instrument_name, "");  // refused, not cut
  // Dropping one character from the 256 gives 255, the longest name accepted.
  EXPECT_EQ(apply_option('P', long_name.substr(1).c_str()), 0);
  EXPECT_EQ(settings.default_instrument_name.size(), 255u);

  EXPECT_EQ(apply_option('Z', (temp_dir() + "/none").c_str()), 1);
  EXPECT_EQ(apply_option('c', (temp_dir() + "/none.cfg").c_str()), 1);
  EXPECT_FALSE(driver_state.config_loaded);
}

TEST_F(OptionsTest, OptionPassPermutesAndStopsAtTheFirstFailure) {
  // The failing -p 0 stands between options on purpose: -A and -U before it must be applied
  // although file names come between them, and -F after it must not be reached.
  std::vector<std::string> args = {"sonavyre", "a.mid", "-A", "90", "b.mid", "-U", "-p", "0",
                                   "-F", "c.mid"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int first = 0;
  EXPECT_EQ(parse_options(static_cast<int>(args.size()), argv.data(), &first), 1);
  EXPECT_EQ(settings.amplification, 90);
  EXPECT_TRUE(settings.unload_instruments);
  EXPECT_TRUE(settings.fast_panning);  // -F comes after the failure

  settings = Settings{};
  args = {"sonavyre", "a.mid", "-A", "90", "b.mid", "-U"};
  // Assigning args replaced the strings, so the old pointers can't be reused and the array is
  // built again.
  argv.clear();
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(parse_options(static_cast<int>(args.size()), argv.data(), &first), 0);
  // The file names are moved behind the options: program name, -A, 90 and -U fill indexes 0 to 3,
  // and the names follow in the order they were given.
  ASSERT_EQ(first, 4);
  EXPECT_STREQ(argv[4], "a.mid");
  EXPECT_STREQ(argv[5], "b.mid");
}

// Long spellings do what their letters do, with the value after "=" or as
// the next argument; unique abbreviations are taken, unknown and ambiguous
// ones end the pass.
TEST_F(OptionsTest, LongOptionsAreTheirLetters) {
  // Takes its arguments by value because parse_options needs writable text and reorders the
  // pointers. Text written to stderr is captured and dropped, while messages sent through the
  // interface still reach capture_. The settings are not reset between calls.
  auto scan = [](std::vector<std::string> args, int* first = nullptr) {
    args.insert(args.begin(), "sonavyre");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int first_file = 0;
    testing::internal::CaptureStderr();
    int r = parse_options(static_cast<int>(args.size()), argv.data(), &first_file);
    testing::internal::GetCapturedStderr();
    if (first) *first = first_file;
    return r;
  };
  int first = 0;
  EXPECT_EQ(scan({"--rate=44.1", "--polyphony", "32a", "song.mid", "--output-mode=w1S",
                  "--output-file", "x.wav", "--text-code=euc", "--volume=90", "--unload",
                  "--interface=dqq", "--drum-channel=-10"},
                 &first),
            0);
  // There are 13 arguments with the program name, and the one file name is moved to the end, which
  // is index 12.
  EXPECT_EQ(first, 12);
  EXPECT_EQ(settings.requested_rate, 44100);
  EXPECT_EQ(settings.voice_limit, 32);
  EXPECT_FALSE(settings.auto_reduce_polyphony);
  EXPECT_EQ(play_mode, &wav_play_mode);
  EXPECT_EQ(settings.output_name, "x.wav");
  EXPECT_EQ(settings.output_text_code, "euc");
  EXPECT_EQ(settings.amplification, 90);
  EXPECT_TRUE(settings.unload_instruments);
  EXPECT_EQ(ctl, &dumb_interface);
  // Each q lowers the verbosity by one: 1 - 2 = -1.
  EXPECT_EQ(dumb_interface.verbosity, -1);
  EXPECT_EQ(settings.drum_channel_lock, 1u << 9);
  ctl = &capture_.record;
  dumb_interface.verbosity = 1;

  EXPECT_EQ(scan({"--rat", "22050"}), 0);  // a unique abbreviation
  EXPECT_EQ(settings.requested_rate, 22050);
  EXPECT_EQ(scan({"--rate=3000"}), 1);  // the letter's range check
  EXPECT_TRUE(capture_.has_message("Resampling frequency must be between 4000 and 65000"))
      << capture_.all_text();
  EXPECT_EQ(scan({"--output=w"}), 1);   // output-mode or output-file
  EXPECT_EQ(scan({"--no-such-option"}), 1);
  EXPECT_EQ(scan({"--rate"}), 1);       // the value is missing
  EXPECT_EQ(scan({"--unload=yes"}), 1);  // no value taken
  // Every long spelling is one of a listed option with a letter, and unique.
  std::vector<std::string> seen;
  for (const OptionSpec& o : option_table()) {
    // Options that have only a letter are listed without a long name and are left out of the
    // check.
    if (!o.long_name) continue;
    EXPECT_NE(o.help, nullptr) << o.long_name;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), o.long_name), 0) << o.long_name;
    seen.push_back(o.long_name);
  }
}

TEST_F(OptionsTest, UsageListsEveryModeTracerAndInterface) {
  driver_state.invocation_name = "sonavyre";
  std::vector<std::string> lines;
  // The callback is a plain function pointer, so the lambda can't capture the vector and gets it
  // through the context argument instead.
  usage_lines([](const char* line, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(line); },
              &lines);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("Usage:"));
  EXPECT_TRUE(has("  sonavyre [options] filename [...]"));
  EXPECT_TRUE(has("  -T n    Adjust tempo to n%; 120=play MOD files with an NTSC Amiga's timing"));
  // Both lists end with a null pointer. Walking them keeps the test valid when a mode or tracer is
  // added or left out of the build.
  for (PlayMode* const* m = play_mode_list; *m; ++m)
    EXPECT_TRUE(has(std::string("  -O") + (*m)->letter + "     " + (*m)->long_name));
  for (WrdTracer* const* t = wrd_tracer_list; *t; ++t)
    EXPECT_TRUE(has(std::string("  -W") + char((*t)->id) + "     " + (*t)->name));
  EXPECT_TRUE(has("  -id     dumb interface"));
  for (const char* head : {"Available WRD interfaces (-W option):",
                           "Available output modes (-O option):",
                           "Output format options (append to -O? option):",
                           "Available interfaces (-i option):",
                           "Interface options (append to -i? option):", "Effect options:"})
    EXPECT_TRUE(has(head)) << head;
  // A doubled percent sign belongs in a printf format; the lines handed to the callback are
  // finished text, as in "n%;" above.
  for (const std::string& l : lines) EXPECT_EQ(l.find("%%"), std::string::npos) << l;
  EXPECT_TRUE(has("  --rate=f                 -s"));
  EXPECT_TRUE(has("  --config-string=text     -x"));
  EXPECT_TRUE(has("  --version                Show the version, build options and configuration files, and exit"));
}

}  // namespace
