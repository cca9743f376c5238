// The real XM files of the corpus load as their headers say, checked against
// a walk of the file of its own here (header, pattern sizes, instrument and
// sample headers, sample data up to the file's end), and play for as long as
// their patterns say.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "readers/midi_event.h"
#include "readers/modules/module_error.h"
#include "readers/modules/module_hooks.h"
#include "readers/modules/player_bridge.h"
#include "readers/song_hooks.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

// Neither reader checks the range, so callers must keep the offset and the bytes after it inside
// the file.
uint32_t le16(const Bytes& b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// The text ends at the first zero byte or at the field's width, then loses trailing spaces and
// control characters. The cast to unsigned keeps bytes from 0x80 up, which could otherwise count
// as negative and be stripped.
std::string trimmed(const Bytes& b, size_t at, size_t width) {
  std::string text;
  for (size_t i = 0; i < width && b[at + i]; ++i) text += static_cast<char>(b[at + i]);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text;
}

struct XmFile {
  std::string title;
  int channels = 0, patterns = 0, song_length = 0;
  bool linear = false;
  std::vector<int> orders;
  std::vector<std::string> instrument_names;
  struct Sample {
    uint32_t length, loop_start, loop_end;  // frames
    int type, volume, panning;
    size_t data_at;                         // file offset of the delta data
  };
  std::vector<Sample> samples;
  size_t end = 0;  // where the walk stopped
};

// A version 1.04 file, walked by its sizes.
XmFile walk(const Bytes& b) {
  XmFile x;
  x.title = trimmed(b, 17, 20);
  x.song_length = static_cast<int>(le16(b, 64));
  x.channels = static_cast<int>(le16(b, 68));
  x.patterns = static_cast<int>(le16(b, 70));
  const uint32_t instruments = le16(b, 72);
  x.linear = le16(b, 74) & 1;
  for (int i = 0; i < x.song_length; ++i) x.orders.push_back(b[80 + static_cast<size_t>(i)]);
  // The header size is counted from its own field at offset 60, so the sum is where the patterns
  // begin.
  size_t at = 60 + le32(b, 60);
  // Each pattern is a header, whose first field is its own length, and the packed data, whose size
  // stands at offset 7.
  for (int p = 0; p < x.patterns; ++p) at += le32(b, at) + le16(b, at + 7);
  for (uint32_t i = 0; i < instruments; ++i) {
    x.instrument_names.push_back(trimmed(b, at + 4, 22));
    const uint32_t count = le16(b, at + 27);
    // An instrument without samples may have a shorter header that lacks this field, so it is read
    // only when there are samples.
    const uint32_t sample_header = count ? le32(b, at + 29) : 0;
    at += le32(b, at);
    // All sample headers of an instrument come before all of its sample data. Two cursors are
    // needed: `at` steps through the headers and `data` through the bytes they describe.
    size_t data = at + count * sample_header;
    for (uint32_t s = 0; s < count; ++s, at += sample_header) {
      const int type = b[at + 14];
      // The file counts bytes, the module frames; 16-bit samples halve, so 100 bytes become 50
      // frames.
      const uint32_t shift = (type & 0x10) ? 1 : 0;
      const uint32_t length = le32(b, at);
      // The file stores the loop's start and length. They are added before the shift, as halving
      // each first could lose a frame: 3 + 3 bytes end at frame 3, not 2.
      x.samples.push_back({length >> shift, le32(b, at + 4) >> shift,
                           (le32(b, at + 4) + le32(b, at + 8)) >> shift, type, b[at + 12],
                           b[at + 15], data});
      // Moves on by the unshifted byte count.
      data += length;
    }
    // The next instrument follows the sample data; without samples, `data` is still the end of the
    // instrument header.
    at = data;
  }
  x.end = at;
  return x;
}

int16_t first_frame(const Bytes& b, const XmFile::Sample& s, int index) {
  // The delta sum of the first frames, as 16-bit values.
  int16_t sum = 0;
  // Frame `index` is the sum of index + 1 deltas, so the sample must hold that many frames.
  for (int i = 0; i <= index; ++i) {
    if (s.type & 0x10)
      sum = static_cast<int16_t>(sum + static_cast<int16_t>(le16(b, s.data_at + 2 * size_t(i))));
    else
      sum = static_cast<int16_t>(sum + static_cast<int8_t>(b[s.data_at + size_t(i)]));
  }
  // The shift drops the high byte of an 8-bit sum, which gives the wrap-around of 8-bit addition:
  // 100 + 100 = 200 comes out as -56 x 256.
  return (s.type & 0x10) ? sum : static_cast<int16_t>(static_cast<uint16_t>(sum) << 8);
}

std::vector<std::string> xm_files() {
  std::vector<std::string> paths;
  for (const char* folder : {"songs/xm", "songs/mod"})
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir() + "/" + folder)) {
      const Bytes head = read_file(entry.path().string());
      // Files are picked by their signature, not by their extension; the size check comes first so
      // that the comparison stays inside the data.
      if (head.size() > 60 && std::equal(head.begin(), head.begin() + 17, "Extended Module: "))
        paths.push_back(entry.path().string());
    }
  // Directory order is unspecified; sorting keeps the order of the tests and their messages
  // stable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

