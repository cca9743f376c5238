/*
 * Checks how SoundFont files become playable instruments, from declaring and preparing a font to
 * building an instrument and reading its sample data. A typical test describes a font in JSON, has
 * a Python tool write it, prepares it, then builds instruments by order, bank, preset and key and
 * compares their fields with worked figures. Preparing and building are separate steps, and
 * several tests change a setting or count reads between them to show which step depends on it. The
 * code works on process-wide state such as the font list, settings and stream kinds, so the
 * fixture saves and resets part of it and some tests restore the rest themselves. Near the end,
 * two stream kinds serve fonts from memory, one lending its bytes whole and one recording reads.
 */
#include "instruments/sf_builder.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "driver/config.h"
#include "instruments/font_list.h"
#include "instruments/tonebank.h"
#include "readers/system_mode.h"
#include "streams/url_stream.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Set when the address sanitizer is compiled in; the heap-growth check on truncated fonts is
// skipped then, because the sanitizer replaces the allocator whose statistics that check reads.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Writes a font with tools/make_sf2.py from a JSON description; returns its path.
std::string write_font(const std::string& json, const std::string& file = "font.sf2") {
  const std::string dir = temp_dir();
  {
    // The inner block closes the stream, and so flushes the JSON to disk, before the Python
    // process is started to read it.
    std::ofstream out(dir + "/font.json");
    out << json;
  }
  const std::string path = dir + "/" + file;
  const std::string command = "python3 '" + source_dir() + "/tools/make_sf2.py' '" + dir +
                              "/font.json' '" + path + "'";
  // EXPECT is used because ASSERT can't be used in a function that returns a value. After a failed
  // run the path is still returned, so the caller goes on with a font that may not exist.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
  // A file that can't be opened gives an empty vector, not an error; callers that depend on the
  // contents check the size or what is built from them.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncating matters where a path is rewritten with fewer bytes: the end of the longer earlier
  // file must not survive, or a shortened font would still hold its old data.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One looping constant sample (1000 frames at 8192, loop 100..900, key 60),
// one with +50 cents of pitch correction, one with rate 0.
const char* const SAMPLES = R"("samples": [
  {"name": "dc", "wave": "constant", "value": 8192, "frames": 1000, "loop": [100, 900]},
  {"name": "sharp", "wave": "constant", "value": 8192, "frames": 1000, "loop": [100, 900],
   "correction": 50},
  {"name": "norate", "wave": "constant", "value": 8192, "frames": 1000, "rate": 0}])";

// A font whose preset i (bank 0) plays instrument i, a single layer made of
// the given generators.
std::string one_layer_presets(const std::vector<std::string>& layers,
                              const std::string& version = "[2, 1]") {
  // Each layer text is pasted raw between braces: `"pan": 0` as entry 0 gives an instrument I0
  // with the layers [{"pan": 0}] and a preset P0 that plays it. A text holding "}, {" therefore
  // closes the first layer and opens a second. The result ends in the closing brace of the whole
  // object, and the index-damage test inserts further members just before that brace.
  std::string instruments, presets;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (i) {
      instruments += ",";
      presets += ",";
    }
    instruments += R"({"name": "I)" + std::to_string(i) + R"(", "layers": [{)" + layers[i] + "}]}";
    presets += R"({"name": "P)" + std::to_string(i) + R"(", "preset": )" + std::to_string(i) +
               R"(, "bank": 0, "layers": [{"instrument": )" + std::to_string(i) + "}]}";
  }
  return "{\"version\": " + version + ", " + SAMPLES + ", \"instruments\": [" + instruments +
         "], \"presets\": [" + presets + "]}";
}

// Fixture that gives a test an empty font list, captured messages and fixed output figures, and
// puts back the load hooks, settings and output format afterwards. It doesn't save the MIDI system
// mode or clear the instrument tables; tests that touch those do it themselves.
class FontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_font_list();
    capture.record.verbosity = 1;
    saved_hooks = sample_load_hooks;
    saved_settings = settings;
    saved_output = instrument_tables.output;
    // Envelope and LFO figures below are for 44100 Hz, control ratio 44.
    instrument_tables.output.rate = 44100;
    instrument_tables.output.control_ratio = 44;
  }
  void TearDown() override {
    // The fonts go first, while the hooks and settings they were used with are still in place; the
    // saved state is restored after that.
    clear_font_list();
    sample_load_hooks = saved_hooks;
    settings = saved_settings;
    instrument_tables.output = saved_output;
  }
  // Declares and prepares a font (order 0 unless given).
  FontRecord& use_font(const std::string& path, int order = -1, int cutoff = -1, int reso = -1,
                       int amp = -1) {
    // An argument of -1 means "not given": a new record then takes its default, and a record
    // already declared for the path keeps what it has. The record stays in the font list, so the
    // returned reference is good until the font is dropped or the list is cleared.
    FontRecord* f = declare_font(path.c_str(), order, cutoff, reso, amp);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(prepare_font(*f), 0);
    return *f;
  }
  // The instrument with the data of every layer read, as playing them does.
  std::unique_ptr<Instrument> melodic(int preset, int bank = 0, int order = 0) {
    // Key -1 asks for a melodic instrument rather than one drum key. Null comes back when the font
    // has nothing to play for the preset, and tests use that as a result. Building alone may leave
    // a sample's wave null, so the loop loads the data before a test looks at it.
    std::unique_ptr<Instrument> inst = font_instrument_by_order(order, bank, preset, -1);
    if (inst) {
      for (const Sample& s : inst->samples) EXPECT_TRUE(ensure_sample_data(s));
    }
    return inst;
  }

  CaptureInterface capture;
  // Declared after capture because it is built from a reference to it: members are constructed in
  // this order and destroyed in reverse, so the scope ends while the capture object still exists.
  CaptureScope scope{capture};
  SampleLoadHooks saved_hooks;
  Settings saved_settings;
  OutputFormat saved_output;
};

// ---------------------------------------------------------------------------
// Generator values to sample parameters, through preparing and building.

struct LayerCase {
  // One row of the generator table: the JSON text put into a layer, a label for failure messages,
  // a function that picks the resulting sample field as a double, and the value expected there.
  const char* generators;
  const char* what;
  std::function<double(const Sample&)> field;
  double expected;
};

double gain(const Sample& s) { return s.gain; }
double pan(const Sample& s) { return s.pan; }
// Envelope targets keep the level above 22 fraction bits, so the shift gives back a level on the 0
// to 255 scale. Sustain 500 is half of 255, 127.5, which comes out as 127; the ends of the range
// come out as 250 and 1 rather than 255 and 0.
double sustain_target(const Sample& s) { return s.env_targets[2] >> 22; }
auto rate_of(int stage) {
  // The stage is captured by value, since the parameter is gone by the time the table calls the
  // returned function.
  return [stage](const Sample& s) { return static_cast<double>(s.env_rates[stage]); };
}
double pitch(const Sample& s) { return s.pitch_freq; }
// Sample positions are fixed point; dropping the fraction bits leaves whole frames that compare
// directly with the frame counts in the JSON.
double frames(SamplePos p) { return static_cast<double>(p >> FRACTION_BITS); }

