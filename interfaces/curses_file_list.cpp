/*
 * Holds the play list entries with two independent indices, the playing entry and the list cursor,
 * and builds the text rows for display. Titles and manufacturers are looked up through
 * screen_services only when a row is drawn or a search needs them, then cached in the entry until
 * forget_details() marks it unknown again.
 */
#include "interfaces/curses_file_list.h"

#include <algorithm>
#include <cstdio>

#include "common/system.h"
#include "common/terminal_text.h"
#include "interfaces/curses_manufacturers.h"
#include "interfaces/curses_services.h"
#include "interfaces/curses_text.h"

std::string base_name(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The '#' is cut off first so that slashes inside an archive member name do not count:
// "songs/a.zip#x/b.mid" gives "songs/".
std::string directory_part(const std::string& name) {
  size_t end = name.find('#');
  std::string head = end == std::string::npos ? name : name.substr(0, end);
  size_t at = head.find_last_of("/\\");
  return at == std::string::npos ? std::string() : head.substr(0, at + 1);
}

void FileList::assign(std::vector<std::string> names) {
  entries_.clear();
  entries_.reserve(names.size());
  for (std::string& n : names) {
    Entry e;
    e.name = std::move(n);
    entries_.push_back(std::move(e));
  }
  current_ = 0;
  cursor_ = 0;
}

void FileList::set_current(int index) {
  if (entries_.empty()) return;
  current_ = std::clamp(index, 0, size() - 1);
}

void FileList::set_cursor(int index) {
  if (entries_.empty()) return;
  cursor_ = std::clamp(index, 0, size() - 1);
}

bool FileList::cursor_up() {
  if (cursor_ <= 0) return false;
  cursor_--;
  return true;
}

bool FileList::cursor_down() {
  if (cursor_ >= size() - 1) return false;
  cursor_++;
  return true;
}

// A page size below 1 still moves by one entry, and set_cursor clamps at the ends.
void FileList::page_down(int page_size) { set_cursor(cursor_ + std::max(1, page_size)); }
void FileList::page_up(int page_size) { set_cursor(cursor_ - std::max(1, page_size)); }

int FileList::page_start(int page_size) const {
  page_size = std::max(1, page_size);
  // Integer division rounds down to a page boundary: cursor 25 with pages of 10 gives 20.
  return cursor_ / page_size * page_size;
}

int FileList::insert_after_current(const std::vector<std::string>& names) {
  if (names.empty()) return -1;
  int at = entries_.empty() ? 0 : current_ + 1;
  std::vector<Entry> added;
  for (const std::string& n : names) {
    Entry e;
    e.name = n;
    added.push_back(std::move(e));
  }
  entries_.insert(entries_.begin() + at, added.begin(), added.end());
  // Keeps the cursor on the same entry when names go in at or before it: playing 2, cursor 5 and
  // three names insert at 3 and move the cursor to 8. If the list was empty, size() equals the
  // number added and the cursor stays on the first.
  if (cursor_ >= at && size() > static_cast<int>(added.size())) {
    cursor_ += static_cast<int>(added.size());
  }
  return at;
}

bool FileList::has_stdin() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.name == "-"; });
}

void FileList::shuffle() {
  // Fisher-Yates from the end; random_int(i) has to return 0..i-1. The two indices are not moved
  // with the entries.
  for (int i = size(); i > 1; --i) {
    int j = random_int(i);
    std::swap(entries_[j], entries_[i - 1]);
  }
}

void FileList::learn(Entry& entry) {
  if (entry.known) return;
  entry.known = true;
  const char* title = screen_services.song_title(entry.name.c_str());
  if (title) {
    size_t skip = 0;
    while (title[skip] == ' ') ++skip;
    // A null or blank title leaves entry.title as it was.
    if (title[skip]) entry.title = terminal_safe(title + skip);
  }
  entry.manufacturer = screen_services.song_manufacturer(entry.name.c_str());
}

void FileList::forget_details(int index) {
  if (index >= 0 && index < size()) entries_[index].known = false;
}

// Not const, because drawing a row may look up its details. A playing third entry reads like
// "003*Title (song.mid)".
std::string FileList::row_text(int index, int width) {
  if (index < 0 || index >= size()) return std::string();
  Entry& e = entries_[index];
  learn(e);
  char number[16];
  std::snprintf(number, sizeof number, "%03d%c", index + 1, index == current_ ? '*' : ' ');
  std::string row = number;
  if (e.title) row += *e.title + " ";
  row += '(';
  row += terminal_safe(base_name(e.name));
  row += ')';
  if (const char* maker = manufacturer_name(e.manufacturer)) {
    row += '/';
    row += maker;
  }
  return cut_to_width(row, width);
}

int FileList::find(const std::string& pattern, int after) {
  int n = size();
  for (int step = 1; step <= n; ++step) {
    // The double modulo also accepts after = -1, which starts at entry 0. With five entries and
    // after = 3 the order is 4, 0, 1, 2, 3.
    int i = ((after + step) % n + n) % n;
    Entry& e = entries_[i];
    if (screen_services.wildcard_match(pattern.c_str(), e.name.c_str())) return i;
    // Done after the name test, so entries that match by name need no title lookup.
    learn(e);
    if (e.title && screen_services.wildcard_match(pattern.c_str(), e.title->c_str())) return i;
  }
  return -1;
}
