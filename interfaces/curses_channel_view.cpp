/*
 * Keeps a model of up to 32 channel rows and mirrors it onto a Canvas. Each event method first
 * stores its value in rows_ and only then draws, and only if drawable() agrees, so events that
 * arrive while the view is hidden are kept and appear at the next draw_row or draw_all. Note
 * events go through draw_cell, column events write their own field, and draw_row rebuilds a whole
 * line from the stored state. The selected channel shows program details where its notes would be,
 * so its cells are updated in the model but not painted.
 */
#include "interfaces/curses_channel_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/commands.h"
#include "common/settings.h"
#include "common/terminal_text.h"

// Uppercase letters are the sharps, which draw_header relies on to blank them. The thirteenth
// element is the terminating zero. The extern declaration in the header is what gives this const
// array external linkage.
const char NOTE_LETTERS[13] = "cCdDefFgGaAb";

namespace {

constexpr int UNKNOWN = -1;

std::string three_digits(int value) {
  if (value < 0) return "   ";
  char text[16];
  std::snprintf(text, sizeof text, "%3d", value);
  return text;
}

// Every result is three columns wide for 0..127, so a new value fully overwrites the old one.
// Values off centre show their distance from 64: 100 gives "+36" and 30 gives "-34".
std::string panning_text(int value) {
  if (value < 0) return "   ";
  if (value == 0) return " L ";
  if (value == 64) return " C ";
  if (value == 127) return " R ";
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d", value > 64 ? '+' : '-',
                value > 64 ? value - 64 : 64 - value);
  return text;
}

// 8192 is the centre of the bend range. A bend off centre hides the modulation mark; a centred or
// unknown (-1) bend lets '*' show when modulation is above 0.
char bend_mark(int bend, int modulation) {
  if (bend > 8192) return '+';
  if (bend >= 0 && bend < 8192) return '-';
  if (modulation > 0) return '*';
  return ' ';
}

bool valid_channel(int channel) { return channel >= 0 && channel < MAX_CHANNEL_ROWS; }

}  // namespace

void ChannelRow::clear_notes() {
  std::memset(cell_char, ' ', sizeof cell_char);
  std::memset(cell_attr, ATTR_PLAIN, sizeof cell_attr);
  sounding.reset();
  marked.reset();
}

// Leaves the drum flag and the last note-on record alone; reset() sets those itself.
void ChannelRow::clear_columns() {
  program = UNKNOWN;
  instrument.clear();
  bank_bits = 0;
  volume = expression = panning = sustain = pitch_bend = modulation = UNKNOWN;
  clear_notes();
}

void ChannelView::set_geometry(int first_row, int rows, bool blank_sharps) {
  first_row_ = first_row;
  max_rows_ = std::clamp(rows, 0, MAX_CHANNEL_ROWS);
  blank_sharps_ = blank_sharps;
  // With no rows shown this yields -1, which means no selection.
  if (selected_ >= shown_rows()) selected_ = shown_rows() - 1;
}

int ChannelView::shown_rows() const { return std::min(max_rows_, wide_ ? 32 : 16); }

// 80 columns give (80 - 24) / 12 = 4 octaves, so 48 positions. The lower bound of 1 keeps the
// modulo in note() valid on a narrow screen, and the upper bound keeps positions inside the cell
// arrays.
int ChannelView::note_positions() const {
  int cols = canvas_ ? canvas_->cols() : 80;
  int octaves = (cols - 24) / 12;
  return std::clamp(12 * octaves, 1, NOTE_CELLS);
}

// order_ keeps counting across resets. That is harmless because only its relative size matters and
// each row's last_on_order goes back to 0, meaning none.
void ChannelView::reset(uint32_t drums) {
  for (int c = 0; c < MAX_CHANNEL_ROWS; ++c) {
    rows_[c].clear_columns();
    rows_[c].drum = (drums >> c) & 1u;
    rows_[c].last_on_order = 0;
    rows_[c].last_on_name.clear();
  }
  beat_ = 0;
  draw_all();
}