const std::vector<LayerCase>& layer_cases() {
  // Times are in timecents, where 0 is one second and each 1200 doubles it. A hold of two seconds
  // falls 5 levels, from 255 to 250: (5 << 22) * 44 / 44100 / 2 = 10461. The decay to 127 then
  // covers 123 levels in one second, 514729. Tuning works backwards on the recorded pitch: 150
  // cents flat raises it to 261626 * 2^(150/1200) = 285305, so that the sample plays lower.
  // Attenuation 480 lands on 2^(-6 * 63 / 127) = 0.12706.
  static const std::vector<LayerCase> cases = {
      {R"("initialAttenuation": 0)", "no attenuation", gain, 1.0},
      {R"("initialAttenuation": 480)", "attenuation 480: curve entry 64", gain,
       0.12706354208958254},
      {R"("initialAttenuation": 956)", "attenuation 956: 1/64", gain, 1.0 / 64},
      {R"("initialAttenuation": 957)", "attenuation 957: silent", gain, 0.0},
      {R"("pan": -500)", "pan -500", pan, 0},
      {R"("pan": 0)", "pan 0", pan, 63},
      {R"("pan": 500)", "pan 500", pan, 127},
      {R"("pan": -1000)", "pan past the left", pan, 0},
      {R"("sustainVolEnv": 0)", "sustain 0", sustain_target, 250},
      {R"("sustainVolEnv": 500)", "sustain 500", sustain_target, 127},
      {R"("sustainVolEnv": 1000)", "sustain 1000", sustain_target, 1},
      {R"("attackVolEnv": 0)", "attack of one second", rate_of(0), 1067122},
      {"", "default attack: 6 ms floor", rate_of(0), 177853707},
      {R"("holdVolEnv": 1200)", "hold of two seconds", rate_of(1), 10461},
      {R"("decayVolEnv": 0, "sustainVolEnv": 500)", "decay of one second to 127", rate_of(2),
       514729},
      {R"("releaseVolEnv": -1200)", "release of half a second", rate_of(3), 2134244},
      {"", "stage 4 rate", rate_of(4), 838860800},
      {"", "stage 5 target", [](const Sample& s) { return double(s.env_targets[5]); }, 1 << 24},
      {"", "recorded key 60", pitch, 261626},
      {R"("fineTune": -150)", "150 cents flat", pitch, 285305},
      {R"("coarseTune": 12)", "an octave up", pitch, 130813},
      {R"("overridingRootKey": 72)", "root key 72", pitch, 523251},
      {R"("overridingRootKey": -1)", "root key -1 is none", pitch, 261626},
      {R"("keynum": 36)", "fixed note 36", [](const Sample& s) { return double(s.fixed_note); }, 36},
      {R"("keynum": 200)", "fixed note held to 127",
       [](const Sample& s) { return double(s.fixed_note); }, 127},
      {R"("vibLfoToPitch": 100)", "vibrato depth", [](const Sample& s) { return double(s.vib_depth); },
       64},
      {R"("vibLfoToPitch": -100)", "negative vibrato depth is a magnitude",
       [](const Sample& s) { return double(s.vib_depth); }, 64},
      {R"("vibLfoToPitch": 1000)", "vibrato depth held to 127",
       [](const Sample& s) { return double(s.vib_depth); }, 127},
      {R"("vibLfoToPitch": 100, "freqVibLFO": 0)", "vibrato of 8.176 Hz",
       [](const Sample& s) { return double(s.vib_period); }, 84},
      {R"("modLfoToVolume": -60)", "tremolo depth magnitude",
       [](const Sample& s) { return double(s.trem_depth); }, 64},
      {R"("modLfoToVolume": 240)", "tremolo depth held to 127",
       [](const Sample& s) { return double(s.trem_depth); }, 127},
      {R"("modLfoToVolume": 60, "freqModLFO": 1200)", "tremolo of 16.352 Hz",
       [](const Sample& s) { return double(s.trem_phase_step); }, 534},
      {R"("velRange": [10, 20])", "velocity low", [](const Sample& s) { return double(s.vel_min); },
       10},
      {R"("velRange": [10, 20])", "velocity high", [](const Sample& s) { return double(s.vel_max); },
       20},
      {R"("keyRange": [40, 60])", "lowest key", [](const Sample& s) { return double(s.lowest_freq); },
       82407},
      {R"("keyRange": [40, 60])", "highest key",
       [](const Sample& s) { return double(s.highest_freq); }, 261626},
      {R"("startAddrsOffset": 10)", "start offset shortens",
       [](const Sample& s) { return frames(s.wave_length); }, 990},
      {R"("startAddrsOffset": 10)", "start offset moves the loop",
       [](const Sample& s) { return frames(s.loop_begin); }, 90},
      {R"("endloopAddrsOffset": 500)", "loop end lowered to the length",
       [](const Sample& s) { return frames(s.loop_finish); }, 1000},
  };
  return cases;
}

TEST_F(FontTest, GeneratorValuesBecomeSampleParameters) {
  // The table is walked twice, once to write the font and once to check it; row i becomes preset
  // i, so both loops depend on the same order.
  std::vector<std::string> layers;
  for (const LayerCase& c : layer_cases()) {
    std::string g = c.generators;
    // The sample ID comes last because the SoundFont format makes it the generator that ends an
    // instrument zone. An empty generator text gets no comma, which would otherwise break the
    // JSON.
    layers.push_back(g + (g.empty() ? "" : ", ") + R"("sampleModes": 1, "sampleID": 0)");
  }
  use_font(write_font(one_layer_presets(layers)));
  for (size_t i = 0; i < layer_cases().size(); ++i) {
    const LayerCase& c = layer_cases()[i];
    std::unique_ptr<Instrument> inst = melodic(static_cast<int>(i));
    ASSERT_TRUE(inst) << c.what;
    ASSERT_EQ(inst->sample_count(), 1) << c.what;
    const Sample& s = inst->samples[0];
    EXPECT_EQ(inst->kind, KIND_SOUNDFONT);
    // The tolerance only absorbs floating-point rounding in the gains; for the integer fields it
    // amounts to an exact match.
    EXPECT_NEAR(c.field(s), c.expected, 1e-12) << c.what;
    // Masking with the three flags leaves the others, such as the 16-bit one, out of the
    // comparison. The three are expected because the test gives its layers sample mode 1.
    EXPECT_EQ(s.wave_flags & (WAVE_LOOP | WAVE_SUSTAIN | WAVE_ENVELOPE),
              WAVE_LOOP | WAVE_SUSTAIN | WAVE_ENVELOPE)
        << c.what;
  }
}

TEST_F(FontTest, SampleModesChooseLoopEnvelopeAndLength) {
  // Four variations on loop handling, one for each preset. In the third, a start offset of 900
  // moves the loop start from frame 100 to 1000, past the loop end at 900.
  use_font(write_font(one_layer_presets({
      R"("sampleModes": 0, "sampleID": 0)",
      R"("sampleModes": 3, "sampleID": 0)",
      R"("sampleModes": 1, "startloopAddrsOffset": 900, "sampleID": 0)",
      R"("sampleModes": 1, "sampleID": 1)",
  })));
  auto plain = melodic(0);
  ASSERT_TRUE(plain);
  const Sample& p = plain->samples[0];
  EXPECT_EQ(p.wave_flags, WAVE_16BIT);
  EXPECT_EQ(p.wave_length, 1000 * FRACTION_ONE);
  EXPECT_EQ(p.env_rates[0], 177853707);  // no envelope times: the 6 ms floor
  ASSERT_TRUE(p.wave);
  // The data run from index 0 to 999, and one extra zero follows them, so index 1000 is still
  // inside the buffer.
  EXPECT_EQ(p.wave[0], 8192);
  EXPECT_EQ(p.wave[999], 8192);
  EXPECT_EQ(p.wave[1000], 0);  // guard sample
  EXPECT_EQ(p.owns_wave, 1);

  // Mode 3 keeps the whole sample: released, the voice plays past its loop.
  auto to_loop_end = melodic(1);
  ASSERT_TRUE(to_loop_end);
  EXPECT_EQ(to_loop_end->samples[0].wave_length, 1000 * FRACTION_ONE);
  EXPECT_TRUE(to_loop_end->samples[0].wave_flags & WAVE_LOOP);
  ASSERT_TRUE(to_loop_end->samples[0].zone);
  EXPECT_EQ(to_loop_end->samples[0].zone->gen[SF_GEN_SAMPLE_MODES], 3);

  // Loop start past the loop end: the loop goes, the sample stays.
  auto bad_loop = melodic(2);
  ASSERT_TRUE(bad_loop);
  EXPECT_FALSE(bad_loop->samples[0].wave_flags & WAVE_LOOP);
  EXPECT_EQ(bad_loop->samples[0].wave_length, 1000 * FRACTION_ONE);
  EXPECT_TRUE(capture.has_message_containing("bad loop"));

  // +50 cents of correction: the recorded pitch is half a semitone below 60.
  auto sharp = melodic(3);
  ASSERT_TRUE(sharp);
  EXPECT_EQ(sharp->samples[0].pitch_freq, 254177);
}

