// Output mode `d`: real-time playback through an ALSA device.  Whole writes
// are copied into a fixed pool of device buffers, which the waveform output
// (platform/wave_out.h) plays in order and hands back from its worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wave_out.h"

// Bytes of audio one device buffer holds.
constexpr int32_t DEVICE_BUFFER_BYTES = 16384;

struct WaveBuffer {
  int32_t index = 0;  // position in the pool, also the block's user value
  std::vector<uint8_t> data;
  WaveBlock block;    // what the waveform output sees
  WaveBuffer* next = nullptr;
};

// Opens the waveform output; the default opens ALSA (wave_out_open_alsa).
using WaveOutFactory = std::unique_ptr<WaveOut> (*)(const char* device, const WaveFormat& format,
                                                    WaveDoneCallback done, void* context,
                                                    int* error);

struct AudioDevice {
  std::unique_ptr<WaveOut> device;  // null while closed
  std::vector<WaveBuffer> pool;
  // The free list and the count change only under device_lock, on the main
  // thread (taking a buffer) and on the worker (returning one).
  std::mutex device_lock;
  std::condition_variable buffer_returned;
  WaveBuffer* free_buffers = nullptr;
  std::atomic<int32_t> buffers_in_use{0};
  std::atomic<uint64_t> buffers_returned{0};  // progress, for stall detection
  int32_t wait_interval_ms = 0;
  int32_t stall_ms = 0;  // no buffer back for this long: the device has stopped
  WaveOutFactory backend = nullptr;  // null: ALSA
};

extern AudioDevice audio_device;

// The PlayMode operations of mode `d` (device_play_mode); they act on
// `play_mode`.
int alsa_open_output();
// 0, or -1 when the device stopped before it had played everything.
int alsa_close_output();
long alsa_write_output(const uint8_t* bytes, long count);
int alsa_control_output(int request, void* argument);

// The device error code for a negative errno from the sound system.
int device_error_code(int error);
// Text of a device error code.  Unknown codes are formatted into one static
// area, overwritten by the next such call.
const char* device_error_text(int code);

// Step the writer waits when no buffer is free: short while the interface
// traces play, so display events stay on time.
int32_t device_wait_step_ms();
