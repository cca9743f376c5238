// The records of the sound device and the event lister.  Their operations are
// not built yet: opening either reports failure, so selecting them works and
// the run stops at the open.  Each record moves to its own file with its mode.
#include "common/messages.h"
#include "output/play_mode.h"

namespace {

int unavailable(const PlayMode& mode) {
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: not available in this build", mode.long_name);
  return -1;
}

int device_open() { return unavailable(device_play_mode); }
int device_close() {
  device_play_mode.fd = -1;
  return 0;
}
long device_write(const uint8_t*, long) { return -1; }
int device_control(int, void*) { return -1; }

int list_open() { return unavailable(list_play_mode); }
int list_close() {
  list_play_mode.fd = -1;
  return 0;
}
int list_control(int, void*) { return -1; }

}  // namespace

PlayMode device_play_mode{33075,
                          ENC_SIGNED | ENC_16BIT,
                          MODE_PCM | MODE_REALTIME | MODE_FRAGMENTS,
                          -1,
                          {32, 0, 0, 0, 0},
                          "ALSA audio driver",
                          'd',
                          nullptr,
                          device_open,
                          device_close,
                          device_write,
                          device_control,
                          {}};

PlayMode list_play_mode{32000,
                        0,
                        MODE_MIDI,
                        -1,
                        {0, 0, 0, 0, 0},
                        "List MIDI event",
                        'l',
                        "-",
                        list_open,
                        list_close,
                        nullptr,
                        list_control,
                        {}};