TEST_F(FontTest, BuildTimeSettingsChangeEnvelopeRates) {
  use_font(write_font(one_layer_presets({R"("attackVolEnv": 0, "sampleModes": 1, "sampleID": 0)"})));
  // Both settings change after the font is prepared. The doubled attack, 2 * 1067122.24 = 2134244,
  // shows that fast decay is read while an instrument is built, since the font is not prepared
  // again before it takes effect.
  settings.fast_decay = true;
  settings.modify_release_ms = 250;
  auto fast = melodic(0);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->samples[0].env_rates[0], 2134244);    // doubled
  EXPECT_EQ(fast->samples[0].env_rates[4], 838860800);  // never doubled
  // -R is taken when the font is prepared.
  clear_font_list();
  settings.fast_decay = false;
  // The release setting is still 250 ms, and this time it is in place before preparing. A full
  // release in a quarter of a second is 1067122.24 / 0.25 = 4268488. Fast decay was switched off
  // above because it would otherwise still be in force for this build.
  use_font(write_font(one_layer_presets({R"("sampleModes": 1, "sampleID": 0)"})));
  auto released = melodic(0);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->samples[0].env_rates[3], 4268488);
}

TEST_F(FontTest, GsModeReadsAttenuationThroughItsOwnCurve) {
  // The mode is a global the fixture doesn't save, so it is put back by hand. Doing so before the
  // build also shows that the attenuation curve is chosen while the font is prepared: the
  // instrument still gets 1/256, where the default curve gives 1/64 for 956.
  const int32_t saved = midi_system.system_mode;
  midi_system.system_mode = SYSTEM_MODE_GS;
  use_font(write_font(one_layer_presets({R"("initialAttenuation": 956, "sampleID": 0)"})));
  midi_system.system_mode = saved;
  auto inst = melodic(0);
  ASSERT_TRUE(inst);
  EXPECT_DOUBLE_EQ(inst->samples[0].gain, 1.0 / 256);
}

TEST_F(FontTest, VersionOneValuesAreConverted) {
  // Version 1.0 files use other scales for the same generators, with attenuation and pan running
  // from 0 to 127. Key "55" names a generator by its number instead of by a name.
  use_font(write_font(one_layer_presets(
      {
          R"("initialAttenuation": 127, "pan": 0, "sampleModes": 1, "sampleID": 0)",
          R"("initialAttenuation": 0, "sampleModes": 1, "sampleID": 0)",
          R"("55": 6050, "sampleModes": 1, "sampleID": 0)",
          R"("sustainVolEnv": 48, "sampleModes": 1, "sampleID": 0)",
      },
      "[1, 0]")));
  auto full = melodic(0);
  ASSERT_TRUE(full);
  EXPECT_DOUBLE_EQ(full->samples[0].gain, 1.0);  // 127 of 127
  EXPECT_EQ(full->samples[0].pan, 0);            // 0 is hard left
  EXPECT_EQ(full->samples[0].recorded_rate, 44100);
  auto silent = melodic(1);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->samples[0].gain, 0.0);
  // Tuning 6050: key 60 raised 50 cents -> key 61 lowered 50 cents.
  auto tuned = melodic(2);
  ASSERT_TRUE(tuned);
  // 128/3072 is 1/24 of an octave, half a semitone, so the expected pitch lies midway between keys
  // 60 and 61. The cast drops the fraction, and the expected figure must be cut the same way for
  // an exact comparison.
  EXPECT_EQ(tuned->samples[0].pitch_freq, static_cast<int32_t>(freq_table[60] * std::exp2(128 / 3072.0)));
  // Sustain 48 of 96 -> (2000 - 1008) / 2 = 496 -> level 128.
  auto sustain = melodic(3);
  ASSERT_TRUE(sustain);
  // 496 leaves 504 thousandths of full level: 0.504 * 255 = 128.5, kept as 128.
  EXPECT_EQ(sustain->samples[0].env_targets[2] >> 22, 128);
}

// ---------------------------------------------------------------------------
// Merging preset and instrument levels.

TEST_F(FontTest, PresetLevelMergesIntoInstrumentLayers) {
  // Instrument 1 starts with a layer that has no sample ID, which makes it the instrument's global
  // layer. A preset's first layer is global in the same way when it names no instrument, as in
  // preset 2 but not in preset 3.
  const std::string json = std::string("{") + SAMPLES + R"(,
    "instruments": [
      {"name": "Range", "layers": [{"keyRange": [50, 70], "sampleModes": 1, "sampleID": 0}]},
      {"name": "Quiet", "layers": [
        {"initialAttenuation": 478},
        {"sampleModes": 1, "sampleID": 0},
        {"sampleModes": 1, "sampleID": 1}]}
    ],
    "presets": [
      {"name": "Narrow", "preset": 0, "bank": 0, "layers": [{"keyRange": [40, 60], "instrument": 0}]},
      {"name": "Disjoint", "preset": 1, "bank": 0, "layers": [{"keyRange": [80, 90], "instrument": 0}]},
      {"name": "Global", "preset": 2, "bank": 0, "layers": [
        {"pan": 500, "initialAttenuation": 478}, {"instrument": 1}]},
      {"name": "Ordinary", "preset": 3, "bank": 0, "layers": [
        {"pan": 500, "instrument": 1}, {"instrument": 0}]}
    ]})";
  use_font(write_font(json));

  auto narrow = melodic(0);
  ASSERT_TRUE(narrow);
  // The key ranges of the two levels are intersected: 40 to 60 with 50 to 70 leaves 50 to 60,
  // stored as the frequencies of those keys.
  EXPECT_EQ(narrow->samples[0].lowest_freq, freq_table[50]);
  EXPECT_EQ(narrow->samples[0].highest_freq, freq_table[60]);

  EXPECT_FALSE(melodic(1)) << "disjoint key ranges leave the layer out";

  // The preset's global layer reaches both layers of the instrument, and its
  // attenuation adds to the instrument's global one: 478 + 478 = 956.
  auto global = melodic(2);
  ASSERT_TRUE(global);
  ASSERT_EQ(global->sample_count(), 2);
  for (const Sample& s : global->samples) {
    EXPECT_EQ(s.pan, 127);
    EXPECT_DOUBLE_EQ(s.gain, 1.0 / 64);
  }

  // A first layer that names an instrument is an ordinary layer: its pan
  // does not reach the second layer.
  auto ordinary = melodic(3);
  ASSERT_TRUE(ordinary);
  ASSERT_EQ(ordinary->sample_count(), 3);
  int right = 0;
  // Counts the layers panned hard right. Two come from the first preset layer with its pan of 500,
  // and the third, from instrument 0, stays at the centre, so 2 of 3 is the proof that the pan did
  // not spread.
  for (const Sample& s : ordinary->samples) right += s.pan == 127;
  EXPECT_EQ(right, 2);
}

// ---------------------------------------------------------------------------
// Drum presets, exclusion and order rules, the font list.

const char* const DRUM_FONT = R"({
  "samples": [{"name": "hit", "wave": "constant", "value": 4000, "frames": 300}],
  "instruments": [{"name": "Hit", "layers": [{"keyRange": [35, 81], "sampleID": 0}]}],
  "presets": [{"name": "Kit", "preset": 0, "bank": 128, "layers": [{"instrument": 0}]}]})";

TEST_F(FontTest, DrumPresetMakesOneInstrumentPerKey) {
  int resampled = 0;
  // The hook is a lambda without captures, so it reaches the local count through this static
  // pointer. The pointer is set on every run, because a repeated run has a new local; the
  // fixture's teardown takes the hook out again.
  static int* counter;
  counter = &resampled;
  sample_load_hooks.pre_resample_sample = [](Sample&) { ++*counter; };
  FontRecord& font = use_font(write_font(DRUM_FONT));
  ASSERT_TRUE(font.content);
  // Keys 35 to 81 inclusive are 81 - 35 + 1 = 47 entries, one for each key, although the font has
  // a single layer. Its bank 128 shows up as drum set 0 in the tone banks.
  EXPECT_EQ(font.content->entries.size(), 47u);
  EXPECT_TRUE(find_bank(1, 0));
  for (int key = 35; key <= 81; ++key) {
    auto inst = font_instrument_by_order(0, 128, 0, key);
    ASSERT_TRUE(inst) << key;
    ASSERT_EQ(inst->sample_count(), 1);
    // A drum instrument is tied to the key it was built for, so the fixed note must follow the key
    // that was asked for.
    EXPECT_EQ(inst->samples[0].fixed_note, key);
  }
  EXPECT_EQ(resampled, 47) << "non-looping drum samples are pre-resampled";
  EXPECT_FALSE(font_instrument_by_order(0, 128, 0, 34));
  EXPECT_FALSE(font_instrument_by_order(0, 128, 0, 82));
  EXPECT_FALSE(font_instrument_by_order(0, 0, 0, -1));
}

