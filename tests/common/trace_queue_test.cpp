#include "common/trace_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/capture_interface.h"

// Counts heap allocations while enabled, to show that records are recycled.
// The replacement pair must use the C allocator underneath.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
bool count_allocations = false;
long allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (count_allocations) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

int64_t rendering = 0;
int64_t played = -1;
bool realtime = true;
std::vector<std::string> log;  // what the handlers saw, in order

void log_call() { log.push_back("call"); }
void log_int(int32_t v) { log.push_back("int " + std::to_string(v)); }
void log_int2(int32_t a, int32_t b) {
  log.push_back("int2 " + std::to_string(a) + " " + std::to_string(b));
}
void log_display(const DisplayEvent& e) {
  log.push_back("display " + std::to_string(e.type) + " " + std::to_string(e.value1));
}
void log_wrd(int command, int argument) {
  log.push_back(std::string("wrd ") + char(command) + " " + std::to_string(argument));
}

DisplayEvent note(intptr_t channel) { return DisplayEvent{DISP_NOTE, 1, channel, 60, 100}; }

class TraceQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    capture.record.tracing = 1;
    trace_reset();
    rendering = 0;
    played = -1;
    realtime = true;
    log.clear();
    trace_sources.current_sample = [] { return rendering; };
    trace_sources.played_samples = [] { return played; };
    trace_sources.realtime = [] { return realtime; };
    trace_sources.wrd_command = log_wrd;
  }
  void TearDown() override {
    trace_reset();
    trace_sources = TraceSources{};
  }
  // Types of the events the interface received.
  std::vector<int32_t> received() const {
    std::vector<int32_t> types;
    for (const DisplayEvent& e : capture.events) types.push_back(e.type);
    return types;
  }

  CaptureInterface capture;
  CaptureScope scope{capture};
};

TEST_F(TraceQueueTest, TracingOffDeliversAtOnce) {
  capture.record.tracing = 0;
  rendering = 5000;
  display_event(note(3));
  trace_push(log_int, 7);
  EXPECT_EQ(received(), std::vector<int32_t>{DISP_NOTE});
  EXPECT_EQ(capture.events[0].value2, 3);
  EXPECT_EQ(log, std::vector<std::string>{"int 7"});
  EXPECT_EQ(trace_wait_samples(), -1);  // nothing queued
}

// Without tracing the clock, lyrics and the voice limit still wait until
// they are heard; other traced events go at once.
TEST_F(TraceQueueTest, TimedEventsWaitWithoutTracing) {
  capture.record.tracing = 0;
  rendering = 44100;
  display_event(DisplayEvent{DISP_CURRENT_TIME, 1, 3});
  display_event(DisplayEvent{DISP_LYRIC, 7});
  display_event(DisplayEvent{DISP_MAX_VOICES, 48});
  display_event(note(2));
  EXPECT_EQ(received(), std::vector<int32_t>{DISP_NOTE});
  EXPECT_TRUE(trace_pending());

  played = 44099;
  EXPECT_EQ(trace_pump(), 1);
  EXPECT_EQ(received(), std::vector<int32_t>{DISP_NOTE});
  played = 44100;
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(received(), (std::vector<int32_t>{DISP_NOTE, DISP_CURRENT_TIME, DISP_LYRIC,
                                              DISP_MAX_VOICES, DISP_REFRESH}));

  // A file output stamps nothing: at once.
  capture.clear();
  realtime = false;
  display_event(DisplayEvent{DISP_LYRIC, 8});
  EXPECT_EQ(received(), std::vector<int32_t>{DISP_LYRIC});
  EXPECT_FALSE(trace_pending());
}

// Audio thrown away unheard takes its lyrics and clock readings with it;
// the rest is performed as a flush does.
TEST_F(TraceQueueTest, DiscardDropsUnheardReadings) {
  for (int tracing : {1, 0}) {
    SCOPED_TRACE(tracing);
    capture.clear();
    capture.record.tracing = tracing;
    rendering = 1000;
    display_event(DisplayEvent{DISP_LYRIC, 5});
    display_event(DisplayEvent{DISP_CURRENT_TIME, 9, 1});
    display_event(DisplayEvent{DISP_MAX_VOICES, 40});
    display_event(note(4));
    trace_discard();
    // Untraced, the note went at once.
    std::vector<int32_t> expected = tracing ? std::vector<int32_t>{DISP_MAX_VOICES, DISP_NOTE, DISP_REFRESH}
                                            : std::vector<int32_t>{DISP_NOTE, DISP_MAX_VOICES, DISP_REFRESH};
    EXPECT_EQ(received(), expected);
    EXPECT_FALSE(trace_pending());
  }
  // A plain flush shows them.
  capture.clear();
  capture.record.tracing = 1;
  display_event(DisplayEvent{DISP_LYRIC, 5});
  trace_flush();
  EXPECT_EQ(received(), (std::vector<int32_t>{DISP_LYRIC, DISP_REFRESH}));
}

