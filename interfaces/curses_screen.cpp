/*
 * Draws the full-screen player interface on a character canvas and keeps the state needed to draw
 * its parts again. Playback events enter through notify, which updates the header fields or the
 * channel view and redraws what they touch. Log text enters through message, which also keeps a
 * history. The body shows one of five modes: draw_body clears it, lays it out for the current
 * screen size and puts an open prompt back on top. Drawing only writes to the canvas, and refresh
 * is a separate step. The drawing methods need a canvas set first.
 */
#include "interfaces/curses_screen.h"

#include <algorithm>
#include <cstdio>

#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "common/utf8.h"
#include "common/trace_queue.h"
#include "interfaces/curses_services.h"
#include "interfaces/curses_text.h"

#ifndef SONAVYRE_VERSION
#define SONAVYRE_VERSION "0"
#endif

const char* const CURSES_HELP[] = {
    "                 NEW ncurses interface Help",
    "V/Up=Louder    b/Left=Skip back      n/Next=Next file      r/Home=Restart file",
    "v/Down=Softer  f/Right=Skip forward  p/Prev=Previous file  q/End=Quit program",
    "h/?=Help mode  s=Toggle pause        E=ExtMode-Setting",
    "+=Key up       -=Key down            >=Speed up            <=Speed down",
    "O=Voices up    o=Voices down         c/C=Move channel      d=Toggle drum prt.",
    "J=Jump         L=Load & play (TAB: File completion)        t=Toggle trace mode",
    "%=Display velocity (toggle)          D=Drum change         S=Save as",
    "R=Change rate",
    "",
    "",
    "l/INS=List mode",
    "Up=Cursol up           Down=Cursol down   Space=Select and play",
    "p=Previous file play   n=Next file play   RollUp=Page up   RollDown=Page down",
    "/=Search file",
    "",
    "                   Type `h' to go to privious screen",
};
// Counted from the table, so lines can be added. The 17 lines fill rows 6 to 22 of a 24-line
// terminal; one more would push the bold last line out of view there.
const int CURSES_HELP_LINES = static_cast<int>(sizeof CURSES_HELP / sizeof CURSES_HELP[0]);

namespace {

constexpr int BODY_TOP = 6;
// One row below BODY_TOP, which holds the channel header or the completion heading. The file list
// starts here too.
constexpr int CHANNEL_TOP = 7;
// Counts lines before wrapping, so a long one takes several screen rows but one place here.
constexpr size_t HISTORY_LINES = 512;
constexpr const char* IDLE_HINT = "Press 'h' for help with keys, or 'q' to quit.";
constexpr const char* CREDIT = "Wavetable MIDI synthesizer";

const char* system_mode_text(int mode) {
  switch (mode) {
    case 1: return "[GM]";
    case 2: return "[GS]";
    case 3: return "[XG]";
    // Four spaces, as wide as the tags, wipe out a tag drawn earlier.
    default: return "    ";
  }
}

// "%3d:%02d", with `pad` spaces after it.
std::string minutes_seconds(int seconds, int pad = 0) {
  if (seconds < 0) seconds = 0;
  char text[32];
  // The empty string in a field of `pad` columns makes the trailing spaces: 125 seconds with pad 2
  // gives "  2:05  ".
  std::snprintf(text, sizeof text, "%3d:%02d%*s", seconds / 60, seconds % 60, pad, "");
  return text;
}

}  // namespace

CursesScreen::CursesScreen(Canvas* canvas, FileList* list)
    : canvas_(canvas), list_(list), channels_(canvas) {
  // Drum channels for the time before a song; DISP_PLAY_START replaces them with the engine's set.
  channels_.reset(settings.default_drum_channels);
}

void CursesScreen::set_canvas(Canvas* canvas) {
  canvas_ = canvas;
  // The channel view is given the canvas separately, so both must change together.
  channels_.set_canvas(canvas);
}

void CursesScreen::update_geometry() {
  // Seven rows lie above the channels and the last row is for input: 24 lines leave 16 channel
  // rows, 7 to 22.
  channels_.set_geometry(CHANNEL_TOP, std::min(lines() - 8, MAX_CHANNEL_ROWS), false);
  channels_.set_visible(mode_ == DISPLAY_CHANNELS);
}

