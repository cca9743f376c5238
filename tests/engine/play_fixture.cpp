/*
 * Lets tests play songs with no audio device and no user: output bytes and start and end requests
 * go into a CaptureOutput, and commands come from a queue the test fills. SetUp installs both
 * through two file-level pointers, then resets the song, settings and engine state; TearDown
 * detaches them and restores the earlier play mode. The helpers below build small songs and
 * predict how long a play without sound should last.
 */
#include "play_fixture.h"

#include <fstream>

#include "common/process_state.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "output/audio_queue.h"
#include "readers/midi_event.h"
#include "readers/song_info.h"
#include "readers/system_mode.h"
#include "support/test_paths.h"

namespace {

// The output and poll callbacks are plain functions with no object passed in, so they find the
// current fixture through these pointers. Null means no test is running, and the callbacks then
// record nothing.
CaptureOutput* active_output = nullptr;
CaptureInterface* active_capture = nullptr;

// Scheduled commands go to the polls made while a song plays; the polls made
// while a file loads see nothing pending.
int32_t scheduled_poll(int32_t* value) {
  *value = 0;
  // One command leaves the queue per call, and only while the engine has an event list, so
  // commands scheduled before a load wait for the play.
  if (!active_capture || !engine.event_list || active_capture->commands.empty()) return CMD_NONE;
  PlayCommand c = active_capture->commands.front();
  active_capture->commands.pop_front();
  *value = c.value;
  return c.code;
}

int capture_open() { return 0; }
int capture_close() { return 0; }
long capture_write(const uint8_t* bytes, long count) {
  if (active_output) active_output->bytes.insert(active_output->bytes.end(), bytes, bytes + count);
  return count;
}
int capture_control(int request, void* argument) {
  if (!active_output) return -1;
  switch (request) {
    case REQ_DISCARD:
      return 0;
    case REQ_PLAY_START:
      // A null name is stored as an empty string, since building a std::string from a null pointer
      // is undefined.
      active_output->started.push_back(argument ? static_cast<const char*>(argument) : "");
      return 0;
    case REQ_PLAY_END:
      active_output->ended++;
      return 0;
    case REQ_SET_RATE:
      // Lets a test make one chosen rate fail, to see how the player copes with a device that
      // refuses it.
      return *static_cast<int32_t*>(argument) == active_output->refused_rate ? -1 : 0;
    default:
      return -1;
  }
}

}  // namespace

CaptureOutput::CaptureOutput(int32_t rate)
    : mode{rate, ENC_SIGNED | ENC_16BIT, MODE_PCM, 1, {0, 0, 0, 0, 0}, "capture output", 'C',
           "-", capture_open, capture_close, capture_write, capture_control, {}} {}

void PlayFixture::SetUp() {
  // The old scope goes first because it was built on capture, which is overwritten further down.
  scope.reset();
  // Saved only once, so a test that calls SetUp again does not record the fixture's own output as
  // the mode to restore.
  if (!saved_mode_) saved_mode_ = play_mode;
  output = std::make_unique<CaptureOutput>();
  active_output = output.get();
  play_mode = &output->mode;
  capture = CaptureInterface();
  capture.record.poll_command = scheduled_poll;
  active_capture = &capture;
  scope = std::make_unique<CaptureScope>(capture);
  song_info_reset();
  midi_system = MidiSystemState{};
  settings = Settings{};
  // Needs play_mode to point at the capture output already, as the format is taken from it.
  set_engine_output(output_format_of(*play_mode));
  engine.current_sample = 0;
  engine.paused = false;
  engine.skipping = false;
  engine.last_result = 0;
  engine.voice_limit_restore = -1;
  engine.shown_seconds = engine.shown_voices = -1;
  engine.time_ratio = 1.0;
  process_state.break_count = 0;
  engine_setup();
  audio_queue_setup();
  dir_ = temp_dir();
}

void PlayFixture::TearDown() {
  scope.reset();
  active_output = nullptr;
  active_capture = nullptr;
  play_mode = saved_mode_;
  settings = Settings{};
  song_info_reset();
  process_state.break_count = 0;
}

std::string PlayFixture::write_song(const std::string& name, const Bytes& bytes) {
  std::string path = dir_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

void PlayFixture::schedule(const std::vector<std::vector<PlayCommand>>& polls) {
  for (const auto& poll : polls) {
    for (const PlayCommand& c : poll) capture.commands.push_back(c);
    // The closing CMD_NONE marks where one group ends: {{A}, {B}} is queued as A, none, B, none,
    // so a caller that reads until none gets B only the next time.
    capture.commands.push_back(PlayCommand{CMD_NONE, 0});
  }
}

int PlayFixture::displays(int type) const { return static_cast<int>(displays_of(type).size()); }

std::vector<DisplayEvent> PlayFixture::displays_of(int type) const {
  std::vector<DisplayEvent> out;
  for (const DisplayEvent& e : capture.events)
    if (e.type == type) out.push_back(e);
  return out;
}

Bytes song_of(const std::vector<Track>& tracks) { return smf_file(1, 480, tracks); }

Track note_track(int channel, int note, uint32_t start, uint32_t length, int velocity) {
  // Times are gaps from the event before: start 480 and length 240 put the release at tick 720.
  // The channel, 0 to 15, fills the low half of the status byte, so channel 9 gives 0x99.
  return {{start, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(note),
                   static_cast<uint8_t>(velocity)}},
          {length, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 64}},
          {0, end_of_track()}};
}

// Walks the buffer boundaries as the player would and finds the first from which the end of the
// song is near with no note between. The song must hold at least one event, since the last one's
// time is read.
SilentPlay predict_silent_play(const SongEvents& song, int32_t rate, int buffer_bits,
                               int64_t start, double ratio) {
  const std::vector<MidiEvent>& ev = song.events;
  auto time = [&](size_t i) { return static_cast<int64_t>(ev[i].time * ratio + 0.5); };
  const int64_t full = int64_t{1} << buffer_bits;
  const int64_t end = time(ev.size() - 1);
  size_t current = 0;
  // A full buffer ends every `full` frames from the start up to the song's
  // end; the event being played towards then is the first one at or after
  // that time.
  for (int64_t boundary = start + full; boundary <= end; boundary += full) {
    while (current < ev.size() && time(current) < boundary) ++current;
    // Looks at no more than 32 events from the current one, and a note or one of the other listed
    // types ends the look.
    for (size_t d = 0; d < 32 && current + d < ev.size(); ++d) {
      uint8_t type = ev[current + d].type;
      if (type == ME_NOTEON || type == ME_WRD || type == ME_SHERRY || type == ME_LAST) break;
      // The play stops at this boundary, plus one second of frames: with start 0, 11 buffer bits
      // and rate 44100, an end found 3 events ahead at 4096 gives 48196 and 3.
      if (type == ME_EOT) return SilentPlay{boundary - start + rate, static_cast<int>(d)};
    }
  }
  // No early end was found, so the whole song counts, plus the second, and -1 says so. A start
  // past the end adds 0, not a negative length.
  return SilentPlay{(end > start ? end - start : 0) + rate, -1};
}
