// Finding the WRD script of a song, the reader's options and its data
// directories.
#include "wrd/wrd_reader.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "common/trace_queue.h"
#include "readers/event_list.h"
#include "readers/song_hooks.h"
#include "readers/song_info.h"
#include "streams/files.h"
#include "wrd/wrd_tracer.h"

WrdReaderState wrd_reader;

namespace {

constexpr int MAX_OPTION_ITEMS = 32;

// Splits "key=value" at the first '='. Without one, substr(0, npos) makes the whole item the key
// and the value is empty, so "d" means level 0 and a bare "F" clears the forced script. A later
// item replaces an earlier one, except "p", which collects directories in order without
// duplicates. Unknown keys are ignored.
void apply_option(std::string_view item) {
  const size_t eq = item.find('=');
  const std::string_view key = item.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string value = has_value ? std::string(item.substr(eq + 1)) : std::string();
  if (key == "d") {
    wrd_reader.quirk_level = has_value ? std::atoi(value.c_str()) : 0;
  } else if (key == "f") {
    wrd_reader.fallback_script = value;
  } else if (key == "F") {
    wrd_reader.forced_script = value;
  } else if (key == "p") {
    if (!value.empty() &&
        std::find(wrd_reader.option_dirs.begin(), wrd_reader.option_dirs.end(), value) ==
            wrd_reader.option_dirs.end())
      wrd_reader.option_dirs.push_back(value);
  }
}

// Each -WR text is split at ',' and ';' into at most 32 items.
void read_options() {
  wrd_reader.options_read = true;
  for (const std::string& text : settings.wrd_options) {
    int items = 0;
    size_t start = 0;
    // The loop runs one past the last character so that the end of the text closes the final item.
    // Empty items count towards the limit but are not applied: "d=1,,p=x" uses up three.
    for (size_t i = 0; i <= text.size() && items < MAX_OPTION_ITEMS; ++i) {
      if (i == text.size() || text[i] == ',' || text[i] == ';') {
        if (i > start) apply_option(std::string_view(text).substr(start, i - start));
        ++items;
        start = i + 1;
      }
    }
  }
}

// The order is that of the list: option directories, then the archive prefix, then the song's
// directory. Both cuts keep their last character, so "songs/a.zip#b.mid" adds "songs/a.zip#" and a
// member name can be appended directly.
void rebuild_data_dirs(const std::string& song_name) {
  wrd_reader.data_dirs.clear();
  for (const std::string& d : wrd_reader.option_dirs) add_wrd_data_dir(d);
  if (size_t hash = song_name.find('#'); hash != std::string::npos)
    add_wrd_data_dir(song_name.substr(0, hash + 1));
  if (const char* sep = last_path_separator(song_name.c_str()))
    add_wrd_data_dir(song_name.substr(0, static_cast<size_t>(sep - song_name.c_str()) + 1));
}

using FileHandle = std::unique_ptr<OpenedFile, OpenedFileCloser>;

// An empty name opens nothing, which is how a song without an extension passes through
// read_wrd_script.
FileHandle open_script(const std::string& name, NameSource source) {
  if (name.empty()) return nullptr;
  return FileHandle(open_stream_file(name.c_str(), 0, 1, source));
}

// The whole script, up to the size limit.
std::vector<uint8_t> read_all(OpenedFile* file, const std::string& name) {
  std::vector<uint8_t> bytes;
  constexpr size_t CHUNK = 64 * 1024;
  while (bytes.size() < WRD_MAX_SCRIPT_BYTES) {
    const size_t want = std::min(CHUNK, WRD_MAX_SCRIPT_BYTES - bytes.size());
    const size_t at = bytes.size();
    bytes.resize(at + want);
    const long got = stream_read(file->stream, bytes.data() + at, static_cast<long>(want));
    // Shrinks to what arrived, since a read may return less than asked. A read error ends the loop
    // like the end of the file, keeping the bytes read before it.
    bytes.resize(at + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0) return bytes;
  }
  // Reached only with the buffer at the limit; one more byte tells a longer file from one that
  // fits exactly.
  uint8_t probe;
  if (stream_read(file->stream, &probe, 1) > 0)
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "WRD: %s: only the first %zu bytes are read",
                terminal_safe(name).c_str(), WRD_MAX_SCRIPT_BYTES);
  return bytes;
}

}  // namespace

void add_wrd_data_dir(const std::string& directory) {
  auto& dirs = wrd_reader.data_dirs;
  if (std::find(dirs.begin(), dirs.end(), directory) == dirs.end()) dirs.push_back(directory);
}

std::string wrd_script_name(const std::string& song_name) {
  const size_t dot = song_name.rfind('.');
  if (dot == std::string::npos) return std::string();
  // A '.' in a directory name is no extension.
  if (const char* sep = last_path_separator(song_name.c_str());
      sep && static_cast<size_t>(sep - song_name.c_str()) > dot)
    return std::string();
  // "song.MID" gives "song.WRD", "song.mid" gives "song.wrd"; a name ending in '.' has no letter
  // to follow and gets "wrd".
  const char first = dot + 1 < song_name.size() ? song_name[dot + 1] : '\0';
  return song_name.substr(0, dot + 1) + (first >= 'A' && first <= 'Z' ? "WRD" : "wrd");
}

int read_wrd_script() {
  if (!wrd_reader.options_read) read_options();
  const SongInfo* info = song_reader.info;
  const std::string song_name = info ? info->filename : std::string();
  rebuild_data_dirs(song_name);

  std::string opened_name;
  FileHandle file;
  // A forced script replaces the song's own name, which is then not tried at all; the fallback
  // below serves both cases.
  if (!wrd_reader.forced_script.empty()) {
    opened_name = wrd_reader.forced_script;
    file = open_script(opened_name, NAME_FROM_USER);
  } else {
    opened_name = wrd_script_name(song_name);
    // Named after the song, never typed by the user: never a command.
    file = open_script(opened_name, NAME_DERIVED);
  }
  if (!file && !wrd_reader.fallback_script.empty()) {
    opened_name = wrd_reader.fallback_script;
    file = open_script(opened_name, NAME_FROM_USER);
  }
  if (!file) {
    // With nothing opened, both names are dropped, so later songs look just for a script of their
    // own until the options are read again.
    wrd_reader.forced_script.clear();
    wrd_reader.fallback_script.clear();
    return 0;
  }
  const std::vector<uint8_t> script = read_all(file.get(), opened_name);
  file.reset();
  // Without song information the divisions are passed as 0, which ScriptReader counts as 1.
  read_wrd_script_data(script, info ? info->divisions : 0);
  return 1;
}

void wrd_reader_reset() { wrd_reader = WrdReaderState{}; }

void install_wrd_reader() {
  song_hooks.read_wrd_script = read_wrd_script;
  trace_sources.wrd_command = wrd_hook;
}
