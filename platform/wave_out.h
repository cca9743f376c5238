// Waveform output: a device that plays caller-owned blocks of interleaved PCM
// in the order they were queued and hands each block back through a
// completion callback once it has been written to the sound system.
//
// A worker thread owns the device; the callback runs on that thread (and, for
// blocks dropped by reset or close, on the caller's thread).  Every queued
// block comes back exactly once: played, dropped by reset/close, or returned
// unplayed after a device error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct WaveFormat {
  int32_t rate = 0;
  int32_t channels = 2;
  int32_t bits = 16;  // 8 or 16
  bool is_signed = true;

  int32_t frame_bytes() const { return channels * (bits / 8); }
};

struct WaveBlock {
  const uint8_t* data = nullptr;
  uint32_t length = 0;  // bytes; a trailing partial frame is not played
  intptr_t user = 0;
};

using WaveDoneCallback = void (*)(void* context, WaveBlock* block);

struct WaveOutInfo {
  int32_t card = -1;          // sound card number, -1 when the device has none
  std::string name;           // the device's own description
  int32_t max_channels = 0;
  uint32_t period_frames = 0;  // sound system ring: period and total size
  uint32_t ring_frames = 0;
};

class WaveOut {
 public:
  virtual ~WaveOut() = default;
  WaveOut() = default;
  WaveOut(const WaveOut&) = delete;
  WaveOut& operator=(const WaveOut&) = delete;

  // Appends a block; 0, or a negative errno after a device failure (the block
  // then stays with the caller).
  virtual int queue(WaveBlock* block) = 0;
  // Drops everything queued; every such block has come back through the
  // callback when this returns (unless the worker no longer answers).
  virtual void reset() = 0;
  // Lets the sound system play out its ring (bounded), returns any block still
  // queued without playing it, and releases the device.  Idempotent.
  virtual void close() = 0;
  virtual WaveOutInfo info() const = 0;
  // First device error seen by the worker (negative errno), 0 while healthy.
  virtual int error() const = 0;
};

// Keeps a sound device in real time when it does not do so itself: some
// ALSA plugins ("null", files) take every write at once.  The frames handed
// over never run more than `allowance` frames ahead of a clock that started
// with the stream.  A device that blocks by itself reports when it is full;
// that re-anchors the clock to the device, so the difference between its
// clock and ours never adds up (a real card then paces alone).
class RealTimePacer {
 public:
  RealTimePacer(int32_t rate, int64_t allowance_frames)
      : rate_(rate > 0 ? rate : 1), allowance_(allowance_frames) {}

  // Frames that may be written at `now` (seconds of a monotonic clock).
  int64_t room(double now);
  // Seconds until `frames` may be written (0 when they may now).
  double wait_for(int64_t frames, double now);
  void wrote(int64_t frames, double now);
  // The device would not take more: it holds `held` frames not yet played.
  void device_full(int64_t held, double now);
  // A new stream (after open, a reset or a restart after an underrun).
  void restart() { started_ = false; }

 private:
  // Frames the clock says have been played; a clock that overtook the
  // writes means the device ran dry, and it restarts from what was written.
  int64_t played(double now);

  int32_t rate_;
  int64_t allowance_;
  bool started_ = false;
  double anchor_time_ = 0.0;
  int64_t anchor_frames_ = 0;
  int64_t written_ = 0;
};

// Opens an ALSA playback device by name ("default", "null", "hw:0", ...).
// Null on failure with a negative errno in *error.
std::unique_ptr<WaveOut> wave_out_open_alsa(const char* device, const WaveFormat& format,
                                            WaveDoneCallback done, void* context, int* error);
// Number of sound cards ALSA knows (devices such as "null" need none).
int wave_out_card_count();

// The worker-thread machinery shared by the back ends: a FIFO of blocks, a
// reset handshake and error handling.  A back end supplies consume().
class ThreadedWaveOut : public WaveOut {
 public:
  ~ThreadedWaveOut() override;
  int queue(WaveBlock* block) override;
  void reset() override;
  void close() override;
  int error() const override { return error_.load(); }

 protected:
  static constexpr int ABORTED = 1;

  ThreadedWaveOut(const WaveFormat& format, WaveDoneCallback done, void* context);
  // Starts the worker; call once at the end of the back end's constructor.
  void start();
  // Worker thread: plays one block.  0 when done, ABORTED when abort_requested()
  // turned true on the way, a negative errno on a device failure.
  virtual int consume(WaveBlock* block) = 0;
  // Worker thread: throw away what the sound system still holds.
  virtual void discard_ring() {}
  // Worker thread, at close: let the sound system play out its ring.
  virtual void drain_ring() {}
  // A reset or close is waiting; consume() should return ABORTED soon.
  bool abort_requested() const { return abort_.load(); }
  // Sleeps up to `microseconds`; true when woken early by an abort request.
  bool sleep_abortable(long microseconds);

  WaveFormat format_;

 private:
  void run();
  void finish(WaveBlock* block);

  WaveDoneCallback done_;
  void* context_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the worker waits here
  std::condition_variable settled_;  // reset() waits here
  std::deque<WaveBlock*> pending_;
  bool stop_ = false;
  bool reset_requested_ = false;
  uint64_t resets_done_ = 0;
  std::atomic<bool> abort_{false};
  std::atomic<int> error_{0};
  std::thread worker_;
  bool closed_ = false;
};

// Test back end: exact accounting of what was queued and played, optional
// real-time consumption, stalls and failures on demand.
struct FakeWaveOptions {
  double speed = 0.0;         // 0: blocks finish at once; 1.0: real time; 2.0: twice as fast
  bool stall = false;         // nothing ever finishes until reset or close
  int fail_after = -1;        // >= 0: the block after this many played fails
  int fail_error = -5;        // -EIO
};

class FakeWaveOut : public ThreadedWaveOut {
 public:
  FakeWaveOut(const WaveFormat& format, WaveDoneCallback done, void* context,
              const FakeWaveOptions& options);
  ~FakeWaveOut() override;

  WaveOutInfo info() const override;
  // Lengths of the blocks in the order they were queued.
  std::vector<uint32_t> queued_lengths() const;
  uint64_t played_bytes() const;
  int played_blocks() const;
  int reset_count() const;
  // Every byte played, in order.
  std::vector<uint8_t> played_data() const;
  const WaveFormat& format() const { return format_; }

  int queue(WaveBlock* block) override;
  void reset() override;

 protected:
  int consume(WaveBlock* block) override;

 private:
  FakeWaveOptions options_;
  std::chrono::steady_clock::time_point play_until_{};  // worker thread only
  mutable std::mutex stats_mutex_;
  // When each block still to be played was queued, in queue order.
  std::deque<std::pair<const WaveBlock*, std::chrono::steady_clock::time_point>> arrivals_;
  std::vector<uint32_t> queued_;
  std::vector<uint8_t> data_;
  uint64_t played_bytes_ = 0;
  int played_blocks_ = 0;
  int resets_ = 0;
};