TEST_F(FontTest, ExcludedDrumKeyIsLeftOut) {
  // The per-instrument lines counted below are reported at this detail level; at the fixture's
  // level of 1 the counts could not be relied on.
  capture.record.verbosity = LEVEL_DEBUG_DETAIL;
  const std::string path = write_font(DRUM_FONT);
  declare_font(path.c_str(), -1, -1, -1, -1);
  // The rule has to come after the declaration, since it needs a declared font to apply to, and
  // before preparing, which is when the entries are made.
  EXPECT_EQ(exclude_font_preset(128, 0, 36), 0);
  ASSERT_EQ(prepare_font(*find_font(path.c_str())), 0);
  // The excluded key is still announced before it is skipped, so this count stays at 47 while one
  // line reports the exclusion. The neighbours 35 and 37 are looked up afterwards to show that the
  // rule hits a single key.
  EXPECT_EQ(capture.count_containing("SF make inst pridx=0 bank=128 preset=0 keynote="), 47);
  EXPECT_EQ(capture.count_containing(" * Excluded"), 1);
  EXPECT_FALSE(font_instrument_by_order(0, 128, 0, 36));
  EXPECT_TRUE(font_instrument_by_order(0, 128, 0, 35));
  EXPECT_TRUE(font_instrument_by_order(0, 128, 0, 37));
}

// Presets 5 and 6 in bank 0 and preset 5 in banks 61 and 62.
std::string rules_font_json(int attenuation = 0) {
  // The attenuation lets a test tell two otherwise equal fonts apart by gain: 0 builds with gain
  // 1.0 and 956 with 1/64.
  const std::string layer = R"({"sampleModes": 1, "initialAttenuation": )" +
                            std::to_string(attenuation) + R"(, "sampleID": 0})";
  return std::string("{") + SAMPLES + R"(, "instruments": [{"name": "I", "layers": [)" + layer +
         R"(]}], "presets": [
      {"name": "Five", "preset": 5, "bank": 0, "layers": [{"instrument": 0}]},
      {"name": "Six", "preset": 6, "bank": 0, "layers": [{"instrument": 0}]},
      {"name": "Kept", "preset": 5, "bank": 61, "layers": [{"instrument": 0}]},
      {"name": "Gone", "preset": 5, "bank": 62, "layers": [{"instrument": 0}]}]})";
}

TEST_F(FontTest, ExclusionAndOrderRulesSteerTheSearch) {
  EXPECT_EQ(exclude_font_preset(0, 5, -1), 1) << "no font declared yet";
  EXPECT_EQ(order_font_preset(1, 0, 5, -1), 1);

  const std::string path = write_font(rules_font_json());
  declare_font(path.c_str(), -1, -1, -1, -1);
  // -1 works as a wildcard for preset and key, so this rule covers the whole of bank 62. The next
  // rule moves bank 0, preset 5 to order 1.
  ASSERT_EQ(exclude_font_preset(62, -1, -1), 0);
  ASSERT_EQ(order_font_preset(1, 0, 5, -1), 0);
  // Checked before preparing so that bank 61, found afterwards, can only have been made by
  // prepare_all_fonts.
  ASSERT_FALSE(find_bank(0, 61));
  ASSERT_FALSE(find_bank(0, 62));
  prepare_all_fonts();

  EXPECT_TRUE(find_bank(0, 61));
  EXPECT_FALSE(find_bank(0, 62)) << "an excluded preset makes no tone bank";
  EXPECT_FALSE(font_instrument_by_order(0, 62, 5, -1));
  EXPECT_TRUE(font_instrument_by_order(0, 61, 5, -1));

  EXPECT_FALSE(font_instrument_by_order(0, 0, 5, -1)) << "preset 5 answers order 1 only";
  EXPECT_TRUE(font_instrument_by_order(1, 0, 5, -1));
  EXPECT_TRUE(font_instrument_by_order(0, 0, 6, -1));
  EXPECT_FALSE(font_instrument_by_order(1, 0, 6, -1));
}

TEST_F(FontTest, FontListDeclarationsAndDrops) {
  const std::string loud = write_font(rules_font_json(0), "loud.sf2");
  const std::string quiet = write_font(rules_font_json(956), "quiet.sf2");

  // Order 1 with both filter switches on differs from or spells out the defaults, so that the
  // second declaration below can show which values it leaves alone. An amp of 50 is a percentage
  // and gives a gain factor of 0.5.
  FontRecord* a = declare_font(loud.c_str(), 1, 1, 1, -1);
  // A second declaration with only amp changes the gain alone.
  EXPECT_EQ(declare_font(loud.c_str(), -1, -1, -1, 50), a);
  EXPECT_EQ(a->order, 1);
  EXPECT_EQ(a->use_cutoff, 1);
  EXPECT_EQ(a->use_resonance, 1);
  EXPECT_DOUBLE_EQ(a->font_amp, 0.5);
  ASSERT_EQ(prepare_font(*a), 0);
  auto half = font_instrument_by_order(1, 0, 6, -1);
  ASSERT_TRUE(half);
  EXPECT_DOUBLE_EQ(half->samples[0].gain, 0.5);

  // Dropping frees the record for the next declaration, which goes first.
  drop_font(loud.c_str());
  EXPECT_FALSE(font_instrument_by_order(1, 0, 6, -1));
  // The pointer a now refers to the record of a different file, because the list hands the dropped
  // record out again. The order and amp checks that follow make sure nothing of the earlier font's
  // options is left in it.
  FontRecord* b = declare_font(quiet.c_str(), -1, -1, -1, -1);
  EXPECT_EQ(b, a) << "the dropped record is reused";
  EXPECT_EQ(b->order, 0);
  EXPECT_DOUBLE_EQ(b->font_amp, 1.0);
  // Both fonts are now at order 0 and both have preset 6. The loud one was declared later and
  // stands at the front, so the search must return gain 1.0 and not the quiet font's 1/64.
  declare_font(loud.c_str(), -1, -1, -1, -1);
  EXPECT_EQ(&font_list.records.front(), find_font(loud.c_str()));
  prepare_all_fonts();
  auto first = font_instrument_by_order(0, 0, 6, -1);
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->samples[0].gain, 1.0) << "the newest font is searched first";

  const char* file = nullptr;
  EXPECT_STREQ(font_preset_label(0, 6, -1, &file), "Six");
  EXPECT_EQ(std::string(file), loud);
  // A miss returns null and also resets the file pointer, so the name from the successful call
  // above can't be mistaken for an answer.
  EXPECT_EQ(font_preset_label(0, 99, -1, &file), nullptr);
  EXPECT_EQ(file, nullptr);
}

TEST_F(FontTest, FontElementDeclaresItsFileOutsideTheOrderSearch) {
  const std::string path = write_font(rules_font_json());
  // No declaration comes first: the lookup by file declares and prepares the font itself. It gives
  // the record order 2, which the searches for orders 0 and 1 pass by, so the font plays just for
  // the element that named it.
  auto inst = font_instrument_by_file(path.c_str(), 0, 6, -1);
  ASSERT_TRUE(inst);
  FontRecord* f = find_font(path.c_str());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->order, 2);
  EXPECT_EQ(font_list.current, f);
  EXPECT_FALSE(font_instrument_by_order(0, 0, 6, -1));
  EXPECT_FALSE(font_instrument_by_order(1, 0, 6, -1));

  EXPECT_FALSE(font_instrument_by_file("/nonexistent/font.sf2", 0, 6, -1));
  EXPECT_TRUE(capture.has_message("Can't open soundfont file /nonexistent/font.sf2"));
  EXPECT_FALSE(find_font("/nonexistent/font.sf2")) << "a font that cannot be opened is dropped";
}

