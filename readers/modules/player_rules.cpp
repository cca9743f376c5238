#include "readers/modules/player_rules.h"

#include <algorithm>
#include <cmath>

#include "readers/modules/module_formats.h"

namespace {

// The share of full scale that Scream Tracker's and Impulse Tracker's mixing
// volume byte gives: its value over 128 (the trackers' default is 48).
double header_mix_level(std::span<const uint8_t> file, size_t offset, uint8_t mask) {
  const int value = offset < file.size() ? (file[offset] & mask) : 0;
  return (value == 0 ? 48 : value) / 128.0;
}

}  // namespace

PlaybackRules playback_rules(const ModuleLoader* reader, const Module& module,
                             std::span<const uint8_t> file) {
  PlaybackRules rules;
  // The Amiga trackers and the players that follow them mix each channel at
  // 2/channels of full scale, but no lower than a quarter.
  const double by_channels = std::clamp(2.0 / std::max<int>(module.channel_count, 1), 0.25, 1.0);
  if (reader == &mod31_loader || reader == &mod15_loader || reader == &med_loader ||
      reader == &okt_loader) {
    rules.family = TrackerFamily::PROTRACKER;
    rules.middle_rate = 8287;
    rules.default_separation = 128;
    rules.mix_level = by_channels;
    rules.amiga_slide_limits =
        (reader == &mod31_loader || reader == &mod15_loader) && module.channel_count == 4;
    rules.sample_swap = reader == &mod31_loader && module.channel_count == 4;
    // Digital Tracker ("FA0x") and Octalyser ("CD61", "CD81") MODs.
    if (reader == &mod31_loader && file.size() > 1083) {
      const bool digital = file[1080] == 'F' && file[1081] == 'A' && file[1082] == '0';
      const bool octalyser = file[1080] == 'C' && file[1081] == 'D' && file[1083] == '1';
      rules.global_pattern_loop = digital;
      rules.loop_wins_over_jump = digital || octalyser;
    }
    rules.empty_sample_cuts = reader == &mod31_loader && !rules.sample_swap;
  } else if (reader == &xm_loader) {
    rules.family = TrackerFamily::FASTTRACKER;
    // FastTracker pans by square roots: a centred voice has 0.707 of a
    // side-panned one's level on each side, not half of it (the player
    // takes the rest off voices away from the centre).
    rules.sample_gain = std::sqrt(2.0);
  } else if (reader == &s3m_loader) {
    rules.family = TrackerFamily::SCREAMTRACKER;
    rules.mix_level = header_mix_level(file, 51, 0x7F);  // master volume; bit 7 stereo
    // Without the stereo bit Scream Tracker mixes every channel in the middle.
    if (file.size() > 51 && !(file[51] & 0x80)) rules.default_separation = 0;
    // Scream Tracker 3 itself (ModPlug's files say 3.20 too, with no
    // ultra-click setting).
    if (file.size() > 52) {
      const int cwt = file[40] | (file[41] << 8);
      rules.global_pattern_loop = rules.loop_row_moves_on =
          (cwt >> 8) == 0x13 && !(cwt == 0x1320 && file[52] == 0);
      // Imago Orpheus lets a jump win.
      rules.loop_wins_over_jump = (cwt >> 12) != 2;
    }
    // Header flag 0x10: slides stay within the Amiga's periods.
    rules.amiga_slide_limits = file.size() > 38 && (file[38] & 0x10);
    rules.shared_memory = true;
    rules.first_row_delay = true;
    rules.lowest_period = 64;
    rules.highest_period = 32767;
  } else if (reader == &stm_loader || reader == &stx_loader) {
    rules.family = TrackerFamily::SCREAMTRACKER;
  } else if (reader == &it_loader) {
    rules.family = TrackerFamily::IMPULSE;
    rules.first_row_delay = true;
    // Speeds are a byte: 1..255 ticks a row.
    rules.highest_speed = rules.highest_initial_speed = 255;
    // Header flags bit 4, in files made with version 1.06 and later.
    if (file.size() > 45) {
      const int cwt = file[40] | (file[41] << 8);
      rules.old_effects = cwt >= 0x106 && (file[44] & 0x10);
      rules.compatible_gxx = (file[44] & 0x20) != 0;
    }
    rules.mix_level = header_mix_level(file, 49, 0xFF);  // mix volume
  } else if (reader == &ult_loader) {
    rules.highest_speed = 0x2F;
  } else if (reader == &far_loader) {
    rules.mix_level = by_channels;
  }
  return rules;
}
