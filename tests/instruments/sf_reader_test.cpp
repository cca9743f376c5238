/*
 * Builds small SoundFont files from JSON through a Python script, reads them back and checks
 * headers, layers, generators, samples and messages. Each font can be read from a byte span or
 * through a stream that may or may not seek, and summary() turns a result into text so that two
 * readings can be compared. Damaged and cut fonts go the same way, with the global operator new
 * replaced so that a test can measure the largest request made during a read. Tests that check
 * messages put a CaptureScope in place before the call they watch, and tests that measure memory
 * reset the maximum before switching tracking on.
 */
#include "instruments/sf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "streams/url_stream.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

// The largest single allocation while `tracking` is on: a reader that sizes
// a buffer from a header field instead of from the file shows up here.
namespace {
// Off except around the calls being measured, so building fonts and comparing strings does not
// count towards the maximum.
std::atomic<bool> tracking{false};
// Never goes down by itself. A test stores 0 here before it turns tracking on, or an earlier
// test's maximum would carry over.
std::atomic<size_t> largest_allocation{0};

void* tracked_alloc(size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    size_t seen = largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop retries only while n is still the larger. With
    // n = 4096 and seen = 1000, another thread storing 8192 first makes the exchange fail, seen
    // becomes 8192 and the loop ends without lowering the maximum.
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which the next line would take for a failure, so a request for zero
  // bytes asks for one.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

// Replaces the operator for the whole test program, not just this file. The memory comes from
// malloc, so each delete below has to hand it to free.
void* operator new(size_t n) { return tracked_alloc(n); }
void* operator new[](size_t n) { return tracked_alloc(n); }
// The nothrow forms too (a sort's scratch buffer takes one): every form pairs
// with the deletes below.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  // The function is noexcept, so a bad_alloc that left it would end the program. It is caught here
  // and becomes the null result that nothrow callers test for.
  try {
    return tracked_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return tracked_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, since free needs only the pointer.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator reads raw characters without skipping whitespace. A file that cannot be
  // opened gives an empty vector, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a font with tools/make_sf2.py from a JSON description.
Bytes make_font(const std::string& json) {
  std::string dir = temp_dir();
  {
    // The inner block closes the stream, which flushes the JSON to disk before the script is
    // started.
    std::ofstream out(dir + "/font.json");
    out << json;
  }
  // The quotes keep a directory with spaces in its name as one shell argument.
  std::string command = "python3 '" + source_dir() + "/tools/make_sf2.py' '" + dir +
                        "/font.json' '" + dir + "/font.sf2'";
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failed script the test goes on with whatever the read below finds.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_whole_file(dir + "/font.sf2");
}

// Two samples, two instruments (the first with a global layer) and two
// presets (a melodic one and a drum kit with a global layer).
//   pbag: 0 Lead, 1-2 Kit, 3 terminal; pgen: 4 and a terminal
//   ibag: 0-2 Lead, 3 Drum, 4 terminal; igen: 8 and a terminal
//   smpl: sine at 0..200, flat at 246..346, 392 frames with the padding
const char* const TEST_FONT = R"(
  "name": "Test bank",
  "samples": [
    {"name": "sine", "wave": "sine", "frames": 200, "period": 50, "amplitude": 10000,
     "loop": [10, 190], "rate": 22050, "key": 69, "correction": -7},
    {"name": "flat", "wave": "constant", "value": -1234, "frames": 100}
  ],
  "instruments": [
    {"name": "Lead", "layers": [
      {"pan": -300, "attackVolEnv": -1200},
      {"keyRange": [0, 59], "sampleModes": 1, "sampleID": 0},
      {"keyRange": [60, 127], "sampleID": 1}]},
    {"name": "Drum", "layers": [{"sampleID": 1}]}
  ],
  "presets": [
    {"name": "Lead  ", "preset": 5, "bank": 0, "layers": [{"instrument": 0}]},
    {"name": "Kit", "preset": 0, "bank": 128, "layers": [
      {"velRange": [1, 100]},
      {"keyRange": [35, 81], "instrument": 1}]}
  ])";

// TEST_FONT has no outer braces, so more members can be added before the closing one. A non-empty
// `extra` must therefore begin with a comma, as in `, "omit": ["pbag"]`.
std::string test_font_json(const std::string& extra = "") {
  return std::string("{") + TEST_FONT + extra + "}";
}

// The span only views the vector. The "f" is the name that stands at the start of the expected
// messages.
int read_bytes(SoundFontFile* font, const Bytes& bytes) {
  return read_soundfont_bytes(font, std::span<const uint8_t>(bytes.data(), bytes.size()), "f");
}

// Counts warnings and errors together and leaves out other message types, so informational output
// does not upset a test that expects zero or one.
int warning_count(const CaptureInterface& capture) {
  return static_cast<int>(std::count_if(capture.messages.begin(), capture.messages.end(),
                                        [](const CapturedMessage& m) {
                                          return m.type == MSG_WARNING || m.type == MSG_ERROR;
                                        }));
}

// A stream over bytes held in memory that is not a mapped file, so the reader
// takes its stream path.  Counts what it hands out.
struct TestStream : UrlStream {
  // A reference, not a copy, so the vector must outlive the stream.
  const Bytes& bytes;
  bool seekable;
  size_t pos = 0;
  // Grows only in read_op. Data passed over by seeking is not counted, which is how a test can
  // tell a skip from a read.
  size_t delivered = 0;

  TestStream(const Bytes& b, bool can_seek) : bytes(b), seekable(can_seek) { kind = STREAM_MEMORY; }
  long read_op(void* buffer, long n) override {
    // A request past the end is cut short, and at the end the result is 0. The subtraction cannot
    // wrap because seek_op also keeps pos at or below bytes.size().
    size_t count = std::min(static_cast<size_t>(n), bytes.size() - pos);
    // An empty vector may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (count) std::memcpy(buffer, bytes.data() + pos, count);
    pos += count;
    delivered += count;
    return static_cast<long>(count);
  }
  bool has_seek() const override { return seekable; }
  long seek_op(long offset, int whence) override {
    // Any whence other than SEEK_SET and SEEK_CUR counts from the end.
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long>(pos)
                                                            : static_cast<long>(bytes.size());
    long target = base + offset;
    // A target before the start is refused and leaves pos where it was.
    if (target < 0) return -1;
    // A target past the end stops at the end, and the clamped position is returned: with 100
    // bytes, seeking to 120 gives 100.
    pos = std::min(static_cast<size_t>(target), bytes.size());
    return static_cast<long>(pos);
  }
  bool has_tell() const override { return seekable; }
  long tell_op() override { return static_cast<long>(pos); }
};

// The caller keeps the stream and can use it after the call: one test checks `delivered` and then
// reads samples through the same object.
int read_stream(SoundFontFile* font, TestStream* stream) {
  OpenedFile file;
  file.stream = stream;
  return read_soundfont_file(font, &file, "f");
}

// What a font holds, as text, to compare two readings.
std::string summary(const SoundFontFile& font) {
  std::ostringstream s;
  // The version, bank name and sample data position share the first line, so a test can drop them
  // by starting at the first newline.
  s << font.version_major << '.' << font.version_minor << ' ' << font.bank_name << " smpl "
    << font.sample_data.position << '+' << font.sample_data.size << '\n';
  for (const SoundFontPreset& p : font.presets) {
    // A trailing " !" marks a damaged layer list. For each layer only the number of generators is
    // written, so two fonts that differ just in generator values give the same text.
    s << "P " << p.name << ' ' << p.bank << ':' << p.preset << (p.layers_damaged ? " !" : "");
    for (const SoundFontLayer& l : p.layers) s << ' ' << l.generators.size();
    s << '\n';
  }
  for (const SoundFontInstrument& i : font.instruments) {
    s << "I " << i.name << (i.layers_damaged ? " !" : "");
    for (const SoundFontLayer& l : i.layers) s << ' ' << l.generators.size();
    s << '\n';
  }
  for (const SoundFontSample& x : font.samples)
    s << "S " << x.name << ' ' << x.start << '-' << x.end << '\n';
  return s.str();
}

// The terminal record is counted too, which is why expected lists such as {1, 2, 0} end in 0.
std::vector<int> preset_layer_counts(const SoundFontFile& font) {
  std::vector<int> counts;
  for (const SoundFontPreset& p : font.presets) counts.push_back(p.layer_count());
  return counts;
}
std::vector<int> instrument_layer_counts(const SoundFontFile& font) {
  std::vector<int> counts;
  for (const SoundFontInstrument& i : font.instruments) counts.push_back(i.layer_count());
  return counts;
}

TEST(SoundFontReader, ReadsHeadersLayersAndSampleData) {
  Bytes bytes = make_font(test_font_json());
  CaptureInterface capture;
  CaptureScope scope(capture);
  SoundFontFile font;
  ASSERT_EQ(read_bytes(&font, bytes), 0);
  EXPECT_EQ(warning_count(capture), 0) << capture.all_text();
  EXPECT_EQ(font.version_major, 2);
  EXPECT_EQ(font.version_minor, 1);
  EXPECT_EQ(font.bank_name, "Test bank");

  // Two presets and the terminal record, which the reader keeps as an entry with no layers.
  ASSERT_EQ(font.presets.size(), 3u);
  const SoundFontPreset& lead = font.presets[0];
  EXPECT_EQ(lead.name, "Lead");  // trailing spaces removed
  EXPECT_EQ(lead.preset, 5);
  EXPECT_EQ(lead.bank, 0);
  ASSERT_EQ(lead.layer_count(), 1);
  ASSERT_EQ(lead.layers[0].generators.size(), 1u);
  EXPECT_EQ(lead.layers[0].generators[0].oper, 41);  // instrument
  EXPECT_EQ(lead.layers[0].generators[0].amount, 0);
  const SoundFontPreset& kit = font.presets[1];
  EXPECT_EQ(kit.bank, 128);
  // Lead takes bag 0, so Kit's layers begin at bag 1.
  EXPECT_EQ(kit.bag_index, 1);
  ASSERT_EQ(kit.layer_count(), 2);
  const SoundFontGenerator& vel = kit.layers[0].generators.at(0);
  // The velRange generator. Its 16-bit amount packs two bytes, low limit first: 1 and 100 are
  // stored as 1 + 100 * 256 = 25601.
  EXPECT_EQ(vel.oper, 44);
  EXPECT_EQ(vel.amount_low(), 1);
  EXPECT_EQ(vel.amount_high(), 100);
  ASSERT_EQ(kit.layers[1].generators.size(), 2u);
  EXPECT_EQ(kit.layers[1].generators[0].amount_low(), 35);
  EXPECT_EQ(kit.layers[1].generators[0].amount_high(), 81);
  EXPECT_EQ(kit.layers[1].generators[1].amount, 1);
  EXPECT_EQ(font.presets[2].name, "EOP");
  EXPECT_EQ(font.presets[2].layer_count(), 0);

  ASSERT_EQ(font.instruments.size(), 3u);
  EXPECT_EQ(instrument_layer_counts(font), (std::vector<int>{3, 1, 0}));
  const std::vector<SoundFontGenerator>& global = font.instruments[0].layers[0].generators;
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0].oper, 17);
  // The same 16 bits read as signed. Unsigned they would be 65536 - 300 = 65236.
  EXPECT_EQ(global[0].signed_amount(), -300);
  EXPECT_EQ(global[1].signed_amount(), -1200);
  EXPECT_EQ(font.instruments[0].layers[2].generators.back().oper, 53);  // sampleID
  EXPECT_EQ(font.instruments[0].layers[2].generators.back().amount, 1);

