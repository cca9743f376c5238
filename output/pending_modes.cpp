// The record of the event lister.  Its operations are not built yet: opening
// reports failure, so selecting it works and the run stops at the open.  The
// record moves to its own file with its mode.
#include "common/messages.h"
#include "output/play_mode.h"

namespace {

int unavailable(const PlayMode& mode) {
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: not available in this build", mode.long_name);
  return -1;
}

int list_open() { return unavailable(list_play_mode); }
int list_close() {
  list_play_mode.fd = -1;
  return 0;
}
int list_control(int, void*) { return -1; }

}  // namespace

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
