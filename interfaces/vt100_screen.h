// The VT100 interface's screen: a fixed layout of 24 rows of 80 columns.
//
//   row 0  name and version, credit       row 1  second credit line
//   row 2  the status line: the command being typed, else the latest lyric,
//          message (channel mode) or line of recently active instruments
//   row 3  "File:"                        row 4  time, voices and volume
//   row 5  "____"   channel mode: row 6 note letters, row 7 "----",
//   rows 8..23 channels 1..16;  message mode: messages from row 6
#pragma once

#include <string>

#include "common/commands.h"
#include "interfaces/curses_canvas.h"
#include "interfaces/curses_channel_view.h"

class Vt100Screen {
 public:
  explicit Vt100Screen(Canvas* canvas);

  // Channel mode when tracing; the whole screen is drawn.
  void build(bool tracing);
  bool channel_mode() const { return channel_mode_; }

  void notify(const DisplayEvent& event);
  // One message as the message operation shows it (already filtered).
  void message(int type, const std::string& text);
  // The command being typed (empty: none).
  void show_input(const std::string& text);
  // Blanks the line of recently active instruments when it was last drawn
  // more than 10 seconds before `now` (seconds).
  void expire_instruments(double now);

  ChannelView& channels() { return channels_; }
  void refresh() { canvas_->refresh(); }


  // The clock the instrument line is timed with (seconds); tests replace it.
  double (*clock)();

 private:
  void draw_all();
  void draw_file_row();
  void draw_time_row();
  void draw_elapsed();
  void draw_voices();
  void draw_volume();
  void draw_status();
  void set_status(const std::string& text, int attr, bool instruments);
  void show_lyric(int index);

  Canvas* canvas_;
  ChannelView channels_;
  bool channel_mode_ = false;
  int message_row_ = 6;
  std::string file_name_;
  std::string title_;
  int elapsed_ = 0;
  int total_ = 0;
  int voices_ = 0;
  int voice_limit_ = 0;
  int amplification_ = 0;
  int system_mode_ = 0;
  std::string input_;
  std::string status_;
  int status_attr_ = ATTR_PLAIN;
  bool status_is_instruments_ = false;
  double instruments_drawn_at_ = 0.0;
  std::string lyric_;
};
