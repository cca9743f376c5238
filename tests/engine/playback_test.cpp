// The playback loop: what a song renders, when it ends, and what each play
// command does to the position and the result.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/process_state.h"
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "driver/config.h"
#include "engine/playback.h"
#include "instruments/font_list.h"
#include "instruments/tonebank.h"
#include "play_fixture.h"
#include "readers/midi_event.h"
#include "support/test_paths.h"

namespace {

constexpr int32_t RATE = 32000;
constexpr int32_t FULL = 4096;

Bytes tempo_only(uint32_t end_ticks) {
  return song_of({{{0, meta(0x51, {0x07, 0xA1, 0x20})}, {end_ticks, end_of_track()}}});
}

// A note every quarter second for ten seconds: the early end never finds a
// stretch without notes until the last one.
Bytes steady_song() {
  Track t;
  for (int i = 0; i < 40; ++i) {
    t.push_back({i == 0 ? 0u : 120u, {0x90, 60, 100}});
    t.push_back({120, {0x80, 60, 64}});
  }
  t.push_back({0, end_of_track()});
  return song_of({t});
}

class PlaybackTest : public PlayFixture {
 protected:
  // Plays `bytes` as one file; the result code.
  int play(const Bytes& bytes, const std::string& name = "song.mid") {
    path_ = write_song(name, bytes);
    return play_file(path_.c_str());
  }
  SilentPlay predict(const Bytes& bytes, int64_t start = 0, double ratio = 1.0) {
    CaptureInterface quiet;
    CaptureScope s(quiet);
    auto song = load_song_bytes(bytes, RATE);
    EXPECT_TRUE(song);
    return song ? predict_silent_play(*song, RATE, 12, start, ratio) : SilentPlay{};
  }
  std::string path_;
};

TEST_F(PlaybackTest, SongLengthsAndTheTail) {
  struct Case {
    const char* what;
    Bytes song;
    int64_t frames;  // what the loop must write
    bool early;      // the early end stops it before the song's end
  };
  // At 16000 ticks a quarter and 120 bpm a tick is one sample.
  const Case cases[] = {
      {"no notes", tempo_only(960), RATE, false},
      // A controller three seconds after a short note: nothing can sound
      // after the first buffer.
      {"short note, silent rest",
       smf_file(0, 16000, {{{0, {0x90, 60, 100}}, {1600, {0x80, 60, 64}}, {94400, {0xB0, 7, 100}},
                            {0, end_of_track()}}}),
       FULL + RATE, true},
      // A note at three seconds keeps the song going to its end.
      {"note at the end",
       smf_file(0, 16000, {{{0, {0x90, 60, 100}}, {1600, {0x80, 60, 64}}, {94400, {0x90, 62, 100}},
                            {0, {0x80, 62, 64}}, {0, end_of_track()}}}),
       3 * RATE + RATE, false},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(play(c.song), CMD_TUNE_END) << c.what;
    EXPECT_EQ(output->frames(), c.frames) << c.what;
    SilentPlay p = predict(c.song);
    EXPECT_EQ(p.frames, c.frames) << c.what;
    EXPECT_EQ(p.ignored > 0, c.early) << c.what;
    if (c.early) {
      EXPECT_TRUE(capture.has_message("Last " + std::to_string(p.ignored) +
                                      " MIDI events are ignored"))
          << capture.all_text();
    }
    TearDown();
  }
}

TEST_F(PlaybackTest, LoadingAndEndMessages) {
  capture.record.verbosity = 2;
  Bytes song = tempo_only(960);
  ASSERT_EQ(play(song), CMD_TUNE_END);
  auto loaded = load_song_bytes(song, RATE);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(capture.has_message(std::to_string(loaded->events.size()) +
                                  " supported events, 0 samples, time 0:00"))
      << capture.all_text();
  EXPECT_TRUE(capture.has_message("MIDI file: " + path_));
  EXPECT_TRUE(capture.has_message("Playing time: ~" +
                                  std::to_string(output->frames() / RATE + 2) + " seconds"));
  EXPECT_TRUE(capture.has_message("Notes cut: 0"));
  EXPECT_TRUE(capture.has_message("Notes lost totally: 0"));
  // Display order of a file: loading, then play start and end.
  ASSERT_EQ(displays(DISP_LOADING_START), 1);
  ASSERT_EQ(displays(DISP_LOADING_DONE), 1);
  EXPECT_EQ(displays_of(DISP_LOADING_DONE)[0].value1, 0);
  EXPECT_EQ(displays(DISP_PLAY_START), 1);
  EXPECT_EQ(displays(DISP_PLAY_END), 1);
  EXPECT_EQ(output->started.size(), 1u);
  EXPECT_EQ(output->ended, 1);
}

TEST_F(PlaybackTest, UnreadableFileIsAnError) {
  EXPECT_EQ(play({'n', 'o', 'p', 'e', 0, 0, 0, 0}), CMD_ERROR);
  ASSERT_EQ(displays(DISP_LOADING_DONE), 1);
  EXPECT_EQ(displays_of(DISP_LOADING_DONE)[0].value1, -1);
  EXPECT_EQ(output->frames(), 0);
  EXPECT_EQ(play_file((path_ + ".missing").c_str()), CMD_ERROR);
}

// Stepping backwards over a file that cannot be played keeps going backwards.
TEST_F(PlaybackTest, FailureWhileSteppingBackKeepsTheDirection) {
  engine.last_result = CMD_PREVIOUS_FILE;
  EXPECT_EQ(play({'b', 'a', 'd', '!', 1, 2, 3, 4}), CMD_PREVIOUS_FILE);
  EXPECT_EQ(engine.last_result, CMD_PREVIOUS_FILE);
}

// Seeking moves the render position: the output is the first buffer plus
// whatever the song renders from the new position on.
TEST_F(PlaybackTest, SeekCommands) {
  const Bytes song = steady_song();
  struct Case {
    const char* what;
    int polls_before;  // empty polls before the command
    PlayCommand command;
    int64_t resume;  // position playing resumes at
  };
  const Case cases[] = {
      {"forward", 1, {CMD_FORWARD, 64000}, FULL + 64000},
      {"backward", 4, {CMD_BACKWARD, 8192}, 4 * FULL - 8192},
      {"backward past the start", 2, {CMD_BACKWARD, 1000000}, 0},
      {"jump", 1, {CMD_JUMP, 3 * FULL + 100}, 3 * FULL + 100},
      {"restart", 3, {CMD_RESTART, 0}, 0},
      {"restart or previous after two seconds", 16, {CMD_RESTART_OR_PREVIOUS, 0}, 0},
      {"sync restart", 2, {CMD_SYNC_RESTART, 0}, 2 * FULL},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<std::vector<PlayCommand>> polls(c.polls_before);
    polls.push_back({c.command});
    schedule(polls);
    EXPECT_EQ(play(song), CMD_TUNE_END) << c.what;
    int64_t before = int64_t{c.polls_before} * FULL;
    EXPECT_EQ(output->frames(), before + predict(song, c.resume).frames) << c.what;
    if (c.command.code != CMD_SYNC_RESTART) {
      auto times = displays_of(DISP_CURRENT_TIME);
      bool shown = false;
      for (const DisplayEvent& e : times)
        if (e.value1 == c.resume / RATE && e.value2 == 0) shown = true;
      EXPECT_TRUE(shown) << c.what;
    }
    TearDown();
  }
}

// A song nineteen hours long: a jump to just before 2^31 frames plays on
// past it to the note after it and the end, with the clock in step.
TEST_F(PlaybackTest, PlayingOnPastThirtyTwoBitPositions) {
  // 1600 ticks a quarter at 120 bpm: 10 samples a tick.
  const uint32_t note_tick = (uint32_t{1} << 31) / 10 + 3200;
  const Bytes song = smf_file(0, 1600, {{{0, {0x90, 60, 100}}, {10, {0x80, 60, 64}},
                                         {note_tick - 10, {0x90, 62, 100}}, {100, {0x80, 62, 64}},
                                         {0, end_of_track()}}});
  const int64_t jump = INT32_MAX - 31999;
  schedule({{}, {{CMD_JUMP, static_cast<int32_t>(jump)}}});
  EXPECT_EQ(play(song), CMD_TUNE_END);
  const SilentPlay rest = predict(song, jump);
  EXPECT_EQ(output->frames(), FULL + rest.frames);
  EXPECT_EQ(engine.current_sample, jump + rest.frames);
  EXPECT_GT(engine.current_sample, int64_t{1} << 31);
  bool shown = false;
  for (const DisplayEvent& e : displays_of(DISP_CURRENT_TIME))
    if (e.value1 == (jump + 32000 + RATE) / RATE) shown = true;
  EXPECT_TRUE(shown);
}

TEST_F(PlaybackTest, SeekingToTheEndEndsTheFile) {
  const Bytes song = steady_song();
  auto loaded = load_song_bytes(song, RATE);
  ASSERT_TRUE(loaded);
  const int32_t length = static_cast<int32_t>(loaded->total_samples);
  const PlayCommand commands[] = {{CMD_FORWARD, length}, {CMD_JUMP, length}, {CMD_TUNE_END, 0}};
  for (const PlayCommand& c : commands) {
    SetUp();
    schedule({{}, {c}});
    EXPECT_EQ(play(song), CMD_TUNE_END) << c.code;
    EXPECT_EQ(output->frames(), FULL) << c.code;
    TearDown();
  }
}

TEST_F(PlaybackTest, PauseAndResume) {
  const Bytes song = steady_song();
  schedule({{}, {{CMD_TOGGLE_PAUSE, 0}}, {{CMD_TOGGLE_PAUSE, 0}}});
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_FALSE(engine.paused);
  EXPECT_EQ(output->frames(), predict(song).frames);  // nothing lost, nothing repeated
  auto pauses = displays_of(DISP_PAUSE);
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0].value1, 1);
  EXPECT_EQ(pauses[1].value1, 0);
  EXPECT_EQ(engine.start_position, FULL);
}

