#include "platform/wave_out.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Collects the blocks the output hands back, from whichever thread.
struct Returned {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<intptr_t> users;

  static void done(void* context, WaveBlock* block) {
    auto* self = static_cast<Returned*>(context);
    std::lock_guard lock(self->mutex);
    self->users.push_back(block->user);
    self->changed.notify_all();
  }
  bool wait_for(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return users.size() >= count; });
  }
  std::vector<intptr_t> snapshot() {
    std::lock_guard lock(mutex);
    return users;
  }
};

WaveFormat stereo16(int32_t rate = 33075) {
  WaveFormat f;
  f.rate = rate;
  return f;
}

// Blocks of `bytes` bytes each, block i filled with i.
struct Blocks {
  std::vector<std::vector<uint8_t>> data;
  std::vector<WaveBlock> blocks;
  Blocks(int count, uint32_t bytes) : data(count), blocks(count) {
    for (int i = 0; i < count; ++i) {
      data[i].assign(bytes, static_cast<uint8_t>(i));
      blocks[i] = WaveBlock{data[i].data(), bytes, i};
    }
  }
};

}  // namespace

TEST(FakeWaveOut, PlaysInOrderAndReturnsEachBlockOnce) {
  Returned returned;
  FakeWaveOut out(stereo16(), Returned::done, &returned, FakeWaveOptions{});
  Blocks blocks(20, 1000);
  for (auto& b : blocks.blocks) ASSERT_EQ(out.queue(&b), 0);
  ASSERT_TRUE(returned.wait_for(20, std::chrono::seconds(5)));
  std::vector<intptr_t> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(returned.snapshot(), expected);
  EXPECT_EQ(out.played_blocks(), 20);
  EXPECT_EQ(out.played_bytes(), 20000u);
  std::vector<uint8_t> data = out.played_data();
  ASSERT_EQ(data.size(), 20000u);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[19999], 19);
  out.close();
  EXPECT_EQ(returned.snapshot().size(), 20u);  // nothing returned twice
}

