/*
 * Supplies the default functions behind the screen interfaces' service table, so its slots can be
 * called before an engine or driver installs its own. The small ones read the settings, the audio
 * queue, the song info or the MIDI system state. The larger ones run a play list, recognise a song
 * by its first bytes, expand a directory and match wildcards. Callers go through the writable
 * table, and reset_screen_services copies the constant defaults back over it.
 */
#include "interfaces/curses_services.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/commands.h"
#include "common/memory.h"
#include "common/output_format.h"
#include "common/plain_interface.h"
#include "common/settings.h"
#include "output/audio_queue.h"
#include "readers/event_list.h"
#include "readers/song_hooks.h"
#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "readers/system_mode.h"
#include "streams/files.h"

namespace {

// The error result makes run_list_in_order step on, so a list still comes to its end with no
// player installed.
int32_t no_play_file(const char*) { return CMD_ERROR; }

// The program's default runner once one is installed; until then the same
// order by hand: forward, back on CMD_PREVIOUS_FILE, stop on quit.
int run_list_in_order(int count, char** names) {
  if (plain_play_list_runner) return plain_play_list_runner(count, names);
  if (count <= 0) return 0;
  int i = 0;
  for (;;) {
    int32_t result = screen_services.play_file(names[i]);
    if (result == CMD_QUIT) return 0;
    if (result == CMD_PREVIOUS_FILE) {
      // The first file has none before it, so i stays 0 and that file is played again.
      if (i > 0) i--;
      continue;
    }
    // Other results, CMD_ERROR included, move on to the next file.
    if (i < count - 1) {
      i++;
      continue;
    }
    screen_services.audio_flush(false);
    return 0;
  }
}

int32_t flush_audio(bool discard) { return audio_queue_flush(discard); }
int32_t default_rate() { return OutputFormat{}.rate; }
int32_t settings_amplification() { return settings.amplification; }
int32_t settings_voice_limit() { return settings.voice_limit; }
int32_t current_system_mode() { return midi_system.system_mode; }
uint32_t current_drum_channels() { return midi_system.drum_channel_set; }
const char* title_of(const char* name) { return song_title(name, NAME_DERIVED); }
int manufacturer_of(const char* name) {
  const SongInfo* info = name ? find_song_info(name, false) : current_song_info();
  return info ? info->manufacturer_id : 0;
}
int32_t current_max_channel() {
  const SongInfo* info = current_song_info();
  return info ? info->max_channel : -1;
}
// The option parser is the driver's; until it installs its own, no -E text
// applies.
int no_extension_option(const char*) { return -1; }

}  // namespace

bool simple_wildcard_match(const char* pattern, const char* text) {
  // Iterative match with one backtracking point for the last '*'.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    // Tested before equality, so a '*' in the text cannot use up the pattern's star as a literal.
    if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (*pattern == '?' || *pattern == *text) {
      pattern++;
      text++;
    } else if (star) {
      // The last star takes one more character and the rest is tried again: "*ab" on "aab" fails
      // at the second 'a', then matches from index 1.
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == '\0';
}

bool song_file_signature(const char* name) {
  if (!name || !*name) return false;
  if (std::strcmp(name, "-") == 0) return true;
  if (song_hooks.module_kind && song_hooks.module_kind({}, name) != 0) return true;
  // A command the user typed ("command |") is not run just to look at it.
  if (name[std::strlen(name) - 1] == '|') return true;
  std::unique_ptr<OpenedFile, OpenedFileCloser> file(open_stream_file(name, 1, 0));
  if (!file) return false;
  // Room for 128 header bytes and a 4-byte magic. In a 10-byte file the checks at 128 need n >=
  // 132, so they fail before touching unread bytes.
  unsigned char head[132];
  long n = file_read(file.get(), head, 1, sizeof head);
  auto starts = [&](long at, const char* magic) {
    return n >= at + 4 && std::memcmp(head + at, magic, 4) == 0;
  };
  if (starts(0, "MThd") || starts(0, "RCM-") || starts(0, "COME")) return true;
  // A 128-byte MacBinary header in front of the song.
  return n > 0 && head[0] == 0 && (starts(128, "MThd") || starts(128, "RCM-") ||
                                   starts(128, "COME"));
}

std::vector<std::string> expand_plain_name(const char* name) {
  std::vector<std::string> out;
  if (!name || !*name) return out;
  struct stat st;
  if (stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string dir = name;
    if (dir.back() != '/') dir += '/';
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(name), closedir);
    if (!d) return out;
    while (dirent* e = readdir(d.get())) {
      // Skips "." and ".." along with hidden entries.
      if (e->d_name[0] == '.') continue;
      std::string path = dir + e->d_name;
      struct stat entry;
      if (stat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) out.push_back(path);
    }
    // readdir promises no order; sorting by bytes makes the list repeatable, with "B.mid" before
    // "a.mid".
    std::sort(out.begin(), out.end());
    return out;
  }
  // A name that is not a directory is passed on unchanged, even if nothing by that name exists.
  out.emplace_back(name);
  return out;
}

// Constant-initialised, so it holds the defaults before any start-up code runs.
constexpr ScreenServices DEFAULT_SERVICES{
    no_play_file,
    run_list_in_order,
    flush_audio,
    default_rate,
    audio_queue_soft_samples,
    audio_queue_queued_samples,
    audio_queue_capacity_samples,
    settings_amplification,
    settings_voice_limit,
    current_system_mode,
    current_drum_channels,
    title_of,
    manufacturer_of,
    current_max_channel,
    event_text,
    song_file_signature,
    no_extension_option,
    expand_plain_name,
    simple_wildcard_match,
  };

// The defaults above are matched to slots by position, so they must follow the member order of
// ScreenServices. Swapping two of the same type, such as amplification and voice limit, would
// still compile.
ScreenServices screen_services = DEFAULT_SERVICES;

void reset_screen_services() { screen_services = DEFAULT_SERVICES; }
