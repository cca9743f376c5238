// System exclusive messages into events and system modes.
#include <gtest/gtest.h>

#include "readers/event_list.h"
#include "readers/song_info.h"
#include "readers/sysex.h"
#include "readers/system_mode.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"

namespace {

// A reader state of its own for each test: a file record, port 0, a new list.
class SysexTest : public ::testing::Test {
 protected:
  // song_reader outlives the test, so its info, port and chorus flag are set anew each time. A
  // port or flag left by an earlier test would change the channels or text types expected here.
  void SetUp() override {
    scope_ = std::make_unique<CaptureScope>(capture_);
    capture_.record.verbosity = LEVEL_DEBUG;
    event_list_prepare();
    song_reader.info = &info_;
    song_reader.current_port = 0;
    song_reader.chorus_text = false;
  }
  void TearDown() override {
    // info_ ends with the fixture while song_reader lives on, so the pointer must not stay behind.
    song_reader.info = nullptr;
    event_list_release();
  }
  // The single event of a message, dumped; "" when none.
  std::string one(const Bytes& message) {
    // The event is not initialised here, so it may be dumped only when the call reports that it
    // filled it.
    MidiEvent e;
    return sysex_to_event(message, &e) ? dump_event(e) : "";
  }
  // The events the part handler inserted, in list order.
  std::string parts(const Bytes& message, int32_t time = 7) {
    // A new list for each message; otherwise the events of earlier table rows would show up again
    // in later ones.
    event_list_prepare();
    sysex_to_part_events(message, time);
    std::string out;
    const EventList& list = song_reader.list;
    // The head is only the list's anchor, so the walk starts at the node after it. The index -1
    // marks the end.
    for (int32_t n = list.next(list.head()); n != -1; n = list.next(n))
      out += dump_event(list.node(n).event) + "\n";
    return out;
  }

  // Must stay declared before scope_: members are destroyed in reverse order, so the scope made on
  // this object goes first.
  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
  SongInfo info_;
};

// Wraps address and data in maker 0x41, device 0x10, 0x42, 0x12 and the two closing bytes. With a
// three-byte address and one value that makes 10 bytes, the same length as the GS reset written
// out in the table below.
Bytes gs(std::initializer_list<uint8_t> address_and_data) {
  Bytes m = {0x41, 0x10, 0x42, 0x12};
  m.insert(m.end(), address_and_data);
  m.push_back(0x00);  // checksum (not checked)
  m.push_back(0xF7);
  return m;
}

}  // namespace

