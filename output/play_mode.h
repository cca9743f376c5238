// Output modes: the sound device, the file writers and the event lister, each
// one PlayMode record; sample encodings and the conversion of the 32-bit mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/output_format.h"
#include "output/encoding.h"

enum ModeFlag : int32_t {
  MODE_PCM = 0x01,
  MODE_MIDI = 0x02,
  MODE_REALTIME = 0x04,
  MODE_FRAGMENTS = 0x08,
  MODE_AUTO_NAME = 0x10,
};

// Requests of control_output.  The argument is an int32_t* unless noted.
enum ControlRequest : int {
  REQ_MIDI_EVENT = 0,   // argument: const MidiEvent*
  REQ_DISCARD = 2,
  REQ_FLUSH = 3,
  REQ_QUEUE_SIZE = 4,
  REQ_BUCKET_SIZE = 6,
  REQ_SET_RATE = 7,
  REQ_PLAYED_SAMPLES = 8,  // argument: int64_t* (frames heard: a long song passes 2^31)
  REQ_PLAY_START = 9,   // argument: const char* song name as the play list gives it
  REQ_PLAY_END = 10,    // argument: const char* song name (may be null)
  REQ_FREE_SAMPLES = 11,
  REQ_QUEUED_SAMPLES = 12,
  REQ_OUTPUT_DONE = 13,
};

struct PlayMode {
  int32_t rate;
  int32_t encoding;
  int32_t flags;
  int32_t fd;               // -1 while closed; 1 for standard output
  int32_t extra_params[5];  // [0] device buffers, [1] bucket size
  const char* long_name;
  char letter;
  // "-" is standard output; null: one file per song.  Change it only with
  // set_output_name, which keeps the text in output_name_storage.
  const char* output_name;

  int (*open_output)();     // 0, or -1 after a message
  // 0, or -1 when finishing the output failed (after a message).
  int (*close_output)();
  // Returns count, or -1 after a message.  Null for the event lister.
  long (*write_output)(const uint8_t* bytes, long count);
  int (*control_output)(int request, void* argument);

  std::string output_name_storage;
};

// The selected mode.  Starts as the first entry of the table.
extern PlayMode* play_mode;
// All modes in selection and listing order, null-ended.
extern PlayMode* play_mode_list[];

// The records of the table, one per mode.
extern PlayMode device_play_mode;  // d
extern PlayMode wav_play_mode;     // w
extern PlayMode raw_play_mode;     // r
extern PlayMode au_play_mode;      // u
extern PlayMode aiff_play_mode;    // a
extern PlayMode list_play_mode;    // l

// The table entry with this letter, or null.
PlayMode* find_play_mode(char letter);
// -O argument: letter, then format modifiers.  0, or 1 after an error message.
int select_output_mode(const char* text);
// Replaces the mode's output name (copied; null clears it).
void set_output_name(PlayMode* mode, const char* name);

// The output format of a mode, as the rest of the program works to it: its
// rate (32000 while it has none), channels, encoding and real-time flag, and
// the control ratio of -C or, without one, the rate's.
OutputFormat output_format_of(const PlayMode& mode);
// Asks the selected mode to play at `rate` from now on (REQ_SET_RATE) and
// records the rate; false when the mode cannot.
bool change_output_rate(int32_t rate);

// Converts `frames` frames of the mix buffer in place into play_mode's
// encoding; returns the number of output bytes.
long encode_samples(int32_t* buffer, long frames);
