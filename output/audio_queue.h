// The audio queue between the engine and the selected output mode.  Rendered
// 32-bit frames are run through the output effects, encoded, and either
// written straight to the mode (files) or kept in a soft buffer of buckets
// that feeds a real-time device without blocking.  For such a device it also
// keeps a play clock: how much the device holds and how much has been heard.
//
// Everything here runs on the engine's thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// Where the queue calls up or out; the engine, the effects and the tests
// install these.  Null members mean: no effects, no pending command, and the
// clock and sleep of common/system.h.
struct AudioQueueHooks {
  // The output effect chain, in place over `frames` frames of the mix.
  void (*apply_output_effects)(int32_t* buffer, int32_t frames) = nullptr;
  void (*reset_output_effects)() = nullptr;
  // Reads and applies pending play commands; returns a result code.
  int32_t (*poll_commands)() = nullptr;
  double (*clock)() = nullptr;
  void (*sleep)(long microseconds) = nullptr;
};
extern AudioQueueHooks audio_queue_hooks;

struct Bucket {
  uint8_t* data;
  int32_t length;  // bytes filled
  Bucket* next;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct AudioQueue {
  int32_t bytes_per_frame = 4;
  int32_t bucket_size = 0;        // bytes per bucket and per device write
  double bucket_seconds = 0.0;
  int32_t device_capacity = 0;    // bytes; 0: everything is written straight through
  int32_t bucket_count = 0;       // 0: no soft buffer
  int32_t start_fill_samples = 0;
  double soft_seconds = 0.0;      // last values given to audio_queue_set_soft_buffer
  double start_seconds = 0.0;

  int64_t added_samples = 0;      // frames added since the last flush or setup
  // Set while the queue fills after a flush (added_samples <= start_fill_samples);
  // the engine treats the queue as not yet filled meanwhile.
  int32_t filling = 0;

  // Play clock for devices that do not report their position.
  int64_t play_counter = 0;       // frames written since play_start_time
  int64_t play_offset = 0;        // frames heard before play_start_time
  double play_start_time = 0.0;

  // Bucket storage: one record array and one data block.
  std::unique_ptr<Bucket, FreeDeleter> buckets;
  std::unique_ptr<uint8_t, FreeDeleter> bucket_data;
  int32_t allocated_bucket_size = 0;
  Bucket* free_list = nullptr;
  Bucket* head = nullptr;         // oldest
  Bucket* tail = nullptr;
  int64_t queued_bytes = 0;       // sum of the queued buckets' lengths

  std::vector<uint8_t> silence;   // bucket_size bytes of encoded silence
  // An end command that a device wait polled during the last REQ_FLUSH.
  int32_t wait_command = 0;
};
extern AudioQueue audio_queue;

// Write size for a PCM mode, for extra_params[1] before the mode opens.
int32_t audio_queue_fragment_size();
// After open, and after a rate or output change.
void audio_queue_setup();
// Soft buffer and start-fill times in seconds; a negative value keeps the last.
void audio_queue_set_soft_buffer(double seconds, double start_seconds);
// Takes `frames` frames of the mix buffer (converted in place).  0 or -1;
// for a mode written straight through, what its write_output returned.  A
// count of 0 only feeds the device.
long audio_queue_add(int32_t* buffer, int32_t frames);
// Feeds full buckets to the device while it has room, without blocking.
int audio_queue_pump();
// Writes out every queued bucket (the last one padded with silence); an end
// command polled meanwhile discards the rest and is returned.
int32_t audio_queue_drain();
// End of song, stop or seek: 0, or the end command that interrupted it.
int32_t audio_queue_flush(bool discard);

// Frames: heard since the last reset (-1 when unknown), held by the device,
// free in the device, waiting in the soft buffer, and the device's capacity.
// Only the first grows with the song; the others are bounded by the queues.
int64_t audio_queue_played_samples();
int32_t audio_queue_queued_samples();
int32_t audio_queue_free_samples();
int32_t audio_queue_soft_samples();
int32_t audio_queue_capacity_samples();
// (device + soft buffer) / device capacity in percent; 100 when there is no
// measurable device queue.
double audio_queue_fill_percent();

// Longest sleep of any wait in the queue (seconds): play commands are polled
// at least this often while it waits for the device.
constexpr double AUDIO_QUEUE_POLL_STEP = 0.1;

// Sleeps until the next display event is due: at most a fifth of the device
// queue and at most one poll step.
void audio_queue_wait();
// For the device while it waits for its buffers at a flush: polls and applies
// play commands (never from inside another poll) and returns the result; an
// end command is also what the flush returns.
int32_t audio_queue_poll_while_waiting();
// Releases the bucket storage (end of the run).
void audio_queue_release();
