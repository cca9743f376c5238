// WRD scripts from arbitrary bytes, read into a small song's event list and
// played through every working tracer.  The first byte chooses the song's
// divisions, its time signature and the quirk level.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_support.h"
#include "readers/event_list.h"
#include "wrd/wrd_reader.h"
#include "wrd/wrd_tracers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  static bool ready = (fuzz_quiet_interface(), wrd_screen_force(sink), true);
  (void)ready;
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  static const int32_t kDivisions[] = {480, 96, 1, 0, 24, 960, 7, 32767};
  const int32_t divisions = kDivisions[choice & 7];

  event_list_prepare();
  MidiEvent e;
  e.type = ME_TIMESIG;
  e.a = static_cast<uint8_t>((choice >> 3) & 7);  // 0 numerators included
  e.b = static_cast<uint8_t>(1 << ((choice >> 3) & 3));
  event_list_insert(e);
  e.time = 5 * divisions;
  e.a = 3;
  e.b = 4;
  event_list_insert(e);
  e = MidiEvent{};
  e.time = 16 * divisions;
  e.type = ME_NOTEON;
  e.a = 60;
  e.b = 100;
  event_list_insert(e);

  wrd_reader_reset();
  wrd_reader.options_read = true;
  wrd_reader.quirk_level = (choice >> 6) * 4;  // 0, 4, 8, 12
  read_wrd_script_data({data + 1, size - 1}, divisions);
  event_texts_finish();

  for (WrdTracer* tracer : {&dumb_wrd_tracer, &tty_wrd_tracer, &console_wrd_tracer}) {
    select_wrd_tracer(tracer);
    tracer->open_tracer("");
    wrd_hook(-1, -1);
    const EventList& list = song_reader.list;
    for (int32_t n = list.next(list.head()); n != -1; n = list.next(n)) {
      const MidiEvent& w = list.node(n).event;
      if (w.type == ME_WRD) wrd_hook(w.channel, w.a + 256 * w.b);
    }
    tracer->end_song();
    tracer->close_tracer();
  }
  select_wrd_tracer(&null_wrd_tracer);
  event_list_release();
  return 0;
}