void ChannelView::clear_columns() {
  for (ChannelRow& r : rows_) r.clear_columns();
  draw_all();
}

bool ChannelView::drawable(int channel) const {
  return visible_ && canvas_ && channel >= 0 && channel < shown_rows() &&
         row_of(channel) < canvas_->lines();
}

// The selected row is skipped because its note area holds the program details; select() paints the
// cells again when the selection moves away.
void ChannelView::draw_cell(int channel, int position) {
  if (!drawable(channel) || channel == selected_) return;
  const ChannelRow& r = rows_[channel];
  char c = r.cell_char[position];
  canvas_->put(row_of(channel), 3 + position, std::string_view(&c, 1), r.cell_attr[position]);
}

// Updates the one cell a note maps to, then paints it. Notes wrap by whole octaves when the screen
// is narrow: with 48 positions, notes 12 and 60 share cell 12, and the latest event decides what
// it shows.
void ChannelView::note(int state, int channel, int note, int velocity) {
  if (!valid_channel(channel) || note < 0 || note > 127) return;
  ChannelRow& r = rows_[channel];
  int position = note % note_positions();
  char letter = NOTE_LETTERS[note % 12];
  // Scales 0..127 to one digit: 64 gives 640 / 128 = '5' and 127 gives 1270 / 128 = '9'.
  if (show_velocity_) letter = static_cast<char>('0' + std::clamp(velocity, 0, 127) * 10 / 128);
  switch (state) {
    case NOTE_ON:
      r.cell_char[position] = letter;
      r.cell_attr[position] = ATTR_REVERSE;
      r.sounding.set(position);
      r.last_on_beat = beat_;
      r.last_on_order = ++order_;
      // The name is copied at note-on, so a later program change does not rename what
      // recent_instruments() lists for this note.
      r.last_on_name = instrument_name(channel);
      break;
    case NOTE_SUSTAINED:
      r.cell_char[position] = letter;
      r.cell_attr[position] = ATTR_BOLD;
      r.sounding.set(position);
      break;
    case NOTE_OFF:
      r.cell_char[position] = letter;
      r.cell_attr[position] = ATTR_PLAIN;
      r.sounding.set(position);
      break;
    case NOTE_DIE:
      r.cell_char[position] = ',';
      r.cell_attr[position] = ATTR_PLAIN;
      // A dying note no longer counts as sounding, so a mark event may overwrite its ','.
      r.sounding.reset(position);
      break;
    case NOTE_FREE:
      // A mark set while the note was sounding becomes visible here.
      r.cell_char[position] = r.marked.test(position) ? '$' : '.';
      r.cell_attr[position] = ATTR_PLAIN;
      r.sounding.reset(position);
      break;
    case NOTE_MARK_SET:
    case NOTE_MARK_CLEAR:
      if (state == NOTE_MARK_SET) r.marked.set(position);
      else r.marked.reset(position);
      // The mark is remembered, but the cell keeps the sounding note until NOTE_FREE.
      if (r.sounding.test(position)) return;
      r.cell_char[position] = state == NOTE_MARK_SET ? '$' : '.';
      r.cell_attr[position] = ATTR_PLAIN;
      break;
    default:
      return;
  }
  draw_cell(channel, position);
}

void ChannelView::program(int channel, int program, const char* name, intptr_t bank_bits) {
  if (!valid_channel(channel)) return;
  ChannelRow& r = rows_[channel];
  r.program = program;
  r.instrument = name ? terminal_safe(name) : std::string();
  r.bank_bits = bank_bits;
  if (!drawable(channel)) return;
  // The details text depends on the program, name and bank, so the whole row has to be redrawn,
  // not just the program column.
  if (channel == selected_) {
    draw_row(channel);
    return;
  }
  int cols = canvas_->cols();
  char text[16];
  if (program < 0) std::snprintf(text, sizeof text, "    ");
  else std::snprintf(text, sizeof text, " %03d", program + settings.progbase);
  canvas_->put(row_of(channel), cols - 21, text, r.drum ? ATTR_BOLD : ATTR_PLAIN);
}