void CursesScreen::build(bool tracing) {
  mode_ = tracing ? DISPLAY_CHANNELS : DISPLAY_MESSAGES;
  saved_mode_ = mode_;
  amplification_ = screen_services.amplification();
  voice_limit_ = screen_services.voice_limit();
  draw_all();
}

void CursesScreen::resized() { draw_all(); }

void CursesScreen::set_mode(DisplayMode mode) {
  // Only the step into completions saves the mode. A second list shown over the first would
  // otherwise save DISPLAY_COMPLETIONS, and leave_completions could not get back.
  if (mode == DISPLAY_COMPLETIONS && mode_ != DISPLAY_COMPLETIONS) saved_mode_ = mode_;
  mode_ = mode;
  draw_body();
}

void CursesScreen::show_completions(std::vector<std::string> names) {
  completions_ = std::move(names);
  set_mode(DISPLAY_COMPLETIONS);
}

void CursesScreen::leave_completions() {
  if (mode_ != DISPLAY_COMPLETIONS) return;
  completions_.clear();
  set_mode(saved_mode_);
}

// 24 lines give 17 entries on rows 7 to 23. The last of these is also the input line, which an
// open prompt covers.
int CursesScreen::list_page_size() const { return std::max(1, lines() - 7); }

void CursesScreen::draw_all() {
  update_geometry();
  for (int r = 0; r < lines(); ++r) canvas_->clear_row(r);
  std::string name = std::string("Sonavyre v") + SONAVYRE_VERSION;
  canvas_->put(0, 0, name);
  // At 80 columns the credit starts at column 26; on a screen so narrow that it would meet the
  // name it is left out.
  int credit_col = cols() - 54;
  if (credit_col > static_cast<int>(name.size())) canvas_->put(0, credit_col, CREDIT, ATTR_PLAIN, 50);
  draw_file_rows();
  draw_time_row();
  draw_rule();
  draw_body();
  draw_prompt();
}

void CursesScreen::draw_file_rows() {
  canvas_->clear_row(2);
  canvas_->put(2, 0, "File: ");
  // The label's 6 columns plus cols() - 8 end two columns short of the right edge; the title row
  // comes to the same with 7 and 9.
  canvas_->put(2, 6, cut_to_width(file_name_, cols() - 8), ATTR_BOLD);
  draw_title_row();
}

void CursesScreen::draw_title_row() {
  canvas_->clear_row(3);
  canvas_->put(3, 0, "Title: ");
  canvas_->put(3, 7, cut_to_width(title_, cols() - 9));
}

void CursesScreen::draw_time_row() {
  canvas_->clear_row(4);
  canvas_->put(4, 0, "Time:");
  draw_elapsed();
  canvas_->put(4, 12, "/");
  canvas_->put(4, 13, minutes_seconds(total_, 2), ATTR_BOLD);
  draw_system_mode();
  char limit[32];
  // Lays down the fixed text. draw_voices then fills columns 47 to 50 and writes the limit again
  // from 52, so the two must agree on these columns.
  std::snprintf(limit, sizeof limit, "Voices:    /%3d", voice_limit_);
  canvas_->put(4, 40, limit);
  draw_voices();
  draw_volume();
}

void CursesScreen::draw_elapsed() {
  canvas_->put(4, 5, minutes_seconds(elapsed_), ATTR_BOLD);
}

void CursesScreen::draw_voices() {
  char text[16];
  // Four columns each (up to 1024 voices): a count that shrinks below 1000
  // leaves no digit behind.
  std::snprintf(text, sizeof text, voices_ > 999 ? "%4d" : "%3d ", voices_);
  canvas_->put(4, 47, text, ATTR_BOLD);
  std::snprintf(text, sizeof text, voice_limit_ > 999 ? "%4d" : "%3d ", voice_limit_);
  canvas_->put(4, 52, text);
}

void CursesScreen::draw_volume() {
  // The 14-column label ends at cols() - 7, and the five columns of "070 %" reach exactly to the
  // right edge.
  canvas_->put(4, cols() - 20, "Master volume:");
  char text[16];
  std::snprintf(text, sizeof text, "%03d %%", amplification_);
  canvas_->put(4, cols() - 5, text, ATTR_BOLD);
}

