/*
 * Plays queued blocks of samples on a worker thread, through ALSA or a fake device that records
 * what it is given. queue() appends a block to pending_; the worker takes it, runs the back end's
 * consume() and returns it through the done callback, while reset() and close() return the blocks
 * still waiting. mutex_ guards the queue and the requests, wake_ rouses the worker, and settled_
 * tells reset() that the device is empty. RealTimePacer keeps the ALSA writes close to real time.
 */
#include "platform/wave_out.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// ---------------------------------------------------------------------------
// Worker-thread machinery

ThreadedWaveOut::ThreadedWaveOut(const WaveFormat& format, WaveDoneCallback done, void* context)
    : format_(format), done_(done), context_(context) {}

ThreadedWaveOut::~ThreadedWaveOut() {
  // Back ends close in their own destructor, while consume() still exists.
  close();
}

// Back ends call this at the end of their own constructors, because the worker calls virtual
// functions that need the finished object.
void ThreadedWaveOut::start() { worker_ = std::thread([this] { run(); }); }

// Runs without mutex_ held, so the callback may queue another block. It can run on the worker, so
// it must not call close(), which would make the worker join itself.
void ThreadedWaveOut::finish(WaveBlock* block) {
  if (done_) done_(context_, block);
}

// Gives 0 or a negative code: -EBADF after close(), otherwise the device error that was recorded
// first. A refused block is not taken, and the callback does not run for it.
int ThreadedWaveOut::queue(WaveBlock* block) {
  std::lock_guard lock(mutex_);
  if (closed_) return -EBADF;
  if (int e = error_.load()) return e;
  pending_.push_back(block);
  wake_.notify_all();
  return 0;
}

void ThreadedWaveOut::reset() {
  std::deque<WaveBlock*> dropped;
  uint64_t target;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    dropped.swap(pending_);
    reset_requested_ = true;
    abort_ = true;
    // The worker adds one for each reset it handles. Two callers that ask before it looks share
    // the same target, and one increment releases both.
    target = resets_done_ + 1;
    wake_.notify_all();
  }
  for (WaveBlock* block : dropped) finish(block);
  // The worker hands back the block it was playing before it acknowledges.
  // Its steps are short (non-blocking device, abortable sleeps); the bound
  // only matters for a worker that no longer runs.
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, std::chrono::seconds(3), [&] { return resets_done_ >= target; });
}

void ThreadedWaveOut::close() {
  std::deque<WaveBlock*> dropped;
  {
    std::lock_guard lock(mutex_);
    // The base destructor calls close() again after a back end's destructor has done so; the
    // second call ends here.
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    abort_ = true;
    dropped.swap(pending_);
    wake_.notify_all();
  }
  for (WaveBlock* block : dropped) finish(block);
  if (worker_.joinable()) worker_.join();
}

// True when a reset or close cut the sleep short, false when the time ran out. The predicate keeps
// the wake-up sent by queue() from ending the sleep early. A time of zero or less just tests the
// flag.
bool ThreadedWaveOut::sleep_abortable(long microseconds) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, std::chrono::microseconds(microseconds),
                        [&] { return abort_.load(); });
}

void ThreadedWaveOut::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || reset_requested_ || !pending_.empty(); });
    // Handled ahead of stop_, so a thread waiting in reset() is still released when close()
    // follows at once.
    if (reset_requested_) {
      lock.unlock();
      discard_ring();
      lock.lock();
      reset_requested_ = false;
      // Cleared for the next block, unless close() has asked for the end in the meantime.
      abort_ = stop_;
      ++resets_done_;
      settled_.notify_all();
      continue;
    }
    // Nothing is left in the queue here: close() emptied it when it set stop_, and queue() refuses
    // blocks from then on.
    if (stop_) break;
    WaveBlock* block = pending_.front();
    pending_.pop_front();
    lock.unlock();
    int result = consume(block);
    // The block goes back whether it was played, aborted or failed, so its owner gets it in each
    // case.
    finish(block);
    lock.lock();
    if (result < 0) {
      // A failed device returns everything it holds, so that nobody waits
      // for blocks that will never finish; later queue() calls fail.
      if (error_.load() == 0) error_ = result;
      std::deque<WaveBlock*> dropped;
      dropped.swap(pending_);
      lock.unlock();
      for (WaveBlock* b : dropped) finish(b);
      lock.lock();
    }
  }
  lock.unlock();
  // What the device already holds may play out, unless the device has failed.
  if (error_.load() == 0) drain_ring();
}

