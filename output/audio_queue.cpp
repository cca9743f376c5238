/*
 * Carries rendered PCM to the play mode, holding it in a chain of equal buckets ahead of a
 * real-time device. audio_queue_add encodes samples and appends them at the tail, the pump writes
 * full buckets from the head as the device gets room, and the flush pads and writes the rest and
 * waits until it has been heard. Positions come from the device when it answers, otherwise from a
 * clock made of play_start_time, play_counter and play_offset. Setup must run before the soft
 * buffer is set, because the number of buckets follows from their size. The trace queue is pumped
 * between writes so that display events keep pace.
 */
#include "output/audio_queue.h"

#include <climits>
#include <cstring>

#include "common/commands.h"
#include "common/memory.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/trace_queue.h"
#include "output/play_mode.h"

AudioQueueHooks audio_queue_hooks;
AudioQueue audio_queue;

namespace {

AudioQueue& q = audio_queue;

double now() { return audio_queue_hooks.clock ? audio_queue_hooks.clock() : seconds_clock(); }

void sleep_us(long microseconds) {
  // A deadline that has already passed gives a negative rest in sleep_step_until, which ends here.
  if (microseconds <= 0) return;
  if (audio_queue_hooks.sleep)
    audio_queue_hooks.sleep(microseconds);
  else
    sleep_microseconds(microseconds);
}

void reset_effects() {
  if (audio_queue_hooks.reset_output_effects) audio_queue_hooks.reset_output_effects();
}

// A command applied by the poll may flush the queue itself, which must not
// poll again from inside.
bool polling = false;

int32_t poll_commands() {
  // A nested call gets CMD_NONE, so a flush started by a command runs on without reading further
  // commands.
  if (!audio_queue_hooks.poll_commands || polling) return CMD_NONE;
  polling = true;
  const int32_t r = audio_queue_hooks.poll_commands();
  polling = false;
  return r;
}

// Sleeps towards `until` (seconds) for at most one poll step.
void sleep_step_until(double until) {
  double rest = until - now();
  if (rest > AUDIO_QUEUE_POLL_STEP) rest = AUDIO_QUEUE_POLL_STEP;
  sleep_us(static_cast<long>(rest * 1e6));
}

bool realtime_pcm() {
  return (play_mode->flags & (MODE_PCM | MODE_REALTIME)) == (MODE_PCM | MODE_REALTIME);
}

int control(int request, int32_t* value) {
  // A play mode without this operation looks the same as one that refuses the request. The scratch
  // value has 32 bits, so a request answered in 64 bits, such as REQ_PLAYED_SAMPLES, must not go
  // through here.
  if (!play_mode->control_output) return -1;
  int32_t scratch = 0;
  return play_mode->control_output(request, value ? value : &scratch);
}

long write_output(const uint8_t* bytes, long count) {
  if (!play_mode->write_output) return -1;
  return play_mode->write_output(bytes, count);
}

// Falls back to 1 so that the many divisions by the rate stay defined.
int32_t rate() { return play_mode->rate > 0 ? play_mode->rate : 1; }

// Frames the play clock has run since play_start_time.
double elapsed() { return (now() - q.play_start_time) * rate(); }

// Everything written has been heard: move it into the offset.
void fold_play_clock() {
  // A zero play_counter means the clock has run empty. With offset 1000 and counter 500 the
  // position settles at 1500, and callers then restart play_start_time.
  q.play_offset += q.play_counter;
  q.play_counter = 0;
}

// Frames handed to a real-time device.  The clock starts with the first
// frames after it ran empty, so an idle stretch is not counted as playing.
void note_written(int32_t frames) {
  if (q.play_counter == 0) q.play_start_time = now();
  q.play_counter += frames;
}

long write_device(const uint8_t* bytes, long count) {
  // Noted before the write because the write may block, and the device goes on playing during that
  // time.
  if (realtime_pcm()) note_written(static_cast<int32_t>(count / q.bytes_per_frame));
  return write_output(bytes, count);
}

// Encoded silence (not zero bytes: unsigned and law encodings differ).
std::vector<uint8_t> make_silence(int32_t bytes) {
  if (bytes <= 0) return {};
  const int32_t frames = bytes / q.bytes_per_frame;
  const int32_t channels = (play_mode->encoding & ENC_MONO) ? 1 : 2;
  // encode_samples works in place, so the vector has one 32-bit slot per sample going in and holds
  // the encoded bytes coming out.
  std::vector<int32_t> zeros(static_cast<size_t>(frames) * channels + 1, 0);
  long n = encode_samples(zeros.data(), frames);
  std::vector<uint8_t> out(static_cast<size_t>(bytes), 0);
  std::memcpy(out.data(), zeros.data(), static_cast<size_t>(n < bytes ? n : bytes));
  return out;
}

// bucket_count is left alone, so a caller that does not allocate again must set it to 0; otherwise
// append would look for buckets that are gone.
void release_buckets() {
  q.buckets.reset();
  q.bucket_data.reset();
  q.allocated_bucket_size = 0;
  q.free_list = q.head = q.tail = nullptr;
  q.queued_bytes = 0;
}

void reset_buckets() {
  q.free_list = nullptr;
  Bucket* records = q.buckets.get();
  // Walking backwards while pushing to the front leaves record 0 first in the free list.
  for (int32_t i = q.bucket_count - 1; records && i >= 0; --i) {
    records[i].length = 0;
    records[i].next = q.free_list;
    q.free_list = &records[i];
  }
  q.head = q.tail = nullptr;
  q.queued_bytes = 0;
  // Forgets the play clock too, so the position starts again from zero.
  q.filling = q.start_fill_samples > 0;
  q.play_counter = 0;
  q.play_offset = 0;
}

void allocate_buckets(int32_t count) {
  release_buckets();
  q.bucket_count = count;
  if (count > 0) {
    const size_t n = static_cast<size_t>(count);
    q.buckets.reset(static_cast<Bucket*>(checked_large_alloc(n * sizeof(Bucket))));
    q.bucket_data.reset(
        static_cast<uint8_t*>(checked_large_alloc(n * static_cast<size_t>(q.bucket_size))));
    // The data is one block cut into slices, with bucket i starting at i * bucket_size. The
    // buckets only borrow it, so records and data must be released together.
    for (size_t i = 0; i < n; ++i)
      q.buckets.get()[i] = Bucket{q.bucket_data.get() + i * static_cast<size_t>(q.bucket_size), 0,
                                  nullptr};
    // Lets later calls notice that bucket_size has changed since the allocation.
    q.allocated_bucket_size = q.bucket_size;
  }
  reset_buckets();
}

Bucket* take_bucket() {
  Bucket* b = q.free_list;
  if (!b) return nullptr;
  q.free_list = b->next;
  b->length = 0;
  b->next = nullptr;
  return b;
}

// Bytes taken into the buckets (all of them when there is no soft buffer),
// or -1 after a write failure.
long append(const uint8_t* bytes, long count) {
  // Without a soft buffer the bytes go straight to the device, so the caller sees everything taken
  // or a failure.
  if (q.bucket_count == 0) return write_device(bytes, count) < 0 ? -1 : count;
  if (!q.head) {
    Bucket* b = take_bucket();
    if (!b) return 0;
    q.head = q.tail = b;
  }
  long taken = 0;
  while (taken < count) {
    // A new bucket is linked only when the tail is full and bytes remain, so no empty bucket is
    // left at the end of the chain.
    if (q.tail->length == q.bucket_size) {
      Bucket* b = take_bucket();
      if (!b) break;
      q.tail->next = b;
      q.tail = b;
    }
    // With 1024-byte buckets and 1000 bytes in the tail, 100 new bytes split into 24 here and 76
    // in the next bucket.
    long room = q.bucket_size - q.tail->length;
    long k = count - taken < room ? count - taken : room;
    std::memcpy(q.tail->data + q.tail->length, bytes + taken, static_cast<size_t>(k));
    q.tail->length += static_cast<int32_t>(k);
    q.queued_bytes += k;
    taken += k;
  }
  return taken;
}

bool head_full() { return q.head && q.head->length == q.bucket_size; }

// Writes the head bucket to the device (blocking) and recycles it.
int write_head_bucket() {
  // Writes bucket_size bytes whatever the length says, so the head must be full: the pump checks
  // this, the drain pads first, and audio_queue_add comes here only when no bucket has room. After
  // a failure the bucket stays at the head.
  Bucket* b = q.head;
  if (!b) return 0;
  note_written(q.bucket_size / q.bytes_per_frame);
  if (write_output(b->data, q.bucket_size) < 0) return -1;
  q.head = b->next;
  if (!q.head) q.tail = nullptr;
  q.queued_bytes -= b->length;
  b->length = 0;
  b->next = q.free_list;
  q.free_list = b;
  return 0;
}

// Keeps whole frames and at least one: with 4-byte frames 20 becomes 8, and 4 stays 4.
int32_t halved_bucket(int32_t size) {
  int32_t half = size / 2;
  half -= half % q.bytes_per_frame;
  return half < q.bytes_per_frame ? q.bytes_per_frame : half;
}

// Measures how much the device takes before a write blocks.
int32_t estimate_queue_length() {
  const int32_t bpf = q.bytes_per_frame;
  // Made once at the first, largest size; retries only shrink the bucket, so their writes stay
  // inside this block.
  const std::vector<uint8_t> block = make_silence(q.bucket_size);
  const int32_t limit = static_cast<int32_t>(rate() * 2.0 * bpf);
  // Each quick write counts for 90 percent of the byte rate times the time gained. A 1024-byte
  // bucket of 4-byte frames at 44100 Hz lasts 5.8 ms, so a write that returns at once adds 921
  // bytes.
  const double k = bpf * rate() * 0.9;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const double t = static_cast<double>(q.bucket_size) / bpf / rate();
    int32_t total = 0;
    const double start = now();
    for (;;) {
      if (now() - start > 1.0) {
        ctl_message(MSG_WARNING, LEVEL_DEBUG, "Warning: Audio test is terminated");
        break;
      }
      const double before = now();
      if (write_output(block.data(), q.bucket_size) < 0) break;
      const double d = now() - before;
      // A write taking more than half its own playing time shows that the device has begun to
      // block, so its queue is taken as full.
      if (d > t / 2 || total > 0x80000) break;
      total += static_cast<int32_t>((t - d) * k);
      if (total > limit) {
        total = limit;
        break;
      }
    }
    // Drops the test silence so that it does not delay the real audio.
    control(REQ_DISCARD, nullptr);
    // Less than two buckets is no use to the caller, so the test is repeated with smaller ones, up
    // to four attempts.
    if (total >= 2 * q.bucket_size) return total;
    if (attempt < 4) {
      ctl_message(MSG_WARNING, LEVEL_DEBUG, "Retry to estimate audio queue length (%d times)",
                  attempt);
      q.bucket_size = halved_bucket(q.bucket_size);
    } else {
      ctl_message(MSG_ERROR, LEVEL_NOISY, "Can't estimate audio queue length");
      q.bucket_size = bpf << settings.buffer_bits;
      return (2 << settings.buffer_bits) * bpf;
    }
  }
  return 0;
}

