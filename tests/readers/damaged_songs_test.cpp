// Damaged files: every prefix and thousands of byte mutations of real
// songs load or fail cleanly, and what loads is a well-formed event array.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/capture_interface.h"
#include "support/song_dump.h"

namespace {

// A refused file passes, since failing to load is a valid outcome for damaged input. A loaded one
// must be sorted and end in ME_EOT at exactly total_samples. The emptiness check has to come
// first, because back() on an empty vector is undefined.
void expect_well_formed(const Bytes& file, const char* what, size_t case_number) {
  auto song = load_song_bytes(file);
  if (!song) return;
  ASSERT_FALSE(song->events.empty()) << what << " " << case_number;
  EXPECT_EQ(song->events.back().type, ME_EOT) << what << " " << case_number;
  EXPECT_EQ(song->events.back().time, song->total_samples) << what << " " << case_number;
  EXPECT_TRUE(std::is_sorted(song->events.begin(), song->events.end(),
                             [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; }))
      << what << " " << case_number;
  for (const MidiEvent& e : song->events)
    if (is_channel_event(e.type)) {
      // Checked for channel events only, as other types may use the channel field for something
      // else.
      ASSERT_LT(e.channel, 32) << what << " " << case_number;
    }
}

// A song with a bit of everything the reader interprets.
Bytes busy_song() {
  Track conductor = {{0, meta_text(3, "Busy")}, {0, meta(0x51, {0x07, 0xA1, 0x20})},
                     {0, meta(0x58, {3, 2, 24, 8})}, {0, meta_text(6, "intro")},
                     {0, sysex({0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7})},
                     {0, sysex({0x43, 0x10, 0x4C, 0x08, 0x01, 0x0E, 0x00, 0xF7})},
                     {0, end_of_track()}};
  // Includes cases that are easy to get wrong: {38, 90} has no status byte and continues 0x99,
  // 0xF8 is a lone real-time byte between events, and both a velocity of 0 sent as note-off and a
  // velocity of 1 appear.
  Track notes = {{0, meta(0x21, {1})}, {0, {0xB9, 0, 127}}, {0, {0xC9, 16}}, {10, {0x99, 36, 100}},
                 {0, {38, 90}}, {5, meta_text(5, "la")}, {5, {0x89, 36, 0}}, {0, {0xF8}},
                 {0, {0xE3, 0, 64}}, {10, {0x93, 60, 1}}, {10, {0x83, 60, 0}}, {0, end_of_track()}};
  return smf_file(1, 96, {conductor, notes});
}

}  // namespace

TEST(DamagedSongs, EveryPrefixLoadsOrFailsCleanly) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  // Both ends count: length 0 is the empty file and the last length is the whole song.
  for (const Bytes& whole : {example_song(), busy_song()})
    for (size_t n = 0; n <= whole.size(); ++n)
      expect_well_formed(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)), "prefix", n);
}

TEST(DamagedSongs, MutatedBytesLoadOrFailCleanly) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  // A fixed seed gives the same mutations on each run, so the case number in a failure message is
  // enough to find the input again.
  std::mt19937 random(20261221);
  const Bytes originals[] = {example_song(), busy_song()};
  for (size_t i = 0; i < 3000; ++i) {
    Bytes file = originals[i % 2];
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      const size_t at = random() % file.size();
      // Replaces a byte, flips one bit, or writes 0xFF or 0x80. The last two matter to the parser:
      // 0xFF starts a meta event, and 0x80 keeps a variable-length number going.
      switch (random() % 3) {
        case 0: file[at] = static_cast<uint8_t>(random()); break;
        case 1: file[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        default: file[at] = (random() % 2) ? 0xFF : 0x80; break;
      }
    }
    expect_well_formed(file, "mutation", i);
  }
}