TEST_F(PlaybackTest, SpeedChanges) {
  const Bytes song = steady_song();
  double f = 1.0;
  for (int i = 0; i < 12; ++i) f *= 1.0594630943592953;
  struct Case {
    int code;
    double ratio;
    int64_t resume;
  };
  const Case cases[] = {
      {CMD_SPEED_UP, 1.0 / f, static_cast<int64_t>(FULL / f + 0.5)},
      {CMD_SPEED_DOWN, f, static_cast<int64_t>(FULL * f + 0.5)},
  };
  for (const Case& c : cases) {
    SetUp();
    schedule({{}, {{c.code, 12}}});
    EXPECT_EQ(play(song), CMD_TUNE_END);
    EXPECT_NEAR(engine.time_ratio, c.ratio, 1e-12);
    EXPECT_EQ(output->frames(), FULL + predict(song, c.resume, c.ratio).frames) << c.code;
    TearDown();
  }
}

// Slowed-down songs keep exact positions far past 32 bits; a speed lowered
// a million times over reaches the position limit, which stops the song
// there with one message.
TEST_F(PlaybackTest, SlowedTimesStayExactUpToThePositionLimit) {
  struct Case {
    int64_t time;
    double ratio;
    int64_t scaled;
  };
  const Case cases[] = {
      {1000, 2.0, 2000},
      {2000000000, 1.0, 2000000000},
      {2000000000, 3.5, 7000000000},
      {5000000000, 1.0, 5000000000},
      {5000000000, 100.0, 500000000000},
      {2000000000, 1e6, MAX_EVENT_TIME},
      {2000000000, 1e10, MAX_EVENT_TIME},
  };
  for (const Case& c : cases) {
    engine.time_ratio = c.ratio;
    EXPECT_EQ(scaled_event_time(MidiEvent{c.time, ME_NOTEON, 0, 60, 100}), c.scaled)
        << c.time << " x " << c.ratio;
  }
  EXPECT_EQ(capture.count_containing("the song plays longer than"), 1) << capture.all_text();
  engine.time_ratio = 1.0;
  process_state.songs_failed = 0;
}

