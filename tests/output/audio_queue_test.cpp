#include "output/audio_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "common/settings.h"
#include "common/trace_queue.h"
#include "output/alsa_device.h"
#include "output/output_test_support.h"
#include "output/play_mode.h"
#include "support/capture_interface.h"

namespace {

// A clock that only moves when the queue sleeps or a write takes time.
double fake_now = 100.0;
std::vector<long> sleeps;
double fake_clock() { return fake_now; }
void fake_sleep(long microseconds) {
  sleeps.push_back(microseconds);
  fake_now += microseconds / 1e6;
}

// A mode whose writes and control answers the test decides.
struct FakeMode {
  int32_t queue_size = 507904;     // -1: the request is not answered
  int32_t bucket_size = -1;
  int64_t played_samples = -1;
  bool accepts_discard = true;
  long write_result = 0;           // returned on success (files return the count)
  int fail_write_at = -1;          // this write (0-based) fails
  // Seconds a write of this index takes (default: none).
  std::function<double(int)> write_cost;
  // What the device does while it waits at REQ_FLUSH.
  std::function<void()> while_flushing;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<int> requests;

  int32_t bytes_written() const {
    int32_t n = 0;
    for (const auto& w : writes) n += static_cast<int32_t>(w.size());
    return n;
  }
  int count(int request) const {
    return static_cast<int>(std::count(requests.begin(), requests.end(), request));
  }
};
FakeMode fake;

long fake_write(const uint8_t* bytes, long count) {
  int index = static_cast<int>(fake.writes.size());
  if (index == fake.fail_write_at) return -1;
  fake.writes.emplace_back(bytes, bytes + count);
  if (fake.write_cost) fake_now += fake.write_cost(index);
  return fake.write_result == 0 ? 0 : count;
}

int fake_control(int request, void* argument) {
  fake.requests.push_back(request);
  auto* value = static_cast<int32_t*>(argument);
  switch (request) {
    case REQ_QUEUE_SIZE:
      if (fake.queue_size < 0) return -1;
      *value = fake.queue_size;
      return 0;
    case REQ_BUCKET_SIZE:
      if (fake.bucket_size < 0) return -1;
      *value = fake.bucket_size;
      return 0;
    case REQ_PLAYED_SAMPLES:
      if (fake.played_samples < 0) return -1;
      *static_cast<int64_t*>(argument) = fake.played_samples;
      return 0;
    case REQ_DISCARD:
      return fake.accepts_discard ? 0 : -1;
    case REQ_FLUSH:
      if (fake.while_flushing) fake.while_flushing();
      return 0;
    default:
      return -1;
  }
}

int fake_open() { return 0; }
int fake_close() { return 0; }

PlayMode fake_mode{33075, ENC_SIGNED | ENC_16BIT, MODE_PCM | MODE_REALTIME, -1, {32, 0, 0, 0, 0},
                   "fake device", 'z', nullptr, fake_open, fake_close, fake_write, fake_control,
                   {}};

int32_t pending_command = CMD_NONE;
int polls = 0;
int32_t poll_after(int after) { return ++polls > after ? pending_command : CMD_NONE; }
int poll_threshold = 0;
int32_t fake_poll() { return poll_after(poll_threshold); }

class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    fake = FakeMode{};
    fake_mode.rate = 33075;
    fake_mode.encoding = ENC_SIGNED | ENC_16BIT;
    fake_mode.flags = MODE_PCM | MODE_REALTIME;
    play_mode = &fake_mode;
    fake_now = 100.0;
    sleeps.clear();
    pending_command = CMD_NONE;
    polls = 0;
    poll_threshold = 0;
    audio_queue_hooks = AudioQueueHooks{};
    audio_queue_hooks.clock = fake_clock;
    audio_queue_hooks.sleep = fake_sleep;
    audio_queue_hooks.poll_commands = fake_poll;
    saved_bits_ = settings.buffer_bits;
    settings.buffer_bits = 12;
    scope_ = std::make_unique<CaptureScope>(capture_);
    capture_.record.verbosity = LEVEL_DEBUG;
    trace_reset();
  }
  void TearDown() override {
    audio_queue_release();
    audio_queue = AudioQueue{};
    audio_queue_hooks = AudioQueueHooks{};
    settings.buffer_bits = saved_bits_;
    trace_sources.played_samples = nullptr;
    trace_sources.realtime = nullptr;
    scope_.reset();
  }
  // Adds `frames` frames of a ramp through the queue.
  long add(int32_t frames, int32_t value = 1 << 20) {
    const int channels = (play_mode->encoding & ENC_MONO) ? 1 : 2;
    std::vector<int32_t> buffer(static_cast<size_t>(frames) * channels, value);
    return audio_queue_add(buffer.data(), frames);
  }
  void setup(double soft_seconds, double start_seconds) {
    audio_queue_setup();
    audio_queue_set_soft_buffer(soft_seconds, start_seconds);
  }

  ModeGuard guard_;
  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
  int32_t saved_bits_ = 12;
};

