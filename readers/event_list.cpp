/*
 * Builds one time-ordered list of events, together with a numbered table of texts that events
 * refer to by index. A load runs event_list_prepare(), then begin_track() for each track, which
 * places the cursor that the following insertions start from. Insertions go through the shared
 * song_reader, so tracks read one after another merge into a single list. Texts collect in
 * song_reader.texts until event_texts_finish() moves them into the private table read by
 * event_text(). That table outlives event_list_release() and is emptied by the next prepare.
 */
#include "readers/event_list.h"

#include <algorithm>
#include <climits>

#include "common/messages.h"
#include "textconv/text_conversion.h"

SongReaderState song_reader;

namespace {
// The event text table of the song last loaded.
std::vector<std::string> song_texts;
}  // namespace

void EventList::reset() {
  nodes_.clear();
  nodes_.push_back(Node{TickEvent{}, -1, -1});
  cursor_ = 0;
  tail_ = 0;
  overflow_ = false;
  walk_steps_ = 0;
}

// Swapping with a temporary gives the memory back, which clear() would not. With no nodes left
// head() returns -1, and insert() or begin_track() then builds a new head.
void EventList::release() {
  std::vector<Node>().swap(nodes_);
  cursor_ = 0;
  tail_ = 0;
  overflow_ = false;
}

// Overflow is sticky: after the first refusal later calls return at once, so the message appears
// once per reset. The limit counts the head node too.
bool EventList::insert(const MidiEvent& event) {
  if (overflow_) return false;
  if (nodes_.empty()) reset();
  if (count() >= MAX_SONG_EVENTS) {
    overflow_ = true;
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Maxmum number of events is exceeded");
    return false;
  }
  // Clamping below at 0 keeps every event at or after the head's time, so the backward walk cannot
  // pass the head.
  const TickEvent e{static_cast<int32_t>(std::clamp<int64_t>(event.time, 0, INT32_MAX)), event.type,
                    event.channel, event.a, event.b};
  const int32_t index = count();

  int32_t after;  // the new node goes after this one
  if (e.time >= nodes_[tail_].event.time) {
    // Appending in time order is the common case: no walk at all.
    after = tail_;
  } else if (e.time >= nodes_[cursor_].event.time) {
    // Moves past events of equal time, so the new one lands behind those inserted earlier.
    after = cursor_;
    while (nodes_[after].next != -1 && nodes_[nodes_[after].next].event.time <= e.time) {
      after = nodes_[after].next;
      ++walk_steps_;
    }
  } else {
    // Stops at the first predecessor that is not later. With times 0, 10, 20, 20, 30 and the
    // cursor on 30, a new 20 goes after the second 20.
    int32_t before = cursor_;
    while (nodes_[before].prev != -1 && nodes_[nodes_[before].prev].event.time > e.time) {
      before = nodes_[before].prev;
      ++walk_steps_;
    }
    after = nodes_[before].prev;  // never -1: the head has time 0
  }
  int32_t following = nodes_[after].next;
  // push_back may move the nodes, so only indices are kept across it.
  nodes_.push_back(Node{e, after, following});
  nodes_[after].next = index;
  if (following != -1)
    nodes_[following].prev = index;
  else
    tail_ = index;
  // The next event of the same track usually lies close by, which keeps its walk short.
  cursor_ = index;
  return true;
}

void event_list_prepare() {
  song_reader.list.reset();
  song_reader.texts.clear();
  song_texts.clear();
  song_reader.karaoke_state = 0;
  song_reader.wrd_present = false;
  song_reader.start_time = -1;
}

void event_list_release() {
  song_reader.list.release();
  std::vector<std::string>().swap(song_reader.texts);
}

void event_list_insert(const MidiEvent& event) { song_reader.list.insert(event); }

namespace {
// The returned pointer refers to the entry inside the vector, so adding another text may
// invalidate it.
const char* store_text(int type, std::string text, MidiEvent* event) {
  auto& texts = song_reader.texts;
  if (texts.empty()) texts.emplace_back();  // entry 0, the empty text
  if (static_cast<int32_t>(texts.size()) >= MAX_SONG_TEXTS) return nullptr;
  int index = static_cast<int>(texts.size());
  text.insert(text.begin(), static_cast<char>(type));
  texts.push_back(std::move(text));
  if (event) {
    *event = MidiEvent{};
    event->type = static_cast<uint8_t>(type);
    // The index is split over two bytes: 300 gives a = 44 and b = 1.
    event->a = static_cast<uint8_t>(index & 0xFF);
    event->b = static_cast<uint8_t>(index >> 8);
  }
  return texts.back().c_str();
}
}  // namespace

const char* add_text_event(int type, const char* text, size_t length, bool convert,
                           MidiEvent* event) {
  auto& texts = song_reader.texts;
  // Checked here as well as in store_text(), so a full table costs no copy or conversion.
  if (!texts.empty() && static_cast<int32_t>(texts.size()) >= MAX_SONG_TEXTS) return nullptr;
  std::string source(text ? text : "", text ? length : 0);
  if (!convert) return store_text(type, std::move(source), event);
  return store_text(type, converted_text(source), event);
}

