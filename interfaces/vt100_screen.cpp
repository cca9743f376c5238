/*
 * Lays out the 24-row screen and keeps the values shown on it, so that each part can be redrawn
 * alone. Display events update a stored value and redraw its part, or go on to the channel view.
 * Lyrics, messages and instrument names compete for the status row in channel mode, and the newest
 * wins; in message mode, messages and lyrics fill the rows below the rule. Drawing only reaches
 * the canvas: the terminal sees it when the canvas is refreshed or its buffer grows large.
 */
#include "interfaces/vt100_screen.h"

#include <cstdio>

#include "common/messages.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/terminal_text.h"
#include "common/trace_queue.h"
#include "interfaces/curses_services.h"
#include "interfaces/curses_text.h"
#include "interfaces/vt100_canvas.h"

#ifndef SONAVYRE_VERSION
#define SONAVYRE_VERSION "0"
#endif

namespace {

constexpr int STATUS_ROW = 2;
constexpr int FIRST_MESSAGE_ROW = 6;
constexpr int LAST_ROW = VT100_LINES - 1;
constexpr int MESSAGE_WIDTH = 78;
constexpr double INSTRUMENTS_SHOWN = 10.0;

// Six columns wide up to 999 minutes, so a new time covers the old one: 125 seconds give "  2:05".
// Negative times count as 0.
std::string minutes_seconds(int seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%3d:%02d", seconds / 60, seconds % 60);
  return text;
}

const char* system_mode_text(int mode) {
  switch (mode) {
    case 1: return "[GM]";
    case 2: return "[GS]";
    case 3: return "[XG]";
    // Four blanks, to wipe a tag drawn earlier at the same place.
    default: return "    ";
  }
}

}  // namespace

// The default drum channels hold until a song starts and DISP_PLAY_START brings its own. Channel
// rows start at row 8, below the header and its rule.
Vt100Screen::Vt100Screen(Canvas* canvas) : clock(seconds_clock), canvas_(canvas), channels_(canvas) {
  channels_.set_geometry(8, 16, true);
  channels_.reset(settings.default_drum_channels);
}

// The amplification and voice limit are fetched before drawing, since the time row prints both.
// The caller refreshes the canvas afterwards.
void Vt100Screen::build(bool tracing) {
  channel_mode_ = tracing;
  channels_.set_visible(channel_mode_);
  amplification_ = screen_services.amplification();
  voice_limit_ = screen_services.voice_limit();
  draw_all();
}

void Vt100Screen::draw_all() {
  canvas_->clear_rows(0, LAST_ROW);
  canvas_->put(0, 0, std::string("Sonavyre v") + SONAVYRE_VERSION);
  canvas_->put(0, 35, "Wavetable MIDI synthesizer and player");
  canvas_->put(1, 0, "Songs rendered from patches and SoundFonts");
  draw_status();
  draw_file_row();
  draw_time_row();
  canvas_->put(5, 0, std::string(VT100_COLS, '_'));
  // The message rows were just wiped, so messages start again from the top one.
  message_row_ = FIRST_MESSAGE_ROW;
  if (channel_mode_) {
    channels_.draw_header(6);
    canvas_->put(7, 0, std::string(VT100_COLS, '-'));
    channels_.draw_all();
  }
}

void Vt100Screen::draw_file_row() {
  canvas_->clear_row(3);
  std::string row = "File: " + file_name_;
  if (!title_.empty()) row += "  (" + title_ + ")";
  canvas_->put(3, 0, row, ATTR_PLAIN, VT100_COLS - 1);
}

void Vt100Screen::draw_time_row() {
  canvas_->clear_row(4);
  canvas_->put(4, 0, "Time:");
  draw_elapsed();
  canvas_->put(4, 13, "/");
  canvas_->put(4, 14, minutes_seconds(total_));
  canvas_->put(4, 23, system_mode_text(system_mode_));
  if (channel_mode_) {
    char text[32];
    // The label takes columns 40 to 46, the gap 47 to 50 and the slash column 51; draw_voices()
    // fills in the count at 47 and the limit again at 52.
    std::snprintf(text, sizeof text, "Voices:    /%3d", voice_limit_);
    canvas_->put(4, 40, text);
    draw_voices();
  }
  draw_volume();
}