// ---------------------------------------------------------------------------
// Real-time pacing

int64_t RealTimePacer::played(double now) {
  // Estimates the frames heard from an anchor, a frame count known for one moment. At 32000 Hz
  // with the anchor at frame 0 and 10.0 s and 16000 frames written, 10.25 s gives 8000. At 11.0 s
  // the clock would give 32000, more than was written: the device ran dry, so the anchor moves to
  // frame 16000 at 11.0 s.
  if (!started_) return written_;
  const double elapsed = now > anchor_time_ ? now - anchor_time_ : 0.0;
  const int64_t p = anchor_frames_ + static_cast<int64_t>(elapsed * rate_);
  if (p <= written_) return p;
  anchor_time_ = now;
  anchor_frames_ = written_;
  return written_;
}

int64_t RealTimePacer::room(double now) {
  if (!started_) return allowance_;
  // The allowance less the frames written but not yet heard: with 4800 allowed, 4000 written and
  // 1600 played, 2400 more may go out.
  const int64_t r = played(now) + allowance_ - written_;
  return r > 0 ? r : 0;
}

// Seconds until that many frames fit: 3200 wanted with room for 2400 at 32000 Hz gives 800 / 32000
// = 0.025. The request must not exceed the allowance, or the wait would never reach zero.
double RealTimePacer::wait_for(int64_t frames, double now) {
  const int64_t missing = frames - room(now);
  return missing > 0 ? static_cast<double>(missing) / rate_ : 0.0;
}

void RealTimePacer::wrote(int64_t frames, double now) {
  // The clock starts with the first write rather than at opening, so idle time before it does not
  // count as playing.
  if (!started_) {
    started_ = true;
    anchor_time_ = now;
    anchor_frames_ = 0;
    written_ = 0;
  }
  played(now);  // a device that ran dry restarts the clock before these frames
  written_ += frames;
}

void RealTimePacer::device_full(int64_t held, double now) {
  if (!started_) return;
  // A full ring shows the true position: everything written except the held frames has been heard.
  // With 9600 written and 3200 held, the anchor becomes frame 6400, which corrects drift between
  // the card and the clock.
  anchor_time_ = now;
  anchor_frames_ = written_ - held;
}

// ---------------------------------------------------------------------------
// ALSA back end

namespace {

// ALSA prints its own diagnostics to standard error; the caller reports the
// failure in its words instead.  With the device trace on they stay visible.
__attribute__((format(printf, 5, 6))) void alsa_diagnostic(const char* file, int line,
                                                           const char* function, int error,
                                                           const char* format, ...) {
  // Only the variable's presence counts, not its value.
  if (!std::getenv("SONAVYRE_DEVICE_TRACE")) return;
  std::fprintf(stderr, "ALSA %s:%d (%s) ", file, line, function);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  if (error) std::fprintf(stderr, ": %s", snd_strerror(error));
  std::fputc('\n', stderr);
}

// The handler applies to the whole process, so it is installed once, even if several threads open
// devices together.
void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_diagnostic); });
}

snd_pcm_format_t alsa_format(const WaveFormat& f) {
  // The 16-bit names without a byte-order suffix mean the processor's own order, so blocks must
  // hold native samples.
  if (f.bits == 16) return f.is_signed ? SND_PCM_FORMAT_S16 : SND_PCM_FORMAT_U16;
  return f.is_signed ? SND_PCM_FORMAT_S8 : SND_PCM_FORMAT_U8;
}

