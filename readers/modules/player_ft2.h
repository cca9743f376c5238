// FastTracker 2's replayer for XM modules (see player_ft2.cpp).
#pragma once

#include <span>

#include "readers/modules/module.h"
#include "readers/modules/player.h"
#include "readers/modules/player_rules.h"

// Plays `module` into the event list prepared by the song loader, as
// play_module does, by FastTracker 2's rules.
ModulePlayResult play_fasttracker(Module& module, std::span<const int> numbers,
                                  const PlaybackRules& rules);
