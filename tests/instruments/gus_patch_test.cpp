/*
 * Builds patch files with a generator script, loads them and compares the resulting samples with
 * values worked out by hand. Most tests go from an option string through make_patch() to bytes and
 * through load() to an Instrument, while a Verbose object captures the messages; the GusPatchFile
 * and corpus tests go through load_patch() and real paths instead. Positions are fixed-point with
 * FRACTION_BITS fractional bits, and frequencies are in thousandths of a hertz. The hook table and
 * the settings are global, so tests that change them must put them back.
 */
#include "instruments/gus_patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/settings.h"
#include "streams/files.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error; the caller notices through a
// later size check or a failed load.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a patch with tools/make_patch.py; `args` are its options.
std::string write_patch(const std::string& args, const std::string& file = "p.pat") {
  // The default name is reused, so a later call may overwrite an earlier patch. Tests that need
  // the file itself to stay give it a name of its own.
  const std::string path = temp_dir() + "/" + file;
  const std::string command =
      "python3 '" + source_dir() + "/tools/make_patch.py' '" + path + "' " + args;
  // EXPECT does not leave the function, so the path is returned even when the script failed, and
  // the command line is printed for running it by hand.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

// Reads the bytes back at once, so the file may be overwritten by the next call.
Bytes make_patch(const std::string& args) { return read_file(write_patch(args)); }

// 44100 / 44 gives about 1002 control periods a second; the tests at half the rate pass 22050 and
// 22 to keep that figure.
PatchConversion conversion(int32_t rate = 44100, int32_t control_ratio = 44) {
  PatchConversion c;
  c.output_rate = rate;
  c.control_ratio = control_ratio;
  return c;
}

// The default instrument's options: nothing given, everything kept.
const PatchOptions DEFAULT_INSTRUMENT = resolve_patch_options(nullptr, false, 0);

// Unlike a null pointer, a default PatchOptions leaves the strip choices automatic, so the loader
// may remove an envelope by its own rules (see StripRules).
PatchOptions melodic() {
  PatchOptions unset;
  return resolve_patch_options(&unset, false, 0);
}

// The name "test.pat" is just a label for messages, which the tests compare literally; no such
// file is opened.
std::unique_ptr<Instrument> load(const Bytes& bytes, const PatchOptions& o = melodic(),
                                 const PatchConversion& c = conversion()) {
  return load_patch_from_bytes(bytes, "test.pat", o, c);
}

// The shift drops the fraction and leaves whole frames, so the guard sample stored behind the last
// frame is not part of the result.
std::vector<int16_t> wave_of(const Sample& s) {
  return std::vector<int16_t>(s.wave, s.wave + (s.wave_length >> FRACTION_BITS));
}

// The capture is declared before the scope that refers to it, so it is constructed first and
// destroyed last. Verbosity is raised because many expectations are about debug messages.
struct Verbose {
  CaptureInterface capture;
  CaptureScope scope{capture};
  Verbose() { capture.record.verbosity = LEVEL_DEBUG_DETAIL; }
  bool any_error() const {
    for (const auto& m : capture.messages)
      if (m.type == MSG_ERROR) return true;
    return false;
  }
};

// The count must be asserted before the loop, since the index runs over both instruments. A failed
// ASSERT leaves just this helper; the calling test goes on.
void expect_same_samples(const Instrument& a, const Instrument& b) {
  ASSERT_EQ(a.sample_count(), b.sample_count());
  for (int i = 0; i < a.sample_count(); ++i) {
    const Sample& x = a.samples[i];
    const Sample& y = b.samples[i];
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_EQ(x.wave_length, y.wave_length);
    EXPECT_EQ(x.loop_begin, y.loop_begin);
    EXPECT_EQ(x.loop_finish, y.loop_finish);
    EXPECT_EQ(x.recorded_rate, y.recorded_rate);
    EXPECT_EQ(x.pitch_freq, y.pitch_freq);
    EXPECT_EQ(x.lowest_freq, y.lowest_freq);
    EXPECT_EQ(x.highest_freq, y.highest_freq);
    EXPECT_EQ(x.wave_flags, y.wave_flags);
    EXPECT_EQ(x.pan, y.pan);
    EXPECT_DOUBLE_EQ(x.gain, y.gain);
    for (int stage = 0; stage < 6; ++stage) {
      EXPECT_EQ(x.env_rates[stage], y.env_rates[stage]);
      EXPECT_EQ(x.env_targets[stage], y.env_targets[stage]);
    }
    EXPECT_EQ(x.trem_phase_step, y.trem_phase_step);
    EXPECT_EQ(x.vib_period, y.vib_period);
    EXPECT_EQ(wave_of(x), wave_of(y));
  }
}

}  // namespace