TEST_F(TraceQueueTest, FileOutputOrUnknownStampDeliversAtOnce) {
  rendering = 5000;
  realtime = false;
  display_event(note(1));
  trace_sources.realtime = nullptr;  // no output installed counts as a file output
  trace_push(log_call);
  realtime = true;
  trace_sources.realtime = [] { return realtime; };
  trace_push_at(-1, log_int, 9);
  EXPECT_EQ(received(), std::vector<int32_t>{DISP_NOTE});
  EXPECT_EQ(log, (std::vector<std::string>{"call", "int 9"}));
  EXPECT_EQ(trace_wait_samples(), -1);
}

TEST_F(TraceQueueTest, DirectTypesBypassTheQueue) {
  rendering = 5000;
  display_event(DisplayEvent{DISP_PLAY_START, 123});
  display_event(DisplayEvent{DISP_TEMPO, 500000});
  EXPECT_EQ(received(), std::vector<int32_t>{DISP_PLAY_START});
  EXPECT_EQ(trace_wait_samples(), 0);  // the tempo waits; position unknown
}

// At the start of a song and hours into one (positions past 2^32).
TEST_F(TraceQueueTest, HeardPositionReleasesDueEvents) {
  for (int64_t base : {int64_t{0}, int64_t{5'000'000'000}}) {
    SCOPED_TRACE(base);
    trace_reset();
    capture.events.clear();
    played = -1;
    rendering = base + 1000;
    display_event(note(1));
    rendering = base + 2000;
    display_event(note(2));
    EXPECT_TRUE(capture.events.empty());

    played = base + 1500;
    EXPECT_EQ(trace_now(), base + 1500);
    EXPECT_EQ(trace_pump(), 1);
    ASSERT_EQ(received(), (std::vector<int32_t>{DISP_NOTE, DISP_REFRESH}));
    EXPECT_EQ(capture.events[0].value2, 1);
    EXPECT_EQ(trace_wait_samples(), 500);

    played = base + 2000;
    EXPECT_EQ(trace_pump(), 0);
    EXPECT_EQ(received(), (std::vector<int32_t>{DISP_NOTE, DISP_REFRESH, DISP_NOTE, DISP_REFRESH}));
    EXPECT_EQ(trace_wait_samples(), -1);
  }
}

TEST_F(TraceQueueTest, OffsetShiftsTheHeardPosition) {
  EXPECT_EQ(trace_now(), -1);
  played = 500;
  trace_set_offset(1000);
  EXPECT_EQ(trace_now(), 1500);
  rendering = 1600;
  trace_push(log_int, 1);
  EXPECT_EQ(trace_wait_samples(), 100);
  EXPECT_EQ(trace_pump(), 1);
  played = 600;
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log, std::vector<std::string>{"int 1"});
}

TEST_F(TraceQueueTest, StalledPositionStillMakesEventsDue) {
  rendering = 1000;
  display_event(note(1));
  rendering = 2000;
  trace_push(log_int, 2);
  played = 1500;
  ASSERT_EQ(trace_pump(), 1);  // performs the first, position noted only from the next call
  int calls = 0;
  while (log.empty() && calls < 10000) {
    trace_pump();
    ++calls;
  }
  EXPECT_EQ(log, std::vector<std::string>{"int 2"});
  EXPECT_GE(calls, 499);
  EXPECT_LE(calls, 503);
}

TEST_F(TraceQueueTest, UnknownPositionOrTracingOffMakesEverythingDue) {
  rendering = 1000;
  trace_push(log_int, 1);
  rendering = 900000;
  trace_push(log_int, 2);
  EXPECT_EQ(trace_wait_samples(), 0);  // position unknown
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"int 1", "int 2"}));
  EXPECT_TRUE(capture.events.empty());  // no display event, no refresh

  trace_push(log_int, 3);
  played = 10;
  capture.record.tracing = 0;  // tracing switched off with events held
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log.back(), "int 3");

  capture.record.tracing = 1;
  trace_sources.played_samples = nullptr;  // no audio queue installed
  trace_push(log_int, 4);
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log.back(), "int 4");
}