TEST_F(PlaybackTest, EndCommandsAndThePlayList) {
  const Bytes song = steady_song();
  std::string a = write_song("a.mid", song);
  std::string b = write_song("b.mid", song);
  char* names[] = {a.data(), b.data()};
  const int64_t whole = predict(song).frames;
  struct Case {
    const char* what;
    std::vector<std::vector<PlayCommand>> polls;
    std::vector<std::string> started;
    int64_t frames;
  };
  const Case cases[] = {
      {"next", {{}, {{CMD_NEXT, 0}}}, {a, b}, FULL + whole},
      {"quit", {{}, {{CMD_QUIT, 0}}}, {a}, FULL},
      // In b, at 4096 samples (below two seconds): back to a.
      {"previous", {{}, {{CMD_NEXT, 0}}, {{CMD_RESTART_OR_PREVIOUS, 0}}},
       {a, b, a, b}, 2 * FULL + 2 * whole},
      {"previous at the first file", {{}, {{CMD_PREVIOUS_FILE, 0}}}, {a, a, b}, FULL + 2 * whole},
  };
  for (const Case& c : cases) {
    SetUp();
    schedule(c.polls);
    EXPECT_EQ(play_list_default(2, names), 0) << c.what;
    EXPECT_EQ(output->started, c.started) << c.what;
    EXPECT_EQ(output->frames(), c.frames) << c.what;
    TearDown();
  }
}

