// The real MOD modules of the corpus: every one loads with what its header
// says (checked against a header parse of its own here).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

namespace {

// Directory iteration comes in no set order, so the paths are sorted to keep runs and their
// failures in the same order. The extension is matched with its dot and exact case.
std::vector<std::string> files_in(const std::string& folder, const std::string& extension) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir() + "/" + folder))
    if (entry.path().extension() == extension) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// High byte first: bytes 0x01, 0x02 give 258. There is no bounds check, so the caller must make
// sure that at + 1 is inside the file.
uint32_t be16(const Bytes& b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }

// What a 31-sample MOD header says, read straight from the offsets.
struct ModHeader {
  std::string title;
  int song_length = 0;
  std::vector<uint16_t> orders;
  struct Sample {
    uint32_t length, loop_start, loop_length;
    int volume, finetune;
  } samples[31];
};

// Reads up to byte 1079 unchecked, so the file's size has to be tested before the call.
ModHeader parse(const Bytes& b) {
  ModHeader h;
  // The title ends at the first zero byte or after 20 bytes; trailing spaces are then dropped.
  for (size_t i = 0; i < 20 && b[i]; ++i) h.title += static_cast<char>(b[i]);
  while (!h.title.empty() && h.title.back() == ' ') h.title.pop_back();
  for (int i = 0; i < 31; ++i) {
    const size_t at = 20 + 30 * static_cast<size_t>(i);
    // Lengths and loop points are stored in 16-bit words, so a stored 20 means 40 bytes. The
    // finetune stays a raw nibble, 0 to 15.
    h.samples[i] = {be16(b, at + 22) * 2, be16(b, at + 26) * 2, be16(b, at + 28) * 2,
                    b[at + 25], b[at + 24] & 15};
  }
  h.song_length = b[950];
  for (size_t i = 0; i < 128; ++i) h.orders.push_back(b[952 + i]);
  return h;
}

}  // namespace

TEST(ModCorpus, EveryModLoadsAsItsHeaderSays) {
  REQUIRE_CORPUS();
  int loaded = 0;
  for (const std::string& path : files_in("songs/mod", ".mod")) {
    const Bytes file = read_file(path);
    ASSERT_GT(file.size(), 1084u) << path;
    if (std::equal(file.begin(), file.begin() + 17, "Extended Module: ")) {
      // An XM file under a MOD's name: recognised for what it is.
      ByteReader in(file.data(), file.size());
      const ModuleLoader* loader = module_recognise(in);
      ASSERT_NE(loader, nullptr) << path;
      EXPECT_STREQ(loader->type_name, "XM") << path;
      continue;
    }
    const ModHeader h = parse(file);
    ModulePtr m = load_bytes(file, 32);
    ASSERT_TRUE(m) << path << ": " << module_error_text(last_load_error());
    ++loaded;
    EXPECT_EQ(m->name, h.title) << path;
    EXPECT_EQ(m->format_name, "Protracker") << path;
    EXPECT_EQ(m->channel_count, 4) << path;
    EXPECT_EQ(m->sample_count, 31) << path;
    EXPECT_EQ(m->position_count, h.song_length) << path;
    EXPECT_EQ(m->positions, std::vector<uint16_t>(h.orders.begin(),
                                                  h.orders.begin() + h.song_length))
        << path;
    // The patterns and the sample data fill the file exactly.
    uint64_t data = 0;
    for (const auto& s : h.samples) data += s.length;
    // A pattern takes 64 rows * 4 channels * 4 bytes = 1024 bytes. An exact sum also proves the
    // pattern count, since one pattern too many would take its bytes from the samples.
    EXPECT_EQ(1084 + uint64_t{m->pattern_count} * 1024 + data, file.size()) << path;
    EXPECT_EQ(m->track_total, m->pattern_count * 4) << path;

    size_t offset = 1084 + size_t{m->pattern_count} * 1024;
    for (int i = 0; i < 31; ++i) {
      const auto& hs = h.samples[i];
      const ModuleSample& s = m->samples[i];
      const std::string what = path + " sample " + std::to_string(i + 1);
      EXPECT_EQ(s.length, hs.length) << what;
      // The top bit is dropped before the cap: 0xC0 gives 64, 100 also gives 64, and 0x85 gives 5.
      EXPECT_EQ(s.volume, std::min(hs.volume & 0x7F, 64)) << what;
      // A loop length of one word (2 bytes) means no loop, and a start at or past the end of the
      // sample cancels it too.
      const bool loops = hs.loop_length > 2 && hs.loop_start < hs.length;
      EXPECT_EQ(s.looping(), loops) << what;
      if (loops) {
        EXPECT_EQ(s.loop_start, hs.loop_start) << what;
        // A loop running past the sample is cut at its end: start 4, loop length 100 and length 20
        // give an end of 20.
        EXPECT_EQ(s.loop_end, std::min(hs.loop_start + hs.loop_length, hs.length)) << what;
      }
      if (hs.length > 0) {
        // First and last frames are the file's signed bytes.
        EXPECT_EQ(s.data.front(), static_cast<int16_t>(file[offset] << 8)) << what;
        // The byte becomes the high half of a 16-bit frame, so 0xFF is -256. The index uses length
        // because data has padding after the last frame.
        EXPECT_EQ(s.data[s.length - 1], static_cast<int16_t>(file[offset + s.length - 1] << 8))
            << what;
      }
      // Moves on by the header's length, not the loaded one, so one wrong sample does not shift
      // the checks of those after it.
      offset += hs.length;
    }
    expect_well_formed(*m, path);

    ByteReader in(file.data(), file.size());
    EXPECT_EQ(module_read_title(in), h.title) << path;
  }
  // Keeps the test from passing on an empty folder; XM files skipped above do not count.
  EXPECT_GE(loaded, 12);
}
