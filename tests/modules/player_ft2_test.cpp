// FastTracker 2's replayer through the song loader, on XM files from
// tools/make_xm.py: the rules in which FastTracker differs from the other
// trackers, seen in the events of channel 0 tick by tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/midi_event.h"
#include "readers/modules/module_hooks.h"
#include "readers/song_hooks.h"
#include "support/capture_interface.h"
#include "xm_fixture.h"

namespace {

constexpr int32_t RATE = 32000;
constexpr int32_t TICK = 640;  // 125 BPM

struct Song {
  std::vector<MidiEvent> events;

  // The ticks of channel 0's notes.
  std::vector<int> notes() const {
    std::vector<int> ticks;
    for (const MidiEvent& e : events)
      if (e.type == ME_NOTEON && e.channel == 0) ticks.push_back(e.time / TICK);
    return ticks;
  }
  // The value of the last event of `type` on channel 0 up to `tick` (-1 none).
  int at(int type, int tick) const {
    int value = -1;
    for (const MidiEvent& e : events)
      if (e.type == type && e.channel == 0 && e.time <= tick * TICK)
        value = type == ME_PITCHWHEEL ? e.a + e.b * 128 : e.a;
    return value;
  }
};

class FastTrackerPlayer : public ::testing::Test {
 protected:
  void SetUp() override { install_module_hooks(); }
  void TearDown() override { reset_song_hooks(); }

  // One channel playing `patterns`; instrument 1 loops a 16-frame sample at
  // volume 64 and fades out in 8 ticks after a key off, without envelopes.
  // `instrument` and `sample` add keys to the instrument and its sample.
  Song play(const std::string& patterns, const std::string& orders = "[0]",
            const std::string& instrument = "", const std::string& sample = "") {
    const std::string json = R"({"channels": 1, "orders": )" + orders + R"(, "patterns": )" +
                             patterns + R"(, "instruments": [{)" + instrument +
                             R"("fadeout": 4096, "samples": [{)" + sample +
                             R"("loop": 1, "loop_start": 0, "loop_length": 16}]}]})";
    auto song = load_song_bytes(make_xm(json), RATE, "fixture.xm");
    EXPECT_TRUE(song) << capture.all_text();
    return Song{song ? song->events : std::vector<MidiEvent>{}};
  }

  CaptureInterface capture;
  CaptureScope scope{capture};
};

// Cells: [row, channel, note (97 key off), instrument, volume column, effect, parameter].
std::string pattern(const std::string& cells) { return R"([{"rows": 8, "cells": [)" + cells + "]}]"; }

}  // namespace