// A patch and a font for the same programs: the font's order and its rules
// decide which one plays.
TEST_F(FontTest, FontRulesChooseBetweenPatchAndFont) {
  const std::string dir = temp_dir();
  const std::string make_patch = "python3 '" + source_dir() + "/tools/make_patch.py' '" + dir +
                                 "/piano.pat' --sample wave=sine,loop=0:1000";
  ASSERT_EQ(std::system(make_patch.c_str()), 0);
  const std::string font = write_font(rules_font_json());
  struct Case {
    const char* font_lines;
    int program;
    int kind;
  };
  // A rule that takes a program away from order 0 exposes the patch for that program and leaves
  // the other one with the font. With the font at order 1 the patch wins by default, and a rule
  // for order 0 pulls a program back in front of it.
  const Case cases[] = {
      {"", 6, KIND_SOUNDFONT},  // order 0: before the patch
      {"font exclude 0 5\n", 5, KIND_PATCH},
      {"font exclude 0 5\n", 6, KIND_SOUNDFONT},
      {"font order 1 0 6\n", 6, KIND_PATCH},
      {"font order 1 0 6\n", 5, KIND_SOUNDFONT},
  };
  const Case after_cases[] = {
      {"", 6, KIND_PATCH},  // order 1: after the patch
      {"", 7, -1},          // neither has program 7
      {"font order 0 0 6\n", 6, KIND_SOUNDFONT},
  };
  // Builds a fresh configuration for one case. The font's rule lines follow the soundfont line
  // because rules need a declared font. An ASSERT that fails inside the lambda leaves just this
  // call, so the remaining cases still run.
  auto run = [&](const Case& c, const char* options) {
    clear_instrument_tables();
    clear_font_list();
    // Programs 5 and 6 have a patch that exists, while program 7 names one that doesn't and the
    // font has no preset 7 either; that is how the case with kind -1 gets its null.
    const std::string text = "dir " + dir + "\nbank 0\n5 piano.pat\n6 piano.pat\n7 none.pat\nsoundfont " +
                             font + options + "\n" + c.font_lines;
    ASSERT_EQ(read_configuration(text.c_str(), 1), 0) << text;
    prepare_all_fonts();
    Instrument* inst = obtain_instrument(0, 0, c.program);
    if (c.kind < 0) {
      EXPECT_EQ(inst, nullptr) << text;
    } else {
      ASSERT_NE(inst, nullptr) << text;
      EXPECT_EQ(inst->kind, c.kind) << text << "program " << c.program;
    }
  };
  for (const Case& c : cases) run(c, "");
  for (const Case& c : after_cases) run(c, " order=1");
  clear_instrument_tables();
}

// ---------------------------------------------------------------------------
// Shared sample data.

TEST_F(FontTest, LayersOfOneSampleShareItsDataOnlyWhenItCovers) {
  // Raised so that the cache messages are captured; their count shows whether a layer reused data
  // or read its own.
  capture.record.verbosity = LEVEL_DEBUG;
  const std::string json = std::string("{") + SAMPLES + R"(,
    "instruments": [
      {"name": "Split", "layers": [
        {"velRange": [0, 63], "sampleModes": 1, "sampleID": 0},
        {"velRange": [64, 127], "sampleModes": 1, "sampleID": 0}]},
      {"name": "Longer", "layers": [
        {"endAddrsOffset": -500, "sampleID": 0},
        {"sampleID": 0}]}
    ],
    "presets": [
      {"name": "Split", "preset": 0, "bank": 0, "layers": [{"instrument": 0}]},
      {"name": "Longer", "preset": 1, "bank": 0, "layers": [{"instrument": 1}]}
    ]})";
  use_font(write_font(json));

  auto split = melodic(0);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->sample_count(), 2);
  // The velocity split uses one stretch of sample 0 twice, so both layers point to one buffer. The
  // second is marked as not owning it, which keeps the buffer from being freed twice; the first
  // must outlive its use by the second.
  EXPECT_EQ(split->samples[1].wave, split->samples[0].wave);
  EXPECT_EQ(split->samples[1].owns_wave, 0);
  EXPECT_EQ(capture.count_containing(" * Cached"), 1);

  // The second layer plays 1000 frames; the first holds only 500.
  auto longer = melodic(1);
  ASSERT_TRUE(longer);
  ASSERT_EQ(longer->sample_count(), 2);
  // Sharing the first layer's 500 frames here would let the second read past the end of the
  // buffer, so it has to load its own 1000. The unchanged message count confirms that the cache
  // was not used.
  EXPECT_NE(longer->samples[1].wave, longer->samples[0].wave);
  EXPECT_EQ(longer->samples[1].owns_wave, 1);
  EXPECT_EQ(longer->samples[1].wave[999], 8192);
  EXPECT_EQ(capture.count_containing(" * Cached"), 1);
}

// ---------------------------------------------------------------------------
// Filters.

// Modulators: the defaults, replaced by identical instrument-level ones (the
// local zone over the global one), with preset-level ones added: an
// identical one adds its amount, another joins the list.
TEST_F(FontTest, ModulatorsMergeByTheStandardsRules) {
  // The JSON gives sources in decimal and the checks below use hex: 129 is 0x0081, 1415 is 0x0587,
  // 1282 is 0x0502 and 221 is 0x00DD.
  const std::string json = std::string("{") + SAMPLES + R"(,
    "instruments": [{"name": "I", "layers": [
      {"modulators": [{"src": 129, "dest": 8, "amount": 1000},
                      {"src": 1415, "dest": 48, "amount": 480}]},
      {"sampleModes": 1, "sampleID": 0,
       "modulators": [{"src": 129, "dest": 8, "amount": 7000},
                      {"src": 1282, "dest": 48, "amount": 0}]}]}],
    "presets": [{"name": "P", "preset": 0, "bank": 0, "layers": [
      {"instrument": 0,
       "modulators": [{"src": 129, "dest": 8, "amount": -500},
                      {"src": 221, "dest": 15, "amount": 300},
                      {"src": 2, "dest": 9, "amount": 50}]}]}]})";
  use_font(write_font(json));
  auto inst = melodic(0);
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->samples[0].zone);
  auto amount = [&](uint16_t src, uint16_t dest) {
    // Finds a modulator by source and destination among those without an amount source. The value
    // for "not found" lies far outside 16 bits, because 0 is a real result here: a modulator
    // cancelled by amount 0 stays in the list.
    for (const SoundFontModulator& m : inst->samples[0].zone->modulators)
      if (m.source == src && m.destination == dest && m.amount_source == 0) return int{m.amount};
    return -99999;
  };
  // The instrument's local 7000 replaces its global 1000, and the preset's -500 is added on top:
  // 7000 - 500 = 6500.
  EXPECT_EQ(amount(0x0081, 8), 6500) << "local over global, preset added";
  EXPECT_EQ(amount(0x0587, 48), 480) << "global over the default cc7 curve";
  EXPECT_EQ(amount(0x0502, 48), 0) << "the velocity curve cancelled";
  EXPECT_EQ(amount(0x00DD, 15), 500) << "the chorus default plus the preset's";
  EXPECT_EQ(amount(0x0002, 9), 50) << "a new preset modulator joins";
  EXPECT_EQ(amount(0x058B, 48), 960) << "untouched defaults stay";
  EXPECT_EQ(amount(0x0081, 6), 50);
}

// Linked modulators of the instrument's global and local zones and of the
// preset's zone reach the voice's list with their links renumbered there,
// each pointing forward onto a modulator whose source is the link; a zone's
// link that loops is left out.
TEST_F(FontTest, LinkedModulatorsKeepTheirLinksThroughTheMerge) {
  // A destination with the top bit set is a link, and its low bits are an index into the same
  // zone's modulators: 32769 is 0x8001, index 1. Source 127 marks a modulator fed by a link. The
  // local zone's third modulator has destination 32770, index 2, which is itself. In the preset
  // zone the feeder comes after its target and points back to index 0, so merging has to reorder
  // the pair.
  const std::string json = std::string("{") + SAMPLES + R"(,
    "instruments": [{"name": "I", "layers": [
      {"modulators": [{"src": 129, "dest": 32769, "amount": 100},
                      {"src": 127, "dest": 52, "amount": 1200}]},
      {"sampleModes": 1, "sampleID": 0,
       "modulators": [{"src": 130, "dest": 32769, "amount": 50},
                      {"src": 127, "dest": 8, "amount": 600},
                      {"src": 127, "dest": 32770, "amount": 5}]}]}],
    "presets": [{"name": "P", "preset": 0, "bank": 0, "layers": [
      {"instrument": 0,
       "modulators": [{"src": 127, "dest": 17, "amount": 500},
                      {"src": 131, "dest": 32768, "amount": 10}]}]}]})";
  use_font(write_font(json));
  auto inst = melodic(0);
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->samples[0].zone);
  const std::vector<SoundFontModulator>& list = inst->samples[0].zone->modulators;
  // Two modulators survive from each of the global, local and preset zones, six beyond the
  // defaults; the one that links to itself is not among them.
  ASSERT_EQ(list.size(), default_modulators().size() + 6);
  // Each feeder's target, by the generator the target reaches.
  std::vector<std::pair<int, int>> fed;  // (feeder's controller, target's destination)
  for (size_t i = 0; i < list.size(); ++i) {
    if (!(list[i].destination & SF_DESTINATION_LINK)) continue;
    const size_t t = list[i].destination & SF_LINK_INDEX;
    // A target must come after its feeder, so that one pass through the list in order has the
    // feeder's output ready when the target is reached. The index must also be valid in the merged
    // list, not in the zone it came from.
    ASSERT_GT(t, i);
    ASSERT_LT(t, list.size());
    EXPECT_EQ(list[t].source, SF_SOURCE_LINK);
    fed.emplace_back(list[i].source & SF_SOURCE_INDEX, list[t].destination);
  }
  // Sorted because the test is about which controller feeds which generator, not about where the
  // pairs stand in the merged list.
  std::sort(fed.begin(), fed.end());
  const std::vector<std::pair<int, int>> expected = {{1, SF_GEN_FINE_TUNE}, {2, SF_GEN_FILTER_FC},
                                                     {3, SF_GEN_PAN}};
  EXPECT_EQ(fed, expected);
}