int64_t played_samples_source() { return audio_queue_played_samples(); }
bool realtime_source() { return play_mode && (play_mode->flags & MODE_REALTIME) != 0; }

}  // namespace

int32_t audio_queue_fragment_size() {
  // Worked out from play_mode and not from the queue state, so it can be asked before
  // audio_queue_setup. The size is halved until it lasts no more than 0.2 seconds: 4096 bytes of
  // 4-byte frames at 4000 Hz last 0.256 s and become 2048.
  const int32_t bpf = bytes_per_frame(play_mode->encoding);
  int32_t b = bpf << settings.buffer_bits;
  if (play_mode->rate <= 0) return b;
  const int64_t second = static_cast<int64_t>(play_mode->rate) * bpf;
  while (b > 0 && 2 * static_cast<int64_t>(b) > 2 * second) b /= 2;
  while (b > 0 && static_cast<double>(b) / bpf / play_mode->rate > 0.2) b /= 2;
  return b;
}

void audio_queue_setup() {
  trace_sources.played_samples = played_samples_source;
  trace_sources.realtime = realtime_source;

  // Set first, because the sizes, silence and clock below all divide by it.
  q.bytes_per_frame = bytes_per_frame(play_mode->encoding);
  const int32_t bpf = q.bytes_per_frame;
  int32_t answer = 0;
  if (control(REQ_BUCKET_SIZE, &answer) != -1 && answer >= bpf)
    q.bucket_size = answer - answer % bpf;
  else
    q.bucket_size = bpf << settings.buffer_bits;
  q.bucket_seconds = static_cast<double>(q.bucket_size) / bpf / rate();

  if (realtime_pcm()) {
    int32_t capacity = 0;
    if (control(REQ_QUEUE_SIZE, &capacity) == -1) {
      capacity = estimate_queue_length();
      // The estimate may have shrunk bucket_size, so its duration is worked out again.
      q.bucket_seconds = static_cast<double>(q.bucket_size) / bpf / rate();
    }
    if (capacity < 2 * q.bucket_size) {
      ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Warning: Audio buffer is too small.");
      // Zero capacity makes audio_queue_add write straight to the device, bypassing the buckets.
      capacity = 0;
    } else {
      capacity -= capacity % bpf;
      ctl_message(MSG_INFO, LEVEL_DEBUG, "Audio device queue size: %d bytes", capacity);
      ctl_message(MSG_INFO, LEVEL_DEBUG, "Write bucket size: %d bytes (%d msec)", q.bucket_size,
                  static_cast<int>(q.bucket_seconds * 1000 + 0.5));
    }
    q.device_capacity = capacity;
    // Buckets of another size cannot be reused; the soft buffer setting that
    // follows a setup allocates them anew.
    if (q.bucket_count > 0 && q.allocated_bucket_size != q.bucket_size) {
      release_buckets();
      q.bucket_count = 0;
    }
  } else {
    q.device_capacity = 0;
    release_buckets();
    q.bucket_count = 0;
  }
  // Must follow the last change of bucket_size: the drain copies up to a whole bucket from it.
  q.silence = make_silence(q.bucket_size);
  reset_effects();
  q.added_samples = 0;
}

