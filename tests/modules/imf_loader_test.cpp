// Imago Orpheus modules: the header and its channels, orders, packed
// patterns and their two effects, instruments with envelopes and their
// samples, damaged files, and the corpus files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mod_fixture.h"
#include "readers/modules/module_error.h"
#include "support/test_paths.h"

namespace {

// Checks the Imago Orpheus loader by building small modules and comparing what loads with values
// worked out by hand. Each JSON text goes through the fixture writer to bytes, and load_bytes
// turns those into a module, or into a null pointer with a code in last_load_error(). Songs of a
// single cell take the way through cell_row, which gives the row back as "opcode:value" text. The
// tests share no data, but each error code is read right after the load it belongs to. The last
// test loads real files and needs the corpus.
Bytes imf(const std::string& json) { return write_fixture("make_imf.py", json); }

// The opcodes of row 0 of channel 0 in a song whose only cell is `cell`
// ([row, channel, note, instrument, first, second]).
std::string cell_row(const std::string& cell) {
  ModulePtr m = load_bytes(imf(R"({"flags": 0, "patterns": [{"rows": 1, "cells": [)" + cell + "]}]}"));
  // A failed load comes back as text, so the caller's comparison fails and shows the error code
  // instead of following a null pointer.
  if (!m) return "load failed " + std::to_string(last_load_error());
  return row_text(*m, 0, 0, 0);
}

}  // namespace

