// What the engine asks of the tone banks, drum sets and special patches,
// gathered in one place so that the channel and playback code need not see
// the instrument tables' own types.
#pragma once

#include <cstdint>

#include "common/output_format.h"

struct AlternateAssignGroup;
struct PlayCommand;

// The exclusive-group list of drum set `set`, or of drum set 0 when that set
// or its list does not exist (null when neither has one).
AlternateAssignGroup* drum_set_alternates(int set);
// The configured name of tone bank `bank`'s program, passed through the
// instrument map; bank 0's when the bank or its slot has no name; "" when
// neither has one.
const char* program_label(int map_id, int bank, int program);
// The SoundFont preset (font bank, preset) of the instrument loaded for a
// melodic program, passed through the instrument map; false when none is
// loaded or it does not come from a SoundFont.
bool program_font_preset(int map_id, int bank, int program, int* font_bank, int* font_preset);
// Null when the patch does not exist or has no name.
const char* special_patch_name(int number);
void set_special_patch_offset(int number, int32_t offset);

// The output that instruments are loaded for from now on.
void set_instrument_output(const OutputFormat& output);
// Loads every instrument the song marked; an end command polled meanwhile is
// stored in *command.
void preload_song_instruments(int32_t* command);
void unmark_instruments();
void release_song_instruments(int reload_default);
// Between songs: lets the SoundFont layers read on demand go when they hold
// more than a few MiB, so that a long play list from a large bank does not
// keep every layer it ever played.
void forget_song_layer_data();
void release_special_patches();
// Called after a note loaded an instrument while playing.
void after_instrument_loads(void (*action)());