void CursesScreen::draw_system_mode() { canvas_->put(4, 23, system_mode_text(system_mode_)); }

void CursesScreen::draw_rule() {
  // The max matters because a negative width cast to size_t would ask for a huge string.
  canvas_->put(5, 0, std::string(static_cast<size_t>(std::max(0, cols())), '-'));
  char text[32];
  // 1000 is the ceiling set by update_fill; the stars keep the field three columns wide.
  if (fill_ >= 1000) std::snprintf(text, sizeof text, " Audio queue:***%% ");
  else std::snprintf(text, sizeof text, " Audio queue:%3d%% ", fill_);
  canvas_->put(5, 34, text);
}

void CursesScreen::update_fill() {
  int32_t capacity = screen_services.audio_capacity_samples();
  // Without a device queue there is nothing to divide by, so the last fill stays on the rule.
  if (capacity <= 0) return;
  double held = static_cast<double>(screen_services.audio_soft_samples()) +
                static_cast<double>(screen_services.audio_queued_samples());
  // Rounds to the nearest percent and stops at 1000: 6000 samples held of 8192 is 73.24, shown as
  // 73.
  int fill = static_cast<int>(std::min(held / capacity * 100.0 + 0.5, 1000.0));
  if (fill != fill_) {
    fill_ = fill;
    draw_rule();
  }
}

void CursesScreen::draw_body() {
  update_geometry();
  for (int r = BODY_TOP; r < lines(); ++r) canvas_->clear_row(r);
  switch (mode_) {
    case DISPLAY_MESSAGES: draw_messages(); break;
    case DISPLAY_CHANNELS: draw_channel_body(); break;
    case DISPLAY_HELP: draw_help(); break;
    case DISPLAY_LIST: draw_list(); break;
    case DISPLAY_COMPLETIONS: draw_completions(); break;
  }
  // Clearing the body also wiped the input line, so an open prompt is drawn again.
  if (prompt_) draw_prompt();
}

void CursesScreen::draw_messages() {
  int rows = lines() - 7;
  int width = std::max(1, cols());
  if (rows <= 0) return;
  // The window scrolls: the newest rows at the bottom once it is full.
  std::vector<const MessageLine*> pieces;
  std::vector<std::string> texts;
  // Walks back from the newest message and stops once the window is full, so the work depends on
  // the screen and not on the length of the history.
  for (auto it = history_.rbegin(); it != history_.rend() && static_cast<int>(texts.size()) < rows; ++it) {
    std::vector<std::string> wrapped;
    std::string rest = it->text;
    do {
      std::string head = cut_to_width(rest, width);
      if (head.empty()) head = rest.substr(0, utf8_at(rest, 0).length);  // wide, in one column
      wrapped.push_back(head);
      rest.erase(0, head.size());
    } while (!rest.empty());
    // The rows of one message go in last first, which keeps the whole of `texts` ordered from
    // newest to oldest.
    for (auto w = wrapped.rbegin(); w != wrapped.rend(); ++w) {
      texts.push_back(*w);
      pieces.push_back(&*it);
    }
  }
  int shown = std::min(rows, static_cast<int>(texts.size()));
  for (int i = 0; i < shown; ++i) {
    // Index 0 is the newest row and goes lowest: with 3 rows shown, row 6 gets texts[2] and row 8
    // gets texts[0]. The oldest message in view may lose its first wrapped rows.
    size_t from = static_cast<size_t>(shown - 1 - i);
    canvas_->clear_row(BODY_TOP + i);
    canvas_->put(BODY_TOP + i, 0, texts[from], pieces[from]->attr);
  }
}

void CursesScreen::draw_help() {
  for (int i = 0; i < CURSES_HELP_LINES; ++i) {
    int row = BODY_TOP + i;
    if (row >= lines() - 1) break;
    canvas_->put(row, 0, CURSES_HELP[i], i == CURSES_HELP_LINES - 1 ? ATTR_BOLD : ATTR_PLAIN);
  }
}

void CursesScreen::draw_list() {
  if (!list_ || list_->empty()) return;
  int page = list_page_size();
  int first = list_->page_start(page);
  for (int i = 0; i < page; ++i) {
    int index = first + i;
    if (index >= list_->size()) break;
    int row = CHANNEL_TOP + i;
    canvas_->clear_row(row);
    canvas_->put(row, 0, list_->row_text(index, cols() - 6),
                 index == list_->cursor() ? ATTR_REVERSE : ATTR_PLAIN);
  }
}

