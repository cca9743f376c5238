// The input line of the full-screen interface's prompts: an editable text
// with a cursor, a history of entered names, and file-name completion.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class LineEditor {
 public:
  static constexpr size_t MAX_LENGTH = 4095;

  void open(std::string prompt, std::string text);
  const std::string& prompt() const { return prompt_; }
  const std::string& text() const { return text_; }
  size_t cursor() const { return cursor_; }
  // Replaces the text, the cursor going to its end (cut to the limit).
  void set_text(std::string text);

  // Each returns false when nothing could be done (the caller rings the bell).
  bool insert(char c);
  bool left();
  bool right();
  void home() { cursor_ = 0; }
  void end() { cursor_ = text_.size(); }
  bool delete_under();
  bool delete_before();
  void kill_to_end();
  void kill_to_start();

  // The first text index shown when `width` columns are available for the
  // text, so that the cursor stays in view.
  size_t first_shown(int width) const;

 private:
  std::string prompt_;
  std::string text_;
  size_t cursor_ = 0;
};

// Names entered at a prompt, walked with Up and Down; the text being typed
// is kept and comes back after the newest entry.
class LineHistory {
 public:
  void add(const std::string& entry);
  // Restarts the walk from the text being typed.
  void start_walk() { position_ = entries_.size(); }
  // The older (Up) or newer (Down) entry; false at the end of the history.
  bool older(const std::string& typing, std::string* out);
  bool newer(std::string* out);
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::string> entries_;
  size_t position_ = 0;
  std::string typing_;
};

struct Completion {
  enum Kind { NONE, UNIQUE, SEVERAL } kind = NONE;
  std::string text;                    // the completed text (as far as it goes)
  std::vector<std::string> candidates; // the names that fit, sorted
};
// Completes the last path component of `text` from its directory.  A unique
// directory gets a trailing '/'.
Completion complete_file_name(const std::string& text);
