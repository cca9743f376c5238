// Playing songs inside a test: an output mode that keeps what it is given,
// the capture interface for commands and displays, songs written as small
// Standard MIDI Files, and what the loop must produce for a silent song.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "output/play_mode.h"
#include "readers/final_pass.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"

// A PCM output of signed 16-bit stereo at `rate` that stores the bytes it is
// given and the play start/end requests.
struct CaptureOutput {
  PlayMode mode;
  std::vector<uint8_t> bytes;
  std::vector<std::string> started;
  int ended = 0;
  int32_t refused_rate = 0;  // REQ_SET_RATE refuses this rate, takes the others
  explicit CaptureOutput(int32_t rate = 32000);
  int64_t frames() const { return static_cast<int64_t>(bytes.size()) / 4; }
};

// Installs the capture interface and output, resets the engine's per-run
// state and forgets earlier songs.
class PlayFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes the song to a file of the temporary directory; returns its path.
  std::string write_song(const std::string& name, const Bytes& bytes);
  // Queues commands for the coming polls: each inner list is one poll, in
  // order (an empty list is a poll with nothing pending).
  void schedule(const std::vector<std::vector<PlayCommand>>& polls);
  int displays(int type) const;
  std::vector<DisplayEvent> displays_of(int type) const;

  CaptureInterface capture;
  std::unique_ptr<CaptureOutput> output;
  std::unique_ptr<CaptureScope> scope;

 private:
  PlayMode* saved_mode_ = nullptr;
  std::string dir_;
};

// 120 bpm at 480 ticks a quarter: 240 ticks are a quarter of a second.
Bytes song_of(const std::vector<Track>& tracks);
Track note_track(int channel, int note, uint32_t start, uint32_t length, int velocity = 100);

// What playing a song whose voices never sound must produce from sample
// `start` on (full buffers counted from there), with event times scaled by
// `ratio`: the frames written (up to the song's end, or to the buffer at
// which the early end finds only silent events left, plus the second of
// effect tail) and how many events the early end reports as ignored (-1 when
// the song plays to its end).
struct SilentPlay {
  int64_t frames = 0;
  int ignored = -1;
};
SilentPlay predict_silent_play(const SongEvents& song, int32_t rate, int buffer_bits,
                               int64_t start = 0, double ratio = 1.0);
