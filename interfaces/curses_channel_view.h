// The live view of the MIDI channels: one row per channel with its sounding
// notes and its program, volume, expression, panning, pedal and bend.  Both
// screen interfaces keep one; it remembers everything it draws so that a
// row can be drawn again after the body showed something else.
//
// Row layout for a screen `cols` wide (columns from 0):
//   0..2   channel number "%02d "
//   3..    one cell per note position (12 per octave, (cols - 24) / 12 octaves)
//   cols-21 program " %03d" (bold on a drum channel)
//   cols-16 volume, cols-12 expression, cols-8 panning, cols-4 pedal,
//   cols-2  pitch-bend and modulation mark
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "interfaces/curses_canvas.h"

constexpr int MAX_CHANNEL_ROWS = 32;
constexpr int NOTE_CELLS = 128;

// Voice states of DISP_NOTE, and the two mark states.
enum NoteState : int {
  NOTE_FREE = 1,
  NOTE_ON = 2,
  NOTE_SUSTAINED = 4,
  NOTE_OFF = 8,
  NOTE_DIE = 16,
  NOTE_MARK_SET = -1,
  NOTE_MARK_CLEAR = -2,
};

struct ChannelRow {
  int program = -1;       // -1: not known yet
  std::string instrument; // as the engine named it (may be empty)
  intptr_t bank_bits = 0;  // DISP_PROGRAM's value4: bank | lsb << 8 | msb << 16, source
  int volume = -1;
  int expression = -1;
  int panning = -1;
  int sustain = -1;
  int pitch_bend = -1;
  int modulation = -1;
  bool drum = false;
  char cell_char[NOTE_CELLS];
  uint8_t cell_attr[NOTE_CELLS];
  std::bitset<NOTE_CELLS> sounding;
  std::bitset<NOTE_CELLS> marked;
  // The beat and the order of the latest note-on, for the line of recently
  // active instruments; last_on_order 0 means none.
  int last_on_beat = 0;
  uint64_t last_on_order = 0;
  std::string last_on_name;

  ChannelRow() { clear_notes(); }
  void clear_notes();
  void clear_columns();
};

class ChannelView {
 public:
  explicit ChannelView(Canvas* canvas) : canvas_(canvas) {}
  void set_canvas(Canvas* canvas) { canvas_ = canvas; }

  // Channel 0 is drawn on first_row; at most `rows` rows (0..32).  VT100
  // screens leave the sharp positions of the header blank.
  void set_geometry(int first_row, int rows, bool blank_sharps);
  // Whether the song uses channels above 16 (then up to 32 rows are shown).
  void set_wide(bool wide) { wide_ = wide; }
  int shown_rows() const;
  // Only a visible view draws; the model is kept either way.
  void set_visible(bool visible) { visible_ = visible; }
  bool visible() const { return visible_; }

  // Number of note positions of the note area (at least 1).
  int note_positions() const;

  // Play start: everything unknown, drum flags from `drums` (bit c: channel c).
  void reset(uint32_t drums);
  // DISP_RESET: every column and note cleared.
  void clear_columns();

  void note(int state, int channel, int note, int velocity);
  void program(int channel, int program, const char* name, intptr_t bank_bits);
  void volume(int channel, int value);
  void expression(int channel, int value);
  void panning(int channel, int value);
  void sustain(int channel, int value);
  void pitch_bend(int channel, int value);
  void modulation(int channel, int value);
  void drum_part(int channel, bool drum);
  void note_step(int beat);

  // -1 or a channel 0..shown_rows()-1; others are clamped.
  void select(int channel);
  int selected() const { return selected_; }
  void set_show_velocity(bool on) { show_velocity_ = on; }
  bool show_velocity() const { return show_velocity_; }

  void draw_header(int row);
  void draw_row(int channel);
  void draw_all();

  // "%03d:%s   " per channel with a note-on in the last two beats, the most
  // recent first, cut to `width` characters.
  std::string recent_instruments(int width) const;
  // The program details shown on the selected channel's row.
  std::string program_details(int channel) const;
  // The name shown for the channel's instrument.
  std::string instrument_name(int channel) const;

  const ChannelRow& row(int channel) const { return rows_[channel]; }

 private:
  bool drawable(int channel) const;
  void draw_cell(int channel, int position);
  int row_of(int channel) const { return first_row_ + channel; }

  Canvas* canvas_;
  ChannelRow rows_[MAX_CHANNEL_ROWS];
  int first_row_ = 7;
  int max_rows_ = 16;
  bool blank_sharps_ = false;
  bool wide_ = false;
  bool visible_ = false;
  bool show_velocity_ = false;
  int selected_ = -1;
  int beat_ = 0;
  uint64_t order_ = 0;
};

// "cCdDefFgGaAb"
extern const char NOTE_LETTERS[13];
