// Saving a copy of the song being played ("SaveAs>").
#pragma once

#include <string>

// Copies the song file, read through the file opener with decompression, to
// `target` in 512-byte blocks, framed by the messages "Save as %s..." and
// "Save as %s...Done".  Refuses to write over the song itself.  0, or -1
// after the error message "%s: %s".
int save_song_copy(const std::string& song, const std::string& target);
