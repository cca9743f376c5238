// The VT100 interface's typed commands: keystrokes collected into a line,
// and the line turned into a play command when Enter is pressed.
#pragma once

#include <cstdint>
#include <string>

#include "common/commands.h"

class CommandLine {
 public:
  static constexpr size_t MAX_LENGTH = 79;

  enum Outcome {
    TYPING,     // the key was taken into the line (or dropped when full)
    QUIT_NOW,   // Ctrl-C, Ctrl-D or q: quit without waiting for Enter
    LINE_DONE,  // Enter: the line is in `done()` and the input is empty again
  };
  Outcome key(int c);
  const std::string& text() const { return text_; }
  const std::string& done() const { return done_; }

 private:
  std::string text_;
  std::string done_;
};

struct LineCommand {
  PlayCommand command;
  // Movement of the selected channel asked by c (positive) or C (negative).
  int channel_move = 0;
  bool toggle_drum = false;  // d: the caller sends it for the selected channel
};

// n: how often the first letter repeats at the start, plus k - 1 when a
// number k follows (so "fff" and "f3" both give 3).
int repeat_count(const std::string& line);
LineCommand interpret_line(const std::string& line, int32_t rate);