// Periods of about 1/20 s, two of them: "written" stays close to "heard".
int configure(snd_pcm_t* pcm, const WaveFormat& f, WaveOutInfo* info) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int r = snd_pcm_hw_params_any(pcm, hw);
  if (r < 0) return r;
  // Read before the channel count is fixed below; afterwards the maximum would be the chosen
  // count.
  unsigned int max_channels = 0;
  if (snd_pcm_hw_params_get_channels_max(hw, &max_channels) == 0)
    info->max_channels = static_cast<int32_t>(max_channels);
  // Allows ALSA's conversion to supply a rate the card lacks, since the exact rate is demanded
  // below.
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  if ((r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return r;
  if ((r = snd_pcm_hw_params_set_format(pcm, hw, alsa_format(f))) < 0) return r;
  if ((r = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(f.channels))) < 0)
    return r;
  if ((r = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(f.rate), 0)) < 0) return r;
  // 32000 Hz gives periods of 1600 frames and a ring of 3200, which is 100 ms. Rates below 1280 Hz
  // fall to the minimum of 64.
  snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(f.rate / 20);
  if (period < 64) period = 64;
  int dir = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_uframes_t ring = period * 2;
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &ring);
  if ((r = snd_pcm_hw_params(pcm, hw)) < 0) return r;
  // The device may have settled on other sizes than those asked for, and the pacer and the drain
  // limit rely on the real ones.
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &ring);
  info->period_frames = static_cast<uint32_t>(period);
  info->ring_frames = static_cast<uint32_t>(ring);

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((r = snd_pcm_sw_params_current(pcm, sw)) < 0) return r;
  // Playback starts by itself once one period is in the ring, and a wait for room ends when a
  // period is free.
  snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
  snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  if ((r = snd_pcm_sw_params(pcm, sw)) < 0) return r;

  snd_pcm_info_t* pcm_info;
  snd_pcm_info_alloca(&pcm_info);
  if (snd_pcm_info(pcm, pcm_info) == 0) {
    info->card = snd_pcm_info_get_card(pcm_info);
    const char* name = snd_pcm_info_get_name(pcm_info);
    if (name && *name) info->name = name;
  }
  if (info->name.empty() && snd_pcm_name(pcm)) info->name = snd_pcm_name(pcm);
  return 0;
}

// Owns the open device handle. The stream must be non-blocking, because consume() relies on writes
// returning at once to notice a reset or close.
class AlsaWaveOut : public ThreadedWaveOut {
 public:
  AlsaWaveOut(snd_pcm_t* pcm, const WaveFormat& format, WaveDoneCallback done, void* context,
              const WaveOutInfo& info)
      : ThreadedWaveOut(format, done, context),
        pcm_(pcm),
        info_(info),
        // The ring and one period more: a card that paces itself fills its
        // ring before the clock holds it back.
        pacer_(format.rate, static_cast<int64_t>(info.ring_frames) + info.period_frames) {
    // Comes last because the worker may use the handle and the pacer at once.
    start();
  }
  ~AlsaWaveOut() override {
    // Joins the worker, which may still be draining the stream, before the handle is closed.
    close();
    snd_pcm_close(pcm_);
  }
  WaveOutInfo info() const override { return info_; }

