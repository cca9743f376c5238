// Instruments loaded on demand while a song plays in real time (-j): the
// load holds the engine up while the device plays on from what it holds, so
// the audio queue feeds the device again as soon as the load is over,
// before the engine renders on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "instruments/tonebank.h"
#include "output/audio_queue.h"
#include "play_fixture.h"

namespace {

constexpr int32_t RATE = 32000;
constexpr int32_t CAPACITY_FRAMES = 16384;  // what the device holds

// A real-time device that takes writes at once and has room for only what
// the test frees (the room it had when a load began is what it played
// meanwhile).
struct FakeDevice {
  int32_t free_frames = 0;
  std::vector<int64_t> writes_at;  // the engine's position at each write
  std::vector<int64_t> loads_at;   // the engine's position at each load
};
FakeDevice device;

long device_write(const uint8_t*, long count) {
  device.writes_at.push_back(engine.current_sample);
  device.free_frames = std::max<int32_t>(0, device.free_frames - static_cast<int32_t>(count / 4));
  return count;
}

int device_control(int request, void* argument) {
  auto* value = static_cast<int32_t*>(argument);
  switch (request) {
    case REQ_QUEUE_SIZE:
      *value = CAPACITY_FRAMES * 4;
      return 0;
    case REQ_FREE_SAMPLES:
      *value = device.free_frames;
      return 0;
    case REQ_QUEUED_SAMPLES:
      *value = 0;  // nothing left to wait for at the song's end
      return 0;
    case REQ_DISCARD:
    case REQ_FLUSH:
    case REQ_OUTPUT_DONE:
    case REQ_PLAY_START:
    case REQ_PLAY_END:
      return 0;
    default:
      return -1;
  }
}

int device_open() { return 0; }
int device_close() { return 0; }

PlayMode fake_device{RATE, ENC_SIGNED | ENC_16BIT, MODE_PCM | MODE_REALTIME, -1, {0, 0, 0, 0, 0},
                     "fake device", 'z', nullptr, device_open, device_close, device_write,
                     device_control, {}};

// Loading "slow" takes a while: the device has played everything it held.
std::unique_ptr<Instrument> loader(const char* name, const PatchOptions&, const char*) {
  device.loads_at.push_back(engine.current_sample);
  if (std::string(name) == "slow") device.free_frames = CAPACITY_FRAMES;
  auto instrument = std::make_unique<Instrument>();
  Sample s;
  s.set_wave(std::vector<int16_t>(2000, 1000));
  s.wave_length = 2000 << FRACTION_BITS;
  s.recorded_rate = RATE;
  s.pitch_freq = 261626;
  s.highest_freq = 2000000000;
  s.gain = 1.0;
  s.pan = 64;
  instrument->samples.push_back(std::move(s));
  return instrument;
}

class LoadWhilePlaying : public PlayFixture {
 protected:
  void SetUp() override {
    PlayFixture::SetUp();
    device = FakeDevice{};
    saved_loader_ = patch_load_function;
    patch_load_function = loader;
    clear_instrument_tables();
    alloc_bank(0, 0)->tone[0].patch_name = "slow";
    alloc_bank(0, 0)->tone[1].patch_name = "quick";
    settings.load_while_playing = true;
    settings.buffer_bits = 12;
    play_mode = &fake_device;
    set_engine_output(output_format_of(fake_device));
    engine_setup();
    audio_queue_setup();
    audio_queue_set_soft_buffer(5.0, 0.0);  // many buckets, no start fill
  }
  void TearDown() override {
    audio_queue_release();
    audio_queue = AudioQueue{};
    clear_instrument_tables();
    patch_load_function = saved_loader_;
    PlayFixture::TearDown();
  }
  PatchLoadFunction saved_loader_ = nullptr;
};

TEST_F(LoadWhilePlaying, DeviceIsFedRightAfterTheLoad) {
  ASSERT_GT(audio_queue.bucket_count, 1);
  // A quick load at the start; the slow one at three quarters of a second
  // (between the fifth and the sixth buffer of 4096 frames), and a second
  // note of that program, which loads nothing.
  Track quick = {{0, {0xC0, 1}}, {0, {0x90, 60, 100}}, {240, {0x80, 60, 64}}, {0, end_of_track()}};
  Track slow = {{720, {0x91, 60, 100}}, {240, {0x81, 60, 64}}, {240, {0x91, 62, 100}},
                {240, {0x81, 62, 64}}, {0, end_of_track()}};
  const std::string path = write_song("song.mid", song_of({quick, slow}));
  EXPECT_EQ(play_file(path.c_str()), CMD_TUNE_END) << capture.all_text();
  ASSERT_EQ(device.loads_at.size(), 2u);
  const int64_t slow_at = device.loads_at[1];
  ASSERT_GT(slow_at, 5 * 4096);
  ASSERT_LT(slow_at, 6 * 4096);
  // Before the load the device had no room: the five full buffers waited in
  // the queue.  Right after the load the queue filled the device's room
  // (four buckets) at the load's position, not at the next full buffer.
  ASSERT_FALSE(device.writes_at.empty());
  EXPECT_EQ(device.writes_at.front(), slow_at);
  EXPECT_EQ(std::count(device.writes_at.begin(), device.writes_at.end(), slow_at), 4);
}

}  // namespace
