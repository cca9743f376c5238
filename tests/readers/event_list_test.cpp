// The event list being built: ordering, its limits and the text table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "readers/event_list.h"
#include "readers/smf_reader.h"
#include "readers/song_info.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"

namespace {
// Fills the reader's shared event list, by hand or from MIDI bytes built in memory, and compares
// its order, counts and messages with values worked out separately. State lives in the global
// song_reader and in the text table, so tests that insert by hand call event_list_prepare first
// and event_list_release last. In between, begin_track sets the insertion point and the insert
// calls add events. Full lists and full text tables are reached on purpose, to pin down what is
// refused and what stays readable.
std::vector<MidiEvent> list_events() {
  std::vector<MidiEvent> out;
  const EventList& list = song_reader.list;
  // The head is a node without a song event, so the walk starts at its successor; -1 marks the
  // end.
  for (int32_t n = list.next(list.head()); n != -1; n = list.next(n)) out.push_back(list.node(n).event);
  return out;
}
}  // namespace

// Whatever the cursor and the order of arrival, the list equals a stable
// sort of the events by time: equal times keep their arrival order.
TEST(EventList, InsertionEqualsStableSortByTime) {
  std::mt19937 random(7);
  event_list_prepare();
  std::vector<MidiEvent> inserted;
  for (int track = 0; track < 40; ++track) {
    // Tracks 2, 5, 8 and so on continue after everything inserted so far; the others restart at
    // time 0 and must be merged into the existing events.
    int32_t time = begin_track(track, track % 3 != 2);
    for (int i = 0; i < 200; ++i) {
      // Mostly forward in time, sometimes backwards, often equal.
      int step = static_cast<int>(random() % 7) - 1;
      // The step runs from -1 to 5, so time moves by -10 to 50. From time 0 a step of -1 gives
      // -10, which is held at -5, so negative times do reach the list.
      time = std::max<int32_t>(-5, time + step * 10);
      MidiEvent e;
      e.time = time;
      e.type = ME_NOTEON;
      // Track number and loop index together make each event unique, so two swapped events of
      // equal time show up in the dump. Index 130 becomes b = 2 and channel = 1.
      e.a = static_cast<uint8_t>(track);
      e.b = static_cast<uint8_t>(i & 0x7F);
      e.channel = static_cast<uint8_t>(i >> 7);
      event_list_insert(e);
      // The list is expected to store a negative time as 0. The clamp comes after the insert so
      // that the list receives the raw value.
      e.time = std::max<int64_t>(0, e.time);
      inserted.push_back(e);
    }
  }
  std::stable_sort(inserted.begin(), inserted.end(),
                   [](const MidiEvent& x, const MidiEvent& y) { return x.time < y.time; });
  std::vector<MidiEvent> got = list_events();
  ASSERT_EQ(got.size(), inserted.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(dump_event(got[i]), dump_event(inserted[i])) << "at " << i;
  event_list_release();
}

TEST(EventList, HoldsAtMost524287NodesAndSaysSoOnce) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  event_list_prepare();
  MidiEvent e;
  e.type = ME_NOTEON;
  // Counting starts at 1 because the head already takes one node: MAX_SONG_EVENTS - 1 inserts fill
  // the list exactly.
  for (int32_t i = 1; i < MAX_SONG_EVENTS; ++i) {
    e.time = i;
    event_list_insert(e);
  }
  EXPECT_EQ(song_reader.list.count(), MAX_SONG_EVENTS);
  // A list that is exactly full has not overflowed; the flag and the message come with the first
  // refused insert.
  EXPECT_FALSE(song_reader.list.overflow());
  EXPECT_TRUE(capture.messages.empty());
  EXPECT_FALSE(song_reader.list.insert(e));
  EXPECT_FALSE(song_reader.list.insert(e));
  EXPECT_TRUE(song_reader.list.overflow());
  EXPECT_EQ(song_reader.list.count(), MAX_SONG_EVENTS);
  EXPECT_EQ(capture.count_containing("Maxmum number of events is exceeded"), 1);
  event_list_release();
}

TEST(EventList, SongWithTooManyEventsKeepsWhatFits) {
  Track t;
  t.reserve(600001);
  for (int i = 0; i < 300000; ++i) {
    // The pairs make 600000 note events, more than the list can hold, so the tail of the song is
    // refused while the message still appears once.
    t.push_back({1, {0x90, 60, 100}});
    t.push_back({0, {0x80, 60, 0}});
  }
  t.push_back({0, end_of_track()});
  CaptureInterface capture;
  CaptureScope scope(capture);
  auto song = load_song_bytes(smf_file(0, 480, {t}));
  ASSERT_TRUE(song);
  EXPECT_EQ(capture.count_containing("Maxmum number of events is exceeded"), 1);
  // Every node but the head, then ME_EOT.
  EXPECT_EQ(song->events.size(), static_cast<size_t>(MAX_SONG_EVENTS));
  EXPECT_EQ(song->events.back().type, ME_EOT);
}