 protected:
  int consume(WaveBlock* block) override {
    const int frame_bytes = format_.frame_bytes();
    // Counts whole frames; the bytes of an incomplete last frame are not written.
    const snd_pcm_uframes_t total = block->length / static_cast<uint32_t>(frame_bytes);
    const int64_t period = info_.period_frames > 0 ? info_.period_frames : 1;
    snd_pcm_uframes_t done = 0;
    while (done < total) {
      if (abort_requested()) return ABORTED;
      // Hand over at most what real time allows, a period at a time.
      snd_pcm_uframes_t want = total - done;
      // Room is awaited for one period at most: a whole block may be larger than the pacer's
      // allowance and would never fit.
      const int64_t step = static_cast<int64_t>(want) < period ? static_cast<int64_t>(want) : period;
      double now = seconds_now();
      const double wait = pacer_.wait_for(step, now);
      if (wait > 0) {
        // The extra microsecond makes up for the truncation, so the thread does not wake just too
        // early and go round again.
        if (sleep_abortable(static_cast<long>(wait * 1e6) + 1)) return ABORTED;
        continue;
      }
      const int64_t room = pacer_.room(now);
      // With no wait left, the room is at least step, so want stays above zero.
      if (static_cast<int64_t>(want) > room) want = static_cast<snd_pcm_uframes_t>(room);
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, block->data + done * frame_bytes, want);
      if (n == -EAGAIN) {
        // Ring full: the device paces itself.  Wait for room in short steps
        // so that resets get through.
        pacer_.device_full(info_.ring_frames, now);
        int w = snd_pcm_wait(pcm_, 50);
        if (w < 0 && (w = recover(w)) < 0) return w;
        continue;
      }
      if (n < 0) {
        int r = recover(static_cast<int>(n));
        if (r < 0) return r;
        continue;
      }
      pacer_.wrote(n, now);
      // The device may accept fewer frames than offered; the loop then continues after the last
      // one taken.
      done += static_cast<snd_pcm_uframes_t>(n);
    }
    return 0;
  }

  void discard_ring() override {
    snd_pcm_drop(pcm_);
    // Dropping leaves the stream stopped, and it takes no writes until it is prepared again.
    snd_pcm_prepare(pcm_);
    pacer_.restart();
  }

  void drain_ring() override {
    snd_pcm_state_t state = snd_pcm_state(pcm_);
    // A stream still in the prepared state holds less than the start threshold; draining is what
    // gets those last frames played.
    if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED) {
      snd_pcm_drain(pcm_);  // non-blocking: returns at once, the stream drains
      // The playing time of the ring plus one second: 3200 frames at 32000 Hz give 100 + 1000 =
      // 1100 ms. A stuck device therefore cannot hold up close() for ever.
      const long bound_ms =
          static_cast<long>(info_.ring_frames) * 1000 / (format_.rate > 0 ? format_.rate : 1) +
          1000;
      for (long waited = 0; snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING && waited < bound_ms;
           waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    snd_pcm_drop(pcm_);
  }

 private:
  // Underruns restart the stream; a suspended device is resumed.  Anything
  // else is a device failure.
  int recover(int error) {
    // An interrupted call leaves the stream running, so the pacer keeps its clock; the cases below
    // restart it.
    if (error == -EINTR) return 0;
    pacer_.restart();
    if (error == -EPIPE) return snd_pcm_prepare(pcm_);
    if (error == -ESTRPIPE) {
      // Up to 50 tries 0.1 s apart, about 5 s, before the stream is prepared afresh. An abort
      // returns 0 because consume() tests for it at the top of its loop.
      for (int tries = 0; tries < 50; ++tries) {
        int r = snd_pcm_resume(pcm_);
        if (r == 0) return 0;
        if (r != -EAGAIN) break;
        if (sleep_abortable(100000)) return 0;
      }
      return snd_pcm_prepare(pcm_);
    }
    return error;
  }

  static double seconds_now() {
    // The steady clock is not moved by changes of the system time, which would upset the pacing.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  snd_pcm_t* pcm_;
  WaveOutInfo info_;
  RealTimePacer pacer_;  // worker thread only
};

}  // namespace

std::unique_ptr<WaveOut> wave_out_open_alsa(const char* device, const WaveFormat& format,
                                            WaveDoneCallback done, void* context, int* error) {
  *error = 0;
  // Checked before the device is touched, since the rate and the frame size serve as divisors
  // later.
  if (format.rate <= 0 || (format.channels != 1 && format.channels != 2) ||
      (format.bits != 8 && format.bits != 16)) {
    *error = -EINVAL;
    return nullptr;
  }
  quiet_alsa();
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode also makes a busy device fail here instead of waiting for its other user.
  int r = snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (r < 0) {
    *error = r;
    return nullptr;
  }
  WaveOutInfo info;
  r = configure(pcm, format, &info);
  if (r < 0) {
    snd_pcm_close(pcm);
    *error = r;
    return nullptr;
  }
  // From here the returned object owns the handle; the failure path above closes it itself.
  return std::make_unique<AlsaWaveOut>(pcm, format, done, context, info);
}

