// The time-ordered event list that every song reader fills while a file is
// read, the event text table, and the reader state shared by the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/midi_event.h"

struct SongInfo;

// Nodes live in one vector (released whole); links are indices, -1 for none.
// Node 0 is the head (time 0, ME_NONE).  Sorted by time; equal times keep
// their insertion order.
class EventList {
 public:
  // A listed event keeps its time in ticks, which the readers keep below
  // 2^31: with its links a node is 16 bytes, and a list holds up to half a
  // million of them.
  struct TickEvent {
    int32_t time = 0;
    uint8_t type = 0;
    uint8_t channel = 0;
    uint8_t a = 0;
    uint8_t b = 0;
    operator MidiEvent() const { return MidiEvent{time, type, channel, a, b}; }
  };
  struct Node {
    TickEvent event;
    int32_t prev;
    int32_t next;
  };

  void reset();    // a new head node, cursor on it, overflow cleared
  void release();  // frees the nodes
  // Inserts a copy (a negative time is stored as 0, one past 2^31 - 1 as
  // 2^31 - 1) starting from the cursor; false when refused (list full or
  // overflow set).
  bool insert(const MidiEvent& event);

  int32_t count() const { return static_cast<int32_t>(nodes_.size()); }  // with the head
  bool overflow() const { return overflow_; }
  bool empty() const { return nodes_.size() <= 1; }
  int32_t head() const { return nodes_.empty() ? -1 : 0; }
  int32_t tail() const { return tail_; }
  int32_t next(int32_t node) const { return nodes_[node].next; }
  Node& node(int32_t index) { return nodes_[index]; }
  const Node& node(int32_t index) const { return nodes_[index]; }
  int32_t last_time() const { return nodes_.empty() ? 0 : nodes_[tail_].event.time; }
  void set_cursor(int32_t index) { cursor_ = index; }
  // Nodes passed over by insertion walks since reset (the cost of merging).
  int64_t walk_steps() const { return walk_steps_; }

 private:
  std::vector<Node> nodes_;
  int32_t cursor_ = 0;
  int32_t tail_ = 0;
  bool overflow_ = false;
  int64_t walk_steps_ = 0;
};

// State of the file being read, shared by the SMF, Recomposer, module and
// WRD readers.
struct SongReaderState {
  EventList list;
  std::vector<std::string> texts;  // text list being built; entry 0 is ""
  std::string filename;            // first %s of the readers' messages (terminal-safe;
                                   // the real name is info->filename)
  SongInfo* info = nullptr;        // the file's record
  int current_track = 0;
  int current_port = 0;            // 0..15, set by the port meta event
  int karaoke_state = 0;           // 0 none, 1 recognised, 2 lyrics track, 3 after it
  bool karaoke_title_preset = false;
  bool chorus_text = false;        // this track's texts are chorus texts
  uint8_t chorus_block[18] = {};   // GS chorus-text detector (voice reserve)
  uint8_t chorus_slots[8][3] = {}; // GS chorus-text detector (40 01 38..3F)
  bool wrd_present = false;
  // The event time the song's clock starts at, silence before the first
  // note and all (modules: their first tick); -1: at the first note.
  int32_t start_time = -1;
};

extern SongReaderState song_reader;

// Prepares a new event list: head node, no texts (the previous event text
// table is freed), karaoke state 0, no WRD script.
void event_list_prepare();
// Releases the list and the text list being built.
void event_list_release();

void event_list_insert(const MidiEvent& event);

// Stores the text (converted to the output text code when asked) as a new
// text entry whose first byte is the type, and fills `event` (time 0).
// Returns the stored entry, or null when the table is full.
const char* add_text_event(int type, const char* text, size_t length, bool convert,
                           MidiEvent* event);
// The same for 64 bytes of binary data, stored as 128 hex digits.
const char* add_hex_text_event(int type, const uint8_t* data, MidiEvent* event);
// A controller as its event type (values above 127 become 127); unknown
// controllers give a debug message and no event.
void add_controller_event(int32_t time, int channel, int controller, int value);
// The event type of a controller number, or -1.
int controller_event_type(int controller);

// Starts a track: clears the per-track flags, advances the karaoke state,
// port 0, and puts the cursor on the head (returns 0) or the last node
// (returns its time, so the track is appended).
int32_t begin_track(int track, bool from_start);

struct TimeSignature {
  int32_t time;
  uint8_t numerator;
  uint8_t denominator;
};
// The numerator/denominator ME_TIMESIG events of the list being built, a 4/4
// at time 0 first when the first comes later; repeats skipped, same-time
// entries replaced.  Returns the count (at most max).
int collect_time_signatures(TimeSignature* array, int max);

// The event text table of the song last loaded: 0 gives "", 1..count-1 the
// stored entry with its leading type byte, anything else null.
const char* event_text(int index);
int event_text_count();
// Turns the text list being built into the event text table.
void event_texts_finish();
