// What the voice code needs from the rest of the program, in one place: the
// output format, the control rate, the tone banks, the display helpers of the
// playback loop and the audio queue.  The voice, envelope, mixer and
// resampler files reach other subsystems only through these functions.
#pragma once

#include <cstdint>
#include <span>

#include "instruments/instrument.h"

struct Channel;
struct Engine;

// The output rate in Hz and whether the output has one channel.
int32_t output_rate();
bool mono_output();
// Output samples per control step (-C, else rate / 1000 within 1..255).
int32_t control_ratio();
// The system mode in effect: 0 default, 1 GM, 2 GS, 3 XG.
int32_t current_system_mode();
bool channel_is_drum(int channel);

// The note frequencies in milli-Hz.
int32_t note_frequency(int note);

// The instrument for a note on; null when none plays.  (bank, program) go
// through the channel's instrument map first and are left as mapped.
const Instrument* note_instrument(int is_drum, int map_id, int* bank, int* program);
// Reads a sample's data when they are still in the file; false when the
// sample has none.
bool sample_data_ready(const Sample& sample);
// The instrument played for program -1, or null.
const Instrument* default_instrument_for_notes();
// The samples of special patch `id` and its start offset in frames; an empty
// span when the patch is not installed.
std::span<const Sample> special_patch_samples(int id, int32_t* sample_offset);
// Whether `other` is in the exclusive group of the channel's drum set that
// holds `key` (false when no group holds it).
bool exclusive_group_holds(const Channel& channel, int key, int other);
bool exclusive_group_exists(const Channel& channel, int key);
// The note timeout in seconds of the element that plays (bank, program), or
// of drum key `program` in drum set `bank`, falling back to bank 0 when the
// bank does not exist; 0 when none.
int note_timeout_seconds(int is_drum, int bank, int program);

// Display helpers of the playback loop.
void show_voice(const Engine& engine, int v);                       // the note display of one slot
void show_max_voices(const Engine& engine, int32_t limit);          // DISP_MAX_VOICES, traced
void show_panning(const Engine& engine, int channel, int panning);  // DISP_PANNING, traced

// The audio queue as the polyphony control sees it, in samples.
int32_t queued_audio_samples();
int32_t audio_capacity_samples();