int wave_out_card_count() {
  quiet_alsa();
  int count = 0;
  // Starting from -1 asks for the first card, and the call sets -1 again after the last one.
  for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Fake back end

FakeWaveOut::FakeWaveOut(const WaveFormat& format, WaveDoneCallback done, void* context,
                         const FakeWaveOptions& options)
    : ThreadedWaveOut(format, done, context), options_(options) {
  start();
}

FakeWaveOut::~FakeWaveOut() { close(); }

WaveOutInfo FakeWaveOut::info() const {
  WaveOutInfo info;
  info.name = "fake wave output";
  info.max_channels = 2;
  return info;
}

int FakeWaveOut::queue(WaveBlock* block) {
  {
    std::lock_guard lock(stats_mutex_);
    queued_.push_back(block->length);
    // Noted before the block is handed over, because the worker may consume it immediately.
    arrivals_.emplace_back(block, std::chrono::steady_clock::now());
  }
  return ThreadedWaveOut::queue(block);
}

void FakeWaveOut::reset() {
  {
    std::lock_guard lock(stats_mutex_);
    ++resets_;
    arrivals_.clear();  // the blocks are handed back unplayed
  }
  ThreadedWaveOut::reset();
}

int FakeWaveOut::consume(WaveBlock* block) {
  if (options_.stall) {
    // Imitates a device that never plays: only a reset or close ends the loop.
    while (!sleep_abortable(1000000)) {
    }
    return ABORTED;
  }
  {
    std::lock_guard lock(stats_mutex_);
    // A value of 3 lets three blocks play and fails the fourth; a negative value turns this off.
    // The error must be negative for run() to treat it as a failure.
    if (options_.fail_after >= 0 && played_blocks_ >= options_.fail_after)
      return options_.fail_error;
  }
  // When the block reached the device (entries before it were dropped by
  // a reset); a block whose queueing was not seen counts from now.
  auto arrived = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(stats_mutex_);
    while (!arrivals_.empty()) {
      const auto entry = arrivals_.front();
      arrivals_.pop_front();
      if (entry.first == block) {
        arrived = entry.second;
        break;
      }
    }
  }
  if (options_.speed > 0.0 && format_.rate > 0) {
    // For example, 6400 bytes in 4-byte frames are 1600 frames; at 32000 Hz and speed 2 they take
    // 0.025 s. A speed of zero or less skips the pacing.
    double seconds = static_cast<double>(block->length / static_cast<uint32_t>(format_.frame_bytes())) /
                     format_.rate / options_.speed;
    // Like a card: a block plays from the end of the one before it, or from
    // when it arrived if the device had run dry.  Late wake-ups of this
    // thread therefore do not add up.
    if (play_until_ < arrived) play_until_ = arrived;
    play_until_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    const auto now = std::chrono::steady_clock::now();
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(play_until_ - now);
    if (sleep_abortable(static_cast<long>(rest.count()))) {
      // The aborted block's remaining time must not delay the next one, so the schedule starts
      // again from that block's arrival.
      play_until_ = {};
      return ABORTED;
    }
  }
  std::lock_guard lock(stats_mutex_);
  played_bytes_ += block->length;
  ++played_blocks_;
  // A copy, because the block returns to its owner as soon as this function ends.
  data_.insert(data_.end(), block->data, block->data + block->length);
  return 0;
}

// This and the readers below take the lock and return copies, so they can be called while the
// worker is playing.
std::vector<uint32_t> FakeWaveOut::queued_lengths() const {
  std::lock_guard lock(stats_mutex_);
  return queued_;
}

uint64_t FakeWaveOut::played_bytes() const {
  std::lock_guard lock(stats_mutex_);
  return played_bytes_;
}

int FakeWaveOut::played_blocks() const {
  std::lock_guard lock(stats_mutex_);
  return played_blocks_;
}

int FakeWaveOut::reset_count() const {
  std::lock_guard lock(stats_mutex_);
  return resets_;
}

std::vector<uint8_t> FakeWaveOut::played_data() const {
  std::lock_guard lock(stats_mutex_);
  return data_;
}