// The voice filters as it plays: the data are read as they are, and the
// zone carries the filter generators with the font's switches (on unless
// cutoff=0 or reso=0).
TEST_F(FontTest, FilterGeneratorsAndSwitchesReachTheZone) {
  const std::string path = write_font(one_layer_presets(
      {R"("initialFilterFc": 9000, "initialFilterQ": 120, "modEnvToFilterFc": -1500,
          "sampleModes": 1, "sampleID": 0)"}));
  struct Case {
    const char* what;
    int cutoff, reso;
    bool filter, resonance;
  } cases[] = {
      {"default", -1, -1, true, true},
      {"cutoff=0", 0, -1, false, true},
      {"reso=0", -1, 0, true, false},
      {"cutoff=1 reso=1", 1, 1, true, true},
  };
  for (const Case& c : cases) {
    // The list is cleared for each case because -1 keeps the value of an existing record; without
    // this, cutoff=0 from one case would still hold in the next.
    clear_font_list();
    use_font(path, -1, c.cutoff, c.reso, -1);
    auto inst = melodic(0);
    ASSERT_TRUE(inst) << c.what;
    const Sample& s = inst->samples[0];
    ASSERT_TRUE(s.zone) << c.what;
    EXPECT_EQ(s.zone->gen[SF_GEN_FILTER_FC], 9000) << c.what;
    EXPECT_EQ(s.zone->gen[SF_GEN_FILTER_Q], 120) << c.what;
    EXPECT_EQ(s.zone->gen[SF_GEN_MOD_ENV_TO_FILTER_FC], -1500) << c.what;
    EXPECT_EQ(s.zone->filter, c.filter) << c.what;
    EXPECT_EQ(s.zone->resonance, c.resonance) << c.what;
    // The constant sample still has its original value after loading, so no filter was applied to
    // the data despite the low-pass generators.
    EXPECT_EQ(s.wave[500], 8192) << c.what;
  }
}

TEST_F(FontTest, LowpassAboveTwiceTheRateLeavesDataAlone) {
  std::vector<int16_t> wave(64, 1000);
  // The centre of 16001 Hz is just above twice the 8000 Hz data rate, so the call reports it and
  // returns with the buffer as it was.
  apply_font_lowpass(wave.data(), 64, 8000, 16001, 0);
  EXPECT_TRUE(capture.has_message("Lowpass: center must be < data rate*2"));
  EXPECT_EQ(wave, std::vector<int16_t>(64, 1000));

  // A steady input settles at a steady output, never beyond 16 bits.
  std::vector<int16_t> loud(2000, 30000);
  apply_font_lowpass(loud.data(), 2000, 44100, 1000, 2.0);
  // Bounds the output for a constant input of 30000 with resonance: 32767 * 6 / 10 + 1 = 19661 in
  // integer arithmetic. Equality of the last two samples then shows that the filter has settled
  // rather than oscillating.
  for (int16_t v : loud) EXPECT_LE(std::abs(int{v}), 32767 * 6 / 10 + 1);
  EXPECT_EQ(loud[1998], loud[1999]);
}

// ---------------------------------------------------------------------------
// Damaged fonts.

TEST_F(FontTest, UnusableLayersAreDroppedAndTheRestPlays) {
  // Coarse offsets count in steps of 32768 frames, so an end offset of -1 turns 1000 frames into a
  // negative length and 32767 reaches far beyond the data. The last entry uses the raw pasting of
  // layer texts to make one instrument with two layers.
  use_font(write_font(one_layer_presets({
      R"("sampleModes": 1, "sampleID": 0)",
      R"("sampleModes": 1, "sampleID": 40)",                     // no such sample
      R"("sampleModes": 1, "startAddrsCoarseOffset": 32767, "sampleID": 0)",  // far outside smpl
      R"("sampleModes": 1, "startAddrsOffset": -2000, "sampleID": 0)",        // before smpl
      R"("endAddrsCoarseOffset": -1, "sampleID": 0)",            // negative length
      R"("sampleModes": 1, "sampleID": 2)",                      // rate 0
      R"("keyRange": [100, 20], "sampleID": 0)",                 // reversed range
      // Two layers, the second far outside: only that layer goes.
      R"("sampleModes": 1, "sampleID": 0}, {"endAddrsCoarseOffset": 32767, "sampleID": 1)",
  })));
  EXPECT_TRUE(melodic(0));
  for (int p = 1; p <= 6; ++p) EXPECT_FALSE(melodic(p)) << p;
  auto half = melodic(7);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->sample_count(), 1);
  EXPECT_TRUE(capture.has_message_containing("lie outside the sample data"));
  EXPECT_TRUE(capture.has_message_containing("empty sample skipped"));
  EXPECT_TRUE(capture.has_message_containing("rate 0"));
}

TEST_F(FontTest, IndexesPastTheirListsBreakNothingElse) {
  // Each damage breaks preset 1 (through its bag, header, instrument or
  // sample); preset 2 is untouched by all of them.
  const char* const damages[] = {
      R"({"chunk": "pbag", "record": 1, "field": "gen", "value": 9999})",
      R"({"chunk": "ibag", "record": 1, "field": "gen", "value": 9999})",
      R"({"chunk": "phdr", "record": 1, "field": "bag", "value": 9999})",
      R"({"chunk": "inst", "record": 1, "field": "bag", "value": 9999})",
      R"({"chunk": "pgen", "record": 1, "field": "amount", "value": 4000})",  // instrument
      R"({"chunk": "igen", "record": 3, "field": "amount", "value": 4000})",  // sampleID
  };
  for (const char* patch : damages) {
    clear_font_list();
    std::string json = one_layer_presets({R"("sampleModes": 1, "sampleID": 0)",
                                          R"("sampleModes": 1, "sampleID": 0)",
                                          R"("sampleModes": 1, "sampleID": 0)"});
    // Inserts the patch list just before the JSON's final brace, making it one more member of the
    // top-level object.
    json.insert(json.size() - 1, std::string(R"(, "patches": [)") + patch + "]");
    FontRecord* f = declare_font(write_font(json).c_str(), -1, -1, -1, -1);
    ASSERT_EQ(prepare_font(*f), 0) << patch;
    EXPECT_FALSE(melodic(1)) << patch;
    EXPECT_TRUE(melodic(2)) << patch;
  }
}

// Bytes in use by the allocator (0 when the sanitizer's allocator hides them).
size_t bytes_in_use() {
  // Adds blocks mapped straight from the system to those in use on the heap; large buffers are
  // often mapped that way and would be missed by the first figure alone.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(FontTest, TruncatedFontsFailQuietlyAndStayBounded) {
  capture.record.verbosity = -1;
  const std::string json = std::string(R"({"samples": [
      {"name": "a", "wave": "sine", "frames": 6000, "loop": [100, 5900]},
      {"name": "b", "wave": "constant", "frames": 3000}],
    "instruments": [{"name": "I", "layers": [
      {"keyRange": [0, 60], "sampleModes": 1, "sampleID": 0}, {"keyRange": [61, 127], "sampleID": 1}]}],
    "presets": [
      {"name": "A", "preset": 0, "bank": 0, "layers": [{"instrument": 0}]},
      {"name": "K", "preset": 0, "bank": 128, "layers": [{"instrument": 0}]}]})");
  const std::string path = write_font(json);
  const std::vector<uint8_t> whole = read_file(path);
  ASSERT_GT(whole.size(), 18000u);
  const std::string cut = temp_dir() + "/cut.sf2";
  const auto started = std::chrono::steady_clock::now();
  // Running 1024 bytes past the end guarantees at least one step with a size at or above the full
  // length; the copy is capped there, so the complete font is tried too and must build.
  for (size_t size = 0; size <= whole.size() + 1024; size += 1024) {
    write_file(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + std::min(size, whole.size())));
    clear_font_list();
    const size_t before = bytes_in_use();
    FontRecord* f = declare_font(cut.c_str(), -1, -1, -1, -1);
    // The result is ignored on purpose, as failing is a legitimate answer for a cut file. What
    // counts is that the lookups that follow cope with whatever was prepared.
    prepare_font(*f);
    // Holds the instruments until memory has been measured, so that what they use is part of the
    // figure.
    std::vector<std::unique_ptr<Instrument>> built;
    built.push_back(font_instrument_by_order(0, 0, 0, -1));
    for (int key = 0; key < 128; key += 9) built.push_back(font_instrument_by_order(0, 128, 0, key));
    if (!SANITIZED) {
      // The sizes are unsigned, so subtracting the smaller of the two readings gives 0 instead of
      // a huge number when less memory is in use than before. The limit is 8 MiB for a font of
      // some 18 KB.
      EXPECT_LT(bytes_in_use() - std::min(before, bytes_in_use()), 8u << 20) << size;
    }
    if (size >= whole.size()) {
      ASSERT_TRUE(built[0]);
      EXPECT_EQ(built[0]->sample_count(), 2);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(FontTest, MultipliedLayersStopAtTheBudget) {
  // 60 drum presets x 40 layers x an instrument of 200 full-range layers
  // would be 61 million layer samples from a file of about 60 KB.
  std::string inst_layers, preset_layers, presets;
  // 60 presets * 40 layers * 200 layers is 480000 combinations, and with a full key range each
  // would be repeated for 128 drum keys, about 61 million.
  for (int i = 0; i < 200; ++i) inst_layers += std::string(i ? "," : "") + R"({"sampleID": 0})";
  for (int i = 0; i < 40; ++i) preset_layers += std::string(i ? "," : "") + R"({"instrument": 0})";
  for (int p = 0; p < 60; ++p)
    presets += std::string(p ? "," : "") + R"({"name": "K", "preset": )" + std::to_string(p) +
               R"(, "bank": 128, "layers": [)" + preset_layers + "]}";
  const std::string json = std::string("{") + SAMPLES + R"(, "instruments": [{"name": "I", "layers": [)" +
                           inst_layers + R"(]}], "presets": [)" + presets + "]}";
  const auto started = std::chrono::steady_clock::now();
  FontRecord& f = use_font(write_font(json));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(f.content);
  // The layer total must stop at the budget however far the font would multiply. Preparing still
  // succeeds, with a message, and the first preset keeps layers that can be played.
  EXPECT_LE(f.content->layers.size(), 16384u);
  EXPECT_TRUE(capture.has_message_containing("too many layers"));
  auto first = font_instrument_by_order(0, 128, 0, 60);
  ASSERT_TRUE(first) << "what was prepared before the budget ran out plays";
  EXPECT_GE(first->sample_count(), 1);
}

TEST_F(FontTest, CompressedFontIsReadAgainForEachInstrument) {
  const std::string path = write_font(rules_font_json());
  const std::string gz = path + ".gz";
  ASSERT_EQ(std::system(("gzip -c '" + path + "' > '" + gz + "'").c_str()), 0);
  FontRecord& f = use_font(gz);
  ASSERT_TRUE(f.content);
  // With the file closed, building an instrument has to open and decompress the font again. The
  // rest of the test relies on this by replacing the file underneath.
  EXPECT_FALSE(f.content->file) << "a stream that cannot seek is closed after preparing";
  auto inst = melodic(6);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->samples[0].wave[10], 8192);

  // The file loses its sample data: that instrument fails with a message,
  // and nothing else is disturbed.
  std::vector<uint8_t> bytes = read_file(path);
  bytes.resize(300);  // inside the first sample
  write_file(path, bytes);
  ASSERT_EQ(std::system(("gzip -c '" + path + "' > '" + gz + "'").c_str()), 0);
  // Clears what was captured so far, so the message found below must come from the failed second
  // build.
  capture.clear();
  // The null comes from the build itself: melodic would record a failure of its own if an
  // instrument came back whose data could not be read. Null is the expected outcome, and the font
  // record stays in the list.
  EXPECT_FALSE(melodic(6));
  EXPECT_TRUE(capture.has_message_containing("can't read the sample data of preset Six"));
  EXPECT_TRUE(find_font(gz.c_str()));
}