void CursesScreen::draw_completions() {
  canvas_->put(BODY_TOP, 0, "Possible completions are:");
  size_t widest = 1;
  // Adds a gap of two and measures in bytes: a longest name of 18 gives columns of 20, four across
  // 80.
  for (const std::string& c : completions_) widest = std::max(widest, c.size() + 2);
  int per_row = std::max(1, cols() / static_cast<int>(widest));
  int row = CHANNEL_TOP;
  int column = 0;
  for (const std::string& c : completions_) {
    if (row >= lines() - 1) break;
    canvas_->put(row, column * static_cast<int>(widest), terminal_safe(c));
    if (++column == per_row) {
      column = 0;
      ++row;
    }
  }
}

int CursesScreen::instruments_row() const {
  // With 16 channel rows this is row 23. It is free on 25 lines, but on 24 it is the input line,
  // so -1 drops the instruments.
  int row = CHANNEL_TOP + channels_.shown_rows();
  return row < lines() - 1 ? row : -1;
}

int CursesScreen::lyric_row() const {
  // With 16 channel rows this is row 24, which needs at least 26 lines. On a shorter screen the
  // lyric falls back to row 1, shared with the prompt line.
  int row = CHANNEL_TOP + channels_.shown_rows() + 1;
  return row < lines() - 1 ? row : 1;
}

void CursesScreen::draw_channel_body() {
  channels_.draw_header(BODY_TOP);
  channels_.draw_all();
  draw_instruments_line();
  draw_lyric_line();
}

void CursesScreen::draw_instruments_line() {
  if (mode_ != DISPLAY_CHANNELS) return;
  int row = instruments_row();
  if (row < 0) return;
  canvas_->clear_row(row);
  canvas_->put(row, 0, channels_.recent_instruments(cols() - 1));
}

void CursesScreen::draw_lyric_line() {
  if (mode_ != DISPLAY_CHANNELS || lyric_.empty()) return;
  int row = lyric_row();
  // On row 1 an open prompt takes priority over the lyric.
  if (row == 1 && prompt_) return;
  int width = std::max(0, cols() - 1);
  // The end of a long line stays in view.
  std::string shown = lyric_;
  // Removes whole characters from the front, lead byte and continuation bytes together, so a
  // multi-byte character is not split. A width of 0 ends with an empty string.
  while (static_cast<int>(cut_to_width(shown, width).size()) < static_cast<int>(shown.size())) {
    size_t drop = 1;
    while (drop < shown.size() && (static_cast<unsigned char>(shown[drop]) & 0xC0) == 0x80) ++drop;
    shown.erase(0, drop);
  }
  canvas_->clear_row(row);
  canvas_->put(row, 0, shown);
}

void CursesScreen::set_prompt(const LineEditor* editor) {
  // The pointer is kept, not a copy, so the editor must stay alive until this is called with null
  // or another editor.
  prompt_ = editor;
  if (!editor) {
    canvas_->clear_row(lines() - 1);
    // The list page reaches down to the input line, so the entry the prompt covered has to be
    // drawn again.
    if (mode_ == DISPLAY_LIST) draw_list();
  }
  draw_prompt();
}

void CursesScreen::draw_prompt() {
  canvas_->clear_row(1);
  // A note wins over the mirror of an open prompt, and the hint shows only when there is neither.
  // The input line at the bottom is drawn in any case while a prompt is open.
  if (!row1_note_.empty()) {
    canvas_->put(1, 0, row1_note_, row1_attr_, cols() - 1);
  } else if (prompt_) {
    std::string mirror = prompt_->prompt() + " " + terminal_safe(prompt_->text());
    canvas_->put(1, 0, cut_to_width(mirror, cols() - 1));
  } else {
    canvas_->put(1, 0, IDLE_HINT, ATTR_PLAIN, cols() - 1);
  }
  if (!prompt_) {
    canvas_->place_cursor(-1, 0);
    return;
  }
  std::string label = prompt_->prompt() + " ";
  int row = lines() - 1;
  int width = cols() - 1 - static_cast<int>(label.size());
  canvas_->clear_row(row);
  canvas_->put(row, 0, label, ATTR_PLAIN, cols() - 1);
  // The label fills the row, so no text fits and the cursor waits in the last column.
  if (width <= 0) {
    canvas_->place_cursor(row, std::max(0, cols() - 1));
    return;
  }
  size_t first = prompt_->first_shown(width);
  // The min keeps substr from throwing should the offset lie past the end of the text.
  std::string shown = terminal_safe(prompt_->text().substr(std::min(first, prompt_->text().size())));
  canvas_->put(row, static_cast<int>(label.size()), shown, ATTR_PLAIN, width);
  // With a 6-byte label, the cursor at 30 and the text shown from 10, this is column 26.
  canvas_->place_cursor(row, static_cast<int>(label.size() + (prompt_->cursor() - first)));
}