void audio_queue_set_soft_buffer(double seconds, double start_seconds) {
  // A negative argument keeps the earlier setting, so the buckets can be recomputed after a setup
  // has changed their size.
  if (seconds < 0) seconds = q.soft_seconds;
  if (start_seconds < 0) start_seconds = q.start_seconds;
  int32_t n = 0;
  if (q.bucket_seconds > 0 && q.bucket_size > 0) {
    // Keep the bucket bytes countable in 32 bits.
    const int32_t most = INT32_MAX / q.bucket_size;
    // Rounds down to whole buckets: 0.5 s of 5.8 ms buckets gives 86. Less than one bucket gives
    // 0, which turns the soft buffer off.
    const double wanted = seconds / q.bucket_seconds;
    if (wanted >= most)
      n = most;
    else if (wanted >= 1)
      n = static_cast<int32_t>(wanted);
  }
  int32_t start_fill = 0;
  if (n > 0) {
    const double frames = start_seconds * rate();
    start_fill = frames >= INT32_MAX ? INT32_MAX : frames >= 1 ? static_cast<int32_t>(frames) : 0;
  }
  // Set before any allocation, because reset_buckets derives the filling state from it.
  q.start_fill_samples = start_fill;
  q.filling = q.start_fill_samples > 0;
  // A new allocation drops what is queued; with the same count and size the queue is left intact.
  if (n != q.bucket_count || (n > 0 && q.allocated_bucket_size != q.bucket_size))
    allocate_buckets(n);
  q.soft_seconds = seconds;
  q.start_seconds = start_seconds;
}