TEST(GusPatch, LoadsGeometryRatesAndGuardSample) {
  Verbose v;
  auto inst = load(make_patch("--sample wave=sine,freq=441,root=440,rate=22050,frames=500,"
                              "loop=100:400,fractions=4:8,pan=15,low=100,high=2000"));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->kind, KIND_PATCH);
  ASSERT_EQ(inst->sample_count(), 1);
  const Sample& s = inst->samples[0];
  EXPECT_EQ(s.wave_length, SamplePos{500} << 12);
  // The loop fractions are sixteenths of a frame and positions have 12 fractional bits, so a
  // fraction is shifted by 8: 4/16 becomes 1024 of 4096, a quarter of a frame.
  EXPECT_EQ(s.loop_begin, (SamplePos{100} << 12) + (4 << 8));
  EXPECT_EQ(s.loop_finish, (SamplePos{400} << 12) + (8 << 8));
  EXPECT_EQ(s.recorded_rate, 22050);
  EXPECT_EQ(s.pitch_freq, 440000);
  EXPECT_EQ(s.lowest_freq, 100000);
  EXPECT_EQ(s.highest_freq, 2000000);
  // The 4-bit pan lands in the middle of its step on the 7-bit scale: 15 * 8 + 4 = 124, and pan 0
  // gives 4 in a later test.
  EXPECT_EQ(s.pan, 124);
  EXPECT_EQ(s.wave_flags, WAVE_16BIT | WAVE_LOOP | WAVE_SUSTAIN | WAVE_ENVELOPE);
  EXPECT_EQ(s.owns_wave, 1);
  EXPECT_EQ(s.vel_min, 0);
  EXPECT_EQ(s.vel_max, 127);
  EXPECT_EQ(s.wave[500], s.wave[499]);  // guard repeats the last sample
  EXPECT_TRUE(v.capture.has_message("Rate/Low/Hi/Root = 22050/100000/2000000/440000"));
  EXPECT_FALSE(v.any_error());
}

TEST(GusPatch, MacBinaryPrefixedCopyLoadsIdentically) {
  const std::string samples =
      "--sample wave=sine,frames=300,loop=10:290,tremolo=5/80/30,vibrato=7/60/20 "
      "--sample wave=saw,bits=8,unsigned=1,frames=200";
  const Bytes plain = make_patch(samples);
  const Bytes mac = make_patch("--macbinary " + samples);
  // The prefix is 128 bytes long, and the loader has to shift all its header offsets by that much.
  ASSERT_EQ(mac.size(), plain.size() + 128);
  // A plain patch starts with its GF1PATCH magic, so a zero first byte tells the two layouts
  // apart.
  EXPECT_EQ(mac[0], 0);
  auto a = load(plain);
  auto b = load(mac);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sample_count(), 2);
  expect_same_samples(*a, *b);
}

TEST(GusPatch, EightBitAndSixteenBitEncodingsGiveTheSameWave) {
  const std::string wave = "wave=sine,freq=300,frames=400,loop=50:350,amp=0.9";
  // The 16-bit reference is quantized to 8 bits because an 8-bit file can hold no more; with full
  // 16-bit data the waves could not match exactly.
  auto reference = load(make_patch("--sample " + wave + ",bits=16,quantize=8"));
  ASSERT_TRUE(reference);
  for (const char* form : {"bits=8", "bits=8,unsigned=1", "bits=16,quantize=8,unsigned=1"}) {
    SCOPED_TRACE(form);
    auto other = load(make_patch("--sample " + wave + "," + form));
    ASSERT_TRUE(other);
    const Sample& s = other->samples[0];
    // Lengths and loops are stored as bytes in the file, so equal positions here show that they
    // are converted to frames by sample width.
    EXPECT_EQ(s.wave_length, reference->samples[0].wave_length);
    EXPECT_EQ(s.loop_begin, reference->samples[0].loop_begin);
    EXPECT_EQ(s.loop_finish, reference->samples[0].loop_finish);
    EXPECT_DOUBLE_EQ(s.gain, reference->samples[0].gain);
    EXPECT_EQ(wave_of(s), wave_of(reference->samples[0]));
  }
}

TEST(GusPatch, EightBitBytesBecomeHighBytes) {
  // Signed values 0, 127, -128, -1 written unsigned: bytes 0x80, 0xFF, 0x00, 0x7F.
  for (const char* sign : {"unsigned=1", "unsigned=0"}) {
    SCOPED_TRACE(sign);
    auto inst = load(make_patch(std::string("--sample bits=8,values=0/127/-128/-1,") + sign));
    ASSERT_TRUE(inst);
    // Each signed byte is multiplied by 256: 127 becomes 0x7F00, -128 becomes -32768 and -1
    // becomes -256. The unsigned form must first have its sign bit flipped.
    EXPECT_EQ(wave_of(inst->samples[0]), (std::vector<int16_t>{0, 0x7F00, -32768, -256}));
    EXPECT_DOUBLE_EQ(inst->samples[0].gain, 1.0);  // peak 32768
  }
}