  ASSERT_EQ(font.samples.size(), 3u);
  const SoundFontSample& sine = font.samples[0];
  EXPECT_EQ(sine.name, "sine");
  EXPECT_EQ(sine.start, 0u);
  EXPECT_EQ(sine.end, 200u);
  EXPECT_EQ(sine.loop_start, 10u);
  EXPECT_EQ(sine.loop_end, 190u);
  EXPECT_EQ(sine.sample_rate, 22050u);
  EXPECT_EQ(sine.recorded_key, 69);
  EXPECT_EQ(sine.pitch_correction, -7);
  EXPECT_EQ(sine.sample_type, SF_SAMPLE_MONO);
  // The first sample's 200 frames plus 46 frames of padding.
  EXPECT_EQ(font.samples[1].start, 246u);
  EXPECT_EQ(font.samples[2].name, "EOS");
  // 246 + 100 + 46 = 392 frames of two bytes each, so the size is in bytes while start and end
  // count frames.
  EXPECT_EQ(font.sample_data.size, 392 * 2);

  // The recorded position is where the frames are in the file.
  std::vector<int16_t> frames;
  ASSERT_TRUE(read_soundfont_samples(bytes, font.sample_data, sine.start, sine.end, &frames, "f"));
  ASSERT_EQ(frames.size(), 200u);
  // A period of 50 puts four full cycles into 200 frames. Comparing each one shows that the
  // recorded position is right to the byte, as a shifted read would give other values.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(frames[i], std::lround(10000 * std::sin(2 * M_PI * i / 50))) << i;
  ASSERT_TRUE(read_soundfont_samples(bytes, font.sample_data, 246, 346, &frames, "f"));
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](int16_t v) { return v == -1234; }));

  // Runs after the checks on the raw headers because it fills in derived fields. The first sample
  // owns the 246 frames up to the next start, of which 246 - 200 = 46 are its tail.
  finish_sample_headers(&font);
  EXPECT_EQ(font.samples[0].data_size, 246);  // up to the next sample
  EXPECT_EQ(font.samples[0].tail_size, 46);
  EXPECT_EQ(font.samples[1].data_size, 148);  // next starts at 0: end - start + 48
  EXPECT_EQ(font.samples[1].tail_size, 48);
  EXPECT_EQ(font.samples[2].loop_start, 0u);  // version 2: loops stay
}

