/*
 * Plays PCM by copying each write into a fixed pool of buffers, queueing them on a waveform output
 * and getting them back through a done callback. Opening fits the encoding to what the device
 * takes, opens the output and then builds the pool. A write takes buffers off the free list,
 * waiting when it is empty. Flush, discard and close wait until no buffer is in use, because the
 * output reads pool memory until then. The free list and both counters change under device_lock,
 * and the counter of returned buffers tells a slow device from a stopped one.
 */
#include "output/alsa_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"
#include "output/audio_queue.h"
#include "output/play_mode.h"

AudioDevice audio_device;

// The first extra parameter, 32, is the number of pool buffers asked for, and the -1 is the fd
// value that marks the mode as closed.
PlayMode device_play_mode{33075,
                          ENC_SIGNED | ENC_16BIT,
                          MODE_PCM | MODE_REALTIME | MODE_FRAGMENTS,
                          -1,
                          {32, 0, 0, 0, 0},
                          "ALSA audio driver",
                          'd',
                          nullptr,
                          alsa_open_output,
                          alsa_close_output,
                          alsa_write_output,
                          alsa_control_output,
                          {}};

namespace {

using Clock = std::chrono::steady_clock;

// Set at open from SONAVYRE_DEVICE_TRACE; read by both threads afterwards.
std::atomic<bool> trace_enabled{false};

void device_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void device_trace(const char* format, ...) {
  // The flag guards no other data, so a relaxed load is enough.
  if (!trace_enabled.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

int in_use() { return audio_device.buffers_in_use.load(); }

int32_t mode_channels() { return (play_mode->encoding & ENC_MONO) ? 1 : 2; }
int32_t mode_sample_bytes() { return (play_mode->encoding & ENC_16BIT) ? 2 : 1; }

// Applies the same floor as alsa_open_output, so a queue size asked for before the open matches
// the pool built later: 7 gives 8, 32 stays 32.
int32_t pool_count_for(int32_t requested) { return requested <= 7 ? 8 : requested; }

// Caller holds device_lock (or no worker exists).
void reset_pool_locked() {
  // Relinks every buffer as free in index order, wherever it was before, so the device must hold
  // none of them when this runs.
  AudioDevice& d = audio_device;
  device_trace("Resetting buffer pool...\n");
  const size_t n = d.pool.size();
  for (size_t i = 0; i < n; ++i) {
    d.pool[i].index = static_cast<int32_t>(i);
    d.pool[i].next = i + 1 < n ? &d.pool[i + 1] : nullptr;
  }
  d.free_buffers = n ? &d.pool[0] : nullptr;
  d.buffers_in_use = 0;
  device_trace("Buffer pool reset.\n");
}

// Pops the head of the free list, or returns null when every buffer is out. It does not wait for
// one; alsa_write_output does that.
WaveBuffer* take_buffer() {
  AudioDevice& d = audio_device;
  device_trace("%2d: Getting buffer...\n", in_use());
  std::lock_guard lock(d.device_lock);
  WaveBuffer* b = d.free_buffers;
  if (!b) return nullptr;
  d.free_buffers = b->next;
  b->next = nullptr;
  ++d.buffers_in_use;
  device_trace("%2d: Got buffer.\n", in_use());
  return b;
}

void put_buffer(WaveBuffer* b) {
  AudioDevice& d = audio_device;
  device_trace("%2d: Putting buffer...\n", in_use());
  {
    std::lock_guard lock(d.device_lock);
    b->next = d.free_buffers;
    d.free_buffers = b;
    --d.buffers_in_use;
    // This total only grows, so waiters see progress even when a buffer came back and another was
    // taken between two looks at buffers_in_use.
    ++d.buffers_returned;
    d.buffer_returned.notify_all();
  }
  device_trace("%2d: Buffer put.\n", in_use());
}

// Runs on the waveform output's worker thread (and on the main thread for
// blocks dropped by a reset): only hands the buffer back.
void on_buffer_done(void* /*context*/, WaveBlock* block) {
  // The callback gets only the block, so the pool index in its user value leads back to the
  // buffer. put_buffer locks device_lock, which is not recursive, so nobody may hold that lock
  // while resetting the output.
  AudioDevice& d = audio_device;
  intptr_t index = block->user;
  if (index < 0 || static_cast<size_t>(index) >= d.pool.size()) return;
  put_buffer(&d.pool[static_cast<size_t>(index)]);
}

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void report_stall() {
  ctl_message(MSG_ERROR, LEVEL_NORMAL,
              "Audio device stopped playing: no buffer came back for %d ms",
              audio_device.stall_ms);
}

// Waits until no buffer is held by the device, then rebuilds the pool.
// False when the device made no progress for stall_ms.  With `poll`, play
// commands are polled between short steps (the lock released meanwhile): an
// end command discards what the device holds, which ends the wait.
bool wait_for_buffers(bool poll = false) {
  // The stall timer restarts whenever a buffer has come back, so a long queue may take more than
  // stall_ms in all as long as no single gap does.
  AudioDevice& d = audio_device;
  device_trace("%2d: Waiting for all buffers to be dequeued...\n", in_use());
  std::unique_lock lock(d.device_lock);
  uint64_t seen = d.buffers_returned.load();
  auto progress = Clock::now();
  const auto step = std::chrono::milliseconds(
      poll ? std::min<int32_t>(d.wait_interval_ms,
                               static_cast<int32_t>(AUDIO_QUEUE_POLL_STEP * 1000))
           : d.wait_interval_ms);
  while (d.buffers_in_use.load() != 0) {
    // A spurious wake does no harm, because the loop tests the count again.
    d.buffer_returned.wait_for(lock, step);
    if (poll && d.buffers_in_use.load() != 0) {
      // A polled command can discard the audio, which resets the output and takes device_lock
      // again in the callback; holding it here would deadlock. By the time the lock is retaken the
      // pool may already have been rebuilt.
      lock.unlock();
      audio_queue_poll_while_waiting();
      lock.lock();
    }
    if (d.buffers_returned.load() != seen) {
      seen = d.buffers_returned.load();
      progress = Clock::now();
    } else if (elapsed_ms(progress) > d.stall_ms) {
      return false;
    }
  }
  device_trace("%2d: All buffers dequeued.\n", in_use());
  reset_pool_locked();
  return true;
}

// A stalled device is reset so that it hands its buffers back.
bool wait_for_buffers_or_reset(bool poll = false) {
  if (wait_for_buffers(poll)) return true;
  report_stall();
  // The lock is free at this point, so callbacks run by the reset can return their buffers. The
  // second wait does not poll for commands.
  audio_device.device->reset();
  return wait_for_buffers();
}

// The format the mode asks for, at `rate`.
WaveFormat mode_format(int32_t rate) {
  WaveFormat format;
  format.rate = rate;
  format.channels = mode_channels();
  format.bits = mode_sample_bytes() * 8;
  format.is_signed = (play_mode->encoding & ENC_SIGNED) != 0;
  return format;
}

const char* device_name() {
  return play_mode->output_name && *play_mode->output_name ? play_mode->output_name : "default";
}

// Opens the waveform output in `format` and derives the waits from its rate;
// a negative errno in *error when it cannot.
bool open_device(const WaveFormat& format, int* error) {
  AudioDevice& d = audio_device;
  device_trace("Opening device...\n");
  *error = 0;
  if (d.backend)
    d.device = d.backend(device_name(), format, on_buffer_done, &d, error);
  else
    d.device = wave_out_open_alsa(device_name(), format, on_buffer_done, &d, error);
  if (!d.device) return false;
  device_trace("Device opened.\n");
  // The stall limit is the playing time of one buffer plus 2000 ms. With 4-byte frames at 33075
  // Hz, 16384 bytes last 123 ms, which gives 2123 ms.
  const int32_t frame_bytes = format.frame_bytes();
  d.wait_interval_ms = 4096 * frame_bytes * 1000 / format.rate;
  // The division can round down to zero at a very high rate, and a zero wait would turn the
  // waiting loops into a spin.
  if (d.wait_interval_ms < 1) d.wait_interval_ms = 1;
  // A buffer may take its full length to come back; allow that and more.
  d.stall_ms = static_cast<int32_t>(static_cast<int64_t>(DEVICE_BUFFER_BYTES) * 1000 /
                                    (static_cast<int64_t>(format.rate) * frame_bytes)) +
               2000;
  return true;
}

// Closes the waveform output after dropping what it holds.
void close_device() {
  // Unlike alsa_close_output this drops the audio and keeps the pool, so the next device can use
  // the same buffers. The wait precedes the close because queued blocks point into pool memory.
  AudioDevice& d = audio_device;
  if (!d.device) return;
  device_trace("Closing device...\n");
  d.device->reset();
  wait_for_buffers_or_reset();
  d.device->close();
  d.device.reset();
  device_trace("Device closed.\n");
}

// The device again at another rate; at the old one when the new is refused.
int change_device_rate(int32_t rate) {
  if (rate <= 0) return -1;
  if (!audio_device.device) return 0;  // closed: the next open takes the mode's rate
  // play_mode->rate is only read here, so recording an accepted rate is left to the caller.
  const int32_t old_rate = play_mode->rate;
  close_device();
  int error = 0;
  if (open_device(mode_format(rate), &error)) return 0;
  ctl_message(MSG_ERROR, LEVEL_NORMAL,
              "Can't open audio device: encoding=<%s>, rate=<%d>, ch=<%d>: %s",
              encoding_name(play_mode->encoding), rate, mode_channels(),
              device_error_text(device_error_code(error)));
  // The answer is -1 even when the old rate opens again, since the requested one was refused. If
  // both opens fail the device stays null and later writes return an error.
  if (!open_device(mode_format(old_rate), &error))
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't open audio device again at rate=<%d>: %s",
                old_rate, device_error_text(device_error_code(error)));
  return -1;
}

}  // namespace

int32_t device_wait_step_ms() {
  // A traced display needs the writer back soon, but a zero sleep would spin.
  if (ctl->tracing) return 1;
  return audio_device.wait_interval_ms;
}

// The results select texts in device_error_text: -EBUSY gives 4, the device already allocated, and
// -EINVAL gives 32, the first wave text. Values not listed, positive ones included, become 1.
int device_error_code(int error) {
  switch (error) {
    case 0: return 0;
    case -ENODEV: return 6;
    case -EBUSY: return 4;
    case -ENOMEM: return 7;
    case -EINVAL: return 32;
    default: return 1;
  }
}

const char* device_error_text(int code) {
  static const char* const TEXTS[] = {
      "no error",
      "unspecified error",
      "device ID out of range",
      "driver failed enable",
      "device already allocated",
      "device handle is invalid",
      "no device driver present",
      "memory allocation error",
      "function isn't supported",
      "error value out of range",
      "invalid flag passed",
      "invalid parameter passed",
      "handle being used",
  };
  static const char* const WAVE_TEXTS[] = {
      "unsupported wave format",
      "still something playing",
      "header not prepared",
      "device is synchronous",
  };
  static char unknown[64];
  // Codes 0 to 12 and 32 to 35 have fixed texts. Codes 13 to 31 are reported as they stand and the
  // rest are counted from 32, so 40 reads as wave error 8.
  if (code >= 0 && code <= 12) return TEXTS[code];
  if (code >= 32 && code <= 35) return WAVE_TEXTS[code - 32];
  if (code >= 13 && code <= 31)
    std::snprintf(unknown, sizeof unknown, "Unknown multimedia error %d", code);
  else
    std::snprintf(unknown, sizeof unknown, "Unknown wave error %d", code - 32);
  return unknown;
}

int alsa_open_output() {
  AudioDevice& d = audio_device;
  // A second open keeps the running device and its pool.
  if (d.device) return 0;
  trace_enabled = std::getenv("SONAVYRE_DEVICE_TRACE") != nullptr;

  int32_t count = play_mode->extra_params[0];
  if (count <= 7) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "Too small -B option: %d", count);
    // Only the local count is raised; the parameter in play_mode keeps the value the user gave.
    count = 8;
  }

  // The device takes linear PCM only: 16-bit signed, 8-bit unsigned.
  int32_t encoding = play_mode->encoding & ~(ENC_ULAW | ENC_ALAW | ENC_SWAP);
  if (encoding & ENC_16BIT)
    encoding |= ENC_SIGNED;
  else
    encoding &= ~ENC_SIGNED;
  // Stored before mode_format reads it, and also so that later encoding of samples produces the
  // bytes this device was opened for.
  play_mode->encoding = encoding;

  const WaveFormat format = mode_format(play_mode->rate);
  int error = 0;
  if (!open_device(format, &error)) {
    if (!d.backend && wave_out_card_count() == 0 && std::strcmp(device_name(), "default") == 0) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "No audio devices present!");
      return -1;
    }
    ctl_message(MSG_ERROR, LEVEL_NORMAL,
                "Can't open audio device: encoding=<%s>, rate=<%d>, ch=<%d>: %s",
                encoding_name(encoding), format.rate, format.channels,
                device_error_text(device_error_code(error)));
    return -1;
  }

  WaveOutInfo info = d.device->info();
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Device ID: %d", info.card);
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Product name: %s", info.name.c_str());
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Max. channels: %d", info.max_channels);

  {
    std::lock_guard lock(d.device_lock);
    // Free list and queued blocks hold raw pointers into this vector, so it may be resized only
    // while the output holds no buffer, and the list must be rebuilt afterwards.
    d.pool.clear();
    d.pool.resize(static_cast<size_t>(count));
    for (WaveBuffer& b : d.pool) b.data.assign(DEVICE_BUFFER_BYTES, 0);
    reset_pool_locked();
  }
  // Not a real descriptor: any value other than -1 marks the mode as open.
  play_mode->fd = 0;
  return 0;
}