TEST(XmCorpus, EveryFileLoadsAsItsHeadersSay) {
  REQUIRE_CORPUS();
  const std::vector<std::string> paths = xm_files();
  // Without this an empty corpus folder would pass, since the loop would check nothing.
  EXPECT_GE(paths.size(), 3u);
  bool saw_linear = false, saw_amiga = false;
  for (const std::string& path : paths) {
    const Bytes file = read_file(path);
    const XmFile x = walk(file);
    // Stops here if the walk went astray, because the values it gathered would then be no measure
    // for the loader.
    ASSERT_EQ(x.end, file.size()) << path << ": the walk does not end at the file's end";
    ModulePtr m = load_bytes(file, 32);
    ASSERT_TRUE(m) << path << ": " << module_error_text(last_load_error());
    expect_well_formed(*m, path);

    EXPECT_EQ(m->name, x.title) << path;
    EXPECT_NE(m->format_name.find("(XM format 1.04)"), std::string::npos) << m->format_name;
    EXPECT_EQ(m->channel_count, x.channels) << path;
    (x.linear ? saw_linear : saw_amiga) = true;
    EXPECT_EQ((m->flags & MODULE_LINEAR) != 0, x.linear) << path;
    // An order past the last pattern makes the loader add one empty pattern behind the others.
    const bool extra = std::any_of(x.orders.begin(), x.orders.end(),
                                   [&](int o) { return o >= x.patterns; });
    EXPECT_EQ(m->pattern_count, x.patterns + (extra ? 1 : 0)) << path;
    ASSERT_EQ(m->position_count, x.song_length) << path;
    // With 10 patterns and an order of 12 the count is 11 and the position must be 10, the added
    // pattern. Without such an order the minimum changes nothing.
    for (int i = 0; i < x.song_length; ++i)
      EXPECT_EQ(m->positions[i], std::min(x.orders[i], m->pattern_count - (extra ? 1 : 0)))
          << path << " position " << i;

    ASSERT_EQ(m->instrument_count, x.instrument_names.size()) << path;
    for (size_t i = 0; i < x.instrument_names.size(); ++i)
      EXPECT_EQ(m->instruments[i].name, x.instrument_names[i]) << path << " instrument " << i;
    ASSERT_EQ(m->sample_count, x.samples.size()) << path;
    for (size_t i = 0; i < x.samples.size(); ++i) {
      const XmFile::Sample& h = x.samples[i];
      const ModuleSample& s = m->samples[i];
      const std::string what = path + " sample " + std::to_string(i);
      EXPECT_EQ(s.length, h.length) << what;
      EXPECT_EQ(s.volume, std::min(h.volume, 64)) << what;
      EXPECT_EQ(s.panning, h.panning) << what;
      // A loop counts only if its type bits are set, it is not empty and it starts inside the
      // sample; an end past the data is cut to the length below.
      const bool loops = (h.type & 3) != 0 && h.loop_end > h.loop_start &&
                         h.loop_start < h.length;
      EXPECT_EQ(s.looping(), loops) << what;
      if (loops) {
        EXPECT_EQ(s.loop_start, h.loop_start) << what;
        EXPECT_EQ(s.loop_end, std::min(h.loop_end, h.length)) << what;
        EXPECT_EQ((s.flags & SAMPLE_BIDI) != 0, (h.type & 2) != 0) << what;
      }
      if (h.length >= 2) {
        EXPECT_EQ(s.data[0], first_frame(file, h, 0)) << what;
        EXPECT_EQ(s.data[1], first_frame(file, h, 1)) << what;
      }
    }
    ByteReader in(file.data(), file.size());
    EXPECT_EQ(module_read_title(in), x.title) << path;
  }
  // The corpus has to cover both frequency tables, or one of them would go untested.
  EXPECT_TRUE(saw_linear);
  EXPECT_TRUE(saw_amiga);
}