TEST(SoundFontReader, ShowsStructureAtDebugLevel) {
  Bytes bytes = make_font(test_font_json());
  CaptureInterface capture;
  // The lines looked for below describe the file's structure and are logged at debug level, so the
  // level is raised before the read starts.
  capture.record.verbosity = LEVEL_DEBUG;
  CaptureScope scope(capture);
  int saved_progbase = settings.progbase;
  // Program numbers are printed with this base added while banks are not: preset 5 shows as 6 and
  // preset 0 as 1, but bank 0 stays 0.
  settings.progbase = 1;
  SoundFontFile font;
  ASSERT_EQ(read_bytes(&font, bytes), 0);
  // The settings are shared with the other tests, so the old value goes back once the read has
  // succeeded.
  settings.progbase = saved_progbase;
  for (const char* line : {"INFO:", " ifil:", "  version 2, minor 1", " INAM:", "  name Test bank",
                           "sdta:", "pdta:", "  Preset 0 (Lead) index=0 bank=0 preset=6",
                           "  Preset 1 (Kit) index=1 bank=128 preset=1",
                           "  InstHdr 1 (Drum) bagNdx=3"})
    EXPECT_TRUE(capture.has_message(line)) << line << "\n" << capture.all_text();
}

TEST(SoundFontReader, VersionOneLayout) {
  Bytes bytes = make_font(R"({
    "version": [1, 0],
    "samples": [
      {"name": "rom piano", "rom": true, "start": 5000, "end": 6000, "loop": [100, 900]},
      {"name": "a name longer than nineteen", "wave": "constant", "value": 100,
       "frames": 50, "loop": [5, 45]},
      {"name": "tail", "data": [1, 2, 3]}
    ],
    "instruments": [{"name": "I", "layers": [{"sampleID": 1}]}],
    "presets": [{"name": "P", "layers": [{"instrument": 0}]}]
  })");
  CaptureInterface capture;
  CaptureScope scope(capture);
  SoundFontFile font;
  ASSERT_EQ(read_bytes(&font, bytes), 0);
  EXPECT_EQ(warning_count(capture), 0) << capture.all_text();
  EXPECT_TRUE(font.version1());
  // Exactly the three samples described. The version 2 font above has a terminal "EOS" entry
  // besides its own samples, this one has none.
  ASSERT_EQ(font.samples.size(), 3u);
  // Names come from "snam", cut to 19 characters.
  EXPECT_EQ(font.samples[0].name, "rom piano");
  // The first 19 characters are "a name longer than" and a space. The trailing space is then
  // removed, leaving 18.
  EXPECT_EQ(font.samples[1].name, "a name longer than");
  EXPECT_EQ(font.samples[2].name, "tail");
  // Samples before the first one that starts at 0 are in the ROM.
  EXPECT_EQ(font.samples[0].sample_type, SF_SAMPLE_ROM | SF_SAMPLE_MONO);
  EXPECT_EQ(font.samples[1].sample_type, SF_SAMPLE_MONO);
  EXPECT_EQ(font.samples[2].sample_type, SF_SAMPLE_MONO);
  for (const SoundFontSample& s : font.samples) {
    EXPECT_EQ(s.sample_rate, 44100u);
    EXPECT_EQ(s.recorded_key, 60);
    EXPECT_EQ(s.pitch_correction, 0);
  }
  EXPECT_EQ(preset_layer_counts(font), (std::vector<int>{1, 0}));

  finish_sample_headers(&font);
  // finish_sample_headers moves version 1 loop points: the start goes from 5 to 5 + 1 and the end
  // from 45 to 45 + 2. The version 2 font above kept its loops.
  EXPECT_EQ(font.samples[1].loop_start, 6u);
  EXPECT_EQ(font.samples[1].loop_end, 47u);
  EXPECT_EQ(font.samples[0].data_size, 0);  // ROM
  // 50 frames and 46 of padding, up to where the next sample starts.
  EXPECT_EQ(font.samples[1].data_size, 96);
}

