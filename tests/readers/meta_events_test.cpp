// Meta events: texts and their labels, karaoke files, markers, tempo and
// time signatures.
#include <gtest/gtest.h>

#include "readers/event_list.h"
#include "readers/song_info.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"

namespace {

// Loads small songs made of meta events and checks which texts are shown, which become events and
// what the song info keeps. The load helper captures messages while it reads and returns capture,
// song and info together; texts then turns the stored text events into lines that are easy to
// compare. The text table and song info belong to the reader and not to the result, so they are
// checked before another song is loaded. Many tracks end with a plain note, which shows that
// reading continues correctly after the meta events.
const Bytes NOTE = {0x90, 60, 100};

struct Result {
  CaptureInterface capture;
  std::unique_ptr<SongEvents> song;
  SongInfo* info = nullptr;
};

std::unique_ptr<Result> load(const std::vector<Track>& tracks, int format = 1) {
  // The result lives on the heap, so the capture stays at one address while the scope uses it.
  // Capturing stops on return, but the recorded messages remain.
  auto r = std::make_unique<Result>();
  r->capture.record.verbosity = LEVEL_DEBUG;
  CaptureScope scope(r->capture);
  r->song = load_song_bytes(smf_file(format, 480, tracks));
  r->info = current_song_info();
  return r;
}

// The song's text events as "TYPE:text" lines, the type byte checked.
std::string texts(const SongEvents& song) {
  std::string out;
  for (const MidiEvent& e : song.events) {
    if (!is_text_event(e.type)) continue;
    // The event holds only an index. The text itself sits in the shared table, which the next song
    // replaces.
    const char* stored = event_text(event_text_index(e));
    EXPECT_NE(stored, nullptr);
    // The failed expectation above does not leave the function, so a null text has to be skipped
    // before it is read.
    if (!stored) continue;
    EXPECT_EQ(static_cast<uint8_t>(stored[0]), e.type);
    std::string name = event_type_name(e.type);
    // Cuts the three-character prefix off the type name and the type byte off the stored text.
    out += name.substr(3) + ":" + (stored + 1) + "\n";
  }
  return out;
}

}  // namespace

TEST(MetaEvents, TextsAreShownWithTheirLabels) {
  Track conductor = {{0, meta_text(3, "  My\tSong ")}, {0, meta_text(2, "(c) someone")},
                     {0, meta_text(1, "first words")}, {0, meta_text(1, "second words")},
                     {0, meta_text(4, "Piano")}, {0, meta_text(7, "cue")}, {0, meta_text(9, "nine")},
                     {0, meta_text(1, "")}, {0, meta_text(1, "bell \x07 here")}, {0, end_of_track()}};
  Track other = {{0, meta_text(3, "Other name")}, {0, meta_text(6, "late marker")},
                 {0, NOTE}, {0, end_of_track()}};
  auto r = load({conductor, other});
  ASSERT_TRUE(r->song);
  for (const char* line : {"Sequence:   My\tSong ", "Copyright: (c) someone", "Text: first words",
                           "Text: second words", "Instrument: Piano", "Cue point: cue",
                           "Text event: nine", "Text: ", "Track name: Other name",
                           "Marker: late marker", "Text: bell . here"}) {
    std::string expected = line;
    // Shown texts pass through the terminal filter (the tab becomes a space).
    for (char& c : expected)
      if (c == '\t') c = ' ';
    EXPECT_TRUE(r->capture.has_message(expected)) << line << "\n" << r->capture.all_text();
  }
  // The stored name is tidied, unlike the shown line: outer blanks go and the tab becomes one
  // space.
  EXPECT_EQ(r->info->sequence_name.value_or("?"), "My Song");
  EXPECT_EQ(r->info->first_text.value_or("?"), "first words");
  // Without the trace option these texts are only shown; the marker gives no event either, as it
  // is in the second track.
  EXPECT_EQ(texts(*r->song), "");
}

TEST(MetaEvents, LyricsAlwaysAndTextsWithTheTraceOption) {
  Track t = {{0, meta_text(5, "Hel")}, {0, meta_text(1, "a text")}, {0, NOTE}, {0, end_of_track()}};
  auto plain = load({t}, 0);
  ASSERT_TRUE(plain->song);
  EXPECT_EQ(texts(*plain->song), "LYRIC:Hel\n");
  EXPECT_EQ(plain->info->first_text.value_or("?"), "a text");

  settings.trace_text_meta_events = true;
  auto traced = load({t}, 0);
  // Reset straight after the load, before an assertion can leave the test with the global option
  // still on.
  settings.trace_text_meta_events = false;
  ASSERT_TRUE(traced->song);
  EXPECT_EQ(texts(*traced->song), "LYRIC:Hel\nTEXT:a text\n");
  // The fallback "?" would show a missing value, so this expects a first text that is present but
  // empty.
  EXPECT_EQ(traced->info->first_text.value_or("?"), "");
}

TEST(MetaEvents, MarkersOfTheFirstTrackBecomeEvents) {
  Track t = {{0, meta_text(6, "")}, {0, meta_text(6, "x  y")}, {0, meta_text(6, " \tverse\r\n")},
             {0, NOTE}, {0, end_of_track()}};
  auto r = load({t}, 0);
  ASSERT_TRUE(r->song);
  // An empty marker gives no event. Runs of white space shrink to one space, even at the ends, and
  // the result is put in parentheses.
  EXPECT_EQ(texts(*r->song), "MARKER:(x y)\nMARKER:( verse )\n");
}

