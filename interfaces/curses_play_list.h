// The full-screen interface's own play-list runner: files are played in list
// order, and the list may grow (the "MIDI File:" prompt) or be jumped in
// ("Jump:", Enter in the list view) while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interfaces/curses_file_list.h"

// The arguments that can be played, in order; each other one is reported as
// "%s: Not a midi file (Ignored)".  "-" (standard input) is always kept.
std::vector<std::string> playable_files(int count, char** names);

// Plays the list until it ends or the user quits.  `chosen` gives the entry
// picked for CMD_LOAD_FILE (-1: none).  With IFLAG_LOOP the list starts again
// after its last file (unless it reads standard input), reshuffled with
// IFLAG_RANDOM.
int run_file_list(FileList& list, const std::function<int()>& chosen, uint32_t option_flags);