// A file opened as "held:PATH" is served from memory that the stream lends
// out whole, as a decoded archive member is (page-aligned, as a large
// allocation may be).
struct HeldBytes {
  // Plain memory owned by this global, with no destructor to free it: hold releases the previous
  // block first, and a test that fills it must call release when it is done.
  uint8_t* bytes = nullptr;
  size_t count = 0;
  void hold(const std::vector<uint8_t>& from) {
    release();
    count = from.size();
    // aligned_alloc wants a size that is a multiple of the alignment, so the count is rounded up
    // to whole 4096-byte pages: 5000 bytes take 8192.
    bytes = static_cast<uint8_t*>(std::aligned_alloc(4096, (count + 4095) / 4096 * 4096));
    std::memcpy(bytes, from.data(), count);
  }
  void release() {
    std::free(bytes);
    bytes = nullptr;
    count = 0;
  }
  size_t size() const { return count; }
  const uint8_t* data() const { return bytes; }
} held_bytes;

struct HeldStream : UrlStream {
  size_t pos = 0;
  HeldStream() { kind = STREAM_MEMORY; }
  long read_op(void* buffer, long n) override {
    // Reads are cut to what is left: with 100 bytes held, position 90 and a request for 20, the
    // count is 10. The inner minimum keeps the unsigned subtraction from wrapping, and at the end
    // the read returns 0.
    const size_t count = std::min(static_cast<size_t>(n), held_bytes.size() - std::min(pos, held_bytes.size()));
    if (count) std::memcpy(buffer, held_bytes.data() + pos, count);
    pos += count;
    return static_cast<long>(count);
  }
  bool has_seek() const override { return true; }
  long seek_op(long offset, int whence) override {
    const long size = static_cast<long>(held_bytes.size());
    const long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long>(pos) : size;
    // Seeking before the start fails and leaves the position alone, while seeking past the end
    // stops at the end and reports that position.
    if (base + offset < 0) return -1;
    pos = static_cast<size_t>(std::min(base + offset, size));
    return static_cast<long>(pos);
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return static_cast<long>(pos); }
  // Lends out the block itself, not a copy, so whoever takes the pointer depends on the held bytes
  // staying in place. The size argument may be null.
  const uint8_t* mapped_data(size_t* size) override {
    if (size) *size = held_bytes.size();
    return held_bytes.data();
  }
};

// Claims names that start with "held:". The factory ignores the rest of the name, so the held
// bytes are what such a name opens.
StreamModule held_module = {
    STREAM_MEMORY, [](const char* name) { return std::strncmp(name, "held:", 5) == 0 ? 1 : 0; },
    nullptr, [](const char*) -> UrlStream* { return new HeldStream; }};

