// Songs played in real time through the ALSA device mode on the "null"
// device, which takes every write at once: a song still takes its length,
// and play commands take effect at once wherever the engine waits for the
// device, also while the end of the song is played out.
#include <gtest/gtest.h>

#include <chrono>

#include "common/commands.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "output/alsa_device.h"
#include "output/audio_queue.h"
#include "play_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Wall-clock bounds.  Pacing never ends early, so the lower bound is tight;
// a loaded machine (the whole suite under the sanitizers) wakes threads late
// but does not slow a paced song down, so the upper bound allows what late
// wake-ups add, and still fails for a song that plays out its end twice
// over or for a command that waits for the song's end.
constexpr double EARLY = 0.3;
constexpr double LATE = 1.5;

// A note every quarter second for `seconds` seconds.
Bytes notes_for(int seconds) {
  Track t;
  for (int i = 0; i < seconds * 4; ++i) {
    t.push_back({i == 0 ? 0u : 120u, {0x90, 60, 100}});
    t.push_back({120, {0x80, 60, 64}});
  }
  t.push_back({0, end_of_track()});
  return song_of({t});
}

// One command (or none), polled once the wall clock has passed its time;
// the poll also notes how far the engine had rendered then.
struct TimedCommand {
  int32_t code = CMD_NONE;
  Clock::time_point due = Clock::time_point::max();
  Clock::time_point taken;
  bool fired = false;
  int64_t rendered = -1;
};
TimedCommand timed;

int32_t timed_poll(int32_t* value) {
  *value = 0;
  if (timed.fired || Clock::now() < timed.due) return CMD_NONE;
  timed.fired = true;
  timed.taken = Clock::now();
  timed.rendered = engine.current_sample;
  return timed.code;
}

class RealTimePlay : public PlayFixture {
 protected:
  void SetUp() override {
    PlayFixture::SetUp();
    timed = TimedCommand{};
    capture.record.poll_command = timed_poll;
    saved_name_ = device_play_mode.output_name;
    set_output_name(&device_play_mode, "null");
    play_mode = &device_play_mode;
    ASSERT_EQ(device_play_mode.open_output(), 0) << capture.all_text();
    audio_queue_setup();
    // The default -q 5.0/100%: five seconds of soft buffer, start when the
    // device queue is full.
    audio_queue_set_soft_buffer(
        5.0, static_cast<double>(audio_queue_capacity_samples()) / device_play_mode.rate);
  }
  void TearDown() override {
    audio_queue_flush(true);
    device_play_mode.close_output();
    set_output_name(&device_play_mode, saved_name_);
    audio_queue_release();
    audio_queue = AudioQueue{};
    PlayFixture::TearDown();
  }
  // Seconds the song renders (on the capture output at the device's rate).
  double rendered_seconds(const std::string& path) {
    output->mode.rate = device_play_mode.rate;
    output->bytes.clear();
    PlayMode* device = play_mode;
    play_mode = &output->mode;
    audio_queue_setup();
    int32_t (*poll)(int32_t*) = capture.record.poll_command;
    capture.record.poll_command = nullptr;
    play_file(path.c_str());
    capture.record.poll_command = poll;
    play_mode = device;
    audio_queue_setup();
    audio_queue_set_soft_buffer(-1.0, -1.0);
    return static_cast<double>(output->frames()) / device_play_mode.rate;
  }

  const char* saved_name_ = nullptr;
};

// The engine renders ahead of what is heard by no more than the soft buffer
// and the device queue, and the song ends when it has been heard.
TEST_F(RealTimePlay, SongTakesItsLength) {
  const std::string path = write_song("song.mid", notes_for(14));
  const double length = rendered_seconds(path);
  ASSERT_GT(length, 14.0);
  const auto start = Clock::now();
  timed.due = start + std::chrono::seconds(2);
  char* names[] = {const_cast<char*>(path.c_str())};
  EXPECT_EQ(play_list_default(1, names), 0);
  const double took = seconds_since(start);
  EXPECT_GT(took, length - EARLY);
  EXPECT_LT(took, length + LATE);
  ASSERT_TRUE(timed.fired);
  // Ahead: the soft buffer, the device queue, and a buffer each of the
  // device pool, the engine and the sound system; counted from when the
  // poll came, which a loaded machine can delay.
  const double ahead = 5.0 +
                       static_cast<double>(audio_queue_capacity_samples()) /
                           device_play_mode.rate +
                       0.5;
  const double polled_at = std::chrono::duration<double>(timed.taken - start).count();
  EXPECT_LT(timed.rendered, (polled_at + ahead) * device_play_mode.rate);
}

// Quit and next, while the engine renders ahead and while the end of the
// song is played out (a short song is rendered at once and then waits for
// the device, drained untraced or flushed when traced).  Each command comes
// at least 2.5 s before the song would end by itself.
TEST_F(RealTimePlay, CommandsEndPlayWithinASecond) {
  struct Case {
    const char* name;
    int song_seconds;
    double command_at;
    int32_t command;
    int tracing;
  };
  const Case cases[] = {
      {"quit while rendering", 20, 3.0, CMD_QUIT, 0},
      {"quit during the end of the song", 4, 1.5, CMD_QUIT, 0},
      {"next during the traced end of the song", 4, 1.5, CMD_NEXT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_song("song.mid", notes_for(c.song_seconds));
    capture.record.tracing = c.tracing;
    timed = TimedCommand{};
    timed.code = c.command;
    const auto start = Clock::now();
    timed.due = start + std::chrono::milliseconds(static_cast<int>(c.command_at * 1000));
    char* names[] = {const_cast<char*>(path.c_str())};
    EXPECT_EQ(play_list_default(1, names), 0);
    const double ended = seconds_since(start);
    ASSERT_TRUE(timed.fired) << "ended after " << ended << " s";
    if (c.song_seconds < 5) {
      EXPECT_GE(timed.rendered, engine.song_length) << "the song's end was not playing yet";
    }
    EXPECT_LT(seconds_since(timed.taken), 1.0);
    EXPECT_LT(ended, c.command_at + 1.0);
    EXPECT_EQ(audio_device.buffers_in_use.load(), 0);
  }
}

// A seek back to the start while a traced song's end plays out (the engine
// waits for the device before the song ends): the song plays again from
// there instead of ending.
TEST_F(RealTimePlay, SeekDuringTheEndOfATracedSongPlaysOn) {
  const std::string path = write_song("song.mid", notes_for(3));
  const double length = rendered_seconds(path);
  capture.record.tracing = 1;
  timed.code = CMD_JUMP;  // to 0
  const auto start = Clock::now();
  timed.due = start + std::chrono::milliseconds(1500);
  char* names[] = {const_cast<char*>(path.c_str())};
  EXPECT_EQ(play_list_default(1, names), 0);
  ASSERT_TRUE(timed.fired);
  EXPECT_GE(timed.rendered, engine.song_length) << "not at the end when sought";
  const double took = seconds_since(start);
  EXPECT_GT(took, 1.5 + length - EARLY);
  EXPECT_LT(took, 1.5 + length + LATE);
}

}  // namespace