long audio_queue_add(int32_t* buffer, int32_t frames) {
  if (!(play_mode->flags & MODE_PCM)) return 0;
  // A call without frames only moves waiting buckets along, unless the queue is still filling.
  if (frames <= 0) return q.filling ? 0 : audio_queue_pump();

  q.added_samples += frames;
  if (audio_queue_hooks.apply_output_effects)
    audio_queue_hooks.apply_output_effects(buffer, frames);
  // Encodes in place, so the caller's samples are overwritten with output bytes.
  long n = encode_samples(buffer, frames);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);

  if (q.device_capacity == 0) return write_device(bytes, n);

  // With a start fill of 1000, the device is first fed by the call that takes the total above 1000
  // frames.
  q.filling = q.added_samples <= q.start_fill_samples;
  if (!q.filling && audio_queue_pump() == -1) return -1;

  // The clock and lyrics wait for their moment in the trace queue even
  // without tracing; they are delivered between the blocking writes.
  trace_pump();
  if (!ctl->tracing) {
    for (;;) {
      long taken = append(bytes, n);
      if (taken < 0) return -1;
      bytes += taken;
      n -= taken;
      if (n == 0) return 0;
      // Every bucket is full: make room by writing the oldest (blocking).
      if (write_head_bucket() == -1) return -1;
      // Full buckets end the filling phase even if the start fill was never reached; waiting for
      // more would get nowhere.
      q.filling = 0;
      trace_pump();
    }
  }
  for (;;) {
    long taken = append(bytes, n);
    if (taken < 0) return -1;
    bytes += taken;
    n -= taken;
    if (n == 0) return 0;
    // While tracing, sleeps briefly instead of blocking in a write, then lets the pump write only
    // what the device has room for.
    audio_queue_wait();
    trace_pump();
    if (audio_queue_pump() == -1) return -1;
    q.filling = 0;
  }
}