void ChannelView::volume(int channel, int value) {
  if (!valid_channel(channel)) return;
  rows_[channel].volume = value;
  // Safe on the selected row too, since the details text is cut before the program column at cols
  // - 21.
  if (drawable(channel)) canvas_->put(row_of(channel), canvas_->cols() - 16, three_digits(value));
}

void ChannelView::expression(int channel, int value) {
  if (!valid_channel(channel)) return;
  rows_[channel].expression = value;
  if (drawable(channel)) canvas_->put(row_of(channel), canvas_->cols() - 12, three_digits(value));
}

void ChannelView::panning(int channel, int value) {
  if (!valid_channel(channel)) return;
  rows_[channel].panning = value;
  if (drawable(channel)) canvas_->put(row_of(channel), canvas_->cols() - 8, panning_text(value));
}

void ChannelView::sustain(int channel, int value) {
  if (!valid_channel(channel)) return;
  rows_[channel].sustain = value;
  if (drawable(channel)) canvas_->put(row_of(channel), canvas_->cols() - 4, value > 0 ? "S" : " ");
}

void ChannelView::pitch_bend(int channel, int value) {
  if (!valid_channel(channel)) return;
  rows_[channel].pitch_bend = value;
  if (drawable(channel)) {
    // Bend and modulation share one column, so each setter recomputes the mark from its new value
    // and the other's stored one.
    char mark = bend_mark(value, rows_[channel].modulation);
    canvas_->put(row_of(channel), canvas_->cols() - 2, std::string_view(&mark, 1));
  }
}

void ChannelView::modulation(int channel, int value) {
  if (!valid_channel(channel)) return;
  rows_[channel].modulation = value;
  if (drawable(channel)) {
    char mark = bend_mark(rows_[channel].pitch_bend, value);
    canvas_->put(row_of(channel), canvas_->cols() - 2, std::string_view(&mark, 1));
  }
}

void ChannelView::drum_part(int channel, bool drum) {
  if (!valid_channel(channel)) return;
  if (rows_[channel].drum == drum) return;
  rows_[channel].drum = drum;
  // The flag changes the bold program number and also the details text, hence a full row.
  draw_row(channel);
}

void ChannelView::note_step(int beat) { beat_ = beat; }

void ChannelView::select(int channel) {
  int previous = selected_;
  selected_ = std::clamp(channel, -1, shown_rows() - 1);
  if (previous != selected_) {
    // The old row gets its notes back and the new one gets its details; draw_row tells them apart
    // by selected_, which is already updated.
    if (previous >= 0) draw_row(previous);
    if (selected_ >= 0) draw_row(selected_);
  }
}

std::string ChannelView::instrument_name(int channel) const {
  const ChannelRow& r = rows_[channel];
  if (!r.instrument.empty()) return r.instrument;
  return r.drum ? "<Drum>" : "<GrandPiano>";
}

std::string ChannelView::program_details(int channel) const {
  const ChannelRow& r = rows_[channel];
  char text[128];
  // Unpacks one byte each: bits 0x020100 give bank 0, lsb 1 and msb 2. Flags for the source are
  // tested separately below.
  int bank = r.bank_bits & 0xFF;
  int lsb = (r.bank_bits >> 8) & 0xFF;
  int msb = (r.bank_bits >> 16) & 0xFF;
  if (r.program < 0) return "Not installed";
  if (r.bank_bits & PROGRAM_TRACKER_SAMPLE) {
    // Tracker samples show the raw number, without settings.progbase.
    std::snprintf(text, sizeof text, "MOD %d (", r.program);
    return text + instrument_name(channel) + ")";
  }
  int shown = r.program + settings.progbase;
  if (r.drum) {
    std::snprintf(text, sizeof text, "Drumset Bank %d=>%d ", shown, shown);
  } else if (r.bank_bits & PROGRAM_SOUNDFONT) {
    std::snprintf(text, sizeof text, "%d Bank %d/%d=>%d Prog %d (SF %d,%d) ", shown, msb, lsb,
                  bank, shown, program_font_bank(r.bank_bits), program_font_preset(r.bank_bits));
  } else {
    std::snprintf(text, sizeof text, "%d Bank %d/%d=>%d Prog %d ", shown, msb, lsb, bank, shown);
  }
  return text + instrument_name(channel);
}

