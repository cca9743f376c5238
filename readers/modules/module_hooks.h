// How the song loader reaches the module readers (readers/song_hooks.h).
#pragma once

// 701 for a ".mod" name, 705 for the other module extensions, 0 otherwise
// (extensions compared without regard to case).
int module_kind(const char* filename);

// Installs module_kind, load_module and module_title into song_hooks.
void install_module_hooks();
