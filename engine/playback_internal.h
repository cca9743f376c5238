// What the playback loop's files share beyond the engine record: the start
// system mode and the PCM-file reader.
#pragma once

#include <cstdint>

// The system mode a song starts in, as the song readers chose it.
void select_default_system_mode();
// render_block for a PCM file: n frames from the file at the write position.
void read_pcm_block(int32_t n);