TEST(GusPatch, ReversedDataIsTurnedForwardWithMirroredLoop) {
  Verbose v;
  // 500 frames = 1000 bytes; the file's loop is 100..300 bytes, which is
  // 700..900 bytes (frames 350..450) once the data runs forward.
  const std::string wave = "wave=saw,freq=100,frames=500";
  const Bytes reversed = make_patch("--sample " + wave + ",reverse=1,loop=350:450");
  // The first sample header starts at byte 239. These two checks pin down what the script wrote,
  // so that a change there is not mistaken for a loader fault.
  ASSERT_EQ(reversed[239 + 12], 100);  // loop start field, bytes
  // The field is little-endian: 300 is 44 + (1 << 8), so one byte would not do.
  ASSERT_EQ(reversed[239 + 16] | (reversed[239 + 17] << 8), 300);
  auto r = load(reversed);
  auto forward = load(make_patch("--sample " + wave));
  ASSERT_TRUE(r && forward);
  const Sample& s = r->samples[0];
  EXPECT_EQ(s.loop_begin, SamplePos{350} << 12);
  EXPECT_EQ(s.loop_finish, SamplePos{450} << 12);
  EXPECT_TRUE(s.wave_flags & WAVE_LOOP);
  // The flag has to go once the data is turned round, or later code would take the forward data
  // for reversed.
  EXPECT_FALSE(s.wave_flags & WAVE_REVERSE);
  EXPECT_EQ(wave_of(s), wave_of(forward->samples[0]));
  EXPECT_TRUE(v.capture.has_message("Reverse loop in test.pat"));
}

// Each header is unusable for one reason. 238 bytes is one short of the 239 that precede the first
// sample header; 300 bytes with the MacBinary prefix leave 172, also too few.
TEST(GusPatch, RejectsUnusableHeaders) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"--instruments 2", "Can't handle patches with 2 instruments"},
      {"--layers 3", "Can't handle instruments with 3 layers"},
      {"--magic GF1PATCH200", "test.pat: not an instrument"},
      {"--id ID#000003", "test.pat: not an instrument"},
      {"--truncate 238", "test.pat: not an instrument"},
      {"--macbinary --truncate 300", "test.pat: not an instrument"},
      {"--wave-count 0", "test.pat: no usable samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Verbose v;
    EXPECT_FALSE(load(make_patch(std::string(c.args) + " --sample wave=sine")));
    EXPECT_TRUE(v.capture.has_message(c.message)) << v.capture.all_text();
  }
  Verbose v;
  // Empty input must be refused before any header byte is read.
  EXPECT_FALSE(load(Bytes{}));
  EXPECT_TRUE(v.capture.has_message("test.pat: not an instrument"));
}

