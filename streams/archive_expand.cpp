// Play-list names that stand for several files: archives, archive#pattern
// and directories.  Also the shell-style name matching they use.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <strings.h>
#include <string>
#include <vector>

#include "streams/archive_internal.h"
#include "streams/files.h"

namespace {

constexpr int MAX_DIRECTORY_DEPTH = 16;

int lower(int c) { return std::tolower(static_cast<unsigned char>(c)); }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One possibly escaped character of a pattern at p; advances p.  "\xHH" is
// a character code, "\c" the character c.
int pattern_char(const char*& p) {
  if (*p != '\\' || p[1] == '\0') return static_cast<unsigned char>(*p++);
  if (p[1] == 'x' && hex_digit(p[2]) >= 0 && hex_digit(p[3]) >= 0) {
    int c = hex_digit(p[2]) * 16 + hex_digit(p[3]);
    p += 4;
    return c;
  }
  p += 2;
  return static_cast<unsigned char>(p[-1]);
}

// Whether the one pattern element at p matches c; `next` receives the
// element's end.  A '[' without its ']' is an ordinary character.
bool element_matches(const char* p, int c, const char** next) {
  if (*p == '?') {
    *next = p + 1;
    return true;
  }
  if (*p == '[') {
    const char* q = p + 1;
    bool negate = *q == '!';
    if (negate) ++q;
    bool matched = false;
    bool first = true;
    while (*q && (first || *q != ']')) {
      first = false;
      int a = lower(pattern_char(q));
      int b = a;
      if (*q == '-' && q[1] && q[1] != ']') {
        ++q;
        b = lower(pattern_char(q));
      }
      if (lower(c) >= a && lower(c) <= b) matched = true;
    }
    if (*q == ']') {
      *next = q + 1;
      return matched != negate;
    }
    // No closing bracket: the '[' stands for itself.
    *next = p + 1;
    return c == '[';
  }
  const char* q = p;
  int want = pattern_char(q);
  *next = q;
  return lower(want) == lower(c);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory's identity, so that links cannot make it listed twice.
std::pair<dev_t, ino_t> identity(const std::string& path) {
  struct stat st;
  const char* p = path.c_str();
  if (strncasecmp(p, "dir:", 4) == 0) p += 4;
  if (!*p) p = ".";
  if (stat(p, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// The entries of a directory listing, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string& name, std::string* base) {
  std::vector<std::string> entries;
  std::unique_ptr<UrlStream, StreamCloser> dir(stream_open(name.c_str(), NAME_DERIVED));
  if (!dir || dir->kind != STREAM_DIR) return entries;
  const char* path = dir_stream_path(dir.get());
  *base = path ? path : ".";
  char buffer[1024];
  std::string entry;
  // A name longer than the buffer comes in pieces; the listing gives no
  // line ends, so each call is one entry unless it filled the buffer.
  while (char* got = stream_gets(dir.get(), buffer, sizeof buffer)) {
    size_t n = std::strlen(got);
    entry.append(got, n);
    if (n == sizeof buffer - 1) continue;
    if (entry != "." && entry != "..") entries.push_back(entry);
    entry.clear();
  }
  if (!entry.empty() && entry != "." && entry != "..") entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const std::string& a, const std::string& b) { return path_compare(a.c_str(), b.c_str()) < 0; });
  return entries;
}

std::string join(const std::string& base, const std::string& entry) {
  if (base == ".") return entry;
  if (!base.empty() && is_separator(base.back())) return base + entry;
  return base + "/" + entry;
}

class Expander {
 public:
  std::vector<ExpandedName> out;

  void expand(const std::string& name, bool derived, int depth) {
    int type = archive_type_of(name.c_str());
    size_t hash = name.rfind('#');
    if (type == ARCHIVE_DIR) {
      std::string pattern = hash == std::string::npos ? "*" : name.substr(hash + 1);
      std::string dir = hash == std::string::npos ? name : name.substr(0, hash);
      directory(dir, pattern, depth);
      return;
    }
    if (type >= 0) {
      std::string archive = hash == std::string::npos ? name : name.substr(0, hash);
      std::string pattern = hash == std::string::npos ? "*" : name.substr(hash + 1);
      members(archive, pattern);
      return;
    }
    out.push_back({name, derived});
  }

 private:
  void members(const std::string& archive, const std::string& pattern) {
    const std::vector<ArchiveEntry>* entries = archive_entries(archive.c_str());
    if (!entries) return;
    size_t before = out.size();
    for (const ArchiveEntry& e : *entries) {
      // Directory entries hold nothing to play; a '#' in a member's name
      // would split its name in the wrong place.
      if (e.method == METHOD_LHA_DIR || e.name.find('#') != std::string::npos) continue;
      if (pattern == "*" || archive_name_match(pattern.c_str(), e.name.c_str()) ||
          archive_name_match(pattern.c_str(), archive_member_base(e.name.c_str())))
        out.push_back({archive + "#" + e.name, true});
    }
    // Say so rather than play nothing without a word.
    if (out.size() == before && archive_report) {
      std::string text = pattern == "*" ? archive + ": No members in the archive"
                                        : archive + "#" + pattern + ": No such member in the archive";
      archive_report(text.c_str());
    }
  }

  std::set<std::pair<dev_t, ino_t>> listed_;

  void directory(const std::string& dir, const std::string& pattern, int depth) {
    if (depth >= MAX_DIRECTORY_DEPTH) return;
    if (!listed_.insert(identity(dir)).second) return;
    std::string base;
    std::string listing = dir;
    if (!is_separator(listing.back()) && strncasecmp(listing.c_str(), "dir:", 4) != 0)
      listing += '/';
    for (const std::string& entry : list_directory(listing, &base)) {
      if (pattern != "*" && !archive_name_match(pattern.c_str(), entry.c_str())) continue;
      std::string path = join(base, entry);
      if (is_directory(path)) {
        directory(path + "/", "*", depth + 1);
      } else {
        expand(path, true, depth + 1);
      }
    }
  }
};

}  // namespace

bool archive_name_match(const char* pattern, const char* text) {
  if (!pattern || !text) return false;
  const char* p = pattern;
  const char* t = text;
  const char* star = nullptr;  // the pattern after the last '*'
  const char* resume = nullptr;
  while (*t) {
    if (*p == '*') {
      while (*p == '*') ++p;
      star = p;
      resume = t;
      continue;
    }
    const char* next = nullptr;
    if (*p && element_matches(p, static_cast<unsigned char>(*t), &next)) {
      p = next;
      ++t;
      continue;
    }
    if (!star) return false;
    p = star;
    t = ++resume;
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

std::vector<ExpandedName> archive_expand_names(const std::vector<ExpandedName>& names,
                                               int* unmatched) {
  Expander x;
  if (unmatched) *unmatched = 0;
  for (const ExpandedName& n : names) {
    if (n.name.empty()) continue;
    size_t before = x.out.size();
    x.expand(n.name, n.derived, 0);
    if (x.out.size() == before && unmatched) ++*unmatched;
  }
  return std::move(x.out);
}