namespace {

constexpr int32_t RATE = 32000;

// The playing time of an XM file, walked over its packed pattern data with
// the timing commands (F speed/tempo, B jump, D break in decimal digits, E6
// pattern loop, EE row delay) and the rule that the song plays once: it ends
// on a row it has played before (but for the repeats of a pattern loop); a
// break to a row past the next pattern's end starts it at row 0.  Seconds from
// the first row with a note to the end of the last row; `tempo` gets the
// last BPM.
double xm_seconds(const Bytes& b, int* tempo) {
  const int length = static_cast<int>(le16(b, 64));
  const int channels = static_cast<int>(le16(b, 68));
  const int patterns = static_cast<int>(le16(b, 70));
  int speed = static_cast<int>(le16(b, 76)), bpm = static_cast<int>(le16(b, 78));
  // Every pattern's cells, row by row.
  struct Cell {
    int note, effect, parameter;
  };
  std::vector<std::vector<Cell>> cells(static_cast<size_t>(patterns));
  std::vector<int> rows(static_cast<size_t>(patterns));
  size_t at = 60 + le32(b, 60);
  for (size_t p = 0; p < cells.size(); ++p) {
    rows[p] = static_cast<int>(le16(b, at + 5));
    // Taken before `at` moves, since both sizes are read from the pattern header.
    const size_t end = at + le32(b, at) + le16(b, at + 7);
    at += le32(b, at);
    while (at < end) {
      uint8_t f[5] = {};
      // With the high bit set, the low five bits tell which fields follow: 0x81 brings only a
      // note, 0x80 nothing. Without it the byte is the note itself and the other four fields
      // follow. Absent fields stay 0.
      const uint8_t c = b[at++];
      for (int k = 0; k < 5; ++k)
        if (!(c & 0x80)) f[k] = k ? b[at++] : c;
        else if (c & (1 << k)) f[k] = b[at++];
      cells[p].push_back({f[0], f[3], f[4]});
    }
  }
  double seconds = 0, first_note = -1;
  int position = 0, row = 0;
  std::vector<int> loop_row(static_cast<size_t>(channels), 0), loop_left(loop_row);
  std::set<std::pair<int, int>> played;
  while (position < length) {
    const size_t pattern = b[80 + static_cast<size_t>(position)];
    // An order without a pattern plays 64 empty rows.
    const int pattern_rows = pattern < cells.size() ? rows[pattern] : 64;
    // A break to a row the pattern does not have starts it at row 0.
    if (row >= pattern_rows) row = 0;
    if (!played.insert({position, row}).second) break;
    // -1 means no such command on this row, as 0 is a valid target.
    int jump = -1, brk = -1, delay = 0, loop_to = -1;
    bool note = false;
    for (int c = 0; c < channels && pattern < cells.size(); ++c) {
      const size_t k = static_cast<size_t>(row * channels + c);
      // A pattern with no or too little packed data counts as empty from here on.
      if (k >= cells[pattern].size()) break;
      const Cell& cell = cells[pattern][k];
      const int x = cell.parameter;
      // Notes run from 1 to 96; a key-off, 97, does not start the clock.
      if (cell.note && cell.note <= 96) note = true;
      if (cell.effect == 0xF && x && x < 32) speed = x;
      if (cell.effect == 0xF && x >= 32) bpm = x;
      if (cell.effect == 0xB) jump = x;
      // The two hex digits are read as decimal, so 0x32 breaks to row 32. A value that is not
      // decimal, such as 0x1F, is taken as it is, 31.
      if (cell.effect == 0xD) brk = (x < 160 && (x & 15) <= 9) ? (x >> 4) * 10 + (x & 15) : x;
      // The first delay on the row that is not zero counts.
      if (cell.effect == 0xE && (x >> 4) == 0xE && !delay) delay = x & 15;
      if (cell.effect == 0xE && (x >> 4) == 6) {
        const size_t ch = static_cast<size_t>(c);
        // Parameter 0 marks the loop's start. Otherwise the parameter is the number of repeats:
        // E62 jumps back with 2 left, again with 1 left, then goes on, so the rows play three
        // times.
        if ((x & 15) == 0) {
          loop_row[ch] = row;
        } else if (loop_left[ch] == 0) {
          loop_left[ch] = x & 15;
          loop_to = loop_row[ch];
        } else if (--loop_left[ch] > 0) {
          loop_to = loop_row[ch];
        }
      }
    }
    if (note && first_note < 0) first_note = seconds;
    // Speed and tempo commands of the row have been applied by now and hold for the whole of it.
    // Speed 6 with a delay of 1 lasts 12 ticks.
    seconds += speed * (1 + delay) * tracker_tick_seconds(bpm, RATE);
    if (loop_to >= 0) {
      // The rows about to be repeated are forgotten, or the check for rows already played would
      // end the song at the first pattern loop.
      for (int r = loop_to; r <= row; ++r) played.erase({position, r});
      row = loop_to;
    } else if (jump >= 0 || brk >= 0) {
      // A jump alone starts at row 0 and a break alone goes to the next position; together the
      // jump gives the position and the break the row.
      position = jump >= 0 ? jump : position + 1;
      row = brk >= 0 ? brk : 0;
      std::fill(loop_row.begin(), loop_row.end(), 0);
    } else if (++row >= pattern_rows) {
      ++position;
      row = 0;
      std::fill(loop_row.begin(), loop_row.end(), 0);
    }
  }
  *tempo = bpm;
  // With no note found first_note is still -1, and the time then counts from the start.
  return seconds - std::max(first_note, 0.0);
}

}  // namespace