constexpr int32_t BUCKET_FRAMES = 4096;  // 16384 bytes of signed 16-bit stereo

}  // namespace

TEST_F(QueueTest, FragmentSizeStaysBelowAFifthOfASecond) {
  struct Case {
    int32_t rate, encoding, bits, expected;
  };
  const Case cases[] = {
      {33075, ENC_SIGNED | ENC_16BIT, 12, 16384},
      {8000, ENC_MONO, 12, 1024},
      {4000, ENC_SIGNED | ENC_16BIT, 12, 2048},  // over a second first, then 0.512, 0.256
      {44100, ENC_SIGNED | ENC_16BIT, 10, 4096},
      {33075, ENC_ULAW | ENC_MONO, 12, 4096},
  };
  for (const Case& c : cases) {
    fake_mode.rate = c.rate;
    fake_mode.encoding = c.encoding;
    settings.buffer_bits = c.bits;
    EXPECT_EQ(audio_queue_fragment_size(), c.expected) << c.rate << " " << c.encoding;
  }
}

TEST_F(QueueTest, SetupReportsTheDeviceQueue) {
  audio_queue_setup();
  EXPECT_EQ(audio_queue.device_capacity, 507904);
  EXPECT_EQ(audio_queue.bucket_size, 16384);
  EXPECT_TRUE(capture_.has_message("Audio device queue size: 507904 bytes"));
  EXPECT_TRUE(capture_.has_message("Write bucket size: 16384 bytes (124 msec)"));
  EXPECT_EQ(audio_queue_capacity_samples(), 126976);

  // Only at debug verbosity.
  capture_.clear();
  capture_.record.verbosity = LEVEL_NOISY;
  audio_queue_setup();
  EXPECT_TRUE(capture_.messages.empty()) << capture_.all_text();
}

TEST_F(QueueTest, DeviceBucketSizeAnswerIsUsed) {
  fake.bucket_size = 8192;
  audio_queue_setup();
  EXPECT_EQ(audio_queue.bucket_size, 8192);
  EXPECT_TRUE(capture_.has_message("Write bucket size: 8192 bytes (62 msec)"));
}

TEST_F(QueueTest, TooSmallDeviceQueueWritesStraightThrough) {
  fake.queue_size = 2 * 16384 - 4;
  capture_.record.verbosity = LEVEL_VERBOSE;
  setup(5.0, 1.0);
  EXPECT_TRUE(capture_.has_message("Warning: Audio buffer is too small."));
  EXPECT_EQ(audio_queue.device_capacity, 0);
  EXPECT_EQ(add(1000), 0);
  EXPECT_EQ(add(3000), 0);
  ASSERT_EQ(fake.writes.size(), 2u);
  EXPECT_EQ(fake.writes[0].size(), 4000u);
  EXPECT_EQ(fake.writes[1].size(), 12000u);
  EXPECT_EQ(audio_queue_soft_samples(), 0);
  EXPECT_EQ(audio_queue_fill_percent(), 100.0);  // no capacity to divide by
}

