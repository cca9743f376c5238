#include "driver/playlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "common/process_state.h"
#include "common/memory.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/system.h"
#include "streams/archive.h"
#include "streams/files.h"
#include "streams/url_stream.h"

namespace {

constexpr int MAX_DEPTH = 16;
// Lists that name other lists several times each multiply: sixteen files of
// eight lines give 8^16 openings without any loop.  Past this many openings
// in one expansion it is treated as a loop.
constexpr int MAX_LIST_OPENINGS = 65536;
constexpr const char* PLAY_LIST_EXTENSIONS = ".m3u.pls.asx.M3U.PLS.ASX";

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

struct Expansion {
  StringList result;
  std::vector<bool> derived;  // per entry of `result`
  std::vector<FileIdentity> open_lists;
  bool loop_reported = false;
  bool full = false;
  int openings = 0;
};

void report_loop(Expansion& x) {
  if (x.loop_reported) return;
  x.loop_reported = true;
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "Probable loop in playlist files");
}

// The device and inode of a local file named as the file opener would find
// it (the name itself, then along the search path).
bool identify(const char* name, FileIdentity* id) {
  if (strncasecmp(name, "file:", 5) == 0) name += 5;
  struct stat st;
  auto try_path = [&](const std::string& path) {
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *id = FileIdentity{st.st_dev, st.st_ino};
    return true;
  };
  if (try_path(name)) return true;
  if (name[0] == '/' || name[0] == '\\') return false;
  for (const std::string& dir : search_path_dirs()) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    if (try_path(path + name)) return true;
  }
  return false;
}

// Names longer than this cannot be opened anyway; the rest of such a line
// is read and dropped, so a list without line ends costs no memory.
constexpr size_t LINE_KEPT = 65536;

// Reads one whole line, however long; false at the end of the input.
bool read_whole_line(UrlStream* stream, std::string* line) {
  line->clear();
  char chunk[1024];
  bool any = false;
  while (char* got = stream_gets(stream, chunk, sizeof chunk)) {
    any = true;
    size_t n = std::strlen(got);
    if (line->size() < LINE_KEPT) line->append(got, std::min(n, LINE_KEPT - line->size()));
    if (n > 0 && got[n - 1] == '\n') break;
    if (n == 0) break;
  }
  return any;
}

void append(Expansion& x, const char* name, bool derived) {
  if (x.full) return;
  if (!string_list_append(&x.result, name, std::strlen(name))) {
    x.full = true;
    return;
  }
  x.derived.push_back(derived);
}

void expand_name(Expansion& x, const char* name, bool derived, int depth) {
  if (depth >= MAX_DEPTH) {
    report_loop(x);
    return;
  }
  if (!is_play_list_name(name)) {
    append(x, name, derived);
    return;
  }
  if (++x.openings > MAX_LIST_OPENINGS) {
    report_loop(x);
    return;
  }
  const char* file_name = name[0] == '@' ? name + 1 : name;
  FileIdentity id{};
  bool known = identify(file_name, &id);
  if (known && std::find(x.open_lists.begin(), x.open_lists.end(), id) != x.open_lists.end()) {
    report_loop(x);
    return;
  }
  OpenedFile* opened =
      open_stream_file(file_name, 1, 1, derived ? NAME_DERIVED : NAME_FROM_USER);
  if (!opened) return;
  std::unique_ptr<OpenedFile, OpenedFileCloser> file(opened);
  if (known) x.open_lists.push_back(id);
  std::string line;
  while (read_whole_line(file->stream, &line)) {
    if (line.empty() || line[0] == '\n' || line[0] == '\r') continue;
    size_t cut = line.find_first_of(std::string("\r\n\0", 3));  // a zero byte ends it too
    if (cut != std::string::npos) line.resize(cut);
    if (line.empty()) continue;
    expand_name(x, line.c_str(), true, depth + 1);
  }
  if (known) x.open_lists.pop_back();
}

}  // namespace

bool is_play_list_name(const char* name) {
  if (!name || !*name) return false;
  if (name[0] == '@') return true;
  const char* dot = std::strrchr(name, '.');
  return dot && std::strstr(PLAY_LIST_EXTENSIONS, dot) != nullptr;
}

char** expand_play_list(char** names, int* count) {
  Expansion x;
  for (int i = 0; i < *count; ++i) expand_name(x, names[i], false, 0);
  *count = static_cast<int>(x.result.count);
  char** array = string_list_to_array(&x.result);
  if (!array) {
    *count = 0;
    return nullptr;
  }
  for (int i = 0; i < *count; ++i)
    if (x.derived[static_cast<size_t>(i)]) settings.derived_names.insert(array[i]);
  return array;
}

char** expand_archive_names(char** names, int* count) {
  std::vector<ExpandedName> in;
  for (int i = 0; i < *count; ++i) {
    bool derived = settings.derived_names.count(names[i]) != 0;
    in.push_back({names[i], derived});
  }
  int saved_flag = stream_report_flag;
  stream_report_flag = 1;
  int unmatched = 0;
  std::vector<ExpandedName> out = archive_expand_names(in, &unmatched);
  stream_report_flag = saved_flag;
  // A named archive or pattern that gives no song is a song not played.
  process_state.songs_failed += unmatched;

  StringList list;
  std::vector<bool> derived;
  for (const ExpandedName& n : out) {
    if (!string_list_append(&list, n.name.c_str(), n.name.size())) break;
    derived.push_back(n.derived);
  }
  // The old array goes away: its entries are no longer play-list names.
  for (int i = 0; i < *count; ++i) settings.derived_names.erase(names[i]);
  *count = static_cast<int>(list.count);
  char** array = string_list_to_array(&list);
  if (!array) {
    *count = 0;
    return nullptr;
  }
  for (int i = 0; i < *count; ++i)
    if (derived[static_cast<size_t>(i)]) settings.derived_names.insert(array[i]);
  return array;
}

std::vector<std::string> expand_typed_play_name(const char* name) {
  std::vector<std::string> result;
  if (!name || !*name) return result;
  std::string copy = name;
  char* one[] = {copy.data()};
  int count = 1;
  char** listed = expand_play_list(one, &count);
  std::vector<ExpandedName> in;
  for (int i = 0; listed && i < count; ++i) {
    ExpandedName n{listed[i], settings.derived_names.count(listed[i]) != 0};
    struct stat st;
    if (!n.name.empty() && n.name.back() != '/' && n.name.back() != '\\' &&
        stat(n.name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      n.name += '/';
    in.push_back(std::move(n));
    settings.derived_names.erase(listed[i]);
  }
  string_array_free(listed);
  for (ExpandedName& n : archive_expand_names(in)) {
    // The list these go to cannot tell derived names apart.
    if (n.derived && stream_kind_of_name(n.name.c_str(), NAME_FROM_USER) == STREAM_PIPE) continue;
    result.push_back(std::move(n.name));
  }
  return result;
}

void archive_warning(const char* text) {
  if (stream_report_flag) ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s", text);
}

void shuffle_names(char** names, int count) {
  for (int i = count; i >= 1; --i) {
    int j = random_int(i);
    std::swap(names[j], names[i - 1]);
  }
}

void sort_names(char** names, int count) {
  std::sort(names, names + count,
            [](const char* a, const char* b) { return path_compare(a, b) < 0; });
}