TEST_F(PlaybackTest, ReloadResumesWhereItWas) {
  const Bytes song = steady_song();
  schedule({{}, {{CMD_RELOAD, 0}}});
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_EQ(output->started.size(), 2u);
  EXPECT_EQ(output->frames(), FULL + predict(song, FULL).frames);
}

// A new rate reloads the song: the engine, the instruments and the output
// mode all take it, and the rest of the song renders at it from the same
// moment (the first buffer at 32000 Hz is half of one at 16000 Hz).  A rate
// out of range or refused by the output changes nothing.
TEST_F(PlaybackTest, RateChangeReloadsAtTheNewRate) {
  const Bytes song = steady_song();
  schedule({{}, {{CMD_CHANGE_RATE, 16000}}});
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_EQ(output->started.size(), 2u);
  EXPECT_EQ(output->mode.rate, 16000);
  EXPECT_EQ(engine.output.rate, 16000);
  EXPECT_EQ(instrument_tables.output.rate, 16000);
  auto at_16000 = load_song_bytes(song, 16000);
  ASSERT_TRUE(at_16000);
  EXPECT_EQ(output->frames(), FULL + predict_silent_play(*at_16000, 16000, 12, FULL / 2).frames);

  struct Case {
    int32_t rate;
    const char* message;
  } refused[] = {{3999, "Out of sample rate: 3999"},
                 {65001, "Out of sample rate: 65001"},
                 {22050, "Can't change sample rate to 22050"}};
  for (const Case& c : refused) {
    SetUp();
    output->refused_rate = 22050;
    schedule({{}, {{CMD_CHANGE_RATE, c.rate}}});
    EXPECT_EQ(play(song), CMD_TUNE_END) << c.rate;
    EXPECT_EQ(output->started.size(), 1u) << c.rate;
    EXPECT_EQ(output->mode.rate, RATE) << c.rate;
    EXPECT_EQ(engine.output.rate, RATE) << c.rate;
    EXPECT_TRUE(capture.has_message(c.message)) << c.rate;
    TearDown();
  }
}

TEST_F(PlaybackTest, VolumeCommand) {
  struct Case {
    int from, delta, to;
  };
  const Case cases[] = {{70, -1000, 0}, {0, 900, 800}, {70, 30, 100}};
  for (const Case& c : cases) {
    SetUp();
    engine.amplification = c.from;
    schedule({{}, {{CMD_CHANGE_VOLUME, c.delta}}});
    play(tempo_only(4800));
    EXPECT_EQ(engine.amplification, c.to);
    bool shown = false;
    for (const DisplayEvent& e : displays_of(DISP_MASTER_VOLUME))
      if (e.value1 == c.to) shown = true;
    EXPECT_TRUE(shown) << c.from << " " << c.delta;
    TearDown();
  }
}

// Codes outside 1..30 and the reserved rows change nothing.
TEST_F(PlaybackTest, UnknownAndReservedCommandsAreIgnored) {
  const Bytes song = steady_song();
  schedule({{}, {{31, 5}, {-4, 0}, {CMD_RESERVED_9, 0}, {CMD_RESERVED_10, 0},
                 {CMD_RESERVED_23, 0}, {CMD_RESERVED_27, 0}}});
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_EQ(output->frames(), predict(song).frames);
}