// One bad sample fails the whole patch, even if the samples before it were fine. The second header
// starts at 535 and its data at 631, so cutting at 800 leaves 169 of 200 bytes, cutting at 600
// falls inside that header and gives no length message, and cutting at 400 leaves 65 bytes of the
// first wave.
TEST(GusPatch, TruncatedOrOversizedWaveFailsThePatch) {
  // Two 16-bit samples of 100 frames: 239 + (96 + 200) * 2 = 831 bytes.
  const std::string two = "--sample frames=100 --sample frames=100,size=";
  struct Case {
    std::string args;
    std::vector<std::string> messages;
  } cases[] = {
      {"--truncate 800 --sample frames=100 --sample frames=100",
       {"Too small this patch length: 169 < 200", "Error reading sample 1"}},
      {"--truncate 600 --sample frames=100 --sample frames=100", {"Error reading sample 1"}},
      {"--truncate 400 --sample frames=100 --sample frames=100",
       {"Too small this patch length: 65 < 200", "Error reading sample 0"}},
      {two + "2000000000", {"Too small this patch length: 200 < 2000000000",
                            "Error reading sample 1"}},
      {two + "-4", {"test.pat: sample 1 has a negative size (-4)", "Error reading sample 1"}},
      {"--wave-count 3 --sample frames=100 --sample frames=100", {"Error reading sample 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Verbose v;
    EXPECT_FALSE(load(make_patch(c.args)));
    for (const std::string& m : c.messages)
      EXPECT_TRUE(v.capture.has_message(m)) << m << "\n" << v.capture.all_text();
  }
}

TEST(GusPatch, UnusableSamplesAreSkippedAndBadLoopsDropped) {
  Verbose v;
  // Three of the six samples are skipped, so the loaded indices shift: file samples 3, 4 and 5
  // become 0, 1 and 2. Messages keep the file's numbering.
  auto inst = load(make_patch(
      "--sample frames=0 --sample rate=0 --sample root=0 "
      "--sample frames=100,loop_bytes=40:400,mode=0x65 "   // loop end past the data
      "--sample frames=100,loop_bytes=150:50,mode=0x65 "   // reversed loop
      "--sample frames=100,loop=10:90"));
  ASSERT_TRUE(inst);
  ASSERT_EQ(inst->sample_count(), 3);
  for (int i = 0; i < 2; ++i) {
    const Sample& s = inst->samples[i];
    // Sustain goes along with the loop, because there is nothing left to hold the note on.
    EXPECT_FALSE(s.wave_flags & (WAVE_LOOP | WAVE_SUSTAIN));
    EXPECT_EQ(s.loop_begin, 0);
    // A dropped loop is replaced by the full range 0 to wave_length, so code that reads the loop
    // points without testing the flag still gets a valid range.
    EXPECT_EQ(s.loop_finish, s.wave_length);
  }
  EXPECT_TRUE(inst->samples[2].wave_flags & WAVE_LOOP);
  EXPECT_EQ(inst->samples[2].loop_finish, SamplePos{90} << 12);
  EXPECT_TRUE(v.capture.has_message("test.pat sample 0: empty sample skipped"));
  EXPECT_TRUE(v.capture.has_message("test.pat sample 1: sample with rate 0, root 440000 skipped"));
  EXPECT_TRUE(v.capture.has_message("test.pat sample 2: sample with rate 44100, root 0 skipped"));
  EXPECT_TRUE(v.capture.has_message("test.pat sample 3: bad loop (20..200 of 100) dropped"));
  EXPECT_TRUE(v.capture.has_message("test.pat sample 4: bad loop (75..25 of 100) dropped"));
  // Skipped samples and dropped loops are reported below error level, as the patch stays usable.
  EXPECT_FALSE(v.any_error());
}

// The top two bits of a rate byte select a range and the low six are the mantissa, shifted left by
// 3 * (3 - range). For 0x90 that is 16 << 3 = 128, times 44 is 5632, and << 9 gives 2883584.
TEST(GusPatch, EnvelopeAndModulationConversion) {
  struct RateCase {
    uint8_t byte;
    int32_t rate, control_ratio;
    bool fast;
    int32_t expected;
  } rates[] = {
      {0x3F, 44100, 44, false, 726663168},   // (63 << 9) * 44 << 9
      {0x90, 44100, 44, false, 2883584},     // mantissa 16, range 2
      {0x7F, 22050, 22, false, 90832896},    // (63 << 6) * 2 * 22 << 9
      {0xC5, 44100, 44, true, 5 * 44 << 10}, // range 3: no shift
      {0x00, 44100, 44, false, 0},
      // 46430008320 before clamping: well past 2^31.
      {0x3F, 8000, 255, true, ENVELOPE_LEVEL_MAX},
  };
  for (const RateCase& r : rates) {
    PatchConversion c = conversion(r.rate, r.control_ratio);
    c.fast_decay = r.fast;
    // The rate correction 44100 / output rate comes before the control ratio and is truncated: at
    // 8000, 32256 * 5.5125 becomes 177811, then 177811 * 255 << 10 gives 46430008320. Fast decay
    // supplies the extra doubling (<< 10 for << 9).
    EXPECT_EQ(patch_envelope_rate(r.byte, c), r.expected) << int(r.byte) << " at " << r.rate;
  }

  const PatchConversion c = conversion();
  EXPECT_EQ(patch_tremolo_sweep(10, c), 248);   // 44 * 19 * 2^17 / (10 * 44100)
  // A zero sweep must return early, as it would be the divisor.
  EXPECT_EQ(patch_tremolo_sweep(0, c), 0);
  EXPECT_EQ(patch_tremolo_phase(100, c), 86);   // 100 * 2^10 * 44 * 2^5 / (38 * 44100)
  EXPECT_EQ(patch_vibrato_period(50, c), 523);  // 38 * 44100 / (50 * 64)
  // The second argument is the period from the line above: 523 * 38 * 2^16 / (20 * 44100) = 1476,
  // truncated.
  EXPECT_EQ(patch_vibrato_sweep(20, 523, c), 1476);
  EXPECT_EQ(patch_vibrato_sweep(0, 523, c), 0);
  // The largest rate byte with a large control ratio: 255 * 2^10 * 255 * 2^5 is 2130739200, just
  // below 2^31, and divided by 38 * 8000 gives 7009.
  EXPECT_EQ(patch_tremolo_phase(255, conversion(8000, 255)), 7009);

  // The same values reach the loaded sample, with the envelope targets.
  Verbose v;
  auto inst = load(make_patch("--sample loop=0:900,frames=1000,env_rates=63/144/127/197/0/1,"
                              "env_offsets=255/200/100/50/5/0,tremolo=10/100/40,vibrato=20/50/30"));
  ASSERT_TRUE(inst);
  const Sample& s = inst->samples[0];
  // The decimal options are the bytes tested above: 63 is 0x3F, 144 is 0x90, 127 is 0x7F and 197
  // is 0xC5. Here fast decay is off, so 0xC5 is shifted by 9, not 10. The third rate equals the
  // earlier one at 22050 because the doubled correction and the halved ratio cancel out.
  const int32_t expected_rates[6] = {726663168, 2883584, 90832896, 5 * 44 << 9, 0, 44 << 9 << 9};
  const int32_t expected_targets[6] = {255 << 22, 200 << 22, 100 << 22, 50 << 22, 5 << 22, 0};
  for (int stage = 0; stage < 6; ++stage) {
    EXPECT_EQ(s.env_rates[stage], expected_rates[stage]) << stage;
    EXPECT_EQ(s.env_targets[stage], expected_targets[stage]) << stage;
  }
  EXPECT_EQ(s.trem_sweep_step, 248);
  EXPECT_EQ(s.trem_phase_step, 86);
  EXPECT_EQ(s.trem_depth, 40);
  EXPECT_EQ(s.vib_period, 523);
  EXPECT_EQ(s.vib_sweep_step, 1476);
  EXPECT_EQ(s.vib_depth, 30);
  EXPECT_TRUE(v.capture.has_message(" * tremolo: sweep 248, phase 86, depth 40"));
  EXPECT_TRUE(v.capture.has_message(" * vibrato: sweep 1476, ctl 523, depth 30"));

  // A zero rate or depth turns the modulation off.
  auto plain = load(make_patch("--sample tremolo=10/0/40,vibrato=20/50/0"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->samples[0].trem_phase_step, 0);
  // The file gives a depth of 40, but a zero rate clears the depth too, so neither field alone can
  // switch tremolo on.
  EXPECT_EQ(plain->samples[0].trem_depth, 0);
  EXPECT_EQ(plain->samples[0].vib_period, 0);
  EXPECT_TRUE(v.capture.has_message(" * no tremolo"));
  EXPECT_TRUE(v.capture.has_message(" * no vibrato"));
}

// The new rate covers the full level, 255 << 22 = 1069547520, in the requested time. It is
// computed without intermediate truncation: fast decay gives 2667805, where doubling the truncated
// 1333902 would give 2667804.
TEST(GusPatch, ModifiedReleaseRebuildsTheReleaseStages) {
  struct Case {
    int32_t ms;
    bool fast;
    int32_t expected;
  } cases[] = {
      {800, false, 1333902},    // 1069547520 / 44100 * 44 * 1000 / 800
      {800, true, 2667805},
      {3, false, 177853707},    // times below 6 ms count as 6 ms
      {6, false, 177853707},
  };
  const Bytes bytes = make_patch("--sample loop=0:900,frames=1000");
  for (const Case& c : cases) {
    PatchConversion conv = conversion();
    conv.modify_release_ms = c.ms;
    conv.fast_decay = c.fast;
    EXPECT_EQ(patch_release_rate(conv), c.expected) << c.ms;
    auto inst = load(bytes, melodic(), conv);
    ASSERT_TRUE(inst);
    const Sample& s = inst->samples[0];
    EXPECT_EQ(s.env_rates[3], c.expected);
    // Stage 3 keeps the patch's own target and changes just its rate.
    EXPECT_EQ(s.env_targets[3], 5 << 22);
    EXPECT_EQ(s.env_rates[4], 0x32000000);
    EXPECT_EQ(s.env_rates[5], 0x32000000);
    // 1 << 24 equals 4 << 22, one step below the stage 3 target, so the envelope still falls.
    // These two stages have the same rates and targets in all cases, whatever the time.
    EXPECT_EQ(s.env_targets[4], 1 << 24);
    EXPECT_EQ(s.env_targets[5], 1 << 24);
  }
  // An output rate of 1 with a ratio of 255 takes the result far beyond 32 bits, so it must be
  // clamped before it is narrowed to an integer.
  PatchConversion huge = conversion(1, 255);
  huge.modify_release_ms = 6;
  huge.fast_decay = true;
  EXPECT_EQ(patch_release_rate(huge), ENVELOPE_LEVEL_MAX);
}

TEST(GusPatch, StripRules) {
  PatchOptions unset;
  const PatchOptions drum = resolve_patch_options(&unset, true, 38);
  PatchOptions keep_envelope = melodic();
  // An explicit 0 differs from the automatic -1: it keeps the envelope even where the automatic
  // rules would strip it, as the "keep envelope" case shows.
  keep_envelope.strip_envelope = 0;
  PatchOptions strip_loop_only = melodic();
  strip_loop_only.strip_loop = 1;
  const uint8_t looped = WAVE_16BIT | WAVE_LOOP | WAVE_SUSTAIN | WAVE_ENVELOPE;
  // Each case names one message. The drum rows share a patch because drums lose both loop and
  // envelope and each removal is reported. In automatic mode an envelope goes when there is no
  // loop, when there is no sustain, or when its rates or sixth offset look implausible.
  struct Case {
    const char* name;
    std::string sample;
    PatchOptions options;
    uint8_t flags;
    const char* message;
  } cases[] = {
      {"drum", "loop=10:90", drum, WAVE_16BIT, " - Removing loop and/or sustain"},
      {"drum envelope", "loop=10:90", drum, WAVE_16BIT, " - Removing envelope"},
      {"no loop", "sustain=1", melodic(), WAVE_16BIT, " - No loop, removing sustain and envelope"},
      {"rates all 3F", "loop=10:90,env_rates=63/63/63/63/63/63", melodic(),
       WAVE_16BIT | WAVE_LOOP | WAVE_SUSTAIN, " - Weirdness, removing envelope"},
      {"sixth offset 100", "loop=10:90,env_offsets=250/250/250/250/250/100", melodic(),
       WAVE_16BIT | WAVE_LOOP | WAVE_SUSTAIN, " - Weirdness, removing envelope"},
      {"ping-pong without loop bit", "pingpong=1,sustain=0", melodic(),
       WAVE_16BIT | WAVE_PINGPONG, " - No sustain, removing envelope"},
      {"looping melodic", "loop=10:90", melodic(), looped, nullptr},
      {"keep envelope", "sustain=1", keep_envelope, WAVE_16BIT | WAVE_SUSTAIN | WAVE_ENVELOPE,
       nullptr},
      {"default instrument", "loop=10:90", DEFAULT_INSTRUMENT, looped, nullptr},
      {"strip loop, automatic envelope", "loop=10:90", strip_loop_only, WAVE_16BIT,
       " - No loop, removing sustain and envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verbose v;
    auto inst = load(make_patch("--sample frames=100," + c.sample), c.options);
    ASSERT_TRUE(inst);
    // The whole flag byte is compared, so a flag wrongly kept fails as surely as one wrongly
    // removed.
    EXPECT_EQ(inst->samples[0].wave_flags, c.flags);
    if (c.message) {
      EXPECT_TRUE(v.capture.has_message(c.message)) << v.capture.all_text();
    }
  }
}

TEST(GusPatch, ResolvedOptionsFixedNotePanGainAndTail) {
  PatchOptions unset;
  const PatchOptions drum = resolve_patch_options(&unset, true, 38);
  // A drum without given options takes its own key as fixed note and strips loop and envelope;
  // pan, amplification and tail stay automatic at -1.
  EXPECT_EQ(drum, (PatchOptions{-1, -1, 38, 1, 1, -1}));
  PatchOptions given{100, 150, 60, 0, 0, 1};
  // Explicit values win over the drum defaults, including note 60 over the key 38.
  EXPECT_EQ(resolve_patch_options(&given, true, 38), given);
  // A null pointer means the default instrument, which gets no fixed note and no stripping even as
  // a drum.
  EXPECT_EQ(resolve_patch_options(nullptr, true, 38), (PatchOptions{-1, -1, -1, 0, 0, 0}));

  const Bytes bytes =
      make_patch("--sample wave=constant,amp=0.5,frames=1000,loop=100:600,fractions=0:8,pan=0");
  auto automatic = load(bytes);
  ASSERT_TRUE(automatic);
  const Sample& a = automatic->samples[0];
  EXPECT_EQ(a.pan, 4);
  EXPECT_EQ(a.fixed_note, 0);
  // Without a given amplification the gain brings the peak to full scale: 32768 / 16384 = 2. The
  // tolerance allows for rounding of the half amplitude in the file.
  EXPECT_NEAR(a.gain, 32768.0 / 16384, 1e-3);
  EXPECT_EQ(a.wave_length, SamplePos{1000} << 12);

  auto chosen = load(bytes, given);
  ASSERT_TRUE(chosen);
  const Sample& s = chosen->samples[0];
  EXPECT_EQ(s.pan, 100);
  EXPECT_EQ(s.fixed_note, 60);
  // The given 150 is a percentage and replaces normalization by peak, so the result is 1.5 and not
  // 3.
  EXPECT_DOUBLE_EQ(s.gain, 1.5);
  // Tail stripping keeps the fraction of the loop end: 8/16 of a frame is 0x800 in 12 bits.
  EXPECT_EQ(s.wave_length, (SamplePos{600} << 12) + 0x800);  // cut at the loop end
  EXPECT_EQ(s.wave_length, s.loop_finish);

  auto silent = load(make_patch("--sample wave=silence"));
  ASSERT_TRUE(silent);
  // Silence has a peak of zero, which would make the normalizing division infinite.
  EXPECT_TRUE(std::isfinite(silent->samples[0].gain));
}

namespace {
// The antialias fields hold the last call's arguments; the counter and the note list build up
// until the log is reset.
struct HookLog {
  int antialias_calls = 0;
  int32_t count = 0, recorded = 0, output = 0;
  std::vector<int> resampled_notes;
};
// The hooks are free functions with no object to write to, so the log has to be global.
HookLog hook_log;
void log_antialias(int16_t*, int32_t count, int32_t recorded, int32_t output) {
  ++hook_log.antialias_calls;
  hook_log.count = count;
  hook_log.recorded = recorded;
  hook_log.output = output;
}
void log_pre_resample(Sample& s) { hook_log.resampled_notes.push_back(s.fixed_note); }

// The initializer copies the hook table before the constructor body replaces two entries. The
// destructor restores it even when an ASSERT leaves the test early, so later tests do not call the
// loggers.
struct HookScope {
  SampleLoadHooks saved = sample_load_hooks;
  HookScope() {
    hook_log = HookLog{};
    sample_load_hooks.antialias_sample = log_antialias;
    sample_load_hooks.pre_resample_sample = log_pre_resample;
  }
  ~HookScope() { sample_load_hooks = saved; }
};
}  // namespace

TEST(GusPatch, CallsTheLoadTimeHooks) {
  HookScope hooks;
  PatchOptions drum_note = melodic();
  drum_note.note = 42;
  const Bytes bytes = make_patch("--sample frames=300,rate=32000 --sample frames=200,loop=10:190");
  PatchConversion c = conversion(22050, 22);
  // The first sample has a fixed note and no loop, which is what makes it eligible for resampling
  // in advance.
  ASSERT_TRUE(load(bytes, drum_note, c));
  EXPECT_EQ(hook_log.antialias_calls, 0);  // filter off
  EXPECT_EQ(hook_log.resampled_notes, std::vector<int>{42});  // the looping one stays

  // The hooks stay installed, so the log is cleared to keep the first load's calls out of the
  // second check.
  hook_log = HookLog{};
  c.antialiasing = true;
  ASSERT_TRUE(load(bytes, melodic(), c));
  EXPECT_EQ(hook_log.antialias_calls, 2);
  // The log holds the second sample: 200 frames, with the script's default rate of 44100.
  EXPECT_EQ(hook_log.count, 200);
  EXPECT_EQ(hook_log.recorded, 44100);
  EXPECT_EQ(hook_log.output, 22050);
  EXPECT_TRUE(hook_log.resampled_notes.empty());  // no fixed note
}

TEST(GusPatch, LongSamplesKeepTheirGeometry) {
  // 600000 frames: 20.12 positions beyond 2^31.
  auto inst = load(make_patch("--sample wave=constant,frames=600000,loop=1000:599000"));
  ASSERT_TRUE(inst);
  const Sample& s = inst->samples[0];
  // 600000 << 12 is 2457600000, which a signed 32-bit position would turn negative; the loop end,
  // 599000 << 12, is past the limit as well.
  EXPECT_EQ(s.wave_length >> FRACTION_BITS, 600000);
  EXPECT_EQ(s.loop_begin >> FRACTION_BITS, 1000);
  EXPECT_EQ(s.loop_finish >> FRACTION_BITS, 599000);
  EXPECT_TRUE(s.wave_flags & WAVE_LOOP);
}

TEST(GusPatch, ConversionFromTheOutputAndTheSettings) {
  // The settings are global. The checks below use EXPECT, which does not return early, so the
  // restoring line at the end is reached even after a failure.
  const Settings saved = settings;
  settings.control_ratio = 99;  // the output's ratio counts, not the option
  settings.fast_decay = true;
  settings.modify_release_ms = 800;
  settings.antialiasing = true;
  OutputFormat output;
  output.rate = 22050;
  output.control_ratio = 22;
  PatchConversion c = patch_conversion(output);
  EXPECT_EQ(c.output_rate, 22050);
  EXPECT_EQ(c.control_ratio, 22);
  EXPECT_TRUE(c.fast_decay);
  EXPECT_EQ(c.modify_release_ms, 800);
  EXPECT_TRUE(c.antialiasing);
  settings = saved;
}

TEST(GusPatchCorpus, LoadsEveryFreepatsPatchWithoutErrors) {
  REQUIRE_CORPUS();
  const std::string root = corpus_dir() + "/instruments/freepats";
  // Patches are then named relative to this directory, so the search path is exercised too.
  add_search_dir(root.c_str());
  int loaded = 0;
  for (const char* folder : {"Tone_000", "Drum_000"}) {
    const bool is_drum = std::string(folder) == "Drum_000";
    for (const auto& entry : std::filesystem::directory_iterator(root + "/" + folder)) {
      if (entry.path().extension() != ".pat") continue;
      SCOPED_TRACE(entry.path().string());
      Verbose v;
      // Lowered from debug detail, because the test demands no messages and routine debug output
      // would break that.
      v.capture.record.verbosity = LEVEL_VERBOSE;
      PatchOptions unset;
      const PatchOptions o = resolve_patch_options(&unset, is_drum, 60);
      const std::string name = std::string(folder) + "/" + entry.path().filename().string();
      auto inst = load_patch(name.c_str(), o, nullptr, conversion());
      ASSERT_TRUE(inst) << v.capture.all_text();
      EXPECT_TRUE(v.capture.messages.empty()) << v.capture.all_text();
      for (const Sample& s : inst->samples) {
        EXPECT_GT(s.wave_length, 0);
        EXPECT_LE(s.loop_finish, s.wave_length);
        EXPECT_GT(s.gain, 0.0);
      }
      ++loaded;
    }
  }
  // Without this the test would pass on empty folders.
  EXPECT_GT(loaded, 100);
}

TEST(GusPatch, DamagedPatchesNeverYieldBrokenSamples) {
  // The first sample takes 96 header bytes and 240 data bytes, so the second header starts at 239
  // + 336 = 575, the base of the later offsets in the field table. Changing the first sample's
  // length moves it.
  const Bytes good = make_patch(
      "--sample frames=120,loop=10:100,fractions=3:9 "
      "--sample bits=8,unsigned=1,reverse=1,frames=90,loop=5:60 "
      "--sample frames=50,pingpong=1,loop=0:50");
  CaptureInterface quiet;
  CaptureScope scope(quiet);
  ASSERT_TRUE(load(good));
  // A fixed seed repeats the same damage on each run, so the round number printed by a failure is
  // enough to find it again.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  // Header fields that steer the parse: counts, sizes, loops, rates, modes.
  const size_t fields[] = {82, 151, 198, 239 + 7, 239 + 8, 239 + 11, 239 + 12, 239 + 16,
                           239 + 20, 239 + 30, 239 + 55, 575 + 8, 575 + 12, 575 + 16, 575 + 55};
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    const int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      const size_t at = (next() % 2) ? fields[next() % std::size(fields)] : next() % b.size();
      // The top byte is used because the high bits of a generator modulo 2^32 have the longest
      // periods.
      b[at] = static_cast<uint8_t>(next() >> 24);
    }
    // The new size is always smaller than the old one and may be 0, so this cuts the file and
    // never pads it.
    if (next() % 4 == 0) b.resize(next() % b.size());
    PatchOptions o = melodic();
    // Forcing the tail strip in every third round also tests that a damaged loop end does not
    // yield a bad wave length.
    o.strip_tail = (round % 3 == 0) ? 1 : -1;
    auto inst = load(b, o);
    // Refusing a damaged patch is a valid outcome; the checks below apply to patches that were
    // accepted.
    if (!inst) continue;
    ASSERT_GT(inst->sample_count(), 0);
    for (const Sample& s : inst->samples) {
      ASSERT_TRUE(s.wave && s.wave_storage);
      ASSERT_GE(s.wave_length, FRACTION_ONE) << round;
      // The strict comparison requires an element at the end position itself, which is the guard
      // sample.
      ASSERT_LT(static_cast<size_t>(s.wave_length >> FRACTION_BITS), s.wave_storage->size());
      ASSERT_GE(s.loop_begin, 0) << round;
      ASSERT_LT(s.loop_begin, s.loop_finish) << round;
      // The loop end is held against the wave length just for looped samples; the order of the two
      // points is checked for all.
      if (s.wave_flags & WAVE_LOOP) {
        ASSERT_LE(s.loop_finish, s.wave_length) << round;
      }
      ASSERT_GT(s.recorded_rate, 0);
      ASSERT_GT(s.pitch_freq, 0);
      for (int stage = 0; stage < 6; ++stage) ASSERT_LE(s.env_rates[stage], ENVELOPE_LEVEL_MAX);
    }
  }
}

TEST(GusPatchFile, LoadsByNameWithOrWithoutExtension) {
  const std::string path = write_patch("--sample frames=200,loop=10:190", "piano.pat");
  // Four characters are the length of ".pat"; the bare stem makes load_patch() try the extension
  // itself.
  const std::string stem = path.substr(0, path.size() - 4);
  const Bytes bytes = read_file(path);
  {
    Verbose v;
    auto inst = load_patch(path.c_str(), melodic(), nullptr, conversion());
    ASSERT_TRUE(inst);
    // The temporary instrument lives until the end of the full expression, so the reference passed
    // to the helper stays valid.
    expect_same_samples(*inst, *load(bytes));
    EXPECT_TRUE(v.capture.has_message("Loading instrument " + path));
    EXPECT_FALSE(v.any_error()) << v.capture.all_text();
  }
  {
    Verbose v;
    auto inst = load_patch(stem.c_str(), melodic(), "Tonebank 0 1", conversion());
    ASSERT_TRUE(inst);
    EXPECT_TRUE(v.capture.has_message("Tonebank 0 1: " + stem));
    // The first attempt reports the bare name once; the ".pat" one succeeds.
    EXPECT_EQ(v.capture.count_containing(stem + ": "), 1) << v.capture.all_text();
  }
  {
    // A compressed copy is read through a stream that cannot be mapped.
    const std::string packed = stem + "-packed.pat";
    std::filesystem::copy_file(path, packed);
    // gzip replaces the copy with a .gz file, so the uncompressed name no longer exists and cannot
    // be loaded by accident.
    ASSERT_EQ(std::system(("gzip -n '" + packed + "'").c_str()), 0);
    Verbose v;
    auto inst = load_patch((packed + ".gz").c_str(), melodic(), nullptr, conversion());
    ASSERT_TRUE(inst) << v.capture.all_text();
    expect_same_samples(*inst, *load(bytes));
  }
  {
    Verbose v;
    const std::string missing = stem + "-missing";
    EXPECT_FALSE(load_patch(missing.c_str(), melodic(), nullptr, conversion()));
    EXPECT_TRUE(v.capture.has_message("Instrument `" + missing + "' can't be found."))
        << v.capture.all_text();
    // Clears the message from the failed lookup, so the next check sees what the null name alone
    // reports, which is nothing.
    v.capture.clear();
    EXPECT_FALSE(load_patch(nullptr, melodic(), nullptr, conversion()));
    EXPECT_TRUE(v.capture.messages.empty());
  }
}

TEST(GusPatchFile, ReportsDamageInNamedFiles) {
  Verbose v;
  const std::string path = write_patch("--instruments 2 --sample frames=10", "two.pat");
  EXPECT_FALSE(load_patch(path.c_str(), melodic(), nullptr, conversion()));
  // A header fault found through load_patch() gives the same text as one found in bytes.
  EXPECT_TRUE(v.capture.has_message("Can't handle patches with 2 instruments"));
  const std::string cut = write_patch("--truncate 100 --sample frames=10", "cut.pat");
  EXPECT_FALSE(load_patch(cut.c_str(), melodic(), nullptr, conversion()));
  // Messages carry the path that was opened, where the in-memory tests see their label.
  EXPECT_TRUE(v.capture.has_message(cut + ": not an instrument"));
}