TEST_F(QueueTest, SoftBufferSizes) {
  // A 3.84 s device queue at 33075 Hz.
  fake.queue_size = static_cast<int32_t>(3.84 * 33075) * 4;
  audio_queue_setup();
  const double device_seconds = static_cast<double>(audio_queue_capacity_samples()) / 33075;
  struct Case {
    const char* q_option;
    double soft, start;
    int32_t buckets;
    bool filling;
  };
  const Case cases[] = {
      {"5.0/100%", 5.0, device_seconds, 40, true},
      {"150%/100%", device_seconds * 0.5, device_seconds, 15, true},
      {"100%/100%", 0.0, device_seconds, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q_option);
    audio_queue_set_soft_buffer(c.soft, c.start);
    EXPECT_EQ(audio_queue.bucket_count, c.buckets);
    EXPECT_EQ(audio_queue.filling != 0, c.filling);
    if (c.buckets > 0)
      EXPECT_NEAR(audio_queue.start_fill_samples, audio_queue_capacity_samples(), 1);
    else
      EXPECT_EQ(audio_queue.start_fill_samples, 0);
  }
  // Negative values keep the last ones.
  audio_queue_set_soft_buffer(5.0, 1.0);
  audio_queue_set_soft_buffer(-1.0, -1.0);
  EXPECT_EQ(audio_queue.bucket_count, 40);
  EXPECT_EQ(audio_queue.start_fill_samples, 33075);
}

TEST_F(QueueTest, StartFillThenFeedsTheDeviceAsTheClockAllows) {
  setup(5.0, 1.0);  // start after 33075 frames
  ASSERT_EQ(audio_queue.start_fill_samples, 33075);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);  // 32768 frames
  EXPECT_TRUE(audio_queue.filling);
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_EQ(audio_queue_soft_samples(), 8 * BUCKET_FRAMES);

  // Past the start fill, the whole device queue (31 buckets) may be written
  // at once, but only full buckets are: 8 so far.
  ASSERT_EQ(add(BUCKET_FRAMES), 0);
  EXPECT_FALSE(audio_queue.filling);
  EXPECT_EQ(fake.writes.size(), 8u);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  EXPECT_EQ(fake.writes.size(), 31u);  // the device is full by the clock
  EXPECT_EQ(audio_queue_queued_samples(), 31 * BUCKET_FRAMES);

  // Half a second later the device has room for four more buckets.
  fake_now += 0.5;
  ASSERT_EQ(add(0), 0);  // a count of 0 only pumps
  EXPECT_EQ(fake.writes.size(), 35u);
  EXPECT_EQ(audio_queue_played_samples(), static_cast<int32_t>(0.5 * 33075));
  for (const auto& w : fake.writes) EXPECT_EQ(w.size(), 16384u);
}