void Vt100Screen::draw_elapsed() { canvas_->put(4, 6, minutes_seconds(elapsed_), ATTR_BOLD); }

void Vt100Screen::draw_voices() {
  if (!channel_mode_) return;
  char text[16];
  // Four columns each (up to 1024 voices): a count that shrinks below 1000
  // leaves no digit behind.
  std::snprintf(text, sizeof text, voices_ > 999 ? "%4d" : "%3d ", voices_);
  canvas_->put(4, 47, text, ATTR_BOLD);
  std::snprintf(text, sizeof text, voice_limit_ > 999 ? "%4d" : "%3d ", voice_limit_);
  canvas_->put(4, 52, text);
}

void Vt100Screen::draw_volume() {
  canvas_->put(4, 60, "Master volume:");
  char text[16];
  std::snprintf(text, sizeof text, "%03d %%", amplification_);
  // Five characters from column 75 end exactly at the last column, 79, for amplifications up to
  // 999.
  canvas_->put(4, 75, text, ATTR_BOLD);
}

void Vt100Screen::draw_status() {
  canvas_->clear_row(STATUS_ROW);
  // Typed input hides the status text without discarding it; once the input is empty, the stored
  // status is drawn again.
  if (!input_.empty()) {
    canvas_->put(STATUS_ROW, 0, terminal_safe(input_), ATTR_PLAIN, VT100_COLS - 1);
    canvas_->place_cursor(STATUS_ROW, static_cast<int>(input_.size()));
    return;
  }
  canvas_->put(STATUS_ROW, 0, status_, status_attr_, VT100_COLS - 1);
  canvas_->place_cursor(-1, 0);
}

// While a command is being typed, the new status is only stored and appears after the input is
// gone. The drawing time is noted for instrument lines alone, as other texts don't expire.
void Vt100Screen::set_status(const std::string& text, int attr, bool instruments) {
  status_ = cut_to_width(text, VT100_COLS - 1);
  status_attr_ = attr;
  status_is_instruments_ = instruments;
  if (instruments) instruments_drawn_at_ = clock();
  draw_status();
}

void Vt100Screen::show_input(const std::string& text) {
  input_ = text;
  draw_status();
}

void Vt100Screen::expire_instruments(double now) {
  // A lyric or message that replaced the instrument line has cleared the flag and must not be
  // blanked.
  if (!status_is_instruments_ || status_.empty()) return;
  // `now` must come from the same clock as `clock`. A line drawn at second 100 still stands at 110
  // and goes at the first check after that.
  if (now - instruments_drawn_at_ <= INSTRUMENTS_SHOWN) return;
  status_.clear();
  status_is_instruments_ = false;
  draw_status();
}

void Vt100Screen::message(int type, const std::string& text) {
  int attr = (type == MSG_ERROR || type == MSG_FATAL) ? ATTR_REVERSE : ATTR_PLAIN;
  if (channel_mode_) {
    set_status(one_line(text), attr, false);
    return;
  }
  // Rows 6 to 23 hold 18 messages. The full page stays until a 19th arrives, which wipes it and
  // goes to row 6.
  if (message_row_ > LAST_ROW) {
    canvas_->clear_rows(FIRST_MESSAGE_ROW, LAST_ROW);
    message_row_ = FIRST_MESSAGE_ROW;
  }
  canvas_->clear_row(message_row_);
  canvas_->put(message_row_, 0, cut_to_width(one_line(text), MESSAGE_WIDTH), attr);
  message_row_++;
}

