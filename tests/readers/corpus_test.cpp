// Every MIDI file of the shared corpus loads cleanly, and its length agrees
// with a separate tick/tempo computation made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "instruments/tonebank.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "support/test_paths.h"

namespace {

// What the length depends on, read straight from the file: the tempo map,
// the first sounding note and the last event that makes a song event.
struct Timing {
  int divisions = 0;
  std::multimap<int64_t, int64_t> tempos;  // tick -> microseconds per quarter
  int64_t first_note = -1;
  int64_t last_event = 0;
};

// Reads four bytes, highest first. It checks no bounds, so the caller must know that p + 3 lies
// inside the data.
uint32_t u32(const Bytes& b, size_t p) {
  return (uint32_t{b[p]} << 24) | (uint32_t{b[p + 1]} << 16) | (uint32_t{b[p + 2]} << 8) | b[p + 3];
}

// Reads a variable-length number, seven bits to a byte, and moves p past it: 0x81 0x48 gives (1 <<
// 7) | 0x48 = 200. It returns false when the range ends or a fourth byte still has its top bit
// set; v then holds the bits read so far.
bool vlq(const Bytes& b, size_t& p, size_t end, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4 && p < end; ++i) {
    uint8_t c = b[p++];
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return true;
  }
  return false;
}

Timing scan(const Bytes& b) {
  Timing t;
  const int format = (b[8] << 8) | b[9];
  const int tracks = (b[10] << 8) | b[11];
  t.divisions = (b[12] << 8) | b[13];
  // Uses the stored header length instead of a fixed 14, so a longer header is skipped correctly.
  size_t p = 8 + u32(b, 4);
  int64_t track_start = 0;
  for (int n = 0; n < tracks && p + 8 <= b.size(); ++n) {
    // A chunk length that runs past the file is cut to the file's end.
    const size_t end = std::min(b.size(), p + 8 + u32(b, p + 4));
    p += 8;
    // Format 2 tracks play one after another, so each starts at the tick where the one before
    // ended; in other formats all tracks start at 0.
    int64_t tick = format == 2 ? track_start : 0;
    uint8_t status = 0;
    while (p < end) {
      uint32_t delta;
      if (!vlq(b, p, end, delta)) break;
      tick += delta;
      uint8_t c = b[p];
      if (c == 0xFF) {
        uint8_t type = b[p + 1];
        p += 2;
        uint32_t len;
        vlq(b, p, end, len);
        if (type == 0x51 && len >= 3) {
          t.tempos.emplace(tick, (int64_t{b[p]} << 16) | (b[p + 1] << 8) | b[p + 2]);
          // Tempo and time signature events extend the song; other meta events, end of track among
          // them, do not.
          t.last_event = std::max(t.last_event, tick);
        }
        if (type == 0x58) t.last_event = std::max(t.last_event, tick);
        p += len;
        if (type == 0x2F) break;
      } else if (c == 0xF0 || c == 0xF7) {
        ++p;
        uint32_t len;
        vlq(b, p, end, len);
        p += len;
      } else {
        // A byte without the top bit is already data and belongs to the last status seen in this
        // track (running status), so p must not move past it.
        if (c & 0x80) {
          status = c;
          ++p;
        }
        const int kind = status >> 4;
        const int size = (kind == 0xC || kind == 0xD) ? 1 : 2;
        // A note-on with velocity 0 is a note-off and does not end the lead-in.
        const bool note_on = kind == 0x9 && b[p + 1] != 0;
        p += size;
        // Tracks are scanned one by one, so a later track may still hold an earlier note.
        if (note_on && (t.first_note < 0 || tick < t.first_note)) t.first_note = tick;
        t.last_event = std::max(t.last_event, tick);
      }
    }
    track_start = tick;
    p = end;
  }
  return t;
}

// Samples from the first note to the last event, in floating point.  Without
// a note nothing ends the lead-in: the song has no length.
double expected_samples(const Timing& t, int rate) {
  if (t.first_note < 0) return 0;
  double samples = 0;
  // Half a second per quarter note, the tempo MIDI files have until one is set.
  int64_t tempo = 500000;
  int64_t tick = 0;
  const int64_t from = std::max<int64_t>(t.first_note, 0);
  // Adds the stretch from the current tick to `until` at the current tempo, leaving out what lies
  // before the first note. With 480 divisions and the default tempo, 480 ticks at 44100 Hz add 0.5
  // * 44100 = 22050 samples.
  auto add = [&](int64_t until) {
    int64_t a = std::max(tick, from);
    if (until > a) samples += double(until - a) * tempo / 1e6 / t.divisions * rate;
  };
  // The multimap keeps equal ticks in insertion order, so of several tempos at one tick the last
  // one counts and the others cover no time.
  for (const auto& [at, value] : t.tempos) {
    if (at > t.last_event) break;
    add(at);
    tick = std::max(tick, at);
    tempo = value;
  }
  add(t.last_event);
  return samples;
}

std::vector<std::string> corpus_songs() {
  std::vector<std::string> files;
  for (const char* dir : {"/songs/midi", "/external/midi-edge-cases"}) {
    std::error_code ec;
    // With the error code a missing directory yields no entries instead of an exception; the
    // caller's minimum file count then catches it.
    for (const auto& e : std::filesystem::directory_iterator(corpus_dir() + dir, ec))
      if (e.path().extension() == ".mid") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(CorpusSongs, LoadWithoutWarningsAndWithTheirTickTempoLength) {
  REQUIRE_CORPUS();
  const auto files = corpus_songs();
  ASSERT_GE(files.size(), 70u);
  // Which banks exist is the configuration's business: here all of them do.
  for (int bank = 0; bank < 128; ++bank) {
    alloc_bank(0, bank);
    alloc_bank(1, bank);
  }
  for (const std::string& path : files) {
    const Bytes bytes = read_file(path);
    CaptureInterface capture;
    capture.record.verbosity = LEVEL_DEBUG_DETAIL;
    std::unique_ptr<SongEvents> song;
    {
      CaptureScope scope(capture);
      song = load_song_bytes(bytes, 44100);
    }
    ASSERT_TRUE(song) << path;
    for (const auto& m : capture.messages)
      EXPECT_TRUE(m.type != MSG_WARNING && m.type != MSG_ERROR) << path << ": " << m.text;
    const Timing timing = scan(bytes);
    const double expected = expected_samples(timing, 44100);
    // Leaves room for rounding to whole samples: two, and one more for each tempo event, so a song
    // with three tempos may differ by five.
    const double allowance = 2.0 + static_cast<double>(timing.tempos.size());
    EXPECT_NEAR(song->total_samples, expected, allowance) << path;
    EXPECT_EQ(song->events.back().type, ME_EOT) << path;
    EXPECT_TRUE(std::is_sorted(song->events.begin(), song->events.end(),
                               [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; }))
        << path;
  }
  // The banks are global, so they are cleared before other tests run.
  clear_instrument_tables();
}
