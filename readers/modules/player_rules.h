// How the tracker behind a module's format plays it, where trackers differ:
// the rate at which the middle period plays a sample, and whose effect and
// song-flow rules apply.  Taken from the reader that read the file.
#pragma once

#include <cstdint>
#include <span>

#include "readers/modules/module.h"

struct ModuleLoader;

enum class TrackerFamily : uint8_t {
  PROTRACKER,     // Amiga formats: MOD, OctaMED, Oktalyzer
  FASTTRACKER,    // XM
  SCREAMTRACKER,  // S3M, STM, STX
  IMPULSE,        // IT
  OTHER,
};

struct PlaybackRules {
  TrackerFamily family = TrackerFamily::OTHER;
  // The sample rate at period 1712 (MIDI note 36 of the bridge): the Amiga's
  // PAL clock gives 8287 Hz; the PC trackers tune their middle C to 8363 Hz.
  int32_t middle_rate = 8363;
  // How far the channels' default pans reach to the sides, in 1/256: the
  // Amiga formats' hard left and right channels are mixed half way in.
  int default_separation = 256;
  // The level of one channel at full volume, as a share of full scale
  // (divided between the sides by its pan): the trackers mix quieter the
  // more channels they mix, or by a level the file gives.
  double mix_level = 0.375;
  // A gain on every sample, for a level the channels' main volume (at most
  // 127) cannot reach.
  double sample_gain = 1.0;
  // Most effects share one parameter memory (Scream Tracker 3).
  bool shared_memory = false;
  // An Impulse Tracker file with the old (Scream Tracker) effects.
  bool old_effects = false;
  // An Impulse Tracker file with "compatible Gxx" (header flags bit 5).
  bool compatible_gxx = false;
  // One pattern loop for all channels (Scream Tracker 3's own files, Digital
  // Tracker): one loop row, row 0 at first, and one count.  Scream Tracker
  // also starts the loop row at row 0 in every new pattern and moves it past
  // a loop that ends.
  bool global_pattern_loop = false;
  bool loop_row_moves_on = false;
  // A loop jump wins over a jump or break on its row.
  bool loop_wins_over_jump = false;
  // The first row delay of a row counts, not the last.
  bool first_row_delay = false;
  // Slides stop at the Amiga's periods 113 and 856 (four-channel MODs, S3M
  // files that ask for it).
  bool amiga_slide_limits = false;
  // ProTracker's sample swap: an instrument number without a note changes
  // the sample at the end of its loop (four-channel MODs).
  bool sample_swap = false;
  // An instrument number of an empty sample silences the channel at once
  // (the other MOD trackers).
  bool empty_sample_cuts = false;
  // The highest speed (ticks a row) a speed command sets.
  int highest_speed = 32;
  // The highest speed of the song's header.
  int highest_initial_speed = 32;
  // The lowest and highest period the tracker plays (0: no limit of its own).
  int32_t lowest_period = 0, highest_period = 0;
  // The output rate the trackers' mixers would run at: a tick lasts a whole
  // number of its samples, rate x 2.5 / BPM truncated (0: 2.5 / BPM exactly).
  int32_t tick_rate = 0;
};

// The rules for a module read by `reader` (null: the defaults) from `file`.
PlaybackRules playback_rules(const ModuleLoader* reader, const Module& module,
                             std::span<const uint8_t> file);
