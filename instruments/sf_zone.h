// What a SoundFont voice plays by: the merged generator values of its
// layer, and its modulators (the standard's defaults, those of the
// instrument zones replacing them, those of the preset zones added).  The
// builder makes one zone per layer; the engine evaluates it per voice.
#pragma once

#include <cstdint>
#include <vector>

#include "instruments/sf_reader.h"

constexpr int SF_ZONE_GENERATORS = 59;

// Fields of a modulator source (SoundFont 2, section 8.2).
constexpr uint16_t SF_SOURCE_INDEX = 0x007F;
constexpr uint16_t SF_SOURCE_CC = 0x0080;        // index is a MIDI controller
constexpr uint16_t SF_SOURCE_NEGATIVE = 0x0100;  // maximum to minimum
constexpr uint16_t SF_SOURCE_BIPOLAR = 0x0200;   // -1..1 instead of 0..1
constexpr int SF_SOURCE_TYPE_SHIFT = 10;         // 0 linear, 1 concave, 2 convex, 3 switch

// General controller sources (index without SF_SOURCE_CC).
enum SoundFontGeneralSource : int {
  SF_SOURCE_NONE = 0,
  SF_SOURCE_VELOCITY = 2,
  SF_SOURCE_KEY = 3,
  SF_SOURCE_POLY_PRESSURE = 10,
  SF_SOURCE_CHANNEL_PRESSURE = 13,
  SF_SOURCE_PITCH_WHEEL = 14,
  SF_SOURCE_BEND_RANGE = 16,
  SF_SOURCE_LINK = 127,
};

constexpr uint16_t SF_TRANSFORM_ABSOLUTE = 2;

// A destination with this bit set is another modulator of the same list
// (by its index), whose source is SF_SOURCE_LINK: a linked modulator.
constexpr uint16_t SF_DESTINATION_LINK = 0x8000;
constexpr uint16_t SF_LINK_INDEX = 0x7FFF;

struct SoundFontZone {
  // Generator values, the preset's added to the instrument's (ranges and
  // indexes as the builder keeps them).
  int32_t gen[SF_ZONE_GENERATORS] = {};
  std::vector<SoundFontModulator> modulators;
  int16_t root_key = 60;      // the key at which the sample sounds its pitch
  double amp = 1.0;           // the font's amp= factor
  bool filter = true;         // cutoff=0: no low-pass
  bool resonance = true;      // reso=0: the low-pass without resonance
};

// The standard's default modulators (version 2.04): velocity to attenuation
// and to filter cutoff, channel pressure and the modulation wheel to
// vibrato depth, volume, expression and pan, the effect sends, and the
// pitch wheel scaled by its range.
const std::vector<SoundFontModulator>& default_modulators();

// Zone modulators replacing identical ones of `list` (a local zone over
// its global zone, instrument zones over the defaults); others join it.
// Linked modulators always join, with their links renumbered to their
// places in `list`; broken links (out of the zone, in a loop, onto a
// modulator whose source is not the link, no feeder) are left out.
void replace_modulators(std::vector<SoundFontModulator>& list,
                        const std::vector<SoundFontModulator>& zone);
// Preset-level modulators: an identical one adds its amount, others join.
void add_modulators(std::vector<SoundFontModulator>& list,
                    const std::vector<SoundFontModulator>& preset);
