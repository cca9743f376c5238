/*
 * Tests the ALSA device mode mostly without sound hardware, by having it open a fake wave device
 * through audio_device.backend. A test sets the fake's options, opens the mode, writes bytes and
 * then looks at what the fake played, at the pool of buffers and at the captured messages. Buffers
 * are handed out by the writer and come back from the device's own thread, so many tests check
 * that none is still in use after a flush, a discard or a failure. The fake copies its behaviour
 * from the global backend, which must therefore be set before the open. Two tests clear the hook
 * and go through ALSA itself.
 */
#include "output/alsa_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <numeric>
#include <thread>

#include "output/output_test_support.h"
#include "output/play_mode.h"
#include "support/capture_interface.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts only the calling thread's processor time. Sleeping adds nothing to it, so a waiting loop
// that spins shows up as time used.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fake back end the device opens, and how it opens.
struct FakeBackend {
  // Handed to each fake at its construction, so set these before open_output or before a request
  // that reopens the device.
  FakeWaveOptions options;
  int open_error = 0;  // non-zero: the open fails with this errno
  int32_t refused_rate = 0;  // an open at this rate fails with -EINVAL
  // Not owned: the device holds the object through the unique_ptr that open_fake returns. The
  // pointer is usable only while that device is open, and a refused open leaves it unchanged.
  FakeWaveOut* last = nullptr;
  std::string last_name;
};
FakeBackend backend;

std::unique_ptr<WaveOut> open_fake(const char* name, const WaveFormat& format,
                                   WaveDoneCallback done, void* context, int* error) {
  backend.last_name = name;
  // The default refused_rate of 0 matches no rate used here, so only a test that sets it sees a
  // refusal.
  if (backend.open_error || format.rate == backend.refused_rate) {
    *error = backend.open_error ? backend.open_error : -EINVAL;
    return nullptr;
  }
  auto out = std::make_unique<FakeWaveOut>(format, done, context, backend.options);
  backend.last = out.get();
  *error = 0;
  return out;
}

// Selects mode d on the fake back end; closes and restores everything after.
class DeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    backend = FakeBackend{};
    audio_device.backend = open_fake;
    play_mode = &device_play_mode;
    // Tests overwrite the buffer count in extra_params[0], so it is saved here and put back in
    // TearDown.
    saved_buffers_ = device_play_mode.extra_params[0];
    scope_ = std::make_unique<CaptureScope>(capture_);
  }
  void TearDown() override {
    // Closing comes first, while the fake back end and the message capture are still in place.
    // Closing a mode that a test has already closed must therefore be harmless.
    device_play_mode.close_output();
    device_play_mode.extra_params[0] = saved_buffers_;
    audio_device.backend = nullptr;
    scope_.reset();
  }
  int32_t queue_size() {
    int32_t size = 0;
    EXPECT_EQ(device_play_mode.control_output(REQ_QUEUE_SIZE, &size), 0);
    return size;
  }

  ModeGuard guard_;
  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
  int32_t saved_buffers_ = 32;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  // The i >> 8 term shifts each run of 256 bytes by one, so the data repeats only after 65536
  // bytes. Neighbouring 16384-byte buffers differ by 64 in every byte, and swapping them would be
  // noticed.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  return bytes;
}

}  // namespace