TEST_F(QueueTest, FullSoftBufferBlocksOnTheOldestBucket) {
  setup(0.5, 0.0);  // four buckets, no start fill
  ASSERT_EQ(audio_queue.bucket_count, 4);
  // Each add writes the bucket before it until the device is full by the
  // clock (31 buckets); then only a full soft buffer makes a write.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  const size_t written = fake.writes.size();
  ASSERT_EQ(written, 31u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  EXPECT_EQ(fake.writes.size(), written);
  ASSERT_EQ(add(BUCKET_FRAMES), 0);
  EXPECT_EQ(fake.writes.size(), written + 1);
  EXPECT_EQ(audio_queue_soft_samples(), 4 * BUCKET_FRAMES);
}

TEST_F(QueueTest, WriteFailurePropagates) {
  setup(0.5, 0.0);
  fake.fail_write_at = 0;
  long result = 0;
  for (int i = 0; i < 10 && result == 0; ++i) result = add(BUCKET_FRAMES);
  EXPECT_EQ(result, -1);
}

TEST_F(QueueTest, FileModeWritesEverythingStraightThrough) {
  fake_mode.flags = MODE_PCM;
  fake.write_result = 1;  // files return the count
  setup(5.0, 1.0);
  EXPECT_EQ(audio_queue.device_capacity, 0);
  EXPECT_EQ(add(1000), 4000);
  EXPECT_EQ(fake.bytes_written(), 4000);
  EXPECT_EQ(audio_queue_soft_samples(), 0);
  EXPECT_EQ(audio_queue_played_samples(), -1);
  EXPECT_EQ(audio_queue_capacity_samples(), 0);
  fake.fail_write_at = 1;
  EXPECT_EQ(add(10), -1);
  EXPECT_EQ(audio_queue_flush(false), 0);
  EXPECT_EQ(fake.count(REQ_FLUSH), 1);
  EXPECT_EQ(fake.count(REQ_QUEUE_SIZE), 0);

  // After a setup for a file mode no bucket storage is kept.
  audio_queue_setup();
  EXPECT_EQ(audio_queue.bucket_count, 0);
  EXPECT_EQ(audio_queue.buckets, nullptr);
}

TEST_F(QueueTest, FlushDrainsPadsAndWaitsForTheDevice) {
  setup(5.0, 0.0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  ASSERT_EQ(add(100), 0);  // a partial bucket
  const double start = fake_now;
  EXPECT_EQ(audio_queue_flush(false), 0);
  ASSERT_EQ(fake.writes.size(), 4u);
  const auto& last = fake.writes.back();
  ASSERT_EQ(last.size(), 16384u);
  EXPECT_NE(last[0], 0);      // the frames
  EXPECT_EQ(last[400], 0);    // signed silence after them
  EXPECT_EQ(last[16383], 0);
  EXPECT_EQ(fake.count(REQ_OUTPUT_DONE), 1);
  EXPECT_EQ(fake.count(REQ_FLUSH), 1);
  // It slept until the device had played what it held.
  EXPECT_NEAR(fake_now - start, 4.0 * BUCKET_FRAMES / 33075, 0.11);
  EXPECT_EQ(audio_queue.play_counter, 0);
  EXPECT_EQ(audio_queue.play_offset, 0);
  EXPECT_EQ(audio_queue_soft_samples(), 0);
}

TEST_F(QueueTest, DrainPadsUnsigned8BitWithItsSilence) {
  fake_mode.encoding = ENC_MONO;  // unsigned 8-bit: silence is 0x80, not 0
  fake.queue_size = 126976;
  setup(5.0, 0.0);
  ASSERT_EQ(audio_queue.bucket_size, 4096);
  ASSERT_EQ(add(10, 0), 0);
  EXPECT_EQ(audio_queue_flush(false), 0);
  ASSERT_EQ(fake.writes.size(), 1u);
  EXPECT_EQ(fake.writes[0].size(), 4096u);
  for (uint8_t b : fake.writes[0]) ASSERT_EQ(b, 0x80);
}

TEST_F(QueueTest, DiscardDropsTheSoftBuffer) {
  setup(5.0, 1.0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  EXPECT_EQ(audio_queue_flush(true), 0);
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_EQ(fake.count(REQ_DISCARD), 1);
  EXPECT_EQ(audio_queue_soft_samples(), 0);
  EXPECT_TRUE(audio_queue.filling);
  EXPECT_EQ(audio_queue.added_samples, 0);
  EXPECT_FALSE(capture_.events.empty());  // the trace queue was flushed (DISP_REFRESH)
}

TEST_F(QueueTest, RefusedDiscardFallsBackToANormalFlush) {
  fake.accepts_discard = false;
  setup(5.0, 1.0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  EXPECT_EQ(audio_queue_flush(true), 0);
  EXPECT_TRUE(capture_.has_message("ERROR: Can't discard audio buffer"));
  EXPECT_EQ(fake.writes.size(), 5u);
  EXPECT_EQ(fake.count(REQ_OUTPUT_DONE), 1);
  EXPECT_EQ(fake.count(REQ_FLUSH), 1);
}

TEST_F(QueueTest, EndCommandInterruptsTheDrain) {
  setup(5.0, 1.0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  pending_command = CMD_NEXT;
  poll_threshold = 1;  // the second poll answers
  EXPECT_EQ(audio_queue_flush(false), CMD_NEXT);
  EXPECT_EQ(fake.writes.size(), 2u);
  EXPECT_EQ(fake.count(REQ_DISCARD), 1);
  EXPECT_EQ(fake.count(REQ_OUTPUT_DONE), 0);
  EXPECT_EQ(audio_queue_soft_samples(), 0);

  // Other commands do not interrupt.
  pending_command = CMD_CHANGE_VOLUME;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  EXPECT_EQ(audio_queue_flush(false), 0);
}

TEST_F(QueueTest, EstimatesTheQueueWhenTheDeviceDoesNotTell) {
  fake.queue_size = -1;
  // Ten writes go in at once, the eleventh blocks for a bucket's time.
  fake.write_cost = [](int i) { return i < 10 ? 0.0 : 16384.0 / 4 / 33075; };
  audio_queue_setup();
  // Each quick write counts 90% of a bucket: truncate(0.1238 s x 4 x 33075 x 0.9).
  EXPECT_EQ(audio_queue.device_capacity, 10 * 14745 - (10 * 14745) % 4);
  EXPECT_EQ(fake.writes.size(), 11u);
  EXPECT_EQ(fake.count(REQ_DISCARD), 1);
  EXPECT_EQ(audio_queue.bucket_size, 16384);
  for (uint8_t b : fake.writes[0]) ASSERT_EQ(b, 0);
}

TEST_F(QueueTest, EstimateRetriesWithSmallerBucketsThenGivesUp) {
  fake.queue_size = -1;
  capture_.record.verbosity = LEVEL_DEBUG;
  // Every write blocks for longer than its length.
  fake.write_cost = [](int) { return 1.0; };
  audio_queue_setup();
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_TRUE(capture_.has_message("Retry to estimate audio queue length (" +
                                     std::to_string(attempt) + " times)"));
  EXPECT_TRUE(capture_.has_message("Can't estimate audio queue length"));
  ASSERT_EQ(fake.writes.size(), 4u);
  EXPECT_EQ(fake.writes[0].size(), 16384u);
  EXPECT_EQ(fake.writes[1].size(), 8192u);
  EXPECT_EQ(fake.writes[2].size(), 4096u);
  EXPECT_EQ(fake.writes[3].size(), 2048u);
  EXPECT_EQ(fake.count(REQ_DISCARD), 4);
  EXPECT_EQ(audio_queue.bucket_size, 16384);
  EXPECT_EQ(audio_queue.device_capacity, (2 << 12) * 4);
}

TEST_F(QueueTest, EstimateStopsAfterASecondAndUsesWhatItMeasured) {
  fake.queue_size = -1;
  // Writes never block but the clock runs: the one-second limit ends the try.
  fake.write_cost = [](int) { return 0.05; };
  audio_queue_setup();
  EXPECT_TRUE(capture_.has_message("Warning: Audio test is terminated"));
  const int32_t per_write = static_cast<int32_t>((16384.0 / 4 / 33075 - 0.05) * 4 * 33075 * 0.9);
  const int32_t writes = static_cast<int32_t>(fake.writes.size());
  EXPECT_GE(writes, 20);
  EXPECT_LE(writes, 22);
  EXPECT_EQ(audio_queue.device_capacity, writes * per_write - (writes * per_write) % 4);
  EXPECT_EQ(audio_queue.bucket_size, 16384);
}

TEST_F(QueueTest, PlayClockFallbacks) {
  setup(5.0, 0.0);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  ASSERT_EQ(fake.writes.size(), 10u);  // the eleventh bucket waits in the soft buffer
  const int32_t written = 10 * BUCKET_FRAMES;
  EXPECT_EQ(audio_queue_played_samples(), 0);
  EXPECT_EQ(audio_queue_queued_samples(), written);
  EXPECT_EQ(audio_queue_free_samples(), 126976 - written);

  fake_now += 0.25;
  const int32_t heard = static_cast<int32_t>(0.25 * 33075);
  EXPECT_EQ(audio_queue_played_samples(), heard);
  EXPECT_EQ(audio_queue_queued_samples(), written - heard);
  EXPECT_EQ(audio_queue_free_samples(), 126976 - written + heard);
  EXPECT_NEAR(audio_queue_fill_percent(), (written - heard + BUCKET_FRAMES) * 100.0 / 126976,
              1e-9);

  // Long after: everything written has been heard and folds into the offset.
  fake_now += 10.0;
  EXPECT_EQ(audio_queue_played_samples(), written);
  EXPECT_EQ(audio_queue_queued_samples(), 0);
  EXPECT_EQ(audio_queue_free_samples(), 126976);
  EXPECT_EQ(audio_queue.play_counter, 0);
  EXPECT_EQ(audio_queue.play_offset, written);

  // The trace queue reads the same position.
  ASSERT_NE(trace_sources.played_samples, nullptr);
  EXPECT_EQ(trace_sources.played_samples(), written);
  ASSERT_NE(trace_sources.realtime, nullptr);
  EXPECT_TRUE(trace_sources.realtime());
}

TEST_F(QueueTest, DevicePositionAnswerRestartsTheClock) {
  setup(5.0, 0.0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  fake.played_samples = 1234;
  EXPECT_EQ(audio_queue_played_samples(), 1234);
  EXPECT_EQ(audio_queue.play_counter, 0);
  EXPECT_EQ(audio_queue.play_offset, 1234);
}

TEST_F(QueueTest, StraightWritesToADeviceStillRunTheClock) {
  // Without a soft buffer the heard position must still advance.
  setup(0.0, 0.0);
  ASSERT_EQ(audio_queue.bucket_count, 0);
  ASSERT_EQ(add(BUCKET_FRAMES), 0);
  fake_now += 0.1;
  EXPECT_EQ(audio_queue_played_samples(), static_cast<int32_t>(0.1 * 33075));
}

TEST_F(QueueTest, WaitSleepsAFifthOfTheDeviceQueueAtMost) {
  fake.queue_size = 65536;  // a fifth of it is below one poll step
  audio_queue_setup();
  audio_queue_wait();  // nothing traced: no limit but the device queue
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], static_cast<long>(65536 / 4 / 5 / 33075.0 * 1000000));

  // A larger queue: one poll step.
  fake.queue_size = 507904;
  audio_queue_setup();
  audio_queue_wait();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1], static_cast<long>(static_cast<int32_t>(AUDIO_QUEUE_POLL_STEP * 33075) /
                                          33075.0 * 1000000));
  sleeps.clear();

  fake.queue_size = 100;  // too small: no wait at all
  audio_queue_setup();
  audio_queue_wait();
  EXPECT_TRUE(sleeps.empty());
}

// The wait at the end of a flush: commands are polled between short sleeps,
// so an end command ends it at once; one the device polls while it plays
// out its buffers is returned as well.
TEST_F(QueueTest, FlushWaitPollsCommandsInShortSteps) {
  struct Case {
    const char* name;
    double command_at;  // seconds into the wait; < 0: polled by the device
    int32_t command;
  };
  const Case cases[] = {
      {"quit during the wait", 1.5, CMD_QUIT},
      {"next during the wait", 0.05, CMD_NEXT},
      {"next polled by the device", -1, CMD_NEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_queue_release();
    audio_queue = AudioQueue{};
    fake = FakeMode{};
    sleeps.clear();
    setup(5.0, 0.0);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);  // 3.7 s in the device
    const double start = fake_now;
    static double due;
    static int32_t command;
    due = c.command_at < 0 ? 1e9 : start + c.command_at;
    command = c.command;
    audio_queue_hooks.poll_commands = [] { return fake_now >= due ? command : CMD_NONE; };
    if (c.command_at < 0)
      fake.while_flushing = [] {
        due = 0;
        audio_queue_poll_while_waiting();
      };
    EXPECT_EQ(audio_queue_flush(false), c.command);
    for (long s : sleeps) EXPECT_LE(s, static_cast<long>(AUDIO_QUEUE_POLL_STEP * 1e6));
    if (c.command_at >= 0) {
      EXPECT_LE(fake_now - start, c.command_at + AUDIO_QUEUE_POLL_STEP + 1e-6);
      EXPECT_EQ(fake.count(REQ_DISCARD), 1);
      EXPECT_EQ(fake.count(REQ_FLUSH), 0);
    } else {
      EXPECT_EQ(fake.count(REQ_FLUSH), 1);
    }
    EXPECT_EQ(audio_queue.wait_command, 0);
  }
  audio_queue_hooks.poll_commands = fake_poll;
}

TEST_F(QueueTest, TracedAddWaitsInShortStepsInsteadOfBlocking) {
  capture_.record.tracing = 1;
  setup(0.5, 0.0);  // four buckets
  // Fill the device (by the clock) and the soft buffer.
  for (int i = 0; i < 35; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);
  ASSERT_TRUE(sleeps.empty());
  const size_t written = fake.writes.size();
  ASSERT_EQ(add(BUCKET_FRAMES), 0);
  // It slept (the clock moved) until the device had room for a bucket.
  ASSERT_FALSE(sleeps.empty());
  for (long s : sleeps) EXPECT_LE(s, static_cast<long>(126976 / 5 / 33075.0 * 1000000));
  EXPECT_GE(fake.writes.size(), written + 1);
  EXPECT_FALSE(audio_queue.filling);
}

TEST_F(QueueTest, NewBucketSizeGetsNewStorage) {
  // 8-bit mono first: 40 buckets of 4096 bytes.
  fake_mode.encoding = ENC_MONO;
  fake.queue_size = 126976;
  setup(5.0, 0.0);
  ASSERT_EQ(audio_queue.allocated_bucket_size, 4096);
  ASSERT_EQ(audio_queue.bucket_count, 40);
  // An output change to 16-bit stereo keeps the count (40) but needs 16384
  // bytes a bucket.
  audio_queue_flush(true);
  fake_mode.encoding = ENC_SIGNED | ENC_16BIT;
  fake.queue_size = 507904;
  audio_queue_setup();
  audio_queue_set_soft_buffer(-1.0, -1.0);
  EXPECT_EQ(audio_queue.bucket_count, 40);
  EXPECT_EQ(audio_queue.allocated_bucket_size, 16384);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(add(BUCKET_FRAMES), 0);  // ASan guards the copies
  EXPECT_EQ(fake.writes.back().size(), 16384u);
}

// The queue on the ALSA device mode with a back end that plays in real time.
class PacedDeviceTest : public testing::Test {
 protected:
  static std::unique_ptr<WaveOut> open_realtime(const char*, const WaveFormat& format,
                                                WaveDoneCallback done, void* context,
                                                int* error) {
    FakeWaveOptions options;
    options.speed = 1.0;
    auto out = std::make_unique<FakeWaveOut>(format, done, context, options);
    last = out.get();
    *error = 0;
    return out;
  }
  void SetUp() override {
    audio_queue_hooks = AudioQueueHooks{};
    audio_device.backend = open_realtime;
    play_mode = &device_play_mode;
    scope_ = std::make_unique<CaptureScope>(capture_);
    trace_reset();
    ASSERT_EQ(device_play_mode.open_output(), 0);
    audio_queue_setup();
    const double device_seconds = static_cast<double>(audio_queue_capacity_samples()) / 33075;
    audio_queue_set_soft_buffer(5.0, device_seconds);  // the default -q 5.0/100%
  }
  void TearDown() override {
    device_play_mode.close_output();
    audio_device.backend = nullptr;
    audio_queue_release();
    audio_queue = AudioQueue{};
    trace_sources.played_samples = nullptr;
    trace_sources.realtime = nullptr;
    scope_.reset();
  }
  void add_seconds(double seconds) {
    std::vector<int32_t> block(2 * 4096);
    for (int32_t done = 0; done < static_cast<int32_t>(seconds * 33075); done += 4096) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int32_t>(std::sin((done + i / 2) * 0.05) * (1 << 27));
      ASSERT_EQ(audio_queue_add(block.data(), 4096), 0);
    }
  }

  static inline FakeWaveOut* last = nullptr;
  ModeGuard guard_;
  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
};

TEST_F(PacedDeviceTest, TenSecondsTakeTenSeconds) {
  ASSERT_EQ(audio_queue.device_capacity, 507904);
  auto start = std::chrono::steady_clock::now();
  add_seconds(10.0);
  EXPECT_EQ(audio_queue_flush(false), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Never early; late wake-ups on a loaded machine do not add up.
  EXPECT_GT(seconds, 10.0 - 0.3);
  EXPECT_LT(seconds, 10.0 + 1.5);
  // Every bucket reached the device exactly once (the last one padded).
  const int64_t frames = (static_cast<int64_t>(10.0 * 33075) + 4095) / 4096 * 4096;
  EXPECT_EQ(last->played_bytes(), static_cast<uint64_t>((frames * 4 + 16383) / 16384 * 16384));
}

TEST_F(PacedDeviceTest, DiscardReturnsLongBeforeThePlayOut) {
  add_seconds(6.0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(audio_queue_flush(true), 0);
  // Well before the six seconds have played, also on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(audio_device.buffers_in_use.load(), 0);
  EXPECT_EQ(audio_queue_soft_samples(), 0);
  EXPECT_LT(last->played_bytes(), static_cast<uint64_t>(6.0 * 33075 * 4));
}
