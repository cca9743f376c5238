/*
 * Holds the text side of the prompts: one edited line, the history walked with Up and Down, and
 * completion against a directory. Nothing here draws or rings the bell; the result is returned and
 * the caller reacts. The cursor and the lengths count bytes, and the cursor stays between 0 and
 * the text size, which the erasing and inserting calls rely on.
 */
#include "interfaces/curses_line_editor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

void LineEditor::open(std::string prompt, std::string text) {
  prompt_ = std::move(prompt);
  set_text(std::move(text));
}

void LineEditor::set_text(std::string text) {
  if (text.size() > MAX_LENGTH) text.resize(MAX_LENGTH);
  text_ = std::move(text);
  cursor_ = text_.size();
}

bool LineEditor::insert(char c) {
  if (text_.size() >= MAX_LENGTH) return false;
  text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
  cursor_++;
  return true;
}

bool LineEditor::left() {
  if (cursor_ == 0) return false;
  cursor_--;
  return true;
}

bool LineEditor::right() {
  if (cursor_ >= text_.size()) return false;
  cursor_++;
  return true;
}

bool LineEditor::delete_under() {
  if (cursor_ >= text_.size()) return false;
  text_.erase(cursor_, 1);
  return true;
}

bool LineEditor::delete_before() {
  if (cursor_ == 0) return false;
  text_.erase(--cursor_, 1);
  return true;
}

void LineEditor::kill_to_end() { text_.erase(cursor_); }

void LineEditor::kill_to_start() {
  text_.erase(0, cursor_);
  cursor_ = 0;
}

// The view moves in steps of half the width, rounded up so that the cursor fits. With width 10 the
// step is 5: cursor 9 gives 0, cursors 10 to 14 give 5, and 15 gives 10. With one column or less
// the view starts at the cursor itself.
size_t LineEditor::first_shown(int width) const {
  if (width <= 1) return cursor_;
  size_t w = static_cast<size_t>(width);
  // Scroll by half a width so that typing does not shift the view each key.
  if (cursor_ < w) return 0;
  size_t half = std::max<size_t>(1, w / 2);
  size_t need = cursor_ - w + 1;
  return (need + half - 1) / half * half;
}

void LineHistory::add(const std::string& entry) {
  if (entry.empty()) return;
  // An entry equal to the newest is not stored twice, but the walk still restarts from the end.
  if (entries_.empty() || entries_.back() != entry) entries_.push_back(entry);
  position_ = entries_.size();
}

bool LineHistory::older(const std::string& typing, std::string* out) {
  if (position_ == 0 || entries_.empty()) return false;
  // The first step back saves the typed text, which newer() returns once it passes the newest
  // entry.
  if (position_ >= entries_.size()) {
    typing_ = typing;
    position_ = entries_.size();
  }
  *out = entries_[--position_];
  return true;
}

bool LineHistory::newer(std::string* out) {
  if (position_ >= entries_.size()) return false;
  ++position_;
  *out = position_ == entries_.size() ? typing_ : entries_[position_];
  return true;
}

Completion complete_file_name(const std::string& text) {
  Completion result;
  size_t slash = text.find_last_of('/');
  std::string directory = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  std::string prefix = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string listed = directory.empty() ? "." : directory;

  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(listed.c_str()), closedir);
  if (!dir) return result;
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Hidden names are offered only when the typed part itself starts with a dot.
    if (name[0] == '.' && (prefix.empty() || prefix[0] != '.')) continue;
    if (name.compare(0, prefix.size(), prefix) == 0) result.candidates.push_back(name);
  }
  std::sort(result.candidates.begin(), result.candidates.end());
  if (result.candidates.empty()) {
    result.text = text;
    return result;
  }
  if (result.candidates.size() == 1) {
    result.kind = Completion::UNIQUE;
    result.text = directory + result.candidates[0];
    struct stat st;
    // stat() follows links, so a link to a directory gets the slash too, and the next Tab lists
    // inside it.
    if (stat(result.text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) result.text += '/';
    return result;
  }
  // The longest prefix all candidates share.
  std::string common = result.candidates.front();
  // Each name can only shorten the prefix: "song1.mid" and "song2.mid" leave "song".
  for (const std::string& c : result.candidates) {
    size_t n = 0;
    while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
    common.resize(n);
  }
  result.kind = Completion::SEVERAL;
  result.text = directory + common;
  return result;
}