TEST(EventList, TextTableHolds32766EntriesWithTheEmptyOne) {
  event_list_prepare();
  MidiEvent e;
  // Index 0 belongs to the empty string, so added texts get indices from 1 to MAX_SONG_TEXTS - 1.
  for (int i = 1; i < MAX_SONG_TEXTS; ++i) {
    ASSERT_NE(add_text_event(ME_LYRIC, "x", 1, false, &e), nullptr) << i;
    ASSERT_EQ(event_text_index(e), i);
  }
  EXPECT_EQ(add_text_event(ME_LYRIC, "y", 1, false, &e), nullptr);
  uint8_t dots[64] = {};
  EXPECT_EQ(add_hex_text_event(ME_GSLCD, dots, &e), nullptr);
  event_texts_finish();
  EXPECT_EQ(event_text_count(), MAX_SONG_TEXTS);
  EXPECT_STREQ(event_text(0), "");
  // A stored text starts with its event type byte, here 0x34, followed by the characters. The hex
  // escape ends before the x, which is not a hex digit.
  EXPECT_STREQ(event_text(1), "\x34x");
  EXPECT_STREQ(event_text(MAX_SONG_TEXTS - 1), "\x34x");
  EXPECT_EQ(event_text(MAX_SONG_TEXTS), nullptr);
  EXPECT_EQ(event_text(-1), nullptr);
  event_list_prepare();  // a new song frees the table
  EXPECT_EQ(event_text(1), nullptr);
  EXPECT_STREQ(event_text(0), "");
  event_list_release();
}

TEST(EventList, BeginTrackAppendsAfterEverythingOrRestartsAtTheHead) {
  event_list_prepare();
  EXPECT_EQ(begin_track(0, false), 0);  // empty list
  MidiEvent e;
  e.type = ME_NOTEON;
  e.time = 960;
  event_list_insert(e);
  EXPECT_EQ(begin_track(1, false), 960);
  EXPECT_EQ(begin_track(2, true), 0);
  song_reader.current_port = 3;
  song_reader.chorus_text = true;
  // begin_track moves the karaoke state on from 1 to 2 and from 2 to 3, while port and chorus flag
  // go back to their defaults.
  song_reader.karaoke_state = 1;
  begin_track(2, true);
  EXPECT_EQ(song_reader.current_port, 0);
  EXPECT_FALSE(song_reader.chorus_text);
  EXPECT_EQ(song_reader.karaoke_state, 2);
  begin_track(3, true);
  EXPECT_EQ(song_reader.karaoke_state, 3);
  event_list_release();
}

TEST(EventList, CollectTimeSignatures) {
  struct Sig {
    int32_t time;
    int n, d;
  };
  struct Case {
    const char* what;
    std::vector<Sig> in;
    const char* out;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"at zero", {{0, 3, 4}, {960, 6, 8}}, "0:3/4 960:6/8 "},
      {"late first gets 4/4 before it", {{480, 3, 4}}, "0:4/4 480:3/4 "},
      {"late 4/4 is a repeat", {{480, 4, 4}}, "0:4/4 "},
      {"repeats skipped", {{0, 3, 4}, {100, 3, 4}, {200, 2, 4}}, "0:3/4 200:2/4 "},
      {"same time replaces", {{0, 3, 4}, {0, 5, 4}, {300, 7, 8}, {300, 2, 2}}, "0:5/4 300:2/2 "},
  };
  for (const Case& c : cases) {
    event_list_prepare();
    for (const Sig& s : c.in) {
      MidiEvent e;
      e.time = s.time;
      e.type = ME_TIMESIG;
      e.channel = 0;
      e.a = static_cast<uint8_t>(s.n);
      e.b = static_cast<uint8_t>(s.d);
      event_list_insert(e);
      e.channel = 1;  // clocks and 32nds are not collected
      e.a = 24;
      e.b = 8;
      event_list_insert(e);
    }
    TimeSignature sigs[8];
    int n = collect_time_signatures(sigs, 8);
    std::string got;
    for (int i = 0; i < n; ++i)
      got += std::to_string(sigs[i].time) + ":" + std::to_string(sigs[i].numerator) + "/" +
             std::to_string(sigs[i].denominator) + " ";
    EXPECT_EQ(got, c.out) << c.what;
  }
  // The array bound holds.
  event_list_prepare();
  // Ten different numerators, 2 to 11, so none is skipped as a repeat and the array size alone
  // limits the result.
  for (int i = 0; i < 10; ++i) {
    MidiEvent e;
    e.time = i * 100;
    e.type = ME_TIMESIG;
    e.a = static_cast<uint8_t>(2 + i);
    e.b = 4;
    event_list_insert(e);
  }
  TimeSignature two[2];
  EXPECT_EQ(collect_time_signatures(two, 2), 2);
  event_list_release();
}

// Tracks of a format 1 file that each begin after the ones before: every
// event lands at the tail without walking the list from its head.
TEST(EventList, TracksAfterEverythingAppendWithoutWalking) {
  std::vector<Track> tracks;
  for (int k = 0; k < 300; ++k) {
    // Track k starts at tick k * 1000 and lasts 50 * 5 = 250 ticks, so it ends before track k + 1
    // begins.
    Track t = {{static_cast<uint32_t>(k * 1000), {0x90, 60, 100}}};
    for (int i = 0; i < 50; ++i) t.push_back({5, {0x80, 60, 0}});
    t.push_back({0, end_of_track()});
    tracks.push_back(t);
  }
  Bytes file = smf_file(1, 480, tracks);
  CaptureInterface capture;
  CaptureScope scope(capture);
  SongInfo info;
  song_reader.info = &info;
  event_list_prepare();
  // A standard MIDI file opens with the four bytes MThd; read_smf takes over just after them.
  ByteReader reader(file.data() + 4, file.size() - 4);
  ASSERT_EQ(read_smf(reader), 0);
  // One head node plus 300 tracks of one note-on and 50 note-offs gives 15301; the end-of-track
  // events add no nodes.
  EXPECT_EQ(song_reader.list.count(), 1 + 300 * 51);
  EXPECT_EQ(song_reader.list.walk_steps(), 0);
  // The info object is local, so the global pointer to it is cleared before it goes out of scope.
  song_reader.info = nullptr;
  event_list_release();
}