TEST_F(FastTrackerPlayer, RowRules) {
  struct Probe {
    int type, tick, value;
  };
  struct Case {
    const char* what;
    std::string patterns;
    std::vector<int> notes;
    std::vector<Probe> probes;
    const char* orders = "[0]";
    const char* instrument = "";
    const char* sample = "";
  } cases[] = {
      // The song's clock runs from its first row, not from its first note.
      {"empty rows before the first note keep their time", pattern("[2, 0, 49, 1, 0, 0, 0]"),
       {12}, {}},
      // Volume 32 of 64 is expression 64.
      {"a note without an instrument keeps the volume",
       pattern("[0, 0, 49, 1, 48, 0, 0], [1, 0, 51, 0, 0, 0, 0]"), {0, 6},
       {{ME_EXPRESSION, 7, 64}}},
      {"a key off without a volume envelope mutes the note",
       pattern("[0, 0, 49, 1, 0, 0, 0], [1, 0, 97, 0, 0, 0, 0]"), {0}, {{ME_EXPRESSION, 6, 0}}},
      // With an instrument number beside it the volume comes back, and the
      // fade-out takes 4096 of 32768 a tick.
      {"a key off with an instrument number fades the note out",
       pattern("[0, 0, 49, 1, 0, 0, 0], [1, 0, 97, 1, 0, 0, 0]"), {0},
       {{ME_EXPRESSION, 5, 127}, {ME_EXPRESSION, 6, 112}, {ME_EXPRESSION, 7, 96},
        {ME_EXPRESSION, 13, 0}}},
      {"K00 drops the note beside it",
       pattern("[0, 0, 49, 1, 0, 0, 0], [1, 0, 51, 0, 0, 20, 0]"), {0}, {{ME_EXPRESSION, 6, 0}}},
      // ED3: the note, its instrument and its volume column wait for tick 3.
      {"a note delay holds the whole cell",
       pattern("[0, 0, 49, 1, 32, 0, 0], [1, 0, 51, 1, 80, 14, 211]"), {0, 9},
       {{ME_EXPRESSION, 8, 32}, {ME_EXPRESSION, 9, 127}}},
      // 037: FastTracker counts the ticks of a row down, so the arpeggio
      // plays +7 before +3; 64 bend steps a semitone.
      {"the arpeggio plays backwards",
       pattern("[0, 0, 49, 1, 0, 0, 55]"), {0},
       {{ME_PITCHWHEEL, 1, 8192 + 7 * 64}, {ME_PITCHWHEEL, 2, 8192 + 3 * 64},
        {ME_PITCHWHEEL, 3, 8192}, {ME_PITCHWHEEL, 4, 8192 + 7 * 64}}},
      // E60 on row 1, E61 on row 2: rows 0 1 2 1 2 3; the loop's row stays
      // the break row, and the next pattern starts there: its row 0 never
      // plays.
      {"a finished pattern loop leaves its row to the next pattern",
       R"([{"rows": 4, "cells": [[1, 0, 0, 0, 0, 14, 96], [2, 0, 0, 0, 0, 14, 97]]},
           {"rows": 4, "cells": [[0, 0, 49, 1, 0, 0, 0], [1, 0, 51, 1, 0, 0, 0]]}])",
       {36}, {}, "[0, 1]"},
      // R03 beside a note: the count starts again with the note and goes
      // on on the first tick when the volume column's first-tick handler
      // leaves 0 of its byte (C0 pans hard left: 0), not after a set volume
      // of 64 (50).
      {"a retrigger counts on the first tick after a volume column of C0",
       pattern("[0, 0, 49, 1, 192, 27, 3]"), {0, 2, 5}, {}},
      {"a retrigger waits a tick after a volume column of 50",
       pattern("[0, 0, 49, 1, 80, 27, 3]"), {0, 3}, {}},
      // The panning envelope goes hard left at tick 2 and holds there (its
      // sustain point); the key off on tick 6 does not let it go on to the
      // right.
      {"a panning envelope held at its sustain point stays after a key off",
       pattern("[0, 0, 49, 1, 0, 0, 0], [1, 0, 97, 0, 0, 0, 0]"), {0},
       {{ME_PAN, 1, 46}, {ME_PAN, 3, 0}, {ME_PAN, 12, 0}}, "[0]",
       R"("panning_envelope": {"points": [[0, 32], [2, 0], [4, 64]], "sustain": 1, "type": 3},)"},
      // X62 (ModPlug's fine pattern delay) makes row 0 two ticks longer.
      {"X6x adds ticks to its row", pattern("[0, 0, 49, 1, 0, 33, 98], [1, 0, 51, 1, 0, 0, 0]"),
       {0, 8}, {}},
      // Panning 64 (C4): FastTracker's square-root split, left 0.866 and
      // right 0.5, is the engine's linear split at pan 46 with the volume
      // 0.966 of full (expression 123).
      {"FastTracker pans by square roots", pattern("[0, 0, 49, 1, 196, 0, 0]"), {0},
       {{ME_PAN, 1, 46}, {ME_EXPRESSION, 1, 123}}},
      // C-0 with a relative note of -1 is below the lowest note: on a
      // channel without a period yet it still plays, at the slowest pitch
      // (FastTracker: frequency 0).
      {"a note below the lowest plays at the slowest pitch",
       pattern("[0, 0, 1, 1, 0, 0, 0]"), {0}, {}, "[0]", "", R"("relative_note": -1, )"},
      // With a relative note of -2, C-0 comes out below 0: out of range,
      // it plays nothing.
      {"a note below 0 after the relative note is out of range",
       pattern("[0, 0, 49, 1, 0, 0, 0], [1, 0, 1, 1, 0, 0, 0]"), {0}, {}, "[0]", "",
       R"("relative_note": -2, )"},
  };
  for (const Case& c : cases) {
    const Song song = play(c.patterns, c.orders, c.instrument, c.sample);
    EXPECT_EQ(song.notes(), c.notes) << c.what;
    for (const Probe& p : c.probes)
      EXPECT_EQ(song.at(p.type, p.tick), p.value) << c.what << ", tick " << p.tick;
  }
}