TEST(ImfLoader, HeaderChannelsAndOrders) {
  ModulePtr m = load_bytes(imf(R"({"title": "Orpheus song", "flags": 0, "speed": 4, "tempo": 150,
      "master_volume": 48,
      "channels": [{"panning": 10}, {"status": 2}, {"panning": 200, "status": 1}, {"panning": 7}],
      "orders": [0, 255, 1, 0], "order_count": 3,
      "patterns": [{"rows": 4, "cells": [[1, 2, 69, 1, null, null], [2, 1, 50, 1, null, null]]},
                   {"rows": 256}]})"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "song");
  EXPECT_EQ(m->name, "Orpheus song");
  EXPECT_EQ(m->format_name, "Imago Orpheus");
  EXPECT_EQ(m->initial_speed, 4);
  EXPECT_EQ(m->initial_tempo, 150);
  // The file's master volume is doubled: 48 becomes 96.
  EXPECT_EQ(m->initial_volume, 96);
  EXPECT_EQ(m->flags & (MODULE_INSTRUMENTS | MODULE_XM_PERIODS), MODULE_INSTRUMENTS);
  // File channel 1 is off: file channel 2 is module channel 1, muted.
  ASSERT_EQ(m->channel_count, 3);
  EXPECT_EQ(m->channel_panning[0], 10);
  EXPECT_EQ(m->channel_panning[1], 200);
  EXPECT_EQ(m->channel_volume[1], 0);
  // This is file channel 3. The shift by one holds behind the gap, and the full volume shows that
  // the mute stayed with its own channel.
  EXPECT_EQ(m->channel_volume[2], 64);
  // The high nibble of the note byte is the octave and the low one the semitone: 4 * 12 + 5 = 53.
  // Instrument 1 becomes 0, as the module counts from 0.
  EXPECT_EQ(row_text(*m, 0, 1, 1), "2:0 1:53");  // note byte 0x45
  EXPECT_EQ(row_text(*m, 0, 0, 2), "");          // the cell of the channel that is off
  // Entries 255 are left out of the first `order_count` orders.
  EXPECT_EQ(std::vector<uint16_t>(m->positions.begin(), m->positions.begin() + m->position_count),
            (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(m->pattern_rows[0], 4);
  // 256 rows is the most a pattern may have; the Failures test holds 257 to be an error.
  EXPECT_EQ(m->pattern_rows[1], 256);

  // The first channel on and the next fifteen muted: all sixteen play.
  std::string channels = R"([{"panning": 1})";
  for (int c = 1; c < 16; ++c) channels += R"(, {"status": 1})";
  ModulePtr all = load_bytes(imf(R"({"channels": )" + channels + "]}"));
  ASSERT_TRUE(all) << last_load_error();
  ASSERT_EQ(all->channel_count, 16);
  // Volume 64 shows that the mutes are ignored in this arrangement, while the lone status 1 in the
  // song above gave volume 0.
  for (int c = 0; c < 16; ++c) EXPECT_EQ(all->channel_volume[c], 64) << c;
}

TEST(ImfLoader, CellsAndEffects) {
  struct Case {
    // Both effects are [type, value] pairs, or null for none. When both put an opcode, the first
    // effect's comes first.
    const char* cell;
    // An empty text means that the cell puts no opcode, as with some values out of range: type 12
    // with 65 and type 31 with 70 are dropped, while type 31 with 64 stays. Other values are
    // rescaled. Type 10 doubles, so 64 gives 128, and 200 would give 400 but is held at 255. Type
    // 30 reads the hex digits as decimal ones, so 18, which is 0x12, gives 12. Type 20 turns 32
    // into 0xE0 + 32 / 4 = 232.
    const char* row;
  } const cases[] = {
      {"[0, 0, 69, 3, null, null]", "2:2 1:53"},
      {"[0, 0, 160, null, [12, 40], [12, 30]]", "15:0"},  // key off drops set volume
      {"[0, 0, 171, null, null, null]", "15:0"},           // any note from 0xA0 is key off
      {"[0, 0, null, null, [1, 3], [2, 40]]", "19:3 26:40"},
      {"[0, 0, null, null, [2, 31], null]", ""},
      {"[0, 0, null, null, [4, 5], null]", "43:5 20:0"},
      {"[0, 0, null, null, [6, 5], null]", "7:5 20:0"},
      {"[0, 0, null, null, [10, 64], [10, 200]]", "11:128 11:255"},
      {"[0, 0, null, null, [12, 65], null]", ""},
      {"[0, 0, null, null, [14, 0], [14, 5]]", "20:0 20:245"},
      {"[0, 0, null, null, [14, 48], null]", "20:63"},
      {"[0, 0, null, null, [15, 160], null]", "17:90"},
      {"[0, 0, null, null, [20, 0], [20, 32]]", "22:0 22:232"},
      {"[0, 0, null, null, [21, 80], null]", "21:245"},
      {"[0, 0, null, null, [26, 0], [30, 18]]", "28 16:12"},
      {"[0, 0, null, null, [31, 70], [31, 64]]", "37:64"},
      {"[0, 0, null, null, [33, 21], [33, 60]]", "17:5 17:60"},
      {"[0, 0, null, null, [33, 165], [33, 178]]", "17:101 17:226"},
      {"[0, 0, null, null, [33, 224], null]", "54:119 54:121 54:123"},
      {"[0, 0, null, null, [16, 1], [34, 1]]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_row(c.cell), c.row) << c.cell;
}

TEST(ImfLoader, InstrumentsAndSamples) {
  // Two samples in the first instrument and one in the second tell the two ways of counting apart:
  // a map in the file counts within its instrument, while the module numbers the samples through
  // all instruments.
  ModulePtr m = load_bytes(imf(R"({"instruments": [
      {"name": "first", "map": [0, 1, 3, 2], "fadeout": 300,
       "envelopes": [{"points": [[0, 64], [10, 32], [20, 0]], "sustain": 1, "flags": 3},
                     {"points": [[0, 32]], "flags": 1},
                     {"points": [[0, 10], [5, 20]], "flags": 1}],
       "samples": [{"length": 4, "data": [5, 6, 7, 8]}, {"length": 3, "data": [9, 9, 9]}]},
      {"name": "second",
       "samples": [{"file": "one.wav", "length": 2000, "loop_start": 100, "loop_end": 3000,
                    "c5": 16726, "volume": 200, "panning": 30, "flags": 13}]}]})"));
  ASSERT_TRUE(m) << last_load_error();
  expect_well_formed(*m, "instruments");
  ASSERT_EQ(m->instrument_count, 2);
  ASSERT_EQ(m->sample_count, 3);
  const ModuleInstrument& first = m->instruments[0];
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.fadeout, 300);
  EXPECT_EQ(first.note_sample[0], 0);
  EXPECT_EQ(first.note_sample[1], 1);
  EXPECT_EQ(first.note_map[2], 255);  // sample 3 of an instrument with 2
  EXPECT_EQ(first.note_map[3], 255);  // sample 2 too: the instrument's are 0 and 1
  // The map given above stops after four notes; the next note has sample 0.
  EXPECT_EQ(first.note_sample[4], 0);
  EXPECT_EQ(first.volume_envelope.point_count, 3);
  EXPECT_EQ(first.volume_envelope.points[1].value, 128);  // 0..64 as 0..256
  EXPECT_EQ(first.volume_envelope.flags, ENVELOPE_ON | ENVELOPE_SUSTAIN);
  EXPECT_FALSE(first.panning_envelope.flags & ENVELOPE_ON);  // one point
  EXPECT_FALSE(first.pitch_envelope.flags & ENVELOPE_ON);    // never on
  EXPECT_EQ(m->instruments[1].note_sample[0], 2);            // numbered after the first's
  EXPECT_EQ(m->samples[0].data[0], 5 << 8);                  // signed data
  EXPECT_EQ(m->samples[1].data[2], 9 << 8);

  // A 16-bit sample of 2000 bytes has 1000 frames; its loop is limited to
  // its length.
  const ModuleSample& wide = m->samples[2];
  EXPECT_EQ(wide.name, "one.wav");
  EXPECT_EQ(wide.length, 1000u);
  EXPECT_EQ(wide.volume, 64);  // 200 AND 0x7F is 72, past the player's 64
  EXPECT_EQ(wide.panning, 30);
  // Flags 13 set bits 0, 2 and 3, which show up here as the loop, the 16-bit frames and the
  // sample's own panning.
  EXPECT_TRUE(wide.flags & SAMPLE_OWN_PANNING);
  EXPECT_TRUE(wide.looping());
  // Loop points count bytes in the file, so they are halved as the length is: 100 becomes frame
  // 50, and 3000 would be frame 1500, past the 1000 there are.
  EXPECT_EQ(wide.loop_start, 50u);
  EXPECT_EQ(wide.loop_end, 1000u);
}

TEST(ImfLoader, LinearSlidesMoveTheNoteMaps) {
  // A C5 speed of twice 8363 is an octave up: twelve notes more.
  ModulePtr m = load_bytes(imf(R"({"flags": 1, "instruments": [{"samples": [{"c5": 16726}]}]})"));
  ASSERT_TRUE(m) << last_load_error();
  EXPECT_EQ(m->flags & (MODULE_XM_PERIODS | MODULE_LINEAR), MODULE_XM_PERIODS | MODULE_LINEAR);
  // The same song at the plain speed of 8363 is the reference, so the check needs only the
  // distance between the two maps and not the absolute note numbers.
  ModulePtr base = load_bytes(imf(R"({"flags": 1, "instruments": [{"samples": [{"c5": 8363}]}]})"));
  ASSERT_TRUE(base);
  EXPECT_EQ(m->instruments[0].note_map[40] - base->instruments[0].note_map[40], 12);
}

TEST(ImfLoader, Failures) {
  // The pattern cases turn on the size field, which counts its own 4-byte header. One row packed
  // as the single byte 0 has size 5, so 6 reaches one byte too far. With two bytes 0 the size is
  // 6, but the only row ends after the first of them, and the byte left over is an error as well.
  struct Case {
    const char* what;
    const char* json;
    int error;
  } const cases[] = {
      {"257 rows", R"({"patterns": [{"rows": 257}]})", MODULE_ERR_PATTERNS},
      {"a size below 4", R"({"patterns": [{"raw": [0], "size": 3}]})", MODULE_ERR_PATTERNS},
      {"a size one byte past the packed data", R"({"patterns": [{"rows": 1, "raw": [0], "size": 6}]})",
       MODULE_ERR_PATTERNS},
      {"rows that end before the size", R"({"patterns": [{"rows": 1, "raw": [0, 0]}]})",
       MODULE_ERR_PATTERNS},
      {"17 samples", R"({"instruments": [{"sample_count": 17, "samples": [{}]}]})",
       MODULE_ERR_SAMPLE_INFO},
      {"an envelope of 17 points", R"({"instruments": [{"envelopes": [{"count": 17}],
                                       "samples": [{}]}]})",
       MODULE_ERR_SAMPLE_INFO},
      {"a wrong instrument tag", R"({"instruments": [{"tag": "II11", "samples": [{}]}]})",
       MODULE_ERR_SAMPLE_INFO},
      {"a wrong sample tag", R"({"instruments": [{"samples": [{"tag": "IS11"}]}]})",
       MODULE_ERR_SAMPLE_INFO},
      {"no samples", R"({"instruments": [{}]})", MODULE_ERR_SAMPLE_INFO},
      {"every channel off", R"({"channels": [{"status": 2}]})", MODULE_ERR_FORMAT},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_bytes(imf(c.json))) << c.what;
    EXPECT_EQ(last_load_error(), c.error) << c.what;
  }
  // Two patterns, two instruments and both sample widths put the cuts into every kind of part:
  // header, packed rows, instrument and sample headers, and data.
  const Bytes whole = imf(R"({"orders": [0, 1], "patterns": [{"rows": 3, "cells": [[0, 1, 69, 1, [12, 40], [1, 3]]]},
      {"rows": 2, "cells": [[1, 0, 50, 2, null, [33, 224]]]}],
      "instruments": [{"samples": [{"length": 30}, {"flags": 4, "length": 20}]}, {"samples": [{}]}]})");
  // At least one cut must still load; otherwise a loader that refused everything would pass.
  EXPECT_GT(load_every_prefix(whole, 1, "imf"), 0);
}

TEST(ImfLoader, CorpusFiles) {
  REQUIRE_CORPUS();
  int loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir() + "/modules/format-tests")) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".imf") continue;
    // The neutral name gives no hint of the format, so the loader has to recognise it from the
    // content.
    ModulePtr m = load_bytes(read_file(path), 32, false, "song.bin");
    ASSERT_TRUE(m) << path << ": " << last_load_error();
    expect_well_formed(*m, path);
    EXPECT_EQ(m->format_name, "Imago Orpheus") << path;
    ++loaded;
  }
  // The exact count keeps the test from passing when the directory holds none of the files or only
  // some.
  EXPECT_EQ(loaded, 4);
}
