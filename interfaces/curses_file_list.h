// The play list as the full-screen interface keeps it: the files in play
// order, the one playing, the list cursor, and the rows of the list view.
#pragma once

#include <optional>
#include <string>
#include <vector>

class FileList {
 public:
  void assign(std::vector<std::string> names);
  int size() const { return static_cast<int>(entries_.size()); }
  bool empty() const { return entries_.empty(); }
  const std::string& name(int index) const { return entries_[index].name; }

  int current() const { return current_; }
  void set_current(int index);
  int cursor() const { return cursor_; }
  void set_cursor(int index);

  // Cursor moves; false when the cursor is already at that end.
  bool cursor_up();
  bool cursor_down();
  void page_down(int page_size);
  void page_up(int page_size);
  // First entry of the page holding the cursor.
  int page_start(int page_size) const;

  // Puts the names after the playing entry; the index of the first, or -1
  // when there were none.
  int insert_after_current(const std::vector<std::string>& names);
  // Whether standard input ("-") is one of the entries.
  bool has_stdin() const;
  void shuffle();

  // "%03d", "*" for the playing entry, the title and a space, "(base name)"
  // and "/manufacturer"; cut to `width` characters.
  std::string row_text(int index, int width);
  // The next entry after `after` (wrapping round, `after` itself last) whose
  // name or title matches the wildcard pattern, or -1.
  int find(const std::string& pattern, int after);
  // Forgets what was learnt about the entry (it is being played again).
  void forget_details(int index);

 private:
  struct Entry {
    std::string name;
    bool known = false;
    std::optional<std::string> title;
    int manufacturer = 0;
  };
  void learn(Entry& entry);

  std::vector<Entry> entries_;
  int current_ = 0;
  int cursor_ = 0;
};

// The part of a path after its last '/' or '\'.
std::string base_name(const std::string& path);
// The directory part of a name: up to and including the last '/' or '\'
// before any '#' (archive member names); empty when there is none.
std::string directory_part(const std::string& name);
