// The GUS patch loader: reads a GF1 patch file into an Instrument of kind
// KIND_PATCH, with signed 16-bit waveforms, 20.12 loop points and envelope
// and LFO settings converted for the output rate and control ratio.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/output_format.h"
#include "instruments/instrument.h"

// The per-element options of a patch, as a tone-bank element gives them.
// -1 means "not given" in every field.
//   pan            0..127 (masked to 7 bits)
//   amp            amplification percent; replaces the automatic gain
//   note           fixed note played for every key (drums)
//   strip_loop     0 keep, 1 strip the loop and sustain
//   strip_envelope 0 keep, 1 strip, -1 automatic (decided per sample)
//   strip_tail     1 cut the sample at its loop end
// The patch cache keys its nodes by name and these six values, after
// resolve_patch_options.
struct PatchOptions {
  int32_t pan = -1;
  int32_t amp = -1;
  int32_t note = -1;
  int32_t strip_loop = -1;
  int32_t strip_envelope = -1;
  int32_t strip_tail = -1;

  bool operator==(const PatchOptions&) const = default;
};

// The options a load uses.  `element` null (the default instrument): nothing
// given, loops, envelopes and tails kept.  Otherwise the element's values,
// where a drum set fills an unset note with the drum key (`program`) and
// unset loop and envelope choices with "strip".
PatchOptions resolve_patch_options(const PatchOptions* element, bool is_drum, int program);

// What the conversion of envelopes, LFOs and waveforms depends on.
struct PatchConversion {
  int32_t output_rate = 44100;     // the output's rate
  int32_t control_ratio = 44;      // output samples per control step, 1..255
  bool fast_decay = false;         // -f: envelope rates doubled
  int32_t modify_release_ms = 0;   // -R: release time in ms, 0 = off
  bool antialiasing = false;       // -a: filter waveforms for the output rate
};

// The conversion for the output's rate and control ratio, with fast_decay,
// modify_release_ms and antialiasing from the settings record.
PatchConversion patch_conversion(const OutputFormat& output);

// Shows the progress line of one load: "%s: %s" (description, name) when a
// description is given, else "Loading instrument %s".  load_patch shows it
// itself; a patch cache shows it before reporting " * Cached".
void show_patch_progress(const char* name, const char* description);

// Loads the patch file `name` through the search path (trying `name`.pat
// when `name` is not found), with options already resolved.  `description`
// (may be null) labels the progress line, e.g. "Tonebank 0 25".  Returns
// null after its messages when the file is missing or unusable.
std::unique_ptr<Instrument> load_patch(const char* name, const PatchOptions& options,
                                       const char* description,
                                       const PatchConversion& conversion);

// Parses patch bytes already in memory (tests, fuzzing, load_patch itself).
// `name` appears in the messages.
std::unique_ptr<Instrument> load_patch_from_bytes(std::span<const uint8_t> bytes,
                                                  const char* name,
                                                  const PatchOptions& options,
                                                  const PatchConversion& conversion);

// The conversions of one sample's envelope and LFO bytes, apart so that they
// can be checked on their own.  Results saturate to the envelope level range
// (0..ENVELOPE_LEVEL_MAX) or to int32 where 32 bits cannot hold them.
int32_t patch_envelope_rate(uint8_t rate_byte, const PatchConversion& conversion);
int32_t patch_release_rate(const PatchConversion& conversion);  // -R stage 3
int32_t patch_tremolo_sweep(uint8_t sweep, const PatchConversion& conversion);
int32_t patch_tremolo_phase(uint8_t rate, const PatchConversion& conversion);
int32_t patch_vibrato_period(uint8_t rate, const PatchConversion& conversion);
int32_t patch_vibrato_sweep(uint8_t sweep, int32_t vib_period,
                            const PatchConversion& conversion);
