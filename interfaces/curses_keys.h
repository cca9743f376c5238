// The full-screen interface's keys: the key map with its repeat count, the
// prompts and what accepting them does.  The screen library's key codes are
// turned into ScreenKey values first, so this works on any key source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/commands.h"
#include "interfaces/curses_file_list.h"
#include "interfaces/curses_line_editor.h"
#include "interfaces/curses_screen.h"

// Characters are their own codes (0..255); special keys follow.
enum ScreenKey : int {
  SKEY_UP = 0x1000,
  SKEY_DOWN,
  SKEY_LEFT,
  SKEY_RIGHT,
  SKEY_HOME,
  SKEY_END,
  SKEY_PAGE_UP,
  SKEY_PAGE_DOWN,
  SKEY_ENTER,
  SKEY_BACKSPACE,
  SKEY_DELETE,
  SKEY_INSERT,
  SKEY_F1,
  SKEY_RESIZE,
};

constexpr int ctrl_key(char c) { return c & 0x1F; }

enum InputKind : int {
  INPUT_NONE = 0,
  INPUT_JUMP = 6,
  INPUT_MIDI_FILE = 7,
  INPUT_EXT_MODE = 8,
  INPUT_SEARCH = 9,
  INPUT_DRUM_CHANNEL = 10,
  INPUT_SAVE_AS = 11,
  INPUT_SAMPLE_RATE = 12,
};

class CursesKeys {
 public:
  CursesKeys(CursesScreen* screen, FileList* list);

  // Turns one key into a play command (CMD_NONE for most keys).
  PlayCommand key(int key);

  int repeat_count() const { return repeat_; }
  InputKind input_kind() const { return input_; }
  const LineEditor& editor() const { return editor_; }
  // The entry chosen with Enter in the list or with "Jump:" (-1 none).
  int chosen_entry() const { return chosen_; }
  void clear_chosen() { chosen_ = -1; }

  // Toggling tracing rebuilds the screen through this (0 on success).
  std::function<int()> reopen;
  // Where 'q' and 't' flush the display trace queue.
  std::function<void()> flush_trace;
  // Whether the interface traces, and how to change it.
  std::function<bool()> tracing;
  std::function<void(bool)> set_tracing;

 private:
  PlayCommand command_key(int key);
  PlayCommand prompt_key(int key);
  PlayCommand accept_prompt();
  void open_prompt(InputKind kind, const char* prompt, std::string text);
  void close_prompt();
  void complete();
  PlayCommand toggle_tracing();
  PlayCommand accept_midi_file(const std::string& text);
  PlayCommand accept_save_as(const std::string& text);
  PlayCommand accept_ext_mode(const std::string& text);
  void accept_search(const std::string& text);
  void bell() { screen_->bell(); }
  bool in_list() const { return screen_->mode() == DISPLAY_LIST; }
  int32_t seconds(int n) const;

  CursesScreen* screen_;
  FileList* list_;
  int repeat_ = 1;
  InputKind input_ = INPUT_NONE;
  LineEditor editor_;
  LineHistory history_;
  std::string last_search_;
  int chosen_ = -1;
  DisplayMode before_help_ = DISPLAY_MESSAGES;
  DisplayMode before_list_ = DISPLAY_MESSAGES;
};