TEST(XmCorpus, EveryFilePlaysItsLength) {
  REQUIRE_CORPUS();
  // The hooks must be in place before a song is loaded; the reset at the end keeps them from
  // reaching other tests.
  install_module_hooks();
  CaptureInterface capture;
  CaptureScope scope(capture);
  for (const std::string& path : xm_files()) {
    const Bytes file = read_file(path);
    auto song = load_song_bytes(file, RATE, path.c_str());
    ASSERT_TRUE(song) << path << "\n" << capture.all_text();
    std::vector<int32_t> notes, ends;
    std::vector<bool> channels(32);
    for (const MidiEvent& e : song->events) {
      if (e.type == ME_NOTEON) notes.push_back(e.time), channels[e.channel] = true;
      if (e.type == ME_ALL_NOTES_OFF) ends.push_back(e.time);
    }
    // front() and back() below need at least one entry in each list.
    ASSERT_FALSE(notes.empty()) << path;
    ASSERT_FALSE(ends.empty()) << path;
    EXPECT_GE(std::count(channels.begin(), channels.end(), true), 3) << path;
    int bpm = 0;
    const double expected = xm_seconds(file, &bpm);
    // Guards against a walk that ends early and agrees with an equally short song.
    EXPECT_GT(expected, 30) << path;
    // The all-notes-off stands a tick after the last row's end.
    const double seconds =
        (ends.back() - notes.front()) / double{RATE} - tracker_tick_seconds(bpm, RATE);
    EXPECT_NEAR(seconds, expected, 0.01) << path;
  }
  reset_song_hooks();
}