int polls_seen = 0;
int32_t poll_then_break(int32_t* value) {
  *value = 0;
  if (engine.event_list && ++polls_seen == 2) process_state.break_count = 1;
  return CMD_NONE;
}

// A console break stops the song at the next poll.
TEST_F(PlaybackTest, ConsoleBreakQuits) {
  polls_seen = 0;
  capture.record.poll_command = poll_then_break;
  EXPECT_EQ(play(steady_song()), CMD_QUIT);
  EXPECT_LT(output->frames(), 4 * FULL);
}

TEST_F(PlaybackTest, KeyCommandWithoutHeardPositionKeepsPlaying) {
  const Bytes song = steady_song();
  schedule({{}, {{CMD_KEY_UP, 3}}});
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_EQ(engine.key_shift, 3);
  // A file output cannot say what is heard: no seek.
  EXPECT_EQ(output->frames(), predict(song).frames);
}

TEST_F(PlaybackTest, ToggleDrumChannelReloadsWithTheChannelFixed) {
  const Bytes song = steady_song();
  schedule({{}, {{CMD_TOGGLE_DRUM_CHANNEL, 0}}});
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_EQ(output->started.size(), 2u);
  EXPECT_TRUE(is_drum_channel(0));
  EXPECT_TRUE(channel_in(midi_system.drum_fixed_set, 0));
}

// Playing from a position before the first event's time starts with that
// event; nothing is read before the array.
TEST_F(PlaybackTest, StartBeforeTheFirstEvent) {
  std::vector<MidiEvent> events(3);
  events[0] = MidiEvent{1000, ME_NOTEON, 0, 60, 100};
  events[1] = MidiEvent{9000, ME_NOTEOFF, 0, 60, 0};
  events[2] = MidiEvent{9000, ME_EOT, 0, 0, 0};
  engine.start_position = 500;
  EXPECT_EQ(play_song(events.data(), 3, 9000), CMD_TUNE_END);
  SongEvents song{events, 9000};
  EXPECT_EQ(output->frames(), predict_silent_play(song, RATE, 12, 500).frames);
  EXPECT_EQ(output->frames(), FULL + RATE);  // the early end after the first buffer
}

Bytes wav_with_samples(const std::vector<int16_t>& samples) {
  Bytes out(44, 0);  // the header is skipped, not read
  for (int16_t s : samples) {
    out.push_back(static_cast<uint8_t>(s & 0xFF));
    out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  return out;
}

Bytes aiff_with_samples(const std::vector<int16_t>& samples) {
  Bytes out = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'S', 'S', 'N', 'D',
               0, 0, 0, 0, 0, 0, 0, 0};
  for (int16_t s : samples) {
    out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(s & 0xFF));
  }
  return out;
}

std::vector<int16_t> output_samples(const CaptureOutput& out) {
  std::vector<int16_t> s(out.bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(out.bytes[2 * i] | (out.bytes[2 * i + 1] << 8));
  return s;
}

// The PCM file plays at its own level: loud samples come out unchanged
// rather than doubled into clipping, and the song's length still rules.
TEST_F(PlaybackTest, PcmFileReplacesTheSynthesis) {
  std::vector<int16_t> pcm;
  for (int i = 0; i < 2 * 10000; ++i) pcm.push_back(static_cast<int16_t>((i * 37) % 60000 - 30000));
  const Bytes song = steady_song();
  struct Case {
    const char* extension;
    Bytes file;
  };
  const Case cases[] = {{".wav", wav_with_samples(pcm)}, {".aiff", aiff_with_samples(pcm)}};
  for (const Case& c : cases) {
    SetUp();
    capture.record.verbosity = 2;
    settings.pcm_file_name = "auto";
    std::string path = write_song("pcm.mid", song);
    write_song(std::string("pcm.mid") + c.extension, c.file);
    EXPECT_EQ(play_file(path.c_str()), CMD_TUNE_END);
    std::vector<int16_t> out = output_samples(*output);
    ASSERT_GE(out.size(), pcm.size()) << c.extension;
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), out.begin())) << c.extension;
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(pcm.size()), out.end(),
                            [](int16_t s) { return s == 0; }))
        << "a short file leaves silence";
    EXPECT_EQ(output->frames(), predict(song).frames);
    EXPECT_TRUE(capture.has_message("open successed.")) << capture.all_text();
    EXPECT_EQ(engine.pcm_mode, 0);  // closed with the file
    TearDown();
  }
}