// The first byte of a stored text is its kind, the rest the words. Kinds '3' and '7' start a new
// line; kind '9' does so only when its words begin with a slash, backslash or '@'. Otherwise the
// words join the current line: "9/Hello" then "9 world" shows "Hello world".
void Vt100Screen::show_lyric(int index) {
  const char* stored = screen_services.song_text(index);
  if (!stored || !*stored) return;
  char kind = stored[0];
  std::string text = one_line(stored + 1);
  bool new_line = kind == '3' || kind == '7' ||
                  (kind == '9' && !text.empty() && (text[0] == '/' || text[0] == '\\' || text[0] == '@'));
  // The slash or backslash is only a line mark and is removed; '@' stays in the text.
  if (kind == '9' && !text.empty() && (text[0] == '/' || text[0] == '\\')) text.erase(0, 1);
  if (!channel_mode_) {
    // In message mode each piece is a message of its own, so the usual message filter is applied
    // here; message() doesn't filter.
    if (message_shown(*ctl, MSG_INFO, LEVEL_NORMAL)) message(MSG_INFO, text);
    return;
  }
  lyric_ = new_line ? text : lyric_ + text;
  // The end of a long line stays in view.
  std::string shown = lyric_;
  // Drops one whole character a pass from the front, with its continuation bytes, until the rest
  // fits. `lyric_` itself keeps the full line for the next piece.
  while (cut_to_width(shown, VT100_COLS - 1).size() < shown.size()) {
    size_t drop = 1;
    while (drop < shown.size() && (static_cast<unsigned char>(shown[drop]) & 0xC0) == 0x80) ++drop;
    shown.erase(0, drop);
  }
  set_status(shown, ATTR_PLAIN, false);
}

void Vt100Screen::notify(const DisplayEvent& e) {
  // A flush performs queued events whose moment has passed; none is drawn.
  if (trace_flushing) return;
  int32_t v1 = static_cast<int32_t>(e.value1);
  int32_t v2 = static_cast<int32_t>(e.value2);
  switch (e.type) {
    case DISP_LOADING_START: {
      const char* name = display_text(e.value1);
      file_name_ = terminal_safe(name ? name : "");
      const char* title = name ? screen_services.song_title(name) : nullptr;
      title_ = title ? one_line(title) : std::string();
      draw_file_row();
      break;
    }
    case DISP_LOADING_DONE: {
      amplification_ = screen_services.amplification();
      voice_limit_ = screen_services.voice_limit();
      system_mode_ = screen_services.system_mode();
      // The title is known for certain once the song is read.
      const char* title = file_name_.empty() ? nullptr : screen_services.song_title(nullptr);
      // Without a title now, the one found at loading start is kept.
      if (title) title_ = one_line(title);
      draw_file_row();
      draw_time_row();
      break;
    }
    case DISP_PLAY_START: {
      int32_t rate = screen_services.output_rate();
      // The song length arrives in samples: 5292000 at a rate of 44100 gives 120 seconds. An
      // unknown rate shows 0 instead of dividing by zero.
      total_ = rate > 0 ? static_cast<int>(e.value1 / rate) : 0;
      elapsed_ = 0;
      // Keeps the first words of this song from joining the last line of the previous one.
      lyric_.clear();
      system_mode_ = screen_services.system_mode();
      channels_.reset(screen_services.drum_channels());
      draw_time_row();
      break;
    }
    case DISP_NOTE_STEP:
      channels_.note_step(v1);
      system_mode_ = screen_services.system_mode();
      canvas_->put(4, 23, system_mode_text(system_mode_));
      if (channel_mode_) {
        std::string line = channels_.recent_instruments(VT100_COLS - 1);
        // With no recent instruments, the status row keeps what it has.
        if (!line.empty()) set_status(line, ATTR_PLAIN, true);
      }
      break;
    case DISP_CURRENT_TIME:
      // Time and voice count are redrawn only when changed, which spares the terminal needless
      // output.
      if (v1 != elapsed_) {
        elapsed_ = v1;
        draw_elapsed();
      }
      if (v2 != voices_) {
        voices_ = v2;
        draw_voices();
      }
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
      channels_.program(v1, v2, display_text(e.value3), e.value4);
      break;
    case DISP_VOLUME: channels_.volume(v1, v2); break;
    case DISP_EXPRESSION: channels_.expression(v1, v2); break;
    case DISP_PANNING: channels_.panning(v1, v2); break;
    case DISP_SUSTAIN: channels_.sustain(v1, v2); break;
    case DISP_PITCH_BEND: channels_.pitch_bend(v1, v2); break;
    case DISP_MOD_WHEEL: channels_.modulation(v1, v2); break;
    case DISP_LYRIC: show_lyric(v1); break;
    case DISP_REFRESH: canvas_->refresh(); break;
    case DISP_RESET: channels_.clear_columns(); break;
    case DISP_PAUSE:
      elapsed_ = v2;
      draw_elapsed();
      break;
    case DISP_DRUM_PART: channels_.drum_part(v1, v2 != 0); break;
    default: break;
  }
}
