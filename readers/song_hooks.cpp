/*
 * Holds the replaceable table of functions through which the song loader reaches its other
 * readers; it starts as the defaults and a reset restores them.
 */
#include "readers/song_hooks.h"

#include "common/messages.h"
#include "readers/event_list.h"
#include "readers/recomposer.h"

namespace {
int no_module_kind(std::span<const uint8_t>, const char*) { return 0; }
// Here 1 means failure, unlike the zeros around it.
int no_module(std::span<const uint8_t>, int, const OutputFormat&) { return 1; }
bool no_module_title(std::span<const uint8_t>, const char*, std::string*) { return false; }
int no_wrd_script() { return 0; }

constexpr SongReaderHooks DEFAULTS = {
    read_recomposer, no_module_kind, no_module, no_module_title, no_wrd_script,
};
}  // namespace

SongReaderHooks song_hooks = DEFAULTS;

void reset_song_hooks() { song_hooks = DEFAULTS; }