TEST(FakeWaveOut, ResetAndCloseHandBackWhatIsQueued) {
  struct Case {
    const char* name;
    FakeWaveOptions options;
    bool use_reset;
  };
  FakeWaveOptions realtime;
  realtime.speed = 1.0;
  FakeWaveOptions stalled;
  stalled.stall = true;
  const Case cases[] = {
      {"reset while playing in real time", realtime, true},
      {"reset of a stalled device", stalled, true},
      {"close of a stalled device", stalled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Returned returned;
    FakeWaveOut out(stereo16(), Returned::done, &returned, c.options);
    Blocks blocks(8, 65536);  // about four seconds at 33075 Hz
    for (auto& b : blocks.blocks) ASSERT_EQ(out.queue(&b), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto start = Clock::now();
    if (c.use_reset)
      out.reset();
    else
      out.close();
    // Well before the blocks would have played, also on a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    // Every block is back by the time reset or close returns.
    EXPECT_EQ(returned.snapshot().size(), 8u);
    EXPECT_LT(out.played_blocks(), 8);
    if (c.use_reset) {
      // Still usable after a reset.
      Blocks more(1, 4);
      ASSERT_EQ(out.queue(&more.blocks[0]), 0);
      out.reset();
      EXPECT_TRUE(returned.wait_for(9, std::chrono::seconds(2)));
    }
  }
}

TEST(FakeWaveOut, FailureReturnsEveryBlockAndLaterQueuesFail) {
  Returned returned;
  FakeWaveOptions options;
  options.fail_after = 3;
  options.fail_error = -EIO;
  FakeWaveOut out(stereo16(), Returned::done, &returned, options);
  Blocks blocks(10, 64);
  for (auto& b : blocks.blocks) out.queue(&b);
  ASSERT_TRUE(returned.wait_for(10, std::chrono::seconds(5)));
  EXPECT_EQ(out.played_blocks(), 3);
  EXPECT_EQ(out.error(), -EIO);
  Blocks late(1, 64);
  EXPECT_EQ(out.queue(&late.blocks[0]), -EIO);
  out.close();
  EXPECT_EQ(returned.snapshot().size(), 10u);  // the refused block stays with the caller
}

TEST(FakeWaveOut, RealTimeSpeedPacesPlayback) {
  Returned returned;
  FakeWaveOptions options;
  options.speed = 1.0;
  FakeWaveOut out(stereo16(8000), Returned::done, &returned, options);
  Blocks blocks(8, 3200);  // 8 x 100 ms
  auto start = Clock::now();
  for (auto& b : blocks.blocks) out.queue(&b);
  ASSERT_TRUE(returned.wait_for(8, std::chrono::seconds(5)));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Never early; late wake-ups on a loaded machine do not add up.
  EXPECT_GT(seconds, 0.79);
  EXPECT_LT(seconds, 1.6);
}

TEST(AlsaWaveOut, NullDevicePlaysAndReturnsEveryBlock) {
  Returned returned;
  int error = 1;
  auto out = wave_out_open_alsa("null", stereo16(), Returned::done, &returned, &error);
  ASSERT_NE(out, nullptr) << "error " << error;
  EXPECT_EQ(error, 0);
  EXPECT_GT(out->info().ring_frames, 0u);
  Blocks blocks(24, 16384);  // 2.97 s of silence-sized blocks
  auto queued = Clock::now();
  for (auto& b : blocks.blocks) ASSERT_EQ(out->queue(&b), 0);
  ASSERT_TRUE(returned.wait_for(24, std::chrono::seconds(10)));
  // The null device takes everything at once; the output keeps it in real
  // time, at most its ring and a period ahead.
  double seconds = std::chrono::duration<double>(Clock::now() - queued).count();
  EXPECT_GT(seconds, 2.97 - 0.3);
  EXPECT_LT(seconds, 2.97 + 1.0);  // late wake-ups under load do not add up
  std::vector<intptr_t> users = returned.snapshot();
  for (int i = 0; i < 24; ++i) EXPECT_EQ(users[i], i);
  auto start = Clock::now();
  out->close();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(out->error(), 0);
}

TEST(AlsaWaveOut, OpenFailuresGiveAnErrno) {
  Returned returned;
  int error = 0;
  EXPECT_EQ(wave_out_open_alsa("sonavyre_no_such_pcm", stereo16(), Returned::done, &returned,
                               &error),
            nullptr);
  EXPECT_LT(error, 0);
  WaveFormat bad = stereo16();
  bad.bits = 12;
  error = 0;
  EXPECT_EQ(wave_out_open_alsa("null", bad, Returned::done, &returned, &error), nullptr);
  EXPECT_EQ(error, -EINVAL);
}

// A device that takes everything at once, driven by the pacer: what it was
// given never runs ahead of the clock by more than the allowance, the writer
// never falls behind the clock, and idle time is not lent to later writes.
TEST(RealTimePacer, HoldsAnInstantDeviceToTheClock) {
  const int32_t rate = 33075;
  const int64_t allowance = 4960;  // two periods of ring and one more
  RealTimePacer pacer(rate, allowance);
  EXPECT_EQ(pacer.room(50.0), allowance);
  int64_t written = 0;
  const double start = 50.0;
  for (double t = start; t < start + 10.0; t += 0.003) {
    const int64_t room = pacer.room(t);
    ASSERT_GE(room, 0);
    const int64_t n = room < 1653 ? room : 1653;  // a period at a time
    pacer.wrote(n, t);
    written += n;
    ASSERT_LE(written, static_cast<int64_t>((t - start) * rate) + allowance) << t;
    ASSERT_GE(written, static_cast<int64_t>((t - start) * rate)) << t;
  }
  // Ten idle seconds: the device ran dry, and only the allowance is free.
  EXPECT_EQ(pacer.room(start + 25.0), allowance);
  EXPECT_NEAR(pacer.wait_for(allowance + rate / 10, start + 25.0), 0.1, 1e-3);
  EXPECT_EQ(pacer.wait_for(100, start + 25.0), 0.0);
  pacer.restart();
  EXPECT_EQ(pacer.room(start + 25.0), allowance);
}

// A card whose clock runs apart from ours: it reports itself full each time
// its ring fills, which keeps the pacer in step, so a card faster than our
// clock never runs dry over an hour and a slower one is never over-filled.
TEST(RealTimePacer, CardClocksThatDriftNeverStarveTheCard) {
  const int32_t rate = 33075;
  const double ring = 3306;
  for (double drift : {1.001, 0.999}) {
    SCOPED_TRACE(drift);
    RealTimePacer pacer(rate, static_cast<int64_t>(ring) + 1653);
    double held = 0;
    int underruns = 0;
    const double dt = 0.005;
    for (double t = 10.0; t < 3610.0; t += dt) {
      const int64_t free = static_cast<int64_t>(ring - held);
      const int64_t room = pacer.room(t);
      const int64_t n = room < free ? room : free;
      if (n > 0) {
        pacer.wrote(n, t);
        held += static_cast<double>(n);
      }
      // The card took less than the pacer allowed: its next write would wait.
      if (room > free) pacer.device_full(static_cast<int64_t>(held), t);
      const double played = rate * drift * dt;
      if (t > 10.1 && held < played) ++underruns;
      held = held > played ? held - played : 0;
    }
    EXPECT_EQ(underruns, 0);
  }
}
