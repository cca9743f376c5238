// How the song loader reaches the module readers (readers/song_hooks.h).
#pragma once

#include <cstdint>
#include <span>

// 701 for a file that a MOD reader recognises, 705 for one that another
// module reader recognises, 0 otherwise: by its bytes, whatever its name
// (the name only decides between readers that both accept the file).  With
// no bytes, by the name alone: its extension or Amiga-style prefix ("mod.x"),
// without regard to case.
int module_kind(std::span<const uint8_t> file, const char* filename);

// Installs module_kind, load_module and module_title into song_hooks.
void install_module_hooks();
