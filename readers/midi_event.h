// The event record every song reader produces and the engine plays: one
// MIDI-like event with its time, type, channel and two data bytes.
#pragma once

#include <cstdint>

// Twelve bytes, aligned to four: a song holds up to half a million of them,
// in the list being read and again in the finished array.
struct __attribute__((packed, aligned(4))) MidiEvent {
  // Ticks of the file while a song is read (the readers keep them below
  // 2^31); output samples in the finished array.
  int64_t time = 0;
  uint8_t type = 0;
  // 0..31 for channel events (bit 4 the port); the tempo's low byte for
  // ME_TEMPO; 0 or 1 for ME_TIMESIG; the command for ME_WRD.
  uint8_t channel = 0;
  uint8_t a = 0;
  uint8_t b = 0;
};
static_assert(sizeof(MidiEvent) == 12);

// Event times in output samples stay below 2^40 frames: past any song (over
// six months at 65 kHz), exact in a double after any speed change, and in
// seconds below 2^31 at every rate.  A song whose times reach further is
// refused ("Overflow the sample counter").
constexpr int64_t MAX_EVENT_TIME = int64_t{1} << 40;

enum MidiEventType : uint8_t {
  ME_NONE = 0,
  ME_NOTEOFF = 1,
  ME_NOTEON = 2,
  ME_KEYPRESSURE = 3,
  ME_PROGRAM = 4,
  ME_CHANNEL_PRESSURE = 5,
  ME_PITCHWHEEL = 6,
  ME_TONE_BANK_MSB = 7,
  ME_TONE_BANK_LSB = 8,
  ME_MODULATION_WHEEL = 9,
  ME_BREATH = 10,
  ME_FOOT = 11,
  ME_MAINVOLUME = 12,
  ME_BALANCE = 13,
  ME_PAN = 14,
  ME_EXPRESSION = 15,
  ME_SUSTAIN = 16,
  ME_PORTAMENTO_TIME_MSB = 17,
  ME_PORTAMENTO_TIME_LSB = 18,
  ME_PORTAMENTO = 19,
  ME_PORTAMENTO_CONTROL = 20,
  ME_DATA_ENTRY_MSB = 21,
  ME_DATA_ENTRY_LSB = 22,
  ME_SOSTENUTO = 23,
  ME_SOFT_PEDAL = 24,
  ME_HARMONIC_CONTENT = 25,
  ME_RELEASE_TIME = 26,
  ME_ATTACK_TIME = 27,
  ME_BRIGHTNESS = 28,
  ME_REVERB_EFFECT = 29,
  ME_TREMOLO_EFFECT = 30,
  ME_CHORUS_EFFECT = 31,
  ME_CELESTE_EFFECT = 32,
  ME_PHASER_EFFECT = 33,
  ME_RPN_INC = 34,
  ME_RPN_DEC = 35,
  ME_NRPN_LSB = 36,
  ME_NRPN_MSB = 37,
  ME_RPN_LSB = 38,
  ME_RPN_MSB = 39,
  ME_ALL_SOUNDS_OFF = 40,
  ME_RESET_CONTROLLERS = 41,
  ME_ALL_NOTES_OFF = 42,
  ME_MONO = 43,
  ME_POLY = 44,
  ME_RANDOM_PAN = 45,
  ME_SET_PATCH = 46,
  ME_DRUMPART = 47,
  ME_KEYSHIFT = 48,
  ME_PATCH_OFFS = 49,
  ME_TEMPO = 50,
  ME_CHORUS_TEXT = 51,
  ME_LYRIC = 52,
  ME_GSLCD = 53,
  ME_MARKER = 54,
  ME_INSERT_TEXT = 55,
  ME_TEXT = 56,
  ME_KARAOKE_LYRIC = 57,
  ME_MASTER_VOLUME = 58,
  ME_RESET = 59,
  ME_NOTE_STEP = 60,
  ME_TIMESIG = 61,
  ME_WRD = 62,
  ME_SHERRY = 63,
  ME_BARMARKER = 64,
  ME_STEP = 65,
  // Tuning of one note of the scale on a channel: a = note class 0 (C) to
  // 11 (B), b = cents + 64 (0..127).  A channel event.
  ME_SCALE_TUNING = 66,
  // Master tuning of every channel: channel 0 fine (a = low 7 bits, b = high
  // 7 bits; 8192 = none, 8192 steps a semitone), channel 1 coarse (a =
  // semitones + 64).
  ME_MASTER_TUNING = 67,
  ME_LAST = 254,
  ME_EOT = 255,
};

// Channel events are the only ones remapped, silenced by -Q and port-folded.
constexpr bool is_channel_event(int type) {
  return (type >= ME_NOTEOFF && type <= ME_PATCH_OFFS) || type == ME_SCALE_TUNING;
}
// Events whose a/b hold an index into the event text table.
constexpr bool is_text_event(int type) { return type >= ME_CHORUS_TEXT && type <= ME_KARAOKE_LYRIC; }

// "ME_NOTEON" ... "ME_EOT"; "Unknown" for unused codes.
const char* event_type_name(int type);

// Tempo in microseconds per quarter note, as ME_TEMPO carries it.
constexpr int32_t event_tempo(const MidiEvent& e) { return e.a * 65536 + e.b * 256 + e.channel; }
// The event text index of a text event.
constexpr int event_text_index(const MidiEvent& e) { return e.a | (e.b << 8); }

constexpr int32_t MAX_SONG_EVENTS = 0x7FFFF;  // nodes, counting the list head
constexpr int32_t MAX_SONG_TEXTS = 32766;     // entries, counting entry 0