TEST_F(TraceQueueTest, HandlerKindsReceiveTheirValues) {
  played = 1;
  rendering = 100;
  trace_push(log_call);
  trace_push(log_int, -5);
  trace_push(log_int2, 6, 7);
  trace_push_at(150, log_int, 8);
  trace_push(log_display, DisplayEvent{DISP_LYRIC, 42});
  trace_push(static_cast<void (*)()>(nullptr));  // no handler: nothing queued
  played = 200;
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"call", "int -5", "int2 6 7", "int 8",
                                           "display 18 42"}));
}

TEST_F(TraceQueueTest, ClosedInterfaceDropsActions) {
  capture.record.is_open = 0;
  trace_push(log_int, 1);  // queued: its stamp is 0 but tracing is on
  rendering = 10;
  display_event(note(1));
  played = 100;
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(trace_wait_samples(), -1);
  capture.record.tracing = 0;
  trace_push(log_int, 2);
  EXPECT_TRUE(log.empty());
}

TEST_F(TraceQueueTest, FlushPerformsEverythingInOrderThenRefreshes) {
  rendering = 1000;
  trace_push(log_int2, 61, 1);
  rendering = 2000;
  display_event(note(5));
  trace_push([] { log.push_back(trace_flushing ? "flushing" : "not flushing"); });
  played = 10;
  trace_flush();
  EXPECT_FALSE(trace_flushing);
  EXPECT_EQ(log, (std::vector<std::string>{"wrd = 32767", "int2 61 1", "flushing",
                                           "wrd > 32767"}));
  EXPECT_EQ(received(), (std::vector<int32_t>{DISP_NOTE, DISP_REFRESH}));
  EXPECT_EQ(trace_wait_samples(), -1);
  EXPECT_EQ(trace_pump(), 0);

  // The queue works again after its records were released.
  rendering = 3000;
  trace_push(log_int, 3);
  played = 3000;
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log.back(), "int 3");
}

TEST_F(TraceQueueTest, HandlersThatPushOrFlushDuringPlay) {
  // A handler that pushes while the queue flushes: performed at once, in the
  // handler, and the queue ends empty.
  rendering = 100;
  for (int i = 0; i < 600; ++i)  // more than one block of records
    trace_push([](int32_t v) {
      log.push_back("outer " + std::to_string(v));
      trace_push(log_int, v + 1000);
      trace_flush();  // nested flush is a no-op
    }, i);
  trace_flush();
  ASSERT_EQ(log.size(), 2u + 2 * 600);
  EXPECT_EQ(log[1], "outer 0");
  EXPECT_EQ(log[2], "int 1000");
  EXPECT_EQ(log[1200], "int 1599");
  EXPECT_EQ(trace_wait_samples(), -1);

  // A handler that pushes while the queue pumps: the new action waits its turn.
  log.clear();
  rendering = 100;
  trace_push([](int32_t v) {
    log.push_back("pumped " + std::to_string(v));
    rendering = 5000;
    trace_push(log_int, v + 1);
  }, 1);
  played = 200;
  EXPECT_EQ(trace_pump(), 1);
  EXPECT_EQ(trace_wait_samples(), 4800);
  played = 5000;
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"pumped 1", "int 2"}));

  // A handler that flushes from inside a pump.
  rendering = 6000;
  trace_push([] { trace_flush(); });
  rendering = 9000;
  trace_push(log_int, 9);
  played = 7000;
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(log.back(), "wrd > 32767");
  EXPECT_EQ(log[log.size() - 2], "int 9");
}

TEST_F(TraceQueueTest, HookRunsAtEveryPump) {
  static int hook_calls = 0;
  hook_calls = 0;
  trace_set_hook([] { ++hook_calls; });
  EXPECT_EQ(trace_pump(), 0);
  EXPECT_EQ(trace_pump(), 0);
  trace_set_hook(nullptr);
  trace_pump();
  EXPECT_EQ(hook_calls, 2);
}

TEST_F(TraceQueueTest, RecordsAreRecycledWithoutAllocation) {
  played = 0;
  auto cycle = [](int32_t base) {
    for (int i = 0; i < 1000; ++i) {
      rendering = base + i + 1;
      trace_push(log_int2, i, 0);
    }
    played = base + 1000;
    trace_pump();
  };
  log.reserve(8000);
  cycle(0);  // grows the record blocks
  allocations = 0;
  count_allocations = true;
  for (int round = 1; round <= 5; ++round) cycle(round * 1000);
  count_allocations = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(log.size(), 6000u);
}

}  // namespace