TEST(DeviceErrorText, CodesAndUnknownRanges) {
  // The cases sit on both sides of the gaps in the tables. Wave errors start at 32 and an unknown
  // one is named by its distance from there: 36 - 32 = 4.
  const std::pair<int, const char*> cases[] = {
      {0, "no error"},
      {4, "device already allocated"},
      {12, "handle being used"},
      {13, "Unknown multimedia error 13"},
      {31, "Unknown multimedia error 31"},
      {32, "unsupported wave format"},
      {35, "device is synchronous"},
      {36, "Unknown wave error 4"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(device_error_text(code), text) << code;
}

TEST(DeviceErrorText, AlsaErrorsMapOntoDeviceCodes) {
  // ALSA reports errors as negative errno values. Those without a device code of their own, such
  // as -ENOENT, end up as the general code 1.
  const std::pair<int, int> cases[] = {
      {-ENODEV, 6}, {-EBUSY, 4}, {-ENOMEM, 7}, {-EINVAL, 32}, {-EIO, 1}, {-ENOENT, 1}, {0, 0},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(device_error_code(error), code) << error;
}

TEST_F(DeviceTest, TooFewBuffersBecomeEight) {
  device_play_mode.extra_params[0] = 4;
  ASSERT_EQ(device_play_mode.open_output(), 0);
  EXPECT_TRUE(capture_.has_message("Too small -B option: 4"));
  EXPECT_EQ(audio_device.pool.size(), 8u);
  // One buffer of the pool is not counted: 8 buffers give a queue of 7 x 16384 bytes.
  EXPECT_EQ(queue_size(), 7 * 16384);
  EXPECT_EQ(device_play_mode.fd, 0);
  EXPECT_EQ(backend.last_name, "default");
}

TEST_F(DeviceTest, QueueSizeFollowsTheFormat) {
  struct Case {
    int32_t encoding;
    int32_t expected;
  };
  // A buffer holds 4096 frames whatever the format, and 31 of the 32 buffers count. Signed 16-bit
  // stereo gives 31 x 16384 = 507904 bytes, 8-bit mono 31 x 4096 = 126976.
  const Case cases[] = {
      {ENC_SIGNED | ENC_16BIT, 507904},
      {ENC_MONO, 126976},
  };
  for (const Case& c : cases) {
    device_play_mode.encoding = c.encoding;
    ASSERT_EQ(device_play_mode.open_output(), 0);
    EXPECT_EQ(queue_size(), c.expected) << c.encoding;
    device_play_mode.close_output();
  }
}

TEST_F(DeviceTest, LawEncodingOpensAsUnsigned8BitWithoutNotice) {
  // The device plays linear PCM only; the channel count stays as chosen.
  const std::pair<const char*, int32_t> cases[] = {{"dMU", 1}, {"dU", 2}, {"dMA", 1}};
  for (const auto& [option, channels] : cases) {
    SCOPED_TRACE(option);
    // The previous pass left its 8-bit encoding in the mode, so each option starts again from
    // 16-bit stereo.
    device_play_mode.encoding = ENC_SIGNED | ENC_16BIT;
    ASSERT_EQ(select_output_mode(option), 0);
    capture_.record.verbosity = LEVEL_NOISY;
    capture_.clear();
    ASSERT_EQ(device_play_mode.open_output(), 0);
    // Unsigned 8-bit stereo has no encoding flag at all, hence the 0.
    EXPECT_EQ(device_play_mode.encoding, channels == 1 ? ENC_MONO : 0);
    const WaveFormat& f = backend.last->format();
    EXPECT_EQ(f.channels, channels);
    EXPECT_EQ(f.bits, 8);
    EXPECT_FALSE(f.is_signed);
    EXPECT_TRUE(capture_.messages.empty()) << capture_.all_text();
    device_play_mode.close_output();
  }
}

TEST_F(DeviceTest, ByteSwapIsDroppedAnd16BitIsSigned) {
  device_play_mode.encoding = ENC_16BIT | ENC_SWAP;  // unsigned, swapped
  ASSERT_EQ(device_play_mode.open_output(), 0);
  EXPECT_EQ(device_play_mode.encoding, ENC_16BIT | ENC_SIGNED);
  EXPECT_TRUE(backend.last->format().is_signed);
  EXPECT_EQ(backend.last->format().channels, 2);
}

TEST_F(DeviceTest, OutputNameSelectsTheAlsaDevice) {
  set_output_name(&device_play_mode, "hw:1,0");
  ASSERT_EQ(device_play_mode.open_output(), 0);
  EXPECT_EQ(backend.last_name, "hw:1,0");
}

TEST_F(DeviceTest, OpenFailureReportsTheDeviceError) {
  backend.open_error = -EBUSY;
  EXPECT_EQ(device_play_mode.open_output(), -1);
  EXPECT_EQ(device_play_mode.fd, -1);
  EXPECT_TRUE(capture_.has_message(
      "Can't open audio device: encoding=<16bit>, rate=<33075>, ch=<2>: device already allocated"))
      << capture_.all_text();
}

TEST_F(DeviceTest, WritesAreSplitIntoDeviceBuffers) {
  ASSERT_EQ(device_play_mode.open_output(), 0);
  std::vector<uint8_t> bytes = pattern(40000);
  EXPECT_EQ(device_play_mode.write_output(bytes.data(), 40000), 0);
  EXPECT_EQ(device_play_mode.control_output(REQ_FLUSH, nullptr), 0);
  EXPECT_EQ(audio_device.buffers_in_use.load(), 0);
  // 40000 = 2 x 16384 + 7232. The flush sends the last, partly filled buffer at its real length,
  // without padding.
  EXPECT_EQ(backend.last->queued_lengths(), (std::vector<uint32_t>{16384, 16384, 7232}));
  EXPECT_EQ(backend.last->played_data(), bytes);
}

TEST_F(DeviceTest, FreeListSurvivesConcurrentReturns) {
  // Blocks finish on the worker while the writer takes buffers: every byte
  // arrives once, in order, and the pool is whole afterwards.
  device_play_mode.extra_params[0] = 8;
  ASSERT_EQ(device_play_mode.open_output(), 0);
  std::vector<uint8_t> bytes = pattern(3 * 1024 * 1024 + 77);
  // 5000 does not divide the buffer size, so writes keep straddling buffer ends. The last piece is
  // 805 bytes.
  for (size_t at = 0; at < bytes.size(); at += 5000) {
    long n = static_cast<long>(std::min<size_t>(5000, bytes.size() - at));
    ASSERT_EQ(device_play_mode.write_output(bytes.data() + at, n), 0);
  }
  ASSERT_EQ(device_play_mode.control_output(REQ_FLUSH, nullptr), 0);
  EXPECT_EQ(backend.last->played_data(), bytes);
  EXPECT_EQ(audio_device.buffers_in_use.load(), 0);
  // Walking the list catches a lost or doubly linked buffer, which the in-use counter alone would
  // not show.
  int free_count = 0;
  for (WaveBuffer* b = audio_device.free_buffers; b; b = b->next) ++free_count;
  EXPECT_EQ(free_count, 8);
}

TEST_F(DeviceTest, DiscardReturnsQuicklyWhilePlaying) {
  backend.options.speed = 1.0;
  ASSERT_EQ(device_play_mode.open_output(), 0);
  // Twenty buffers fit into the pool of 32, so the write returns without waiting and nearly all
  // the sound is still to be played when the discard comes.
  std::vector<uint8_t> bytes(16384 * 20, 0);  // 2.5 s
  ASSERT_EQ(device_play_mode.write_output(bytes.data(), static_cast<long>(bytes.size())), 0);
  auto start = Clock::now();
  EXPECT_EQ(device_play_mode.control_output(REQ_DISCARD, nullptr), 0);
  // Well before what is queued (all but the pool's buffers) has played.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_EQ(audio_device.buffers_in_use.load(), 0);
  EXPECT_LT(backend.last->played_blocks(), 20);
  EXPECT_EQ(backend.last->reset_count(), 1);
}

TEST_F(DeviceTest, DeviceFailureEndsTheWriteAndFreesTheBuffers) {
  backend.options.fail_after = 2;
  device_play_mode.extra_params[0] = 8;
  ASSERT_EQ(device_play_mode.open_output(), 0);
  // Thirty buffers are far more than the pool of 8, so the writer has to wait for returned buffers
  // and meets the failure there.
  std::vector<uint8_t> bytes(16384 * 30, 0);
  auto start = Clock::now();
  EXPECT_EQ(device_play_mode.write_output(bytes.data(), static_cast<long>(bytes.size())), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(capture_.has_message("snd_pcm_writei(): unspecified error")) << capture_.all_text();
  EXPECT_EQ(device_play_mode.control_output(REQ_FLUSH, nullptr), 0);
  EXPECT_EQ(audio_device.buffers_in_use.load(), 0);
  EXPECT_EQ(device_play_mode.close_output(), 0);
}

TEST_F(DeviceTest, StalledDeviceDoesNotHangWritesOrWaits) {
  backend.options.stall = true;
  device_play_mode.extra_params[0] = 8;
  ASSERT_EQ(device_play_mode.open_output(), 0);
  audio_device.stall_ms = 200;  // instead of the buffer length plus two seconds
  // Ten buffers against a pool of 8: eight are queued, and the ninth finds none free and waits
  // until stall_ms has passed.
  std::vector<uint8_t> bytes(16384 * 10, 0);

  auto start = Clock::now();
  EXPECT_EQ(device_play_mode.write_output(bytes.data(), static_cast<long>(bytes.size())), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(audio_device.buffers_in_use.load(), 8);
  EXPECT_TRUE(capture_.has_message_containing("Audio device stopped playing"));

  // The flush gives up waiting, resets the device and gets every buffer back.
  start = Clock::now();
  EXPECT_EQ(device_play_mode.control_output(REQ_FLUSH, nullptr), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(audio_device.buffers_in_use.load(), 0);

  // The device takes data again after the reset. This buffer stalls as well, so the close also has
  // to end without hearing back from the device.
  ASSERT_EQ(device_play_mode.write_output(bytes.data(), 16384), 0);
  start = Clock::now();
  device_play_mode.close_output();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(device_play_mode.fd, -1);
}

TEST_F(DeviceTest, WaitStepIsShortButNotZeroWhileTracing) {
  ASSERT_EQ(device_play_mode.open_output(), 0);
  // One buffer's size over the rate, rounded down: 4096 x 4 x 1000 / 33075 = 495.
  EXPECT_EQ(audio_device.wait_interval_ms, 495);
  capture_.record.tracing = 0;
  EXPECT_EQ(device_wait_step_ms(), 495);
  capture_.record.tracing = 1;
  // With tracing on the step drops to 1 ms. A step of 0 would turn the waiting loops into busy
  // loops.
  EXPECT_EQ(device_wait_step_ms(), 1);
}

TEST_F(DeviceTest, TracedWriterWaitingForBuffersDoesNotSpin) {
  backend.options.speed = 4.0;
  device_play_mode.extra_params[0] = 8;
  capture_.record.tracing = 1;
  ASSERT_EQ(device_play_mode.open_output(), 0);
  std::vector<uint8_t> bytes(16384 * 40, 0);  // 40 x 124 ms at four times the speed
  // The writer's own processor time: the device's thread and the rest of
  // the machine do not count.
  const double cpu = thread_cpu_seconds();
  auto start = Clock::now();
  ASSERT_EQ(device_play_mode.write_output(bytes.data(), static_cast<long>(bytes.size())), 0);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double used = thread_cpu_seconds() - cpu;
  // Eight buffers may still be queued when the write returns, so about 32 x 31 ms = 0.99 s is
  // expected; 0.6 leaves a margin.
  EXPECT_GT(wall, 0.6);  // it did wait for the device
  EXPECT_LT(used, wall * 0.25) << "writer spun while waiting";
}

TEST_F(DeviceTest, AlsaNullDevicePlaysAndCloses) {
  // Without a back end hook the mode opens a real ALSA device by name.
  audio_device.backend = nullptr;
  set_output_name(&device_play_mode, "null");
  ASSERT_EQ(device_play_mode.open_output(), 0) << capture_.all_text();
  // One second of sound: 33075 frames of 4 bytes.
  std::vector<uint8_t> silence(33075 * 4, 0);
  auto start = Clock::now();
  for (int second = 0; second < 3; ++second)
    ASSERT_EQ(device_play_mode.write_output(silence.data(), static_cast<long>(silence.size())), 0);
  EXPECT_EQ(device_play_mode.control_output(REQ_FLUSH, nullptr), 0);
  // Played in real time although the null device takes writes at once;
  // late wake-ups on a loaded machine do not add up.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(seconds, 3.0 - 0.4);
  EXPECT_LT(seconds, 3.0 + 1.0);
  EXPECT_EQ(device_play_mode.close_output(), 0);
  EXPECT_EQ(device_play_mode.fd, -1);
  EXPECT_EQ(audio_device.device, nullptr);
}

TEST_F(DeviceTest, UnknownAlsaDeviceFailsToOpen) {
  audio_device.backend = nullptr;
  set_output_name(&device_play_mode, "sonavyre_no_such_pcm");
  EXPECT_EQ(device_play_mode.open_output(), -1);
  EXPECT_EQ(device_play_mode.fd, -1);
  EXPECT_TRUE(capture_.has_message_containing("Can't open audio device: encoding=<16bit>"))
      << capture_.all_text();
}

TEST_F(DeviceTest, UnsupportedRequestsAnswerMinusOne) {
  ASSERT_EQ(device_play_mode.open_output(), 0);
  int32_t value = 0;
  for (int request : {REQ_BUCKET_SIZE, REQ_PLAYED_SAMPLES, REQ_FREE_SAMPLES,
                      REQ_QUEUED_SAMPLES, REQ_OUTPUT_DONE, REQ_PLAY_START})
    EXPECT_EQ(device_play_mode.control_output(request, &value), -1) << request;
}

// A rate request reopens the device at the new rate, dropping what it held;
// a rate the device refuses leaves it open at the old one.
TEST_F(DeviceTest, RateRequestReopensTheDevice) {
  backend.options.stall = true;  // what is queued stays queued until the reset
  ASSERT_EQ(device_play_mode.open_output(), 0);
  std::vector<uint8_t> bytes = pattern(3 * 16384);
  ASSERT_EQ(device_play_mode.write_output(bytes.data(), static_cast<long>(bytes.size())), 0);
  EXPECT_EQ(audio_device.buffers_in_use.load(), 3);

  // The reopen builds a new fake from these options, so the flush further down can finish.
  backend.options.stall = false;
  int32_t rate = 22050;
  ASSERT_EQ(device_play_mode.control_output(REQ_SET_RATE, &rate), 0) << capture_.all_text();
  EXPECT_EQ(backend.last->format().rate, 22050);
  EXPECT_EQ(backend.last->format().channels, 2);
  EXPECT_EQ(audio_device.buffers_in_use.load(), 0);
  // The wait interval follows the new rate: 16384000 / 22050 = 743 ms.
  EXPECT_EQ(audio_device.wait_interval_ms, 4096 * 4 * 1000 / 22050);
  play_mode->rate = rate;  // as the engine does on success
  ASSERT_EQ(device_play_mode.write_output(bytes.data(), 16384), 0);
  EXPECT_EQ(device_play_mode.control_output(REQ_FLUSH, nullptr), 0);
  EXPECT_EQ(backend.last->played_blocks(), 1);

  backend.refused_rate = 48000;
  rate = 48000;
  EXPECT_EQ(device_play_mode.control_output(REQ_SET_RATE, &rate), -1);
  EXPECT_TRUE(capture_.has_message_containing("rate=<48000>")) << capture_.all_text();
  ASSERT_NE(audio_device.device, nullptr);
  // The refused open did not touch backend.last, so this is the device opened at 22050.
  EXPECT_EQ(backend.last->format().rate, 22050);
  EXPECT_EQ(device_play_mode.write_output(bytes.data(), 16384), 0);
}

TEST_F(DeviceTest, DeviceTraceOnlyWhenAskedFor) {
  std::vector<uint8_t> bytes(100, 0);
  for (bool traced : {false, true}) {
    if (traced)
      setenv("SONAVYRE_DEVICE_TRACE", "1", 1);
    else
      unsetenv("SONAVYRE_DEVICE_TRACE");
    testing::internal::CaptureStderr();
    ASSERT_EQ(device_play_mode.open_output(), 0);
    ASSERT_EQ(device_play_mode.write_output(bytes.data(), 100), 0);
    // Closed while stderr is still being captured, since the closing line is part of the trace.
    device_play_mode.close_output();
    std::string err = testing::internal::GetCapturedStderr();
    if (traced) {
      EXPECT_NE(err.find("Opening device...\n"), std::string::npos);
      EXPECT_NE(err.find(": Buffer 0 queued.\n"), std::string::npos) << err;
      EXPECT_NE(err.find("Device closed.\n"), std::string::npos);
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // The environment belongs to the whole process, so a variable left set would make later tests
  // trace too.
  unsetenv("SONAVYRE_DEVICE_TRACE");
}