TEST(SoundFontReader, RejectsFilesThatAreNotSoundFonts) {
  // The byte strings are given explicit lengths because the size field contains zero bytes, at
  // which a plain C string would end. The eight-byte case stops before the form type, so it passes
  // the RIFF check and fails the SoundFont one.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "f: *** not a RIFF file"},
      {std::string("RIFX\4\0\0\0sfbk", 12), "f: *** not a RIFF file"},
      {std::string("RIFF\4\0\0\0sfbx", 12), "f: *** not a SoundFont file"},
      {std::string("RIFF\4\0\0\0", 8), "f: *** not a SoundFont file"},
      {std::string("RIFF\4\0\0\0WAVE", 12), "f: *** not a SoundFont file"},
  };
  for (const Case& c : cases) {
    CaptureInterface capture;
    CaptureScope scope(capture);
    SoundFontFile font;
    Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(read_bytes(&font, bytes), -1) << c.message;
    // Exactly one message, so a rejected file must not go on to produce further complaints.
    ASSERT_EQ(capture.messages.size(), 1u) << capture.all_text();
    EXPECT_EQ(capture.messages[0].type, MSG_ERROR);
    EXPECT_EQ(capture.messages[0].text, c.message);
  }
}

TEST(SoundFontReader, ReadsAroundUnknownChunks) {
  // The messages differ by level: an unknown chunk at level 0 is reported with its size, a list
  // type at level 1 with the id alone. Unprintable characters in an id appear as dots, so bytes 1
  // and 27 before "ab" give "..ab".
  struct Case {
    const char* extra;
    const char* message;
  } cases[] = {
      {R"(, "chunks": [{"type": "XTRA", "data": "hello!", "before": "pdta"}])",
       "f: *** illegal id in level 1: XTRA"},
      {R"(, "chunks": [{"type": "\u0001\u001bab", "data": "", "before": "sdta"}])",
       "f: *** illegal id in level 1: ..ab"},
      {R"(, "chunks": [{"id": "junk", "data": "ab", "before": "sdta"}])",
       "f: *** illegal id in level 0: junk    2"},
      {R"(, "chunks": [{"id": "tail", "data": "abcd"}])", "f: *** illegal id in level 0: tail    4"},
  };
  SoundFontFile reference;
  ASSERT_EQ(read_bytes(&reference, make_font(test_font_json())), 0);
  for (const Case& c : cases) {
    Bytes bytes = make_font(test_font_json(c.extra));
    CaptureInterface capture;
    CaptureScope scope(capture);
    SoundFontFile font;
    ASSERT_EQ(read_bytes(&font, bytes), 0);
    EXPECT_EQ(warning_count(capture), 1) << capture.all_text();
    EXPECT_TRUE(capture.has_message(c.message)) << capture.all_text();
    // The first line of the summary is dropped because a chunk inserted ahead of the sample data
    // moves its position. Presets, instruments and samples must be the same as without the extra
    // chunk.
    EXPECT_EQ(summary(font).substr(summary(font).find('\n')),
              summary(reference).substr(summary(reference).find('\n')))
        << c.message;
  }
}