TEST(MetaEvents, KaraokeFileGivesLyricsAndTitle) {
  Track conductor = {{0, meta_text(3, "Words")}, {0, end_of_track()}};
  // This text announces a karaoke file. The texts of the next track become lyrics, and the track
  // after that is back to ordinary shown texts.
  Track info = {{0, meta_text(1, "@KMIDI KARAOKE FILE")}, {0, end_of_track()}};
  Track words = {{0, meta_text(1, "@LENGL")}, {0, meta_text(1, "@TSong")},
                 {0, meta_text(1, "@TArtist")}, {10, meta_text(1, "\\Hel")},
                 {10, meta_text(1, "lo")}, {0, end_of_track()}};
  Track after = {{0, meta_text(1, "after")}, {20, NOTE}, {0, end_of_track()}};
  auto r = load({conductor, info, words, after});
  ASSERT_TRUE(r->song);
  // The two @T lines are joined with a space to form the title; they stay in the lyric events as
  // well.
  EXPECT_EQ(r->info->karaoke_title.value_or("?"), "Song Artist");
  EXPECT_EQ(texts(*r->song),
            "KARAOKE_LYRIC:@LENGL\nKARAOKE_LYRIC:@TSong\nKARAOKE_LYRIC:@TArtist\n"
            "KARAOKE_LYRIC:\\Hel\nKARAOKE_LYRIC:lo\n");
  EXPECT_TRUE(r->capture.has_message("Text: after"));

  // With -Et every text is an event and no karaoke file is recognised.
  settings.trace_text_meta_events = true;
  auto traced = load({conductor, info, words, after});
  settings.trace_text_meta_events = false;
  ASSERT_TRUE(traced->song);
  EXPECT_FALSE(traced->info->karaoke_title.has_value());
  EXPECT_EQ(texts(*traced->song).find("KARAOKE_LYRIC"), std::string::npos);
  EXPECT_NE(texts(*traced->song).find("TEXT:@TSong"), std::string::npos);
}

TEST(MetaEvents, TempoTakesThreeBytes) {
  Track t = {{0, meta(0x51, {0x07, 0xA1, 0x20, 0x99})},  // a fourth byte is skipped
             {0, meta(0x51, {0x01, 0x02})},              // too short: ignored
             {0, NOTE}, {0, end_of_track()}};
  auto r = load({t}, 0);
  ASSERT_TRUE(r->song);
  // 500000 is 0x07A120, given as low, high and middle byte: 32, 7, 161.
  EXPECT_EQ(dump_events(*r->song, {ME_TEMPO}), "0 TEMPO 32 7 161\n");
  // The note proves that both odd lengths were skipped exactly; a miscounted byte would garble
  // what follows.
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON}), "0 NOTEON 0 60 100\n");
}

TEST(MetaEvents, TimeSignatures) {
  Track t = {{0, meta(0x58, {3, 2, 24})},            // wrong length
             {0, meta(0x58, {0, 2, 24, 8})},         // numerator 0
             {0, meta(0x58, {4, 8, 24, 8})},         // 2^8 does not fit
             {0, meta(0x58, {6, 3, 36, 8})},
             {10, meta(0x58, {2, 1, 48, 8})},
             {0, NOTE}, {0, end_of_track()}};
  auto r = load({t}, 0);
  ASSERT_TRUE(r->song);
  EXPECT_EQ(r->capture.count_containing("Invalid time signature"), 3);
  EXPECT_TRUE(r->capture.has_message("Time signature: 6/8 36 clock 8 q.n."));
  // Each valid signature becomes two events: channel 0 holds numerator and denominator, channel 1
  // clocks and 32nds. The denominator arrives as a power of two, so 3 means 8 and 1 means 2. The
  // 10 ticks before the second signature are cut as lead-in.
  EXPECT_EQ(dump_events(*r->song, {ME_TIMESIG}),
            "0 TIMESIG 0 6 8\n0 TIMESIG 1 36 8\n0 TIMESIG 0 2 2\n0 TIMESIG 1 48 8\n");
  // The info keeps the first valid signature, 6/8, and not the later 2/2.
  EXPECT_EQ(r->info->timesig_numerator, 6);
  EXPECT_EQ(r->info->timesig_denominator, 8);
  EXPECT_EQ(r->info->timesig_clocks, 36);
  EXPECT_EQ(r->info->timesig_32nds, 8);
}

TEST(MetaEvents, OtherMetaEventsAreReportedAndSkipped) {
  Track t = {{0, meta(0x00, {0x00, 0x07})}, {0, meta(0x00, {})}, {0, meta(0x20, {5})},
             {0, meta(0x54, {1, 2, 3, 4, 5})}, {0, meta(0x59, {0, 0})}, {0, meta(0x7F, {1, 2, 3})},
             {0, meta(0x60, {1})}, {0, NOTE}, {0, end_of_track()}};
  auto r = load({t}, 0);
  ASSERT_TRUE(r->song);
  for (const char* m : {"(Sequence Number 00 07)", "(Sequence Number len=0)", "(MIDI channel prefix 5)",
                        "(SMPTE Offset meta event)", "(Key Signature meta event)",
                        "(Sequencer-Specific meta event, length 3)", "(Meta event type 0x60, length 1)"})
    EXPECT_TRUE(r->capture.has_message(m)) << m;
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON}), "0 NOTEON 0 60 100\n");
}

TEST(MetaEvents, PortEventCutShortFailsTheTrack) {
  // The port event announces one data byte, but the track ends right there.
  Bytes file = smf_file(0, 480, {{{0, NOTE}, {0, {0xFF, 0x21, 0x01}}}});
  CaptureInterface capture;
  CaptureScope scope(capture);
  auto song = load_song_bytes(file);
  // A song still comes back; the damage is reported as a warning.
  ASSERT_TRUE(song);
  EXPECT_TRUE(capture.has_message("Warning: test.mid: Too shorten midi file."));
}
