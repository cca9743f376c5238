// The plain ("dumb") interface: messages on standard output or standard error,
// no commands.  The reference implementation of the interface contract.
#pragma once

#include "common/messages.h"

extern ControlInterface dumb_interface;

// The default play-list runner is installed by the program at start-up (the
// plain interface knows nothing of the engine).
extern int (*plain_play_list_runner)(int count, char** names);

// The song text lookup used for lyrics (index -> stored text with its kind
// mark, or null); installed by the song reader.
extern const char* (*plain_song_text)(int index);

// The output rate in Hz, for the total playing time; installed by the program.
extern int (*plain_output_rate)();
