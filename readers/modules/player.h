// The tracker module player: runs a loaded module tick by tick as a real-time
// player would and writes what its 32 voices do into the event list (see
// player_bridge.h), with the module's samples installed as special patches.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/output_format.h"
#include "readers/modules/module.h"
#include "readers/modules/player_rules.h"

// Songs stop after this much playing time even when their jumps and loops
// would go on (nested pattern loops can multiply without an end in sight).
constexpr int64_t MODULE_MAX_PLAY_SECONDS = 2 * 3600;

struct ModulePlayResult {
  int32_t ticks = 0;           // player ticks run
  int64_t microseconds = 0;    // their playing time
  bool stopped = false;        // cut short by the event limit or the time bound
};

// Plays `module` (kind 701 or 705) into the event list prepared by the song
// loader: set-up events, tempo, notes, bends, expression and pan, and the
// final all-notes-off.  The samples must be installed already; `numbers`
// gives each sample's special patch (0 none); `rules` says whose tracker's
// rules apply.
ModulePlayResult play_module(Module& module, int kind, std::span<const int> numbers,
                             const PlaybackRules& rules = {});

class ModuleBridge;
// Runs `tick` (one player tick; false when the song has ended) once a bridge
// tick until the song ends, the event list is full or the time bound is
// reached; `bpm` gives the tempo the tick ran at.  Then all notes off.
ModulePlayResult play_ticks(ModuleBridge& bridge, const std::function<bool()>& tick,
                            const std::function<int()>& bpm);

// The song loader's module entry: loads the file as a module (at most 32
// channels), records `kind` as the song's file type and the module's name as
// its title, installs the samples (converted for the output's rate), plays
// the song into the prepared event list.  0 on success, 1 when the file is no
// module it can read (after a message when a reader recognised it).
int load_module(std::span<const uint8_t> file, int kind, const OutputFormat& output);
