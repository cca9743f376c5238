// Output modes: the sound device, the file writers and the event lister, each
// one PlayMode record; sample encodings and the conversion of the 32-bit mix.
#pragma once

#include <cstddef>
#include <cstdint>

enum Encoding : int32_t {
  ENC_MONO = 0x01,
  ENC_SIGNED = 0x02,
  ENC_16BIT = 0x04,
  ENC_ULAW = 0x08,
  ENC_ALAW = 0x10,
  ENC_SWAP = 0x20,
};

enum ModeFlag : int32_t {
  MODE_PCM = 0x01,
  MODE_MIDI = 0x02,
  MODE_REALTIME = 0x04,
  MODE_FRAGMENTS = 0x08,
  MODE_AUTO_NAME = 0x10,
};

enum ControlRequest : int {
  REQ_MIDI_EVENT = 0,
  REQ_DISCARD = 2,
  REQ_FLUSH = 3,
  REQ_QUEUE_SIZE = 4,
  REQ_BUCKET_SIZE = 6,
  REQ_SET_RATE = 7,
  REQ_PLAYED_SAMPLES = 8,
  REQ_PLAY_START = 9,
  REQ_PLAY_END = 10,
  REQ_FREE_SAMPLES = 11,
  REQ_QUEUED_SAMPLES = 12,
  REQ_OUTPUT_DONE = 13,
};

struct PlayMode {
  int32_t rate;
  int32_t encoding;
  int32_t flags;
  int32_t fd;               // -1 while closed
  int32_t extra_params[5];  // [0] device buffers, [1] bucket size
  const char* long_name;
  char letter;
  char* output_name;        // owned (malloc); "-" is standard output; null: per song

  int (*open_output)();
  void (*close_output)();
  long (*write_output)(const uint8_t* bytes, long count);  // null for the lister
  int (*control_output)(int request, void* argument);
};

// The selected mode.
extern PlayMode* play_mode;
// All modes in listing order, null-ended.
extern PlayMode* play_mode_list[];

// -O argument: letter, then format modifiers.  0, or 1 after an error message.
int select_output_mode(const char* text);
const char* encoding_name(int32_t encoding);
int32_t adjust_encoding(int32_t encoding, int32_t add, int32_t remove);
// Converts `frames` frames of the mix buffer in place; returns output bytes.
long encode_samples(int32_t* buffer, long frames);
int bytes_per_frame(int32_t encoding);
// Replaces the mode's output name (copied; null clears it).
void set_output_name(PlayMode* mode, const char* name);