TEST(SoundFontReader, BoundsBagAndGeneratorIndexes) {
  // A list keeps the layers read before the bad index. With Lead's bag patched to 2 and Kit's
  // still 1, Lead has 1 - 2 = -1 layers and gets none, while Kit keeps its two. With the terminal
  // generator index at 40, only Kit's second layer ends there, so Kit keeps one.
  struct Case {
    const char* extra;
    const char* message;
    std::vector<int> preset_layers;
    std::vector<int> instrument_layers;
    // Index of the one record that must have layers_damaged set. The loops below compare it with
    // each index, so -1 matches nothing and requires every flag to be clear, as when a whole chunk
    // is left out.
    int damaged_preset;      // -1: none
    int damaged_instrument;  // -1: none
  } cases[] = {
      // The next preset's bag index is below this one's.
      {R"(, "patches": [{"chunk": "phdr", "record": 0, "field": "bag", "value": 2}])",
       "f: illegal layer numbers -1", {0, 2, 0}, {3, 1, 0}, 0, -1},
      // The terminal preset points past the bag list.
      {R"(, "patches": [{"chunk": "phdr", "record": -1, "field": "bag", "value": 9}])",
       "f: illegal bag index 4 (4 bags)", {1, 2, 0}, {3, 1, 0}, 1, -1},
      // The terminal bag points past the generator list.
      {R"(, "patches": [{"chunk": "pbag", "record": -1, "field": "gen", "value": 40}])",
       "f: illegal generator index 40 (5 generators)", {1, 1, 0}, {3, 1, 0}, 1, -1},
      // A bag's generators end before they start.
      {R"(, "patches": [{"chunk": "pbag", "record": 1, "field": "gen", "value": 4}])",
       "f: illegal list numbers -2", {1, 0, 0}, {3, 1, 0}, 1, -1},
      {R"(, "patches": [{"chunk": "ibag", "record": -1, "field": "gen", "value": 200}])",
       "f: illegal generator index 200 (9 generators)", {1, 2, 0}, {3, 0, 0}, -1, 1},
      {R"(, "patches": [{"chunk": "inst", "record": -1, "field": "bag", "value": 65535}])",
       "f: illegal bag index 5 (5 bags)", {1, 2, 0}, {3, 1, 0}, -1, 1},
      {R"(, "omit": ["pbag"])", "f: *** illegal bags / gens", {0, 0, 0}, {0, 0, 0}, -1, -1},
      {R"(, "omit": ["igen"])", "f: *** illegal bags / gens", {0, 0, 0}, {0, 0, 0}, -1, -1},
  };
  for (const Case& c : cases) {
    Bytes bytes = make_font(test_font_json(c.extra));
    CaptureInterface capture;
    CaptureScope scope(capture);
    SoundFontFile font;
    ASSERT_EQ(read_bytes(&font, bytes), 0) << c.message;
    EXPECT_EQ(warning_count(capture), 1) << capture.all_text();
    EXPECT_TRUE(capture.has_message(c.message)) << c.message << "\n" << capture.all_text();
    EXPECT_EQ(preset_layer_counts(font), c.preset_layers) << c.message;
    EXPECT_EQ(instrument_layer_counts(font), c.instrument_layers) << c.message;
    for (size_t i = 0; i < font.presets.size(); ++i)
      EXPECT_EQ(font.presets[i].layers_damaged, static_cast<int>(i) == c.damaged_preset)
          << c.message << " preset " << i;
    for (size_t i = 0; i < font.instruments.size(); ++i)
      EXPECT_EQ(font.instruments[i].layers_damaged, static_cast<int>(i) == c.damaged_instrument)
          << c.message << " instrument " << i;
  }
}

