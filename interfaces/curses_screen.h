// The full-screen interface's screen: the header rows, the body in one of
// its modes, the prompt line and the input line; and what the display
// events and messages draw there.
//
//   row 0  program name and version, credit line
//   row 1  prompt line (hint, open prompt, latest message in channel mode)
//   row 2  "File:", row 3 "Title:", row 4 time, voices and volume
//   row 5  rule with the audio queue fill
//   row 6..LINES-2  body; LINES-1 the input line of an open prompt
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/commands.h"
#include "interfaces/curses_canvas.h"
#include "interfaces/curses_channel_view.h"
#include "interfaces/curses_file_list.h"
#include "interfaces/curses_line_editor.h"

enum DisplayMode : int {
  DISPLAY_MESSAGES = 1,
  DISPLAY_CHANNELS = 2,
  DISPLAY_HELP = 3,
  DISPLAY_LIST = 4,
  DISPLAY_COMPLETIONS = 5,
};

class CursesScreen {
 public:
  CursesScreen(Canvas* canvas, FileList* list);
  void set_canvas(Canvas* canvas);
  Canvas* canvas() const { return canvas_; }

  // The body mode follows tracing (channels when on); the whole screen is drawn.
  void build(bool tracing);
  DisplayMode mode() const { return mode_; }
  // Switches the body; the mode left is remembered for the completion list.
  void set_mode(DisplayMode mode);
  void show_completions(std::vector<std::string> names);
  void leave_completions();

  void draw_all();
  void draw_body();
  // The open prompt (null: none) on rows 1 and LINES-1.
  void set_prompt(const LineEditor* editor);
  void draw_prompt();
  // A short note on the prompt line (e.g. "Pattern not found"), shown
  // until clear_note (the next key).
  void note(const std::string& text, int attr = ATTR_PLAIN);
  void clear_note();

  // One message as the message operation shows it (already filtered).
  void message(int type, const std::string& text);
  void notify(const DisplayEvent& event);

  ChannelView& channels() { return channels_; }
  int list_page_size() const;
  void refresh();
  void repaint();
  void bell();

  // What the header shows, for the tests and the prompts.
  int amplification() const { return amplification_; }
  const std::string& file_name() const { return file_name_; }
  // The name as the engine gave it (not made safe for the terminal).
  const std::string& file_name_raw() const { return file_name_raw_; }

  // Rebuilds the geometry after the terminal changed size.
  void resized();

 private:
  int lines() const { return canvas_->lines(); }
  int cols() const { return canvas_->cols(); }
  void draw_title_row();
  void draw_file_rows();
  void draw_time_row();
  void draw_elapsed();
  void draw_voices();
  void draw_volume();
  void draw_system_mode();
  void draw_rule();
  void draw_messages();
  void draw_help();
  void draw_list();
  void draw_completions();
  void draw_channel_body();
  void draw_instruments_line();
  void draw_lyric_line();
  void update_fill();
  void update_geometry();
  void show_lyric(int index);
  int instruments_row() const;
  int lyric_row() const;

  Canvas* canvas_;
  FileList* list_;
  ChannelView channels_;
  DisplayMode mode_ = DISPLAY_MESSAGES;
  DisplayMode saved_mode_ = DISPLAY_MESSAGES;
  const LineEditor* prompt_ = nullptr;
  std::vector<std::string> completions_;

  std::string file_name_;
  std::string file_name_raw_;
  std::string title_;
  int elapsed_ = 0;
  int total_ = 0;
  int voices_ = 0;
  int voice_limit_ = 0;
  int amplification_ = 0;
  int system_mode_ = 0;
  int fill_ = 0;
  std::string lyric_;
  std::string row1_note_;
  int row1_attr_ = ATTR_PLAIN;

  struct MessageLine {
    std::string text;
    int attr;
  };
  std::deque<MessageLine> history_;
};

// The help screen's lines, top to bottom; the last one is drawn in bold.
extern const char* const CURSES_HELP[];
extern const int CURSES_HELP_LINES;