// Layers let go between songs come back with the same data when they play
// again, from a font file and from a font held in memory (which is read
// whole: memory given back to the system would come back as zeros).
TEST_F(FontTest, LayersLetGoAreReadAgainAlike) {
  const std::string json = R"({"samples": [
      {"name": "long", "wave": "constant", "value": 3000, "frames": 100000, "loop": [0, 99000]}],
    "instruments": [{"name": "I", "layers": [{"sampleModes": 1, "sampleID": 0}]}],
    "presets": [{"name": "A", "preset": 0, "bank": 0, "layers": [{"instrument": 0}]},
                {"name": "B", "preset": 1, "bank": 0, "layers": [{"instrument": 0}]}]})";
  const std::string path = write_font(json);
  held_bytes.hold(read_file(path));
  // Registration lasts for the whole process, so the static flag keeps the module from being
  // registered twice when tests are repeated.
  static bool registered = false;
  register_builtin_stream_kinds();  // (registering a kind first would keep them out)
  if (!registered) stream_register(&held_module);
  registered = true;
  for (const std::string& name : {path, std::string("held:font.sf2")}) {
    SCOPED_TRACE(name);
    clear_font_list();
    use_font(name);
    auto a = melodic(0);
    auto b = melodic(1);
    ASSERT_TRUE(a && b);
    // The length is taken from the built sample rather than from the 100000 frames in the JSON, so
    // the comparison covers exactly what this layer holds.
    const size_t frames = static_cast<size_t>(a->samples[0].wave_length >> FRACTION_BITS);
    const std::vector<int16_t> whole(frames, 3000);
    auto data = [frames](const Instrument& i) {
      return std::vector<int16_t>(i.samples[0].wave, i.samples[0].wave + frames);
    };
    EXPECT_EQ(data(*a), whole);
    EXPECT_EQ(data(*b), whole);
    Instrument* both[] = {a.get(), b.get()};
    // Both copies together are at most about 400 KB, well under the 1 MiB budget, so nothing may
    // be let go.
    EXPECT_EQ(forget_sample_data(both, size_t{1} << 20), 0u) << "within the budget";
    EXPECT_NE(a->samples[0].wave, nullptr);
    // A budget of 0 frees everything. The total is two separate buffers of 16-bit frames, each
    // with one guard sample after its data, which accounts for the + 1.
    EXPECT_EQ(forget_sample_data(both, 0), 2 * sizeof(int16_t) * (frames + 1));
    EXPECT_EQ(a->samples[0].wave, nullptr);
    ASSERT_TRUE(ensure_sample_data(a->samples[0]));
    ASSERT_TRUE(ensure_sample_data(b->samples[0]));
    EXPECT_EQ(data(*a), whole);
    EXPECT_EQ(data(*b), whole);
  }
  held_bytes.release();
}

// ---------------------------------------------------------------------------
// Real banks.

TEST_F(FontTest, GeneralMidiBankBuildsEveryPreset) {
  REQUIRE_CORPUS();
  // Preparing runs at the detail level that reports each instrument made; the level is then
  // changed before the 128 programs are built.
  capture.record.verbosity = LEVEL_DEBUG_DETAIL;
  FontRecord& f = use_font(corpus_dir() + "/instruments/sf_GMbank.sf2");
  EXPECT_GT(capture.count_containing("SF make inst pridx="), 1000);
  capture.record.verbosity = LEVEL_NOISY;
  ASSERT_TRUE(f.content);
  int built = 0;
  for (int program = 0; program < 128; ++program) {
    auto inst = melodic(program);
    if (!inst) continue;
    ++built;
    for (const Sample& s : inst->samples) {
      ASSERT_TRUE(s.wave);
      EXPECT_GT(s.wave_length, 0);
      EXPECT_LE(s.loop_finish, s.wave_length);
      EXPECT_GT(s.pitch_freq, 0);
    }
  }
  EXPECT_EQ(built, 128);
  EXPECT_TRUE(capture.has_message_containing("Loading SF Tonebank 0 0: "));
  int drums = 0;
  // The comparison binds tighter than +=, so each key that yields an instrument adds 1. The
  // instrument is a temporary and is freed at once.
  for (int key = 35; key <= 81; ++key) drums += font_instrument_by_order(0, 128, 0, key) != nullptr;
  EXPECT_EQ(drums, 47);
}

// A file opened as "counted:PATH" is served from memory by a seekable
// stream that is not a mapped file, and every byte range read is recorded.
struct ReadRecord {
  std::vector<uint8_t> bytes;
  // Ranges are kept as they were read, without merging, so bytes read twice count twice. With
  // reads [0, 100) and [50, 150), the span [80, 120) gives 20 + 40 = 60. The exact total checked
  // later can therefore reveal a repeated read.
  std::vector<std::pair<size_t, size_t>> reads;  // [start, end)
  // Bytes read from [from, to).
  size_t read_between(size_t from, size_t to) const {
    size_t n = 0;
    for (auto [a, b] : reads) {
      const size_t lo = std::max(a, from), hi = std::min(b, to);
      if (hi > lo) n += hi - lo;
    }
    return n;
  }
};
ReadRecord counted_file;

// Reads and seeks like the held stream but does not override mapped_data, so bytes taken from it
// through read_op end up in the record. Empty reads leave no entry.
struct CountingStream : UrlStream {
  size_t pos = 0;
  CountingStream() { kind = STREAM_MEMORY; }
  long read_op(void* buffer, long n) override {
    const std::vector<uint8_t>& b = counted_file.bytes;
    const size_t count = std::min(static_cast<size_t>(n), b.size() - std::min(pos, b.size()));
    if (count) {
      std::memcpy(buffer, b.data() + pos, count);
      counted_file.reads.emplace_back(pos, pos + count);
    }
    pos += count;
    return static_cast<long>(count);
  }
  bool has_seek() const override { return true; }
  long seek_op(long offset, int whence) override {
    const long size = static_cast<long>(counted_file.bytes.size());
    const long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long>(pos) : size;
    if (base + offset < 0) return -1;
    pos = static_cast<size_t>(std::min(base + offset, size));
    return static_cast<long>(pos);
  }
  bool has_tell() const override { return true; }
  long tell_op() override { return static_cast<long>(pos); }
};

StreamModule counting_module = {
    STREAM_MEMORY, [](const char* name) { return std::strncmp(name, "counted:", 8) == 0 ? 1 : 0; },
    nullptr, [](const char*) -> UrlStream* { return new CountingStream; }};

// Preparing reads the structure only; building one instrument reads that
// instrument's samples and nothing else of the sample data.
TEST_F(FontTest, PreparingLeavesSampleDataUnread) {
  const std::string json = R"({"samples": [
      {"name": "big", "wave": "constant", "value": 1000, "frames": 200000, "loop": [0, 199000]},
      {"name": "small", "wave": "constant", "value": 2000, "frames": 1000}],
    "instruments": [{"name": "I", "layers": [{"sampleModes": 1, "sampleID": 0}]},
                    {"name": "S", "layers": [{"sampleID": 1}]}],
    "presets": [{"name": "Big", "preset": 0, "bank": 0, "layers": [{"instrument": 0}]},
                {"name": "Small", "preset": 1, "bank": 0, "layers": [{"instrument": 1}]}]})";
  counted_file.bytes = read_file(write_font(json));
  // The record starts empty here, so the counts below cover the work on this font and nothing
  // earlier.
  counted_file.reads.clear();
  static bool registered = false;
  if (!registered) stream_register(&counting_module);
  registered = true;

  FontRecord& f = use_font("counted:font.sf2");
  ASSERT_TRUE(f.content);
  ASSERT_TRUE(f.content->file) << "a seekable font stays open";
  // The bounds of the sample data are taken from the prepared font, so the checks measure the
  // region the code itself uses. Its 201000 frames of two bytes make 402000, just above the
  // minimum asserted below.
  const size_t data_start = static_cast<size_t>(f.content->sample_data.position);
  const size_t data_end = data_start + static_cast<size_t>(f.content->sample_data.size);
  ASSERT_GT(data_end - data_start, 400000u);
  EXPECT_EQ(counted_file.read_between(data_start, data_end), 0u);
  // Nearly the whole file is sample data, so a total below 2000 bytes means that preparing read
  // headers and lists and skipped the rest by seeking.
  EXPECT_LT(counted_file.read_between(0, counted_file.bytes.size()), 2000u);

  // Building reads nothing either: a layer's data come when it first plays.
  auto big = font_instrument_by_order(0, 0, 0, -1);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->samples[0].wave, nullptr);
  EXPECT_EQ(counted_file.read_between(data_start, data_end), 0u);

  auto small = melodic(1);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->samples[0].wave[0], 2000);
  // Asking again for data already loaded must succeed without touching the file. The total below
  // stays at 1000 frames of two bytes, which also shows that the big sample was left unread.
  EXPECT_TRUE(ensure_sample_data(small->samples[0]));
  EXPECT_EQ(counted_file.read_between(data_start, data_end), 2000u) << "1000 frames, once";
  counted_file.bytes.clear();
}

}  // namespace