void ChannelView::draw_header(int row) {
  if (!visible_ || !canvas_) return;
  int cols = canvas_->cols();
  std::string header = "Ch ";
  int octaves = std::max(0, (cols - 24) / 12);
  for (int o = 0; o < octaves; ++o) {
    for (int i = 0; i < 12; ++i) {
      char c = NOTE_LETTERS[i];
      header += (blank_sharps_ && c >= 'A' && c <= 'Z') ? ' ' : c;
    }
  }
  canvas_->clear_row(row);
  canvas_->put(row, 0, header);
  // Starts one column right of the program field, whose text begins with a space, so "Prg" sits
  // over the digits and "Vol" lands on cols - 16.
  canvas_->put(row, cols - 20, "Prg Vol Exp Pan S B");
}

// Clears the line first, then writes number, note area or details, and columns. The positions must
// match those used by the single-column setters, which overwrite parts of this line later.
void ChannelView::draw_row(int channel) {
  if (!drawable(channel)) return;
  const ChannelRow& r = rows_[channel];
  int row = row_of(channel);
  int cols = canvas_->cols();
  canvas_->clear_row(row);
  char number[8];
  std::snprintf(number, sizeof number, "%02d ", channel + 1);
  canvas_->put(row, 0, number);
  int positions = note_positions();
  if (channel == selected_) {
    // Starting at column 3 with width cols - 24, the text ends at cols - 22 at the latest, just
    // before the program.
    canvas_->put(row, 3, program_details(channel), ATTR_BOLD, std::max(0, cols - 24));
  } else {
    // Runs of one attribute go out as one write.
    int start = 0;
    while (start < positions) {
      int end = start;
      while (end < positions && r.cell_attr[end] == r.cell_attr[start]) ++end;
      canvas_->put(row, 3 + start,
                   std::string_view(r.cell_char + start, static_cast<size_t>(end - start)),
                   r.cell_attr[start]);
      start = end;
    }
  }
  char program[16];
  if (r.program < 0) std::snprintf(program, sizeof program, "    ");
  else std::snprintf(program, sizeof program, " %03d", r.program + settings.progbase);
  canvas_->put(row, cols - 21, program, r.drum ? ATTR_BOLD : ATTR_PLAIN);
  canvas_->put(row, cols - 16, three_digits(r.volume));
  canvas_->put(row, cols - 12, three_digits(r.expression));
  canvas_->put(row, cols - 8, panning_text(r.panning));
  canvas_->put(row, cols - 4, r.sustain > 0 ? "S" : " ");
  char mark = bend_mark(r.pitch_bend, r.modulation);
  canvas_->put(row, cols - 2, std::string_view(&mark, 1));
}

void ChannelView::draw_all() {
  if (!visible_ || !canvas_) return;
  for (int c = 0; c < shown_rows(); ++c) draw_row(c);
}

std::string ChannelView::recent_instruments(int width) const {
  std::vector<const ChannelRow*> recent;
  for (const ChannelRow& r : rows_) {
    // Accepts the current beat and the one before it.
    if (r.last_on_order != 0 && r.last_on_beat >= beat_ - 1) recent.push_back(&r);
  }
  std::sort(recent.begin(), recent.end(), [](const ChannelRow* a, const ChannelRow* b) {
    return a->last_on_order > b->last_on_order;
  });
  std::string line;
  for (const ChannelRow* r : recent) {
    char entry[64];
    // An unknown program (-1) could go below zero when progbase is 0, so it is shown as 000.
    std::snprintf(entry, sizeof entry, "%03d:", std::max(0, r->program + settings.progbase));
    std::string piece = entry + r->last_on_name + "   ";
    // Channels playing the same program under the same name are listed once, at the place of the
    // most recent.
    if (line.find(piece) != std::string::npos) continue;
    line += piece;
  }
  if (width >= 0 && static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(width));
  return line;
}