TEST(SoundFontReader, SampleReadsStayInsideTheSampleData) {
  Bytes bytes = make_font(test_font_json());
  SoundFontFile font;
  ASSERT_EQ(read_bytes(&font, bytes), 0);
  struct Case {
    // Ranges are half-open and in frames, so 391..392 is the last frame of 392 and 5..5 is a valid
    // empty read. The signed 64-bit type lets a case pass -1 or 2 to the power 40 without
    // wrapping.
    int64_t start, end;
    bool ok;
  } cases[] = {
      {0, 200, true},   {246, 346, true}, {0, 392, true},   {391, 392, true}, {5, 5, true},
      {0, 393, false},  {-1, 10, false},  {100, 50, false}, {392, 393, false},
      {0, int64_t{1} << 40, false},
  };
  for (const Case& c : cases) {
    CaptureInterface capture;
    CaptureScope scope(capture);
    // Starts with three values so that a failed read has to empty the vector, not just leave it
    // alone.
    std::vector<int16_t> frames(3, 7);
    EXPECT_EQ(read_soundfont_samples(bytes, font.sample_data, c.start, c.end, &frames, "f"), c.ok)
        << c.start << ".." << c.end;
    EXPECT_EQ(frames.size(), c.ok ? static_cast<size_t>(c.end - c.start) : 0u);
    EXPECT_EQ(warning_count(capture), c.ok ? 0 : 1) << capture.all_text();
  }

  // A header whose end lies past the data cannot be read.
  {
    Bytes bad = make_font(
        test_font_json(R"(, "patches": [{"chunk": "shdr", "record": 1, "field": "end",
                           "value": 100000}])"));
    SoundFontFile f;
    // The read itself accepts the oversized end. The range is checked against the sample data only
    // when the frames are asked for.
    ASSERT_EQ(read_bytes(&f, bad), 0);
    CaptureInterface capture;
    CaptureScope scope(capture);
    std::vector<int16_t> frames;
    EXPECT_FALSE(read_soundfont_samples(bad, f.sample_data, f.samples[1].start, f.samples[1].end,
                                        &frames, "f"));
    EXPECT_TRUE(capture.has_message("f: samples 246..100000 lie outside the sample data (392 frames)"))
        << capture.all_text();
  }
  // A "smpl" size past its list is held to the list; the rest still reads.
  {
    Bytes bad = make_font(test_font_json(R"(, "sizes": {"smpl": 100000})"));
    CaptureInterface capture;
    CaptureScope scope(capture);
    SoundFontFile f;
    ASSERT_EQ(read_bytes(&f, bad), 0);
    EXPECT_TRUE(capture.has_message("f: *** smpl chunk runs past the end of its list"))
        << capture.all_text();
    // The claimed 100000 bytes are cut back to the 784 that the list really holds.
    EXPECT_EQ(f.sample_data.size, 392 * 2);
    EXPECT_EQ(summary(f), summary(font));
  }
}

// Fonts whose size fields claim far more than the file holds.
TEST(SoundFontReader, SizeFieldsNeverSizeAllocations) {
  // Sizes are printed as signed 32-bit numbers, so 4294967295 appears as -1 in the last message.
  struct Case {
    const char* extra;
    const char* message;
  } cases[] = {
      {R"(, "sizes": {"pdta": 4294967000})", "f: *** pdta list runs past the end of the file"},
      {R"(, "sizes": {"phdr": 4294967000})", "f: *** phdr chunk runs past the end of its list"},
      {R"(, "sizes": {"sdta": 4000000000, "smpl": 3999999990})",
       "f: *** sdta list runs past the end of the file"},
      {R"(, "sizes": {"INFO": 2147483647, "INAM": 2147483600})",
       "f: *** INFO list runs past the end of the file"},
      {R"(, "chunks": [{"id": "huge", "data": "ab"}], "sizes": {"huge": 4294967295})",
       "f: *** illegal id in level 0: huge   -1"},
  };
  for (const Case& c : cases) {
    Bytes bytes = make_font(test_font_json(c.extra));
    // The same font takes all three ways in. Mode 2 has no seek, so the reader cannot jump over
    // data there.
    for (int mode = 0; mode < 3; ++mode) {  // bytes, seekable stream, plain stream
      CaptureInterface capture;
      CaptureScope scope(capture);
      SoundFontFile font;
      TestStream stream(bytes, mode == 1);
      // Reset, switch on, read, switch off: only the read itself, with the messages it logs, falls
      // inside the measured window.
      largest_allocation = 0;
      tracking = true;
      int rc = mode == 0 ? read_bytes(&font, bytes) : read_stream(&font, &stream);
      tracking = false;
      EXPECT_EQ(rc, 0);
      // The claims run to about two gigabytes and more, so a buffer sized from any of them would
      // far exceed 128 KB.
      EXPECT_LT(largest_allocation.load(), size_t{128 * 1024}) << c.message << " mode " << mode;
      EXPECT_TRUE(capture.has_message(c.message)) << mode << "\n" << capture.all_text();
      // Whatever size was claimed, the recorded sample range must end inside the real file.
      EXPECT_LE(font.sample_data.position + font.sample_data.size,
                static_cast<int64_t>(bytes.size()));
    }
  }
}