TEST_F(SysexTest, SingleEventMessages) {
  struct Case {
    const char* what;
    // Starts at the maker byte: the 0xF0 that opens a system exclusive message is not part of it,
    // but the closing 0xF7 is.
    Bytes message;
    // The columns are time, type, channel, then the two values a and b. Sixteen-bit volumes put
    // the low byte in a, and 14-bit tunings put the low seven bits there.
    const char* event;  // dump, or "" for no event
  };
  // GS volume 64 gives 64 x 65535 / 127 = 33025, which is 129 x 256 + 1. The universal volume 00
  // 20 is 0x20 x 128 = 4096 and gives 4096 x 4 + 3 = 16387, or 64 x 256 + 3. GS parts 1 to 9 are
  // channels 0 to 8, part 0 is channel 9, and parts from 10 up keep their number. GS master tune
  // counts tenths of a cent about 0x400: 0x464 is 100 steps up, and 8192 + 819 = 9011 = 70 x 128 +
  // 51.
  const Case cases[] = {
      {"GS reset", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, "0 RESET 0 2 0"},
      {"GS reset, single module", gs({0x00, 0x00, 0x7F, 0x00}), "0 RESET 0 2 0"},
      {"GM on", {0x7E, 0x7F, 0x09, 0x01, 0xF7}, "0 RESET 0 1 0"},
      {"GM2 on counts as on", {0x7E, 0x7F, 0x09, 0x03, 0xF7}, "0 RESET 0 1 0"},
      {"GM off", {0x7E, 0x7F, 0x09, 0x00, 0xF7}, "0 RESET 0 0 0"},
      {"XG on", {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, "0 RESET 0 3 0"},
      {"GS master volume 127", gs({0x40, 0x00, 0x04, 0x7F}), "0 MASTER_VOLUME 0 255 255"},
      {"GS master volume 64", gs({0x40, 0x00, 0x04, 0x40}), "0 MASTER_VOLUME 0 1 129"},  // 33025
      {"GS master volume 0", gs({0x40, 0x00, 0x04, 0x00}), "0 MASTER_VOLUME 0 0 0"},
      {"universal master volume", {0x7F, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0xF7},
       "0 MASTER_VOLUME 0 255 255"},
      {"universal master volume low", {0x7F, 0x7F, 0x04, 0x01, 0x00, 0x20, 0xF7},
       "0 MASTER_VOLUME 0 3 64"},
      // A device's volume is a 7-bit channel volume: the top of the range saturates.
      {"universal device volume", {0x7F, 0x03, 0x04, 0x01, 0x7F, 0x7F, 0xF7},
       "0 MAINVOLUME 3 127 0"},
      {"universal device volume half", {0x7F, 0x03, 0x04, 0x01, 0x00, 0x20, 0xF7},
       "0 MAINVOLUME 3 64 0"},
      {"universal volume cut short", {0x7F, 0x7F, 0x04, 0x01, 0x7F}, ""},
      {"GS rhythm part, part 0", gs({0x40, 0x10, 0x15, 0x01}), "0 DRUMPART 9 1 0"},
      {"GS rhythm part, part 1", gs({0x40, 0x11, 0x15, 0x02}), "0 DRUMPART 0 2 0"},
      {"GS rhythm part, part 10", gs({0x40, 0x1A, 0x15, 0x00}), "0 DRUMPART 10 0 0"},
      {"GS key shift", gs({0x40, 0x13, 0x16, 0x46}), "0 KEYSHIFT 2 70 0"},
      {"GS panpot", gs({0x40, 0x11, 0x1C, 0x00}), "0 RANDOM_PAN 0 0 0"},
      {"GS value masked", gs({0x40, 0x13, 0x16, 0xC6}), "0 KEYSHIFT 2 70 0"},
      {"GS part parameter without event", gs({0x40, 0x11, 0x19, 0x64}), ""},
      {"GS effect parameter", gs({0x40, 0x01, 0x33, 0x40}), ""},
      {"GS unknown address", gs({0x41, 0x00, 0x00, 0x00}), ""},
      {"GS too short", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0xF7}, ""},
      {"identity request", {0x7E, 0x7F, 0x06, 0x01, 0xF7}, ""},
      // Non-real-time 04 is MIDI Time Code cueing, real-time 09 controller
      // destinations: neither is a tuning, a volume or a reset.
      {"time code cueing 03", {0x7E, 0x7F, 0x04, 0x03, 0x00, 0x50, 0xF7}, ""},
      {"time code cueing 04", {0x7E, 0x7F, 0x04, 0x04, 0x00, 0x3E, 0xF7}, ""},
      {"time code cueing 01", {0x7E, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0xF7}, ""},
      {"controller destination", {0x7F, 0x7F, 0x09, 0x01, 0x00, 0x00, 0x40, 0xF7}, ""},
      // Device 0x7F is every device: GS and XG take it as their own.
      {"GS reset to every device", {0x41, 0x7F, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7},
       "0 RESET 0 2 0"},
      {"GS rhythm part to every device", {0x41, 0x7F, 0x42, 0x12, 0x40, 0x11, 0x15, 0x01, 0x00, 0xF7},
       "0 DRUMPART 0 1 0"},
      {"GS to another device", {0x41, 0x11, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, ""},
      {"XG on to every device", {0x43, 0x7F, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, "0 RESET 0 3 0"},
      {"XG on to another device", {0x43, 0x11, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, ""},
      // Master tunings: fine as 14 bits about 8192, coarse as semitones about 64.
      {"master fine tuning", {0x7F, 0x7F, 0x04, 0x03, 0x00, 0x50, 0xF7}, "0 MASTER_TUNING 0 0 80"},
      {"master coarse tuning", {0x7F, 0x7F, 0x04, 0x04, 0x00, 0x3E, 0xF7}, "0 MASTER_TUNING 1 62 0"},
      {"master tuning cut short", {0x7F, 0x7F, 0x04, 0x03, 0xF7}, ""},
      // GS master tune 0x464 (+10 cents) = 8192 + 819.
      {"GS master tune", gs({0x40, 0x00, 0x00, 0x00, 0x04, 0x06, 0x04}), "0 MASTER_TUNING 0 51 70"},
      {"GS master tune lowest", gs({0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08}), "0 MASTER_TUNING 0 0 0"},
      {"other maker", {0x44, 0x00, 0x01, 0x02, 0x03, 0xF7}, ""},
  };
  for (const Case& c : cases) {
    // The record keeps the first real maker it sees, so without this reset the rows would depend
    // on their order.
    info_.manufacturer_id = 0;
    EXPECT_EQ(one(c.message), c.event) << c.what;
  }
}

TEST_F(SysexTest, PortMovesGsPartsAndDevices) {
  // Each port adds 16 channels. On port 1 part 0 becomes 9 + 16 = 25, part 10 becomes 26 and
  // device 2 becomes 18.
  song_reader.current_port = 1;
  EXPECT_EQ(one(gs({0x40, 0x10, 0x15, 0x01})), "0 DRUMPART 25 1 0");
  EXPECT_EQ(one(gs({0x40, 0x1A, 0x15, 0x01})), "0 DRUMPART 26 1 0");
  EXPECT_EQ(one({0x7F, 0x02, 0x04, 0x01, 0x00, 0x20, 0xF7}), "0 MAINVOLUME 18 64 0");
}

TEST_F(SysexTest, ManufacturerIdStaysWithTheFirstRealMaker) {
  EXPECT_EQ(one({0x7E, 0x7F, 0x09, 0x01, 0xF7}), "0 RESET 0 1 0");
  // 0x7E is the universal non-real-time number and not a maker, so it is recorded only until a
  // real one arrives.
  EXPECT_EQ(info_.manufacturer_id, 0x7E);
  one(gs({0x40, 0x00, 0x7F, 0x00}));
  EXPECT_EQ(info_.manufacturer_id, 0x41);
  // Neither a second maker nor another universal message may replace 0x41. Only the effect on the
  // record matters here, so the returned dumps are dropped.
  one({0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7});
  one({0x7E, 0x7F, 0x09, 0x01, 0xF7});
  EXPECT_EQ(info_.manufacturer_id, 0x41);
}

TEST_F(SysexTest, GsDisplayTextAndDots) {
  MidiEvent e;
  Bytes text = {0x41, 0x10, 0x45, 0x12, 0x10, 0x00, 0x00, 'H', 'e', 'l', 'l', 'o', 0x00, 0xF7};
  ASSERT_EQ(sysex_to_event(text, &e), 1);
  EXPECT_EQ(e.type, ME_INSERT_TEXT);
  // The event has no room for a string, so it carries an index into song_reader.texts. The stored
  // text begins with a byte holding the event type, and the words follow it.
  const int text_index = event_text_index(e);
  EXPECT_EQ(song_reader.texts.at(text_index), std::string(1, char(ME_INSERT_TEXT)) + "Hello");

  Bytes dots = {0x41, 0x10, 0x45, 0x12, 0x10, 0x01, 0x00};
  // Only the first and last of the 64 picture bytes are set, so a shift or a lost byte at either
  // end shows.
  for (int i = 0; i < 64; ++i) dots.push_back(static_cast<uint8_t>(i == 0 ? 0x1F : (i == 63 ? 0x0A : 0)));
  dots.push_back(0x00);
  dots.push_back(0xF7);
  ASSERT_EQ(sysex_to_event(dots, &e), 1);
  EXPECT_EQ(e.type, ME_GSLCD);
  const std::string& hex = song_reader.texts.at(event_text_index(e));
  // One type byte and two hex digits for each of 64 bytes: 1 + 128. Byte n starts at 1 + 2n, so
  // offset 125 holds bytes 62 and 63.
  ASSERT_EQ(hex.size(), 129u);
  EXPECT_EQ(hex.substr(1, 4), "1F00");
  EXPECT_EQ(hex.substr(125), "000A");

  // A picture message without its 64 bytes makes nothing and reads nothing beyond itself.
  Bytes short_dots(dots.begin(), dots.begin() + 40);
  EXPECT_EQ(sysex_to_event(short_dots, &e), 0);
}

TEST_F(SysexTest, PartParameterMessages) {
  struct Case {
    const char* what;
    Bytes message;
    const char* events;
  };
  // XG values lose their top bit: program 0x85 becomes 5. The bulk dump's values 00 7F 00 10 go to
  // consecutive parameters from 0; parameter 0 makes no event, and 1, 2 and 3 are bank MSB, bank
  // LSB and program. GS address 4A starts at note class 10, so 50 and 30 fill 10 and 11 and 44 is
  // dropped. In the channel bitmap the middle byte covers channels 7 to 13, so 04 there means
  // channel 9. Two-byte tunings become cents about 64: 67 57 is 13271, or +62 cents, giving 126,
  // while 7F 7F would pass 127 and is capped.
  const Case cases[] = {
      {"XG key shift", {0x43, 0x10, 0x4C, 0x08, 0x03, 0x08, 0x46, 0xF7}, "7 KEYSHIFT 3 70 0\n"},
      {"XG pan 0", {0x43, 0x10, 0x4C, 0x08, 0x05, 0x0E, 0x00, 0xF7}, "7 RANDOM_PAN 5 0 0\n"},
      {"XG pan", {0x43, 0x10, 0x4C, 0x08, 0x05, 0x0E, 0x20, 0xF7}, "7 PAN 5 32 0\n"},
      {"XG program", {0x43, 0x10, 0x4C, 0x08, 0x01, 0x03, 0x85, 0xF7}, "7 PROGRAM 1 5 0\n"},
      {"XG unknown parameter", {0x43, 0x10, 0x4C, 0x08, 0x01, 0x04, 0x10, 0xF7}, ""},
      {"XG wrong length", {0x43, 0x10, 0x4C, 0x08, 0x03, 0x08, 0x46, 0x00, 0xF7}, ""},
      {"XG bulk dump",
       {0x43, 0x00, 0x4C, 0x00, 0x29, 0x08, 0x02, 0x00, 0x00, 0x7F, 0x00, 0x10, 0x00, 0xF7},
       "7 TONE_BANK_MSB 2 127 0\n7 TONE_BANK_LSB 2 0 0\n7 PROGRAM 2 16 0\n"},
      {"GS tone number", {0x41, 0x10, 0x42, 0x12, 0x40, 0x12, 0x00, 0x08, 0x05, 0x00, 0xF7},
       "7 TONE_BANK_MSB 1 8 0\n7 TONE_BANK_LSB 1 1 0\n7 PROGRAM 1 5 0\n"},
      {"GS tone number, part 0", {0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x00, 0x00, 0x10, 0x00, 0xF7},
       "7 TONE_BANK_MSB 9 0 0\n7 TONE_BANK_LSB 9 1 0\n7 PROGRAM 9 16 0\n"},
      {"GS tone number to every device",
       {0x41, 0x7F, 0x42, 0x12, 0x40, 0x12, 0x00, 0x08, 0x05, 0x00, 0xF7},
       "7 TONE_BANK_MSB 1 8 0\n7 TONE_BANK_LSB 1 1 0\n7 PROGRAM 1 5 0\n"},
      // Scale tuning from the addressed note class; bytes past B are dropped.
      {"GS scale tuning", {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x4A, 0x50, 0x30, 0x44, 0x00, 0xF7},
       "7 SCALE_TUNING 0 10 80\n7 SCALE_TUNING 0 11 48\n"},
      // The tuning standard's scale tuning: channels 0 and 9 (bitmap 00 02 01),
      // one byte a note class, or two (8192 + 62 x 8192 / 100 is +62 cents).
      {"scale/octave tuning, one byte",
       {0x7F, 0x7F, 0x08, 0x08, 0x00, 0x04, 0x01, 0x7E, 0x02, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
        0x40, 0x40, 0x40, 0x41, 0xF7},
       "7 SCALE_TUNING 0 0 126\n7 SCALE_TUNING 0 1 2\n7 SCALE_TUNING 0 2 64\n"
       "7 SCALE_TUNING 0 3 64\n7 SCALE_TUNING 0 4 64\n7 SCALE_TUNING 0 5 64\n"
       "7 SCALE_TUNING 0 6 64\n7 SCALE_TUNING 0 7 64\n7 SCALE_TUNING 0 8 64\n"
       "7 SCALE_TUNING 0 9 64\n7 SCALE_TUNING 0 10 64\n7 SCALE_TUNING 0 11 65\n"
       "7 SCALE_TUNING 9 0 126\n7 SCALE_TUNING 9 1 2\n7 SCALE_TUNING 9 2 64\n"
       "7 SCALE_TUNING 9 3 64\n7 SCALE_TUNING 9 4 64\n7 SCALE_TUNING 9 5 64\n"
       "7 SCALE_TUNING 9 6 64\n7 SCALE_TUNING 9 7 64\n7 SCALE_TUNING 9 8 64\n"
       "7 SCALE_TUNING 9 9 64\n7 SCALE_TUNING 9 10 64\n7 SCALE_TUNING 9 11 65\n"},
      {"scale/octave tuning, two bytes",
       {0x7E, 0x7F, 0x08, 0x09, 0x00, 0x00, 0x04, 0x67, 0x57, 0x18, 0x28, 0x40, 0x00, 0x40, 0x00,
        0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x7F,
        0x7F, 0xF7},
       "7 SCALE_TUNING 2 0 126\n7 SCALE_TUNING 2 1 2\n7 SCALE_TUNING 2 2 64\n"
       "7 SCALE_TUNING 2 3 64\n7 SCALE_TUNING 2 4 64\n7 SCALE_TUNING 2 5 64\n"
       "7 SCALE_TUNING 2 6 64\n7 SCALE_TUNING 2 7 64\n7 SCALE_TUNING 2 8 64\n"
       "7 SCALE_TUNING 2 9 64\n7 SCALE_TUNING 2 10 64\n7 SCALE_TUNING 2 11 127\n"},
      {"scale/octave tuning cut short", {0x7F, 0x7F, 0x08, 0x08, 0x00, 0x00, 0x01, 0x40, 0xF7}, ""},
      {"GS scale tuning of C, part 0", {0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x40, 0x7F, 0x00, 0xF7},
       "7 SCALE_TUNING 9 0 127\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts(c.message), c.events) << c.what;
  // The key-shift message is a part message only.
  MidiEvent e;
  EXPECT_EQ(sysex_to_event(Bytes{0x43, 0x10, 0x4C, 0x08, 0x03, 0x08, 0x46, 0xF7}, &e), 0);
}

TEST(SystemMode, SelectionRules) {
  struct Case {
    int before;
    uint8_t manufacturer;
    int request;
    int after;
  };
  // Requests 2 and 3 win from either starting mode shown, while 1 moves only the default mode.
  // With 0 or -1 the file's maker decides: 0x41 gives GS, 0x43 XG, 0x7E GM, and an unknown one
  // such as 0x44 falls back to the default.
  const Case cases[] = {
      {SYSTEM_MODE_DEFAULT, 0, 2, SYSTEM_MODE_GS},
      {SYSTEM_MODE_GS, 0, 3, SYSTEM_MODE_XG},
      {SYSTEM_MODE_DEFAULT, 0, 1, SYSTEM_MODE_GM},
      {SYSTEM_MODE_GS, 0, 1, SYSTEM_MODE_GS},  // GM only from the default mode
      {SYSTEM_MODE_XG, 0x41, 0, SYSTEM_MODE_GS},
      {SYSTEM_MODE_GS, 0x43, -1, SYSTEM_MODE_XG},
      {SYSTEM_MODE_DEFAULT, 0x7E, 0, SYSTEM_MODE_GM},
      {SYSTEM_MODE_XG, 0x44, 0, SYSTEM_MODE_DEFAULT},
  };
  SongInfo info;
  set_current_song_info(&info);
  for (const Case& c : cases) {
    midi_system.system_mode = c.before;
    info.manufacturer_id = c.manufacturer;
    select_system_mode(c.request);
    // An EXPECT lets the test run on after a failure, so the clean-up at the end is still reached.
    EXPECT_EQ(midi_system.system_mode, c.after) << c.before << " " << int(c.manufacturer) << " " << c.request;
  }
  // -EM overrides both the request and the file.
  settings.forced_manufacturer_id = 0x43;
  midi_system.system_mode = SYSTEM_MODE_DEFAULT;
  select_system_mode(SYSTEM_MODE_GS);
  EXPECT_EQ(midi_system.system_mode, SYSTEM_MODE_XG);
  // The settings, the current song and the system state are global. The current song would
  // otherwise point at a local record that is about to go.
  settings.forced_manufacturer_id = 0;
  set_current_song_info(nullptr);
  midi_system = MidiSystemState{};
}

// Eight reverb/chorus messages and a voice reserve message, each closed by
// 0xF7, mark the track's texts as chorus texts.
TEST(ChorusText, DetectorTurnsTrackTextsIntoChorusTexts) {
  Track t;
  // The range includes 0x3F, which makes the eight addresses.
  for (uint8_t address = 0x38; address <= 0x3F; ++address)
    t.push_back({0, sysex({0x41, 0x10, 0x42, 0x12, 0x40, 0x01, address, 0x00, 0x00, 0xF7})});
  // Seven leading bytes, sixteen reserve values, one for each part, then the checksum and 0xF7.
  Bytes reserve = {0x41, 0x10, 0x42, 0x12, 0x40, 0x01, 0x10};
  for (int i = 0; i < 16; ++i) reserve.push_back(2);
  reserve.push_back(0x00);
  reserve.push_back(0xF7);
  t.push_back({0, sysex(reserve)});
  // The text has to follow the messages, since it is they that change how it is read.
  t.push_back({0, meta_text(1, "la la")});
  t.push_back({0, {0x90, 60, 100}});
  t.push_back({0, end_of_track()});
  CaptureInterface capture;
  capture.record.verbosity = LEVEL_DEBUG;
  // Declared after the capture so that it is destroyed first.
  CaptureScope scope(capture);
  auto song = load_song_bytes(smf_file(0, 480, {t}));
  ASSERT_TRUE(song);
  EXPECT_TRUE(capture.has_message("Chorus text start"));
  std::string texts = dump_events(*song, {ME_CHORUS_TEXT});
  ASSERT_FALSE(texts.empty());
  // The hex escape stops at "l", which is no hex digit, so the text is one leading byte 0x33 and
  // then "la la".
  EXPECT_STREQ(event_text(song->events[0].a), "\x33la la");
}
