#include "common/trace_queue.h"

#include <climits>
#include <memory>
#include <vector>

#include "common/messages.h"

bool trace_flushing = false;
TraceSources trace_sources;

namespace {

// The WRD tracer's skip signals around a flush, with "argument not given".
constexpr int WRD_SKIP_START = '=';
constexpr int WRD_SKIP_END = '>';
constexpr int WRD_NO_ARGUMENT = 0x7FFF;

struct TraceEvent {
  int64_t start = -1;
  int32_t kind = TRACE_CALL;
  // Waits for its moment even while the interface does not trace.
  bool held = false;
  int32_t value1 = 0;
  int32_t value2 = 0;
  DisplayEvent display;
  void (*call)() = nullptr;
  void (*one)(int32_t) = nullptr;
  void (*two)(int32_t, int32_t) = nullptr;
  void (*show)(const DisplayEvent&) = nullptr;
  TraceEvent* link = nullptr;
};

// Records are carved from fixed blocks (their addresses never move, so the
// links stay valid) and recycled through a free list; released as a whole.
class RecordStore {
 public:
  TraceEvent* take() {
    if (free_list_) {
      TraceEvent* r = free_list_;
      free_list_ = r->link;
      return r;
    }
    if (blocks_.empty() || used_ == BLOCK_RECORDS) {
      blocks_.push_back(std::make_unique<TraceEvent[]>(BLOCK_RECORDS));
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }
  void give(TraceEvent* r) {
    r->link = free_list_;
    free_list_ = r;
  }
  void release() {
    free_list_ = nullptr;
    blocks_.clear();
    used_ = 0;
  }

 private:
  static constexpr size_t BLOCK_RECORDS = 256;
  std::vector<std::unique_ptr<TraceEvent[]>> blocks_;
  size_t used_ = 0;
  TraceEvent* free_list_ = nullptr;
};

struct TraceQueue {
  TraceEvent* head = nullptr;
  TraceEvent* tail = nullptr;
  int64_t offset = 0;
  void (*hook)() = nullptr;
  int64_t last_position = -1;
  RecordStore records;
};

TraceQueue trace_queue;

int64_t rendering_stamp() {
  if (!trace_sources.realtime || !trace_sources.realtime()) return -1;
  if (!trace_sources.current_sample) return -1;
  return trace_sources.current_sample();
}

void perform(const TraceEvent& e) {
  if (!ctl->is_open) return;
  switch (e.kind) {
    case TRACE_CALL: e.call(); break;
    case TRACE_INT:
    case TRACE_AT: e.one(e.value1); break;
    case TRACE_INT2: e.two(e.value1, e.value2); break;
    case TRACE_DISPLAY: e.show(e.display); break;
    default: break;
  }
}

// During a flush a pushed action is performed at once: the flush has already
// taken the queue, and queueing it would let a handler that pushes keep the
// flush from ever ending.
void enqueue(const TraceEvent& filled) {
  if ((!ctl->tracing && !filled.held) || filled.start < 0 || trace_flushing) {
    perform(filled);
    return;
  }
  TraceEvent* r = trace_queue.records.take();
  *r = filled;
  r->link = nullptr;
  if (trace_queue.tail)
    trace_queue.tail->link = r;
  else
    trace_queue.head = r;
  trace_queue.tail = r;
}

// Unlinks the head and recycles its record; the caller performs the copy, so
// a handler that pushes, pumps or flushes never sees a record in use.
TraceEvent pop_head() {
  TraceEvent* e = trace_queue.head;
  trace_queue.head = e->link;
  if (!trace_queue.head) trace_queue.tail = nullptr;
  TraceEvent copy = *e;
  trace_queue.records.give(e);
  return copy;
}

void notify_interface(const DisplayEvent& event) { ctl_notify(event); }

// A reading that belonged to audio thrown away before it was heard.
bool unheard_reading(const TraceEvent& e) {
  return e.kind == TRACE_DISPLAY &&
         (e.display.type == DISP_LYRIC || e.display.type == DISP_CURRENT_TIME);
}

// Performs (or, with `drop_unheard`, drops the unheard readings of) every
// queued action, then releases the records.
void empty_queue(bool drop_unheard) {
  if (trace_flushing) return;  // a handler's own flush: this one finishes the job
  trace_flushing = true;
  if (trace_sources.wrd_command) trace_sources.wrd_command(WRD_SKIP_START, WRD_NO_ARGUMENT);
  while (trace_queue.head) {
    TraceEvent e = pop_head();
    if (!(drop_unheard && unheard_reading(e))) perform(e);
  }
  if (trace_sources.wrd_command) trace_sources.wrd_command(WRD_SKIP_END, WRD_NO_ARGUMENT);
  trace_queue.records.release();
  trace_queue.head = nullptr;
  trace_queue.tail = nullptr;
  ctl_notify(DISP_REFRESH);
  trace_flushing = false;
}

}  // namespace

void trace_reset() {
  trace_queue.head = nullptr;
  trace_queue.tail = nullptr;
  trace_queue.offset = 0;
  trace_queue.hook = nullptr;
  trace_queue.last_position = -1;
  trace_queue.records.release();
}

void trace_push(void (*handler)()) {
  if (!handler) return;
  TraceEvent e;
  e.start = rendering_stamp();
  e.kind = TRACE_CALL;
  e.call = handler;
  enqueue(e);
}

void trace_push(void (*handler)(int32_t), int32_t value) {
  if (!handler) return;
  TraceEvent e;
  e.start = rendering_stamp();
  e.kind = TRACE_INT;
  e.value1 = value;
  e.one = handler;
  enqueue(e);
}

void trace_push(void (*handler)(int32_t, int32_t), int32_t value1, int32_t value2) {
  if (!handler) return;
  TraceEvent e;
  e.start = rendering_stamp();
  e.kind = TRACE_INT2;
  e.value1 = value1;
  e.value2 = value2;
  e.two = handler;
  enqueue(e);
}

void trace_push(void (*handler)(const DisplayEvent&), const DisplayEvent& event) {
  trace_push_held(handler, event, false);
}

void trace_push_held(void (*handler)(const DisplayEvent&), const DisplayEvent& event, bool held) {
  if (!handler) return;
  TraceEvent e;
  e.start = rendering_stamp();
  e.kind = TRACE_DISPLAY;
  e.held = held;
  e.display = event;
  e.show = handler;
  enqueue(e);
}

void trace_push_at(int64_t start, void (*handler)(int32_t), int32_t value) {
  if (!handler) return;
  TraceEvent e;
  e.start = start;
  e.kind = TRACE_AT;
  e.value1 = value;
  e.one = handler;
  enqueue(e);
}

int trace_pump() {
  if (trace_queue.hook) trace_queue.hook();
  if (!trace_queue.head) return 0;

  int64_t now = trace_now();
  if (now == -1) now = INT64_MAX;
  // Without tracing only held actions wait; any other (queued before tracing
  // was switched off) is due.
  auto due = [now](const TraceEvent& e) {
    return (!ctl->tracing && !e.held) || (now >= e.start && now > 0);
  };

  bool display_handled = false;
  while (trace_queue.head && due(*trace_queue.head)) {
    TraceEvent e = pop_head();
    if (e.kind == TRACE_DISPLAY) display_handled = true;
    perform(e);
  }
  if (display_handled) ctl_notify(DISP_REFRESH);

  if (!trace_queue.head) {
    trace_queue.tail = nullptr;
    return 0;
  }
  if (!display_handled) {
    // A position that does not move (a stalled or paused device) still lets
    // the head become due, one sample per call.
    if (now == trace_queue.last_position && trace_queue.head->start > 0)
      trace_queue.head->start--;
    trace_queue.last_position = now;
  }
  return 1;
}

void trace_flush() { empty_queue(false); }

void trace_discard() { empty_queue(true); }

bool trace_pending() { return trace_queue.head != nullptr; }

void trace_set_offset(int64_t samples) { trace_queue.offset = samples; }

void trace_set_hook(void (*hook)()) { trace_queue.hook = hook; }

int64_t trace_now() {
  if (!trace_sources.played_samples) return -1;
  const int64_t played = trace_sources.played_samples();
  if (played < 0) return -1;
  const int64_t heard = played + trace_queue.offset;
  return heard < 0 ? 0 : heard;
}

int64_t trace_wait_samples() {
  if (!trace_queue.head) return -1;
  const int64_t now = trace_now();
  if (now == -1) return 0;
  const int64_t wait = trace_queue.head->start - now;
  return wait > 0 ? wait : 0;
}

void display_event(const DisplayEvent& event) {
  if (!display_event_is_traced(event.type)) {
    ctl_notify(event);
  } else if (ctl->tracing) {
    trace_push(notify_interface, event);
  } else if (display_event_is_timed(event.type)) {
    trace_push_held(notify_interface, event, true);
  } else {
    ctl_notify(event);
  }
}