int audio_queue_pump() {
  if (!head_full() || !realtime_pcm()) return 0;
  // Only as many buckets as fit without blocking: 5000 free frames of 4 bytes are 20000 bytes, or
  // 4 buckets of 4096. The product is taken in 64 bits so that it cannot overflow.
  const int64_t m =
      static_cast<int64_t>(audio_queue_free_samples()) * q.bytes_per_frame / q.bucket_size;
  for (int64_t i = 0; i < m && head_full(); ++i)
    if (write_head_bucket() == -1) return -1;
  return 0;
}

int32_t audio_queue_drain() {
  while (q.head) {
    Bucket* b = q.head;
    const int32_t missing = q.bucket_size - b->length;
    if (missing > 0) {
      std::memcpy(b->data + b->length, q.silence.data(), static_cast<size_t>(missing));
      b->length = q.bucket_size;
      // write_head_bucket subtracts the full length, so the padding has to be counted as well.
      q.queued_bytes += missing;
    }
    if (write_head_bucket() == -1) return CMD_ERROR;
    trace_pump();
    int32_t r = poll_commands();
    if (is_end_command(r)) {
      // The device and the buckets are both emptied, and the command goes back to the caller to
      // act on.
      control(REQ_DISCARD, nullptr);
      reset_buckets();
      return r;
    }
  }
  control(REQ_OUTPUT_DONE, nullptr);
  return 0;
}

int32_t audio_queue_flush(bool discard) {
  q.added_samples = 0;
  reset_effects();
  if (discard) {
    trace_discard();
    if (control(REQ_DISCARD, nullptr) != -1) {
      reset_buckets();
      return 0;
    }
    // A refused discard falls through, and the audio is played out instead.
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "ERROR: Can't discard audio buffer");
  }
  if (!realtime_pcm()) {
    control(REQ_FLUSH, nullptr);
    q.play_counter = 0;
    q.play_offset = 0;
    return 0;
  }
  int32_t r = audio_queue_drain();
  if (r != 0) return r;

  const double wait_until = now() + static_cast<double>(audio_queue_queued_samples()) / rate();
  bool pending = false;
  for (bool first = true;; first = false) {
    // The first pass skips this test, so commands are polled and the trace queue is pumped at
    // least once even with nothing queued.
    if (!first && !pending && (!realtime_pcm() || audio_queue_queued_samples() < 1)) break;
    int32_t c = poll_commands();
    if (is_end_command(c)) {
      control(REQ_DISCARD, nullptr);
      reset_buckets();
      return c;
    }
    // A seek has discarded what was queued: nothing is left to wait for, and
    // what the trace queue now holds belongs to the new position.
    if (c == CMD_JUMP) return 0;
    pending = trace_pump() != 0;
    const double t = now();
    // Stops a tenth of a second early; the REQ_FLUSH below waits for the remainder.
    if (t >= wait_until - 0.1) break;
    if (pending)
      audio_queue_wait();
    else
      sleep_step_until(wait_until);
  }
  trace_flush();
  // The device may poll while it plays out its last buffers; an end command
  // it gets has already discarded the rest.
  q.wait_command = 0;
  control(REQ_FLUSH, nullptr);
  q.play_counter = 0;
  q.play_offset = 0;
  // Picked up after the flush, during which audio_queue_poll_while_waiting may have stored a
  // command.
  const int32_t interrupted = q.wait_command;
  q.wait_command = 0;
  return interrupted;
}