int alsa_close_output() {
  AudioDevice& d = audio_device;
  if (play_mode->fd == -1 && !d.device) return 0;
  bool played_out = true;
  if (d.device) {
    device_trace("Closing device...\n");
    played_out = wait_for_buffers_or_reset();
    // Closing joins the worker; any block it still held comes back first.
    d.device->close();
    d.device.reset();
    device_trace("Device closed.\n");
  }
  {
    // The pool is freed last, because the worker may read its memory until the close has returned.
    std::lock_guard lock(d.device_lock);
    d.free_buffers = nullptr;
    d.buffers_in_use = 0;
    d.pool.clear();
    d.pool.shrink_to_fit();
  }
  play_mode->fd = -1;
  return played_out ? 0 : -1;
}

long alsa_write_output(const uint8_t* bytes, long count) {
  AudioDevice& d = audio_device;
  if (!d.device) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "snd_pcm_writei(): %s", device_error_text(5));
    return -1;
  }
  // Stall detection starts afresh with each call, so idle time between writes does not count as a
  // stall.
  uint64_t seen = d.buffers_returned.load();
  auto progress = Clock::now();
  while (count > 0) {
    WaveBuffer* b = take_buffer();
    if (!b) {
      int32_t step = device_wait_step_ms();
      device_trace("%2d: Waiting %dms...\n", in_use(), step);
      {
        std::unique_lock lock(d.device_lock);
        // The predicate catches a buffer returned after take_buffer failed but before this lock
        // was taken; its notification has already passed and would otherwise be missed.
        d.buffer_returned.wait_for(lock, std::chrono::milliseconds(step),
                                   [&] { return d.free_buffers != nullptr; });
      }
      device_trace("%2d: Wait finished.\n", in_use());
      if (d.buffers_returned.load() != seen) {
        seen = d.buffers_returned.load();
        progress = Clock::now();
      } else if (elapsed_ms(progress) > d.stall_ms) {
        report_stall();
        return -1;
      }
      continue;
    }
    // A write of 40000 bytes goes out as 16384, 16384 and 7232. The short buffer is queued at once
    // and is not topped up by the next write.
    const long n = count < DEVICE_BUFFER_BYTES ? count : DEVICE_BUFFER_BYTES;
    std::memcpy(b->data.data(), bytes, static_cast<size_t>(n));
    b->block.data = b->data.data();
    b->block.length = static_cast<uint32_t>(n);
    // on_buffer_done finds the buffer by this index. Once queued, the buffer belongs to the output
    // until that callback.
    b->block.user = b->index;
    device_trace("%2d: Queueing buffer %d...\n", in_use(), b->index);
    int r = d.device->queue(&b->block);
    if (r < 0) {
      device_trace("%2d: Buffer queueing failed.\n", in_use());
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "snd_pcm_writei(): %s",
                  device_error_text(device_error_code(r)));
      // The output did not take the block, so no callback will return it. Left out, the count
      // would never reach zero and later waits would stall. Buffers queued earlier in this call
      // still play.
      put_buffer(b);
      return -1;
    }
    device_trace("%2d: Buffer %d queued.\n", in_use(), b->index);
    bytes += n;
    count -= n;
  }
  return 0;
}

