// The "List MIDI event" output mode: renders nothing, and reports at the end
// of each song which tone-bank programs and drum-set notes it used, when each
// was first played and how often.
#pragma once

#include <cstdint>

// The bank and program state the lister keeps for each of the 32 channels.
struct ListChannel {
  int32_t bank_msb = 0;
  int32_t bank_lsb = 0;
  int32_t bank = 0;
  int32_t program = 0;
  int32_t map_id = 0;
};

// The program-change rule belongs to the engine, which installs it here; it
// updates the record (and the working drum set) as playing a program change
// would.  Without it a program change only sets the program.
extern void (*list_program_change)(int channel, int program, ListChannel* record);

// First use (sample time, -1 never) and note-on counts of one song so far,
// [bank][program] for tone banks and [bank][note] for drum sets.
struct ListUsage {
  int64_t tone_first[128][128];
  int64_t drum_first[128][128];
  int32_t tone_count[128][128];
  int32_t drum_count[128][128];
  ListChannel channels[32];
};
const ListUsage& list_mode_usage();