// A bigger font cut at every 1 KB step (and between steps, inside records):
// no crash, no hang, nothing recorded beyond the cut, allocations bounded by
// what was read, and the stream path reads what the in-place path reads.
TEST(SoundFontReader, TruncatedFontsReadSafely) {
  std::ostringstream json;
  json << R"({"name": "cut", "samples": [)";
  // Six samples of 700 frames and 46 of padding take 6 * 746 * 2 = 8952 bytes, so several cuts
  // land inside the sample data.
  for (int i = 0; i < 6; ++i)
    json << (i ? "," : "") << R"({"name": "s)" << i << R"(", "frames": 700, "period": )"
         << 20 + i << "}";
  json << R"(], "instruments": [)";
  for (int i = 0; i < 40; ++i)
    json << (i ? "," : "") << R"({"name": "inst )" << i
         << R"(", "layers": [{"pan": 100, "keyRange": [0, 60], "sampleID": )" << i % 6
         << R"(}, {"keyRange": [61, 127], "sampleID": )" << (i + 1) % 6 << "}]}";
  json << R"(], "presets": [)";
  for (int i = 0; i < 40; ++i)
    json << (i ? "," : "") << R"({"name": "preset )" << i << R"(", "preset": )" << i
         << R"(, "layers": [{"chorusEffectsSend": 200}, {"instrument": )" << i << "}]}";
  json << "]}";
  Bytes full = make_font(json.str());
  // Guards the test itself: a font that came out too small would leave few cuts to try.
  ASSERT_GT(full.size(), 8000u);
  SoundFontFile complete;
  ASSERT_EQ(read_bytes(&complete, full), 0);

  // Steps of 1024 from 0 give even offsets. Starting at 517 makes each cut odd, so it can split a
  // two-byte value.
  for (size_t phase : {size_t{0}, size_t{517}}) {
    // Running to 1024 past the end makes sure each phase has a cut at or beyond the full size, so
    // the comparison with the complete font below is reached.
    for (size_t cut = phase; cut <= full.size() + 1024; cut += 1024) {
      Bytes part(full.begin(), full.begin() + std::min(cut, full.size()));
      CaptureInterface capture;
      CaptureScope scope(capture);
      SoundFontFile in_place, streamed;
      largest_allocation = 0;
      tracking = true;
      int rc = read_bytes(&in_place, part);
      // Without seek, the stream path has to get past the sample data by reading, and must still
      // give the same result as the bytes in memory.
      TestStream stream(part, false);
      int stream_rc = read_stream(&streamed, &stream);
      tracking = false;
      ASSERT_EQ(rc, stream_rc) << cut;
      // Twelve bytes hold "RIFF", the size and the form type. Any cut after that counts as a
      // readable font with less in it, not as a failure.
      EXPECT_EQ(rc, part.size() >= 12 ? 0 : -1) << cut;
      // One limit for both readings, in proportion to the input. The fixed 64 KB covers small
      // buffers and messages when the part is tiny or empty.
      EXPECT_LE(largest_allocation.load(), 4 * part.size() + 64 * 1024) << cut;
      EXPECT_EQ(summary(in_place), summary(streamed)) << cut;
      EXPECT_LE(in_place.sample_data.position + in_place.sample_data.size,
                static_cast<int64_t>(part.size()));
      // A cut may lose presets but not add any, which the loop below relies on when it indexes
      // `complete` with the same i.
      EXPECT_LE(in_place.presets.size(), complete.presets.size());
      for (size_t i = 0; i < in_place.presets.size(); ++i)
        EXPECT_LE(in_place.presets[i].layers.size(), complete.presets[i].layers.size());
      // Comes after the two readings have been compared. It sets fields that summary() does not
      // print, so the later comparison with `complete` still holds.
      finish_sample_headers(&in_place);
      // The return values are ignored on purpose: with the data cut off many ranges are out of
      // reach, and the point is that each call returns.
      std::vector<int16_t> frames;
      for (const SoundFontSample& s : in_place.samples)
        read_soundfont_samples(part, in_place.sample_data, s.start, s.end, &frames, "f");
      if (cut >= full.size()) {
        EXPECT_EQ(summary(in_place), summary(complete));
      }
    }
  }
}

// Reading through a stream skips the sample data instead of reading it, and
// a sample range is then read from where the data lie.
TEST(SoundFontReader, StreamReadSkipsSampleData) {
  // The first sample alone takes 4,000,000 bytes, so the 64 KB limit on delivered bytes can hold
  // only if the reader seeks past it.
  Bytes bytes = make_font(R"({
    "samples": [{"name": "long", "wave": "constant", "value": 77, "frames": 2000000},
                {"name": "short", "data": [5, -6, 7]}],
    "instruments": [{"name": "I", "layers": [{"sampleID": 0}]}],
    "presets": [{"name": "P", "layers": [{"instrument": 0}]}]
  })");
  TestStream stream(bytes, true);
  SoundFontFile font;
  ASSERT_EQ(read_stream(&font, &stream), 0);
  EXPECT_LT(stream.delivered, size_t{64 * 1024});
  // Both samples with 46 frames of padding each, two bytes a frame: 4000190 bytes.
  EXPECT_EQ(font.sample_data.size, (2000000 + 46 + 3 + 46) * 2);
  ASSERT_EQ(font.samples.size(), 3u);

  // Wraps the same stream again. Its position is wherever the font read left it, so each sample
  // read has to seek to its own range.
  OpenedFile file;
  file.stream = &stream;
  std::vector<int16_t> frames;
  const SoundFontSample& s = font.samples[1];
  ASSERT_TRUE(read_soundfont_samples(&file, font.sample_data, s.start, s.end, &frames, "f"));
  EXPECT_EQ(frames, (std::vector<int16_t>{5, -6, 7}));
  // The last ten frames of the first sample. They lie before the range just read, so the stream
  // must also go backwards.
  ASSERT_TRUE(read_soundfont_samples(&file, font.sample_data, 1999990, 2000000, &frames, "f"));
  EXPECT_EQ(frames, std::vector<int16_t>(10, 77));
  CaptureInterface capture;
  CaptureScope scope(capture);
  // The short sample ends at frame 2000049 of 2000095. Adding 1000 goes beyond the 46 frames of
  // padding, which a smaller overrun would have stayed within.
  EXPECT_FALSE(read_soundfont_samples(&file, font.sample_data, s.start, s.end + 1000, &frames,
                                      "f"));
  EXPECT_EQ(warning_count(capture), 1);
}