void CursesScreen::note(const std::string& text, int attr) {
  row1_note_ = one_line(text);
  row1_attr_ = attr;
  draw_prompt();
}

void CursesScreen::clear_note() {
  if (row1_note_.empty()) return;
  row1_note_.clear();
  draw_prompt();
}

void CursesScreen::message(int type, const std::string& text) {
  int attr = ATTR_PLAIN;
  if (type == MSG_WARNING) attr = ATTR_BOLD;
  else if (type == MSG_ERROR || type == MSG_FATAL) attr = ATTR_REVERSE;
  // Message lines are kept so the window can be drawn again after the body
  // showed something else.
  size_t start = 0;
  // Each newline starts another history line. An empty text, or one that ends in a newline, adds a
  // blank line.
  for (;;) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    history_.push_back(MessageLine{one_line(line), attr});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  while (history_.size() > HISTORY_LINES) history_.pop_front();
  if (mode_ == DISPLAY_MESSAGES) {
    draw_messages();
    if (prompt_) draw_prompt();
  } else {
    // In other modes the text appears on row 1 and waits in the history for the message window.
    // Warnings are reversed here but bold in the history.
    note(text, type == MSG_INFO || type == MSG_TEXT ? ATTR_PLAIN : ATTR_REVERSE);
  }
}

void CursesScreen::show_lyric(int index) {
  const char* stored = screen_services.song_text(index);
  if (!stored || !*stored) return;
  char kind = stored[0];
  std::string text = one_line(stored + 1);
  if (mode_ != DISPLAY_CHANNELS) {
    // Outside channel mode a lyric becomes an ordinary message, so it must pass the verbosity
    // check first.
    if (!message_shown(*ctl, MSG_INFO, LEVEL_NORMAL)) return;
    if (kind == '9' && !text.empty() && (text[0] == '/' || text[0] == '\\')) text.erase(0, 1);
    message(MSG_INFO, text);
    return;
  }
  // The line grows from pieces: "9/Hel" starts it afresh as "Hel", then "9lo" makes it "Hello". A
  // text that begins with '@' replaces the line and keeps the sign.
  if (kind == '9') {
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) lyric_ = text.substr(1);
    else if (!text.empty() && text[0] == '@') lyric_ = text;
    else lyric_ += text;
  } else if (kind == '3' || kind == '7') {
    lyric_ = text;
  } else {
    lyric_ += text;
  }
  draw_lyric_line();
}

