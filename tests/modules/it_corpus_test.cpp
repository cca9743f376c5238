// The real Impulse Tracker modules of the corpus load with what their
// headers say, read here straight from the offsets: title, counts, orders,
// the channels the patterns use, pattern rows, sample lengths, loops and
// data, the song message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "it_fixture.h"
#include "readers/modules/it_loader.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

namespace {

// Loads each real Impulse Tracker module of the corpus and compares it with a second, much simpler
// reading of the same bytes. For each path from it_files, parse takes the counts, orders and
// offset tables from the header, and scan_pattern walks the packed rows to find the channels in
// use. The test then holds the loaded module against these and against the sample headers, which
// it reads in place. Offsets are followed as they stand, so this reading expects whole files;
// damaged ones have their own tests.
uint32_t le16(const Bytes& b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// Header values as the file has them. The three offset lists hold positions from the start of the
// file, and a pattern offset of 0 stands for an empty pattern.
struct ItFile {
  std::string title;
  uint32_t orders, instruments, samples, patterns, cwt, flags, special;
  std::vector<uint8_t> order_list;
  std::vector<uint32_t> instrument_at, sample_at, pattern_at;
  std::string message;
};

ItFile parse(const Bytes& b) {
  ItFile f;
  for (size_t i = 4; i < 30 && b[i]; ++i) f.title += static_cast<char>(b[i]);
  while (!f.title.empty() && f.title.back() == ' ') f.title.pop_back();
  f.orders = le16(b, 32);
  f.instruments = le16(b, 34);
  f.samples = le16(b, 36);
  f.patterns = le16(b, 38);
  f.cwt = le16(b, 40);
  f.flags = le16(b, 44);
  f.special = le16(b, 46);
  f.order_list.assign(b.begin() + 192, b.begin() + 192 + f.orders);
  // The tables follow the orders without padding: with 3 orders the first one starts at 195. The
  // position runs on from table to table, so they must be read in the order instruments, samples,
  // patterns.
  size_t at = 192 + f.orders;
  for (auto* table : {&f.instrument_at, &f.sample_at, &f.pattern_at}) {
    const uint32_t n = table == &f.instrument_at ? f.instruments
                       : table == &f.sample_at   ? f.samples
                                                 : f.patterns;
    for (uint32_t i = 0; i < n; ++i, at += 4) table->push_back(le32(b, at));
  }
  // Bit 0 of the special field says that there is a message; its length is at 54 and its offset at
  // 56.
  if ((f.special & 1) && le16(b, 54) != 0) {
    const size_t from = le32(b, 56);
    for (size_t i = from; i < from + le16(b, 54) && b[i]; ++i)
      f.message += b[i] == '\r' ? '\n' : static_cast<char>(b[i]);
  }
  return f;
}

// The channels a pattern's entries name, and its row count.
uint32_t scan_pattern(const Bytes& b, uint32_t at, uint64_t* channels) {
  const uint32_t rows = le16(b, at + 2);
  // An entry without bit 7 reuses the last mask of its channel, so the masks must outlive the row.
  std::vector<uint8_t> masks(64, 0);
  size_t p = at + 8;
  // Only a 0 entry ends a row, and the walk stops by the row count, not by the packed size.
  for (uint32_t row = 0; row < rows;) {
    const uint8_t entry = b.at(p++);
    if (entry == 0) {
      ++row;
      continue;
    }
    const int c = (entry - 1) & 63;
    *channels |= uint64_t{1} << c;
    if (entry & 0x80) masks[c] = b.at(p++);
    // Note, instrument and volume take one byte each and a command takes two, so mask 0x0F skips
    // 5. The high four bits repeat earlier values and take no bytes.
    p += (masks[c] & 1) + ((masks[c] >> 1) & 1) + ((masks[c] >> 2) & 1) + ((masks[c] >> 3) & 1) * 2;
  }
  return rows;
}

std::vector<std::string> it_files() {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir() + "/songs/it"))
    if (entry.path().extension() == ".it") paths.push_back(entry.path().string());
  // Directory order is unspecified; sorting gives the same sequence of reports on each run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

TEST(ItCorpus, EveryFileLoadsAsItsHeaderSays) {
  REQUIRE_CORPUS();
  int loaded = 0, packed = 0, sixteen = 0, with_instruments = 0;
  for (const std::string& path : it_files()) {
    const Bytes b = read_file(path);
    const ItFile f = parse(b);
    ModulePtr m = load_bytes(b, 32);
    ASSERT_TRUE(m) << path << ": " << module_error_text(last_load_error());
    ++loaded;
    expect_well_formed(*m, path);
    EXPECT_EQ(m->name, f.title) << path;
    EXPECT_NE(m->format_name.find("ImpulseTracker 2.1"), std::string::npos) << m->format_name;
    EXPECT_EQ(m->sample_count, f.samples) << path;
    EXPECT_EQ(m->pattern_count, f.patterns) << path;
    const bool instruments = f.flags & 4;
    with_instruments += instruments;
    EXPECT_EQ(m->instrument_count, instruments ? f.instruments : f.samples) << path;
    // Without instruments the count follows the samples, but instrument records exist only if flag
    // bit 3, linear slides, is set.
    EXPECT_EQ(m->instruments.size(), instruments || (f.flags & 8) ? m->instrument_count : 0u)
        << path;
    if (f.message.empty())
      EXPECT_FALSE(m->comment_text) << path;
    else
      EXPECT_EQ(m->comment_text, f.message) << path;

    // Orders up to the first end mark, without the skip marks.
    std::vector<uint16_t> positions;
    for (uint8_t o : f.order_list) {
      // An order equal to the pattern count is kept, as it names the empty pattern behind the
      // last: with 10 patterns, 10 stays and 11 ends the list.
      if (o == 255 || (o > f.patterns && o < 254)) break;
      if (o != 254) positions.push_back(o);
    }
    EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
              positions)
        << path;

    uint64_t channels = 0;
    for (uint32_t p = 0; p < f.patterns; ++p) {
      // An empty pattern has 64 rows and adds no channels.
      const uint32_t rows = f.pattern_at[p] ? scan_pattern(b, f.pattern_at[p], &channels) : 64;
      EXPECT_EQ(m->pattern_rows[p], rows) << path << " pattern " << p;
    }
    // Only channels in use are counted, across all patterns: entries on 0, 1 and 5 make three
    // channels, not six.
    EXPECT_EQ(m->channel_count, __builtin_popcountll(channels)) << path;
    EXPECT_EQ(m->track_total, m->channel_count * f.patterns) << path;

    for (uint32_t i = 0; i < f.samples; ++i) {
      const size_t at = f.sample_at[i];
      const std::string what = path + " sample " + std::to_string(i + 1);
      const uint8_t flags = b[at + 18];
      const uint32_t length = le32(b, at + 48), loop_begin = le32(b, at + 52),
                     loop_end = le32(b, at + 56), data = le32(b, at + 72);
      const ModuleSample& s = m->samples[i];
      int note_index = 0;
      // Linear slides turn the C5 speed into a finetune; otherwise the speed is half of it, so
      // 16726 gives 8363.
      EXPECT_EQ(s.speed, f.flags & 8 ? it_linear_finetune(le32(b, at + 60), &note_index)
                                     : static_cast<int32_t>(le32(b, at + 60) / 2))
          << what;
      EXPECT_EQ(s.length, data ? length : 0u) << what;
      // A loop counts only if it starts before both its end and the end of the sample.
      const bool loops = (flags & 0x10) && loop_begin < std::min(loop_end, length);
      EXPECT_EQ(s.looping(), loops) << what;
      if (loops) {
        EXPECT_EQ(s.loop_start, loop_begin) << what;
        EXPECT_EQ(s.loop_end, std::min(loop_end, length)) << what;
      }
      if (s.length == 0) continue;
      packed += (flags & 8) != 0;
      sixteen += (flags & 2) != 0;
      if (flags & 8) {
        // Packed data decodes to sound.
        EXPECT_TRUE(std::any_of(s.data.begin(), s.data.begin() + s.length,
                                [](int16_t v) { return v != 0; }))
            << what;
      } else {
        // Plain data: the first and last frames are the file's.
        const uint32_t last = s.length - 1;
        // Bit 0 at offset 46 marks signed data. Unsigned data has its top bit flipped: the 8-bit
        // middle 0x80 becomes 0x8000 and then 0.
        const uint16_t flip = b[at + 46] & 1 ? 0 : 0x8000;
        const auto frame = [&](uint32_t n) {
          const uint32_t v = flags & 2 ? le16(b, data + 2 * n) : uint32_t{b[data + n]} << 8;
          return static_cast<int16_t>(v ^ flip);
        };
        const int16_t first_frame = frame(0), last_frame = frame(last);
        EXPECT_EQ(s.data[0], first_frame) << what;
        // With a loop that ends early, the frames behind it are not held to the file's.
        if (!loops || loop_end >= length) EXPECT_EQ(s.data[last], last_frame) << what;
      }
    }

    ByteReader in(b.data(), b.size());
    EXPECT_EQ(module_read_title(in), f.title) << path;
  }
  EXPECT_EQ(loaded, 13);
  // The corpus covers what it is here for.
  EXPECT_GT(packed, 0);
  // Without these counts the branches above could go untested unnoticed.
  EXPECT_GT(sixteen, 0);
  EXPECT_GT(with_instruments, 0);
}
