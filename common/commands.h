// Play commands (interface -> engine) and display events (engine -> interface).
// The command numbers double as the result codes of the play routines.
#pragma once

#include <cstdint>

enum PlayCommandCode : int32_t {
  CMD_ERROR = -1,
  CMD_NONE = 0,
  CMD_QUIT = 1,
  CMD_NEXT = 2,
  CMD_RESTART_OR_PREVIOUS = 3,
  CMD_FORWARD = 4,
  CMD_BACKWARD = 5,
  CMD_JUMP = 6,
  CMD_TOGGLE_PAUSE = 7,
  CMD_RESTART = 8,
  CMD_RESERVED_9 = 9,
  CMD_RESERVED_10 = 10,
  CMD_PREVIOUS_FILE = 11,
  CMD_CHANGE_VOLUME = 12,
  CMD_LOAD_FILE = 13,
  CMD_TUNE_END = 14,
  CMD_KEY_UP = 15,
  CMD_KEY_DOWN = 16,
  CMD_SPEED_UP = 17,
  CMD_SPEED_DOWN = 18,
  CMD_VOICES_UP = 19,
  CMD_VOICES_DOWN = 20,
  CMD_TOGGLE_DRUM_CHANNEL = 21,
  CMD_RELOAD = 22,
  CMD_RESERVED_23 = 23,
  CMD_RESERVED_24 = 24,
  CMD_RESERVED_25 = 25,
  CMD_SYNC_RESTART = 26,
  CMD_RESERVED_27 = 27,
  CMD_CHANGE_RATE = 28,
  CMD_OUTPUT_CHANGED = 29,
  CMD_RESERVED_30 = 30,
};

struct PlayCommand {
  int32_t code = CMD_NONE;
  int32_t value = 0;
};

// Codes that end the current file: every loading and playing step returns at once.
constexpr bool is_end_command(int32_t code) {
  return code == CMD_QUIT || code == CMD_NEXT || code == CMD_PREVIOUS_FILE ||
         code == CMD_LOAD_FILE || code == CMD_TUNE_END || code == CMD_RESERVED_30 ||
         code == CMD_ERROR;
}

enum DisplayEventType : int32_t {
  DISP_LOADING_START = 0,
  DISP_LOADING_DONE = 1,
  DISP_PLAY_START = 2,
  DISP_PLAY_END = 3,
  DISP_TEMPO = 4,
  DISP_NOTE_STEP = 5,
  DISP_CURRENT_TIME = 6,
  DISP_NOTE = 7,
  DISP_MASTER_VOLUME = 8,
  DISP_PROGRAM = 9,
  DISP_VOLUME = 10,
  DISP_EXPRESSION = 11,
  DISP_PANNING = 12,
  DISP_SUSTAIN = 13,
  DISP_PITCH_BEND = 14,
  DISP_MOD_WHEEL = 15,
  DISP_CHORUS_LEVEL = 16,
  DISP_REVERB_LEVEL = 17,
  DISP_LYRIC = 18,
  DISP_REFRESH = 19,
  DISP_RESET = 20,
  DISP_RESERVED_21 = 21,
  DISP_PAUSE = 22,
  DISP_GSLCD = 23,
  DISP_MAX_VOICES = 24,
  DISP_DRUM_PART = 25,
};

// Values are pointer-sized: some carry a file name or an instrument name text
// (read them back with display_text()).
struct DisplayEvent {
  int32_t type = 0;
  intptr_t value1 = 0;
  intptr_t value2 = 0;
  intptr_t value3 = 0;
  intptr_t value4 = 0;
};

inline intptr_t display_text_value(const char* text) {
  return reinterpret_cast<intptr_t>(text);
}
inline const char* display_text(intptr_t value) {
  return reinterpret_cast<const char*>(value);
}

// DISP_PROGRAM's value4 holds the bank bits (bank | LSB << 8 | MSB << 16);
// above them it says where the instrument comes from: a tracker sample
// (value2 is then its number), or a SoundFont preset with its font bank and
// preset number.
constexpr intptr_t PROGRAM_BANK_BITS = 0xFFFFFF;
constexpr intptr_t PROGRAM_TRACKER_SAMPLE = intptr_t{1} << 24;
constexpr intptr_t PROGRAM_SOUNDFONT = intptr_t{1} << 25;
static_assert(sizeof(intptr_t) >= 8, "the SoundFont preset travels above bit 32");
inline intptr_t program_font_bits(int font_bank, int font_preset) {
  return PROGRAM_SOUNDFONT | (static_cast<intptr_t>(font_bank & 0xFF) << 32) |
         (static_cast<intptr_t>(font_preset & 0xFF) << 40);
}
inline int program_font_bank(intptr_t value4) { return static_cast<int>((value4 >> 32) & 0xFF); }
inline int program_font_preset(intptr_t value4) { return static_cast<int>((value4 >> 40) & 0xFF); }

// Whether an event type goes through the trace queue when the interface traces.
constexpr bool display_event_is_traced(int32_t type) {
  switch (type) {
    case DISP_TEMPO: case DISP_NOTE_STEP: case DISP_CURRENT_TIME: case DISP_NOTE:
    case DISP_PROGRAM: case DISP_VOLUME: case DISP_EXPRESSION: case DISP_PANNING:
    case DISP_SUSTAIN: case DISP_PITCH_BEND: case DISP_MOD_WHEEL:
    case DISP_CHORUS_LEVEL: case DISP_REVERB_LEVEL: case DISP_LYRIC: case DISP_GSLCD:
    case DISP_MAX_VOICES: case DISP_DRUM_PART:
      return true;
    default:
      return false;
  }
}

// Traced events that every screen shows, tracing or not (the clock, lyrics
// and texts, the voice limit): on a real-time output they wait until their
// sound is heard either way.
constexpr bool display_event_is_timed(int32_t type) {
  return type == DISP_CURRENT_TIME || type == DISP_LYRIC || type == DISP_MAX_VOICES;
}