int alsa_control_output(int request, void* argument) {
  AudioDevice& d = audio_device;
  switch (request) {
    case REQ_DISCARD:
      if (!d.device) return 0;
      device_trace("Resetting audio device.\n");
      d.device->reset();
      device_trace("Audio device reset.\n");
      return wait_for_buffers_or_reset() ? 0 : -1;
    case REQ_FLUSH:
      if (!d.device) return 0;
      // Polling lets an end command cut short the wait for the remaining audio.
      return wait_for_buffers_or_reset(true) ? 0 : -1;
    case REQ_SET_RATE:
      return argument ? change_device_rate(*static_cast<int32_t*>(argument)) : -1;
    case REQ_QUEUE_SIZE: {
      if (!argument) return -1;
      // One buffer is left out of the reported size: 32 buffers of 16-bit stereo give 31 * 4096 *
      // 2 * 2 = 507904 bytes. A closed device answers with the count it would open with.
      int32_t n = d.pool.empty() ? pool_count_for(play_mode->extra_params[0])
                                 : static_cast<int32_t>(d.pool.size());
      *static_cast<int32_t*>(argument) = (n - 1) * 4096 * mode_channels() * mode_sample_bytes();
      return 0;
    }
    default:
      // The audio queue takes -1 as not supported and falls back on its own clock, for example for
      // the played and queued samples.
      return -1;
  }
}