TEST_F(PlaybackTest, PcmSettingWithoutAFilePlaysNormally) {
  capture.record.verbosity = 2;
  settings.pcm_file_name = "auto";
  const Bytes song = steady_song();
  EXPECT_EQ(play(song), CMD_TUNE_END);
  EXPECT_EQ(output->frames(), predict(song).frames);
  EXPECT_EQ(capture.count_containing("open failed."), 2);  // the .wav and the .aiff
}

}  // namespace

namespace {

std::vector<std::string> corpus_songs() {
  std::vector<std::string> out;
  std::string dir = corpus_dir() + "/songs/midi";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".mid") out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every corpus song renders its length as the loop computes it.  While no
// voice sounds that is exactly the silent prediction; once voices sound,
// the early end waits for them and the release tail (at most 1 + 6 x 0.5
// seconds and 20 samples) comes before the second of effect tail.
TEST_F(PlaybackTest, CorpusSongLengths) {
  REQUIRE_CORPUS();
  std::vector<std::string> songs = corpus_songs();
  ASSERT_FALSE(songs.empty());
  for (const std::string& path : songs) {
    SetUp();
    capture.record.verbosity = 1;
    EXPECT_EQ(play_file(path.c_str()), CMD_TUNE_END) << path;
    auto song = load_song_bytes(read_file(path), RATE);
    ASSERT_TRUE(song) << path;
    bool silent = std::all_of(output->bytes.begin(), output->bytes.end(),
                              [](uint8_t b) { return b == 0; });
    SilentPlay p = predict_silent_play(*song, RATE, 12);
    if (silent) {
      EXPECT_EQ(output->frames(), p.frames) << path;
    } else {
      EXPECT_GE(output->frames(), p.frames) << path;
      EXPECT_LE(output->frames(), song->total_samples + RATE + 3 * RATE + 20 + RATE) << path;
    }
    EXPECT_TRUE(capture.has_message("Playing time: ~" +
                                    std::to_string(output->frames() / RATE + 2) + " seconds"))
        << path;
    TearDown();
  }
}

}  // namespace

// The program display says where a channel's instrument comes from: a
// SoundFont preset carries its font bank and preset; a drum channel and a
// program without a loaded instrument carry nothing of the kind.
TEST_F(PlaybackTest, ProgramDisplayNamesTheSoundFontPreset) {
  if (!corpus_available()) GTEST_SKIP() << "shared corpus missing";
  const std::string config =
      "soundfont " + corpus_dir() + "/instruments/sf_GMbank.sf2 order=0\n";
  ASSERT_EQ(read_configuration_text(config.c_str(), config.size()), 0) << capture.all_text();
  soundfont_builder.prepare_all_fonts();
  release_instruments(0);  // before any patch an earlier song loaded
  // Program 24 on channel 1 sounds; channel 2's program 72 never does.
  Track t = {{0, {0xC0, 24}}, {0, {0xC1, 72}}, {0, {0xC9, 0}}, {0, {0x99, 36, 100}}};
  Track notes = note_track(0, 60, 0, 480);
  t.insert(t.end(), notes.begin(), notes.end());
  play(song_of({t}));
  release_instruments(0);
  clear_font_list();

  bool guitar = false, unloaded = false, drums = false;
  for (const DisplayEvent& e : displays_of(DISP_PROGRAM)) {
    if (e.value1 == 0 && e.value2 == 24) {
      guitar = true;
      EXPECT_TRUE(e.value4 & PROGRAM_SOUNDFONT);
      EXPECT_EQ(program_font_bank(e.value4), 0);
      EXPECT_EQ(program_font_preset(e.value4), 24);
      EXPECT_EQ(e.value4 & PROGRAM_BANK_BITS, 0);
    } else if (e.value1 == 1 || e.value1 == 9) {
      (e.value1 == 1 ? unloaded : drums) = true;
      EXPECT_EQ(e.value4 & ~PROGRAM_BANK_BITS, 0) << "channel " << e.value1 + 1;
    }
  }
  EXPECT_TRUE(guitar && unloaded && drums) << capture.all_text();
}