void CursesScreen::notify(const DisplayEvent& e) {
  // A flush performs queued events whose moment has passed; none is drawn.
  if (trace_flushing) return;
  int32_t v1 = static_cast<int32_t>(e.value1);
  int32_t v2 = static_cast<int32_t>(e.value2);
  int channel = v1;
  // A song that turns out to use the upper 16 channels gets their rows.
  int used = -1;
  // DISP_NOTE carries its channel in value2, the others in value1. The range test relies on the
  // order of the DISP_ constants.
  if (e.type == DISP_NOTE) used = v2;
  else if ((e.type >= DISP_PROGRAM && e.type <= DISP_REVERB_LEVEL) || e.type == DISP_DRUM_PART)
    used = channel;
  // Widening comes before the event is handled, so the view is already wide when the event reaches
  // it. It needs spare rows: on 24 lines with 16 shown, 16 < 16 fails. The whole body is redrawn
  // because the lines under the channels move.
  if (used >= 16 && used < MAX_CHANNEL_ROWS && channels_.shown_rows() <= 16 &&
      channels_.shown_rows() < lines() - 8) {
    channels_.set_wide(true);
    if (mode_ == DISPLAY_CHANNELS) draw_body();
  }
  switch (e.type) {
    case DISP_LOADING_START: {
      const char* name = display_text(e.value1);
      file_name_raw_ = name ? name : "";
      file_name_ = terminal_safe(file_name_raw_);
      const char* title = name ? screen_services.song_title(name) : nullptr;
      title_ = title ? one_line(title) : std::string();
      draw_file_rows();
      if (mode_ == DISPLAY_LIST) draw_list();
      break;
    }
    case DISP_LOADING_DONE: {
      amplification_ = screen_services.amplification();
      voice_limit_ = screen_services.voice_limit();
      system_mode_ = screen_services.system_mode();
      // The title is known for certain once the song is read.
      if (!file_name_.empty()) {
        const char* title = screen_services.song_title(nullptr);
        // A null answer keeps the title found when loading started.
        if (title) title_ = one_line(title);
      }
      if (list_) list_->forget_details(list_->current());
      if (mode_ == DISPLAY_LIST) draw_list();
      canvas_->put(0, 0, std::string("Sonavyre v") + SONAVYRE_VERSION);
      draw_time_row();
      draw_prompt();
      draw_file_rows();
      break;
    }
    case DISP_PLAY_START: {
      int32_t rate = screen_services.output_rate();
      // value1 counts samples: 5292000 at 44100 Hz gives 120 seconds. A rate of 0 gives a total of
      // 0 instead of a division by zero.
      total_ = rate > 0 ? static_cast<int>(e.value1 / rate) : 0;
      elapsed_ = 0;
      lyric_.clear();
      system_mode_ = screen_services.system_mode();
      // An unknown highest channel (-1) starts the view narrow; the check at the top of notify can
      // widen it once an upper channel is used.
      channels_.set_wide(screen_services.song_max_channel() >= 16);
      channels_.reset(screen_services.drum_channels());
      if (mode_ == DISPLAY_CHANNELS) draw_body();
      draw_time_row();
      break;
    }
    case DISP_NOTE_STEP:
      channels_.note_step(v1);
      system_mode_ = screen_services.system_mode();
      draw_system_mode();
      draw_instruments_line();
      break;
    case DISP_CURRENT_TIME:
      // value1 is the time in seconds and value2 the voice count; each is redrawn only when it
      // changes.
      if (v1 != elapsed_) {
        elapsed_ = v1;
        draw_elapsed();
      }
      if (v2 != voices_) {
        voices_ = v2;
        draw_voices();
      }
      update_fill();
      break;
    case DISP_NOTE:
      channels_.note(v1, v2, static_cast<int>(e.value3), static_cast<int>(e.value4));
      break;
    case DISP_MASTER_VOLUME:
      amplification_ = v1;
      draw_volume();
      break;
    case DISP_MAX_VOICES:
      voice_limit_ = v1;
      draw_voices();
      break;
    case DISP_PROGRAM:
      channels_.program(channel, v2, display_text(e.value3), e.value4);
      break;
    case DISP_VOLUME: channels_.volume(channel, v2); break;
    case DISP_EXPRESSION: channels_.expression(channel, v2); break;
    case DISP_PANNING: channels_.panning(channel, v2); break;
    case DISP_SUSTAIN: channels_.sustain(channel, v2); break;
    case DISP_PITCH_BEND: channels_.pitch_bend(channel, v2); break;
    case DISP_MOD_WHEEL: channels_.modulation(channel, v2); break;
    case DISP_LYRIC: show_lyric(v1); break;
    case DISP_REFRESH: refresh(); break;
    case DISP_RESET: channels_.clear_columns(); break;
    case DISP_PAUSE:
      // The time comes in value2 here, not in value1 as with DISP_CURRENT_TIME.
      elapsed_ = v2;
      draw_elapsed();
      break;
    case DISP_DRUM_PART: channels_.drum_part(channel, v2 != 0); break;
    default: break;
  }
}

void CursesScreen::refresh() { canvas_->refresh(); }
void CursesScreen::repaint() { canvas_->repaint(); }
void CursesScreen::bell() { canvas_->bell(); }
