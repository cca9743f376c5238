/*
 * Holds the table of output modes and the pointer to the selected one. A mode is picked by its
 * letter, the characters after the letter change that record's encoding in place, and rate changes
 * and sample conversion then act on whichever record is selected.
 */
#include "output/play_mode.h"

#include <algorithm>

#include "common/messages.h"
#include "common/settings.h"

PlayMode* play_mode_list[] = {&device_play_mode, &wav_play_mode,  &raw_play_mode,
                              &au_play_mode,     &aiff_play_mode, &list_play_mode,
                              nullptr};

PlayMode* play_mode = &device_play_mode;

PlayMode* find_play_mode(char letter) {
  for (PlayMode** p = play_mode_list; *p; ++p)
    if ((*p)->letter == letter) return *p;
  return nullptr;
}

int select_output_mode(const char* text) {
  char letter = text ? text[0] : '\0';
  PlayMode* mode = letter ? find_play_mode(letter) : nullptr;
  if (!mode) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Playmode `%c' is not compiled in.",
                letter ? letter : ' ');
    return 1;
  }
  // The switch comes before the modifiers are read, so after an unknown modifier the new mode
  // stays selected with the earlier modifiers applied. A mode was found, so text holds at least
  // its letter and text + 1 is at worst the terminator.
  play_mode = mode;
  for (const char* p = text + 1; *p; ++p) {
    if (!apply_format_modifier(&mode->encoding, *p)) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "Unknown format modifier `%c'", *p);
      return 1;
    }
  }
  return 0;
}

void set_output_name(PlayMode* mode, const char* name) {
  if (!name) {
    mode->output_name = nullptr;
    mode->output_name_storage.clear();
    return;
  }
  // The name may point into the storage itself.
  std::string copy(name);
  // The pointer is taken from the storage after the assignment, which may replace the buffer an
  // older pointer referred to.
  mode->output_name_storage = std::move(copy);
  mode->output_name = mode->output_name_storage.c_str();
}

OutputFormat output_format_of(const PlayMode& mode) {
  OutputFormat f;
  f.rate = mode.rate > 0 ? mode.rate : 32000;
  f.channels = (mode.encoding & ENC_MONO) ? 1 : 2;
  // A ratio of zero or less counts as not given; a larger one is capped, so 300 becomes 255.
  f.control_ratio = settings.control_ratio > 0 ? std::min(settings.control_ratio, 255)
                                               : default_control_ratio(f.rate);
  f.encoding = mode.encoding;
  f.realtime = (mode.flags & MODE_REALTIME) != 0;
  return f;
}

bool change_output_rate(int32_t rate) {
  int32_t argument = rate;
  if (!play_mode->control_output || play_mode->control_output(REQ_SET_RATE, &argument) == -1)
    return false;
  // Recorded only once the mode has accepted the rate, so a refusal leaves the old one in force.
  play_mode->rate = rate;
  return true;
}

long encode_samples(int32_t* buffer, long frames) {
  return encode_samples_as(play_mode->encoding, buffer, frames);
}