int32_t audio_queue_poll_while_waiting() {
  const int32_t r = poll_commands();
  // The first end command is kept; later ones do not replace it.
  if (is_end_command(r) && q.wait_command == 0) q.wait_command = r;
  return r;
}

int64_t audio_queue_played_samples() {
  int64_t answer = 0;
  if (play_mode->control_output && play_mode->control_output(REQ_PLAYED_SAMPLES, &answer) != -1) {
    // The device's answer replaces the estimate, so the clock can carry on from it.
    if (q.play_counter != 0) {
      q.play_start_time = now();
      q.play_counter = 0;
      q.play_offset = answer;
    }
    return answer;
  }
  if (!realtime_pcm()) return -1;
  if (q.play_counter == 0) {
    q.play_start_time = now();
    return q.play_offset;
  }
  const double e = elapsed();
  // With offset 1000 and 500 frames written, 200 elapsed frames give 1200. After 600 the clock is
  // folded and the answer stops at 1500, never past what was written.
  if (q.play_counter > e) return static_cast<int64_t>(e) + q.play_offset;
  fold_play_clock();
  q.play_start_time = now();
  return q.play_offset;
}

int32_t audio_queue_queued_samples() {
  if (!realtime_pcm()) return 0;
  int32_t answer = 0;
  if (control(REQ_QUEUED_SAMPLES, &answer) != -1) return answer;
  const double e = elapsed();
  // What was written less what has elapsed: 500 frames written and 200 elapsed leave 300.
  if (q.play_counter > e) return static_cast<int32_t>(q.play_counter - static_cast<int64_t>(e));
  fold_play_clock();
  q.play_start_time = now();
  return 0;
}

int32_t audio_queue_free_samples() {
  if (!realtime_pcm()) return 0;
  const int32_t capacity = q.device_capacity / q.bytes_per_frame;
  int32_t answer = 0;
  if (control(REQ_FREE_SAMPLES, &answer) != -1) return answer;
  // Second choice, when the device reports only what it holds; the clock is used when it reports
  // neither.
  if (control(REQ_QUEUED_SAMPLES, &answer) != -1) return capacity - answer;
  const double e = elapsed();
  if (q.play_counter > e)
    return static_cast<int32_t>(capacity + static_cast<int64_t>(e) - q.play_counter);
  fold_play_clock();
  q.play_start_time = now();
  return capacity;
}

int32_t audio_queue_capacity_samples() {
  return realtime_pcm() ? q.device_capacity / q.bytes_per_frame : 0;
}

int32_t audio_queue_soft_samples() {
  return static_cast<int32_t>(q.queued_bytes / q.bytes_per_frame);
}

double audio_queue_fill_percent() {
  const int32_t capacity = audio_queue_capacity_samples();
  // Without a known capacity the queue counts as full. Otherwise the soft frames are measured
  // against the device alone, so 3000 queued and 3000 soft frames over a capacity of 4000 give
  // 150.
  if (capacity <= 0) return 100.0;
  return (static_cast<double>(audio_queue_queued_samples()) + audio_queue_soft_samples()) * 100.0 /
         capacity;
}

void audio_queue_wait() {
  if (q.device_capacity == 0) return;
  const int32_t w = trace_wait_samples();
  if (w == 0) return;
  // Waits at most a fifth of the device queue, so that it does not run dry meanwhile; a negative
  // trace wait takes this limit too.
  const int32_t limit = q.device_capacity / q.bytes_per_frame / 5;
  int32_t frames = (w < 0 || w > limit) ? limit : w;
  // Short enough that the waits around it see commands in time.
  const int32_t step = static_cast<int32_t>(AUDIO_QUEUE_POLL_STEP * rate());
  if (frames > step) frames = step;
  sleep_us(static_cast<long>(static_cast<double>(frames) / rate() * 1000000));
}

void audio_queue_release() {
  release_buckets();
  // With no buckets append writes straight through, so playing can go on, unbuffered, until a soft
  // buffer is set again.
  q.bucket_count = 0;
  q.silence.clear();
}