// Reads exactly 64 bytes from data, high digit first: 0x3F becomes "3F".
const char* add_hex_text_event(int type, const uint8_t* data, MidiEvent* event) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(128);
  for (int i = 0; i < 64; ++i) {
    hex += HEX[data[i] >> 4];
    hex += HEX[data[i] & 0x0F];
  }
  return store_text(type, std::move(hex), event);
}

int controller_event_type(int controller) {
  switch (controller) {
    case 0: return ME_TONE_BANK_MSB;
    case 1: return ME_MODULATION_WHEEL;
    case 2: return ME_BREATH;
    case 4: return ME_FOOT;
    case 5: return ME_PORTAMENTO_TIME_MSB;
    case 6: return ME_DATA_ENTRY_MSB;
    case 7: return ME_MAINVOLUME;
    case 8: return ME_BALANCE;
    case 10: return ME_PAN;
    case 11: return ME_EXPRESSION;
    case 32: return ME_TONE_BANK_LSB;
    case 37: return ME_PORTAMENTO_TIME_LSB;
    case 38: return ME_DATA_ENTRY_LSB;
    case 64: return ME_SUSTAIN;
    case 65: return ME_PORTAMENTO;
    case 66: return ME_SOSTENUTO;
    case 67: return ME_SOFT_PEDAL;
    case 71: return ME_HARMONIC_CONTENT;
    case 72: return ME_RELEASE_TIME;
    case 73: return ME_ATTACK_TIME;
    case 74: return ME_BRIGHTNESS;
    case 84: return ME_PORTAMENTO_CONTROL;
    case 91: return ME_REVERB_EFFECT;
    case 92: return ME_TREMOLO_EFFECT;
    case 93: return ME_CHORUS_EFFECT;
    case 94: return ME_CELESTE_EFFECT;
    case 95: return ME_PHASER_EFFECT;
    case 96: return ME_RPN_INC;
    case 97: return ME_RPN_DEC;
    case 98: return ME_NRPN_LSB;
    case 99: return ME_NRPN_MSB;
    case 100: return ME_RPN_LSB;
    case 101: return ME_RPN_MSB;
    case 120: return ME_ALL_SOUNDS_OFF;
    case 121: return ME_RESET_CONTROLLERS;
    case 123: return ME_ALL_NOTES_OFF;
    case 126: return ME_MONO;
    case 127: return ME_POLY;
    default: return -1;
  }
}

void add_controller_event(int32_t time, int channel, int controller, int value) {
  int type = controller_event_type(controller);
  if (type < 0) {
    ctl_message(MSG_INFO, LEVEL_DEBUG, "(Control ch=%d %d: %d)", channel, controller, value);
    return;
  }
  MidiEvent e;
  e.time = time;
  e.type = static_cast<uint8_t>(type);
  e.channel = static_cast<uint8_t>(channel);
  // Limited before the cast, since 300 would otherwise wrap to 44.
  e.a = static_cast<uint8_t>(value > 127 ? 127 : (value < 0 ? 0 : value));
  event_list_insert(e);
}

int32_t begin_track(int track, bool from_start) {
  song_reader.current_track = track;
  song_reader.chorus_text = false;
  std::fill(std::begin(song_reader.chorus_block), std::end(song_reader.chorus_block), 0);
  for (auto& slot : song_reader.chorus_slots) std::fill(std::begin(slot), std::end(slot), 0);
  // The else allows one step per call, so state 3 needs track 2 to have started in state 1 and
  // track 3 to follow.
  if (song_reader.karaoke_state == 1 && track == 2)
    song_reader.karaoke_state = 2;
  else if (song_reader.karaoke_state == 2 && track == 3)
    song_reader.karaoke_state = 3;
  song_reader.current_port = 0;
  EventList& list = song_reader.list;
  if (list.head() < 0) list.reset();
  if (from_start || list.empty()) {
    list.set_cursor(list.head());
    return 0;
  }
  list.set_cursor(list.tail());
  return list.last_time();
}

int collect_time_signatures(TimeSignature* array, int max) {
  const EventList& list = song_reader.list;
  if (max <= 0 || list.head() < 0) return 0;
  int n = 0;
  for (int32_t i = list.next(list.head()); i != -1; i = list.next(i)) {
    const EventList::TickEvent& e = list.node(i).event;
    if (e.type != ME_TIMESIG || e.channel != 0) continue;
    // Needs no check against max, because n is 0 and max is at least 1. A first 3/4 at 480 gives
    // 4/4 at 0, then 3/4 at 480.
    if (n == 0 && e.time > 0) array[n++] = TimeSignature{0, 4, 4};
    if (n > 0 && array[n - 1].numerator == e.a && array[n - 1].denominator == e.b) continue;
    if (n > 0 && array[n - 1].time == e.time) {
      array[n - 1] = TimeSignature{e.time, e.a, e.b};
      continue;
    }
    // Tested after the replacement above, so a full array can still have its last entry corrected.
    if (n >= max) break;
    array[n++] = TimeSignature{e.time, e.a, e.b};
  }
  return n;
}

const char* event_text(int index) {
  if (index == 0) return "";
  if (index > 0 && index < static_cast<int>(song_texts.size())) return song_texts[index].c_str();
  return nullptr;
}

int event_text_count() { return static_cast<int>(song_texts.size()); }

void event_texts_finish() {
  song_texts = std::move(song_reader.texts);
  // A moved-from vector has no guaranteed contents, so it is emptied explicitly.
  song_reader.texts.clear();
}
