/*
 * Filters arguments down to songs, then plays a list by index until it ends or the user quits. The
 * result of each play call picks the next index, and the list is measured again after each file
 * because it may have changed meanwhile.
 */
#include "interfaces/curses_play_list.h"

#include <cstring>

#include "common/commands.h"
#include "common/messages.h"
#include "interfaces/curses_services.h"

std::vector<std::string> playable_files(int count, char** names) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    if (!name) continue;
    if (std::strcmp(name, "-") == 0 || screen_services.is_song_file(name)) {
      out.emplace_back(name);
    } else {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: Not a midi file (Ignored)", name);
    }
  }
  return out;
}

int run_file_list(FileList& list, const std::function<int()>& chosen, uint32_t option_flags) {
  if (list.empty()) return 0;
  const bool loop = option_flags & IFLAG_LOOP;
  int i = 0;
  for (;;) {
    list.set_current(i);
    // The list may change while the file plays; the name is kept apart.
    std::string name = list.name(i);
    int32_t result = screen_services.play_file(name.c_str());
    int last = list.size() - 1;
    switch (result) {
      case CMD_QUIT:
        return 0;
      case CMD_PREVIOUS_FILE:
        // Going back from the first file wraps to the last one when looping and otherwise plays
        // the first again.
        if (i > 0) i--;
        else i = loop ? last : 0;
        break;
      case CMD_LOAD_FILE: {
        int picked = chosen ? chosen() : -1;
        // Without a valid pick the index stays put, so the same file starts again.
        if (picked >= 0 && picked <= last) i = picked;
        break;
      }
      default:
        // Any result not named above moves on to the next file.
        if (i < last) {
          i++;
        } else if (loop && !list.has_stdin()) {
          if (option_flags & IFLAG_RANDOM) list.shuffle();
          i = 0;
        } else {
          screen_services.audio_flush(false);
          return 0;
        }
        break;
    }
  }
}