TEST(SoundFontReader, CorpusFonts) {
  REQUIRE_CORPUS();
  // Expected values for fonts kept on disk, which check the reader against files that the script
  // above did not write.
  struct Case {
    const char* path;
    int minor;
    const char* bank_name;
    size_t presets, instruments, samples;  // records, with the terminal one
    int rom_samples;
    int drum_presets;
    int64_t smpl_position, smpl_size;
    const char* first_preset;
  } cases[] = {
      {"instruments/sf_GMbank.sf2", 1, "GM GS Bank", 330, 219, 489, 0, 10, 188, 3990690,
       "Piano 1"},
      {"external/sf2/VintageDreamsWaves-v2.sf2", 0, "Vintage Dreams Waves v 2.0", 137, 239, 125,
       1, 8, 464, 252534, "Space Flute"},
      {"external/sf2/spec-test/sf_spec_test.sf2", 1, "SoundFont Spec Implementation Test v3.1",
       8, 29, 47, 0, 0, 302, 1447660, "initial-FC"},
  };
  for (const Case& c : cases) {
    std::string path = corpus_dir() + "/" + c.path;
    CaptureInterface capture;
    CaptureScope scope(capture);
    SoundFontFile font;
    ASSERT_EQ(open_soundfont_file(&font, path.c_str(), 1), 0) << path;
    // The opened file stays with the font, and the sample read further down goes through it.
    EXPECT_NE(font.file, nullptr);
    EXPECT_EQ(warning_count(capture), 0) << capture.all_text();
    EXPECT_EQ(font.version_major, 2);
    EXPECT_EQ(font.version_minor, c.minor);
    EXPECT_EQ(font.bank_name, c.bank_name);
    ASSERT_EQ(font.presets.size(), c.presets) << path;
    EXPECT_EQ(font.instruments.size(), c.instruments);
    EXPECT_EQ(font.samples.size(), c.samples);
    EXPECT_EQ(font.presets.front().name, c.first_preset);
    EXPECT_EQ(font.presets.back().name, "EOP");
    EXPECT_EQ(font.instruments.back().name, "EOI");
    EXPECT_EQ(font.samples.back().name, "EOS");
    EXPECT_EQ(std::count_if(font.samples.begin(), font.samples.end(),
                            [](const SoundFontSample& s) { return s.sample_type & SF_SAMPLE_ROM; }),
              c.rom_samples);
    EXPECT_EQ(std::count_if(font.presets.begin(), font.presets.end(),
                            [](const SoundFontPreset& p) { return p.bank == 128; }),
              c.drum_presets);
    EXPECT_EQ(font.sample_data.position, c.smpl_position);
    EXPECT_EQ(font.sample_data.size, c.smpl_size);
    // Leaves out the terminal preset, which has no layers. Writing i + 1 < size() also avoids the
    // wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < font.presets.size(); ++i) {
      EXPECT_FALSE(font.presets[i].layers_damaged);
      EXPECT_GT(font.presets[i].layer_count(), 0) << font.presets[i].name;
    }

    // The first file sample, read through the open file, matches its bytes.
    const SoundFontSample* s = nullptr;
    // ROM samples are passed over because their frames are not in the file, so there would be no
    // bytes to compare.
    for (const SoundFontSample& x : font.samples)
      if (!(x.sample_type & SF_SAMPLE_ROM)) {
        s = &x;
        break;
      }
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> frames;
    ASSERT_TRUE(read_soundfont_samples(font.file.get(), font.sample_data, s->start, s->end,
                                       &frames, path.c_str()));
    Bytes raw = read_whole_file(path);
    ASSERT_EQ(frames.size(), s->end - s->start);
    // A byte offset: start counts two-byte frames from the beginning of the sample data, while
    // position counts bytes from the beginning of the file.
    size_t at = static_cast<size_t>(c.smpl_position) + 2 * s->start;
    // Every 97th frame is rebuilt from its bytes, low byte first, and the cast restores the sign:
    // 0x2E and 0xFB give 64302, which becomes -1234.
    for (size_t i = 0; i < frames.size(); i += 97)
      ASSERT_EQ(frames[i], static_cast<int16_t>(raw[at + 2 * i] | raw[at + 2 * i + 1] << 8)) << i;
  }
}

}  // namespace
