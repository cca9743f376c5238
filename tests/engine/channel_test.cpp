// Channel events: controllers, RPN/NRPN parameters, drum channels and
// program changes under the system modes, and the channel resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/voice.h"
#include "instruments/tonebank.h"
#include "output/play_mode.h"
#include "readers/midi_event.h"
#include "readers/song_info.h"
#include "support/capture_interface.h"

namespace {

// Cuts each argument to a byte but does not mask it to seven bits, so tests can send data above
// 127, such as 200 or 0xFF.
MidiEvent ev(int type, int channel, int a, int b = 0) {
  MidiEvent e;
  e.type = static_cast<uint8_t>(type);
  e.channel = static_cast<uint8_t>(channel);
  e.a = static_cast<uint8_t>(a);
  e.b = static_cast<uint8_t>(b);
  return e;
}

// The engine, the settings, the MIDI system state and the play mode are globals shared by the
// whole process. The fixture saves the settings and the play mode, starts each test from reset
// channels, and records what the interfaces would be shown.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_mode_ = play_mode;
    play_mode = &wav_play_mode;
    capture_.record.verbosity = 1;
    // The capture is installed before the reset, so display events sent by the reset are recorded
    // as well. Tests that need an empty record clear it first.
    scope_ = std::make_unique<CaptureScope>(capture_);
    reset_state();
  }
  // The engine as a test starts with it (the capture stays installed).
  void reset_state() {
    set_current_song_info(nullptr);
    // This comes before reset_channels, whose result depends on the system mode: an XG reset, for
    // example, gives channel 9 another bank.
    midi_system = MidiSystemState{};
    reset_channels(engine, false);
    // A channel reset keeps the drum parameter records and resets only their contents, so they are
    // released separately to start with none.
    release_drum_params(engine);
  }
  void TearDown() override {
    // The scope is ended first, while capture_ still exists, and before the globals are put back.
    scope_.reset();
    release_drum_params(engine);
    settings = saved_settings_;
    play_mode = saved_mode_;
    midi_system = MidiSystemState{};
    engine.skipping = false;
  }

  void send(int type, int channel, int a, int b = 0) {
    dispatch_event(engine, ev(type, channel, a, b));
  }
  // RPN (or NRPN) number msb/lsb, then a data entry.
  void parameter(int channel, bool nrpn, int msb, int lsb, int value) {
    // The number must be selected before the data entry, which goes to whatever is selected at
    // that time. The selection remains afterwards, so a following ME_RPN_INC or ME_RPN_DEC acts on
    // the same parameter.
    send(nrpn ? ME_NRPN_MSB : ME_RPN_MSB, channel, msb);
    send(nrpn ? ME_NRPN_LSB : ME_RPN_LSB, channel, lsb);
    send(ME_DATA_ENTRY_MSB, channel, value);
  }
  Channel& ch(int c) { return channels()[c]; }
  // Counts from the start of the record, not from the last event sent, so a test compares totals.
  int displays(int type) const {
    int n = 0;
    for (const DisplayEvent& e : capture_.events)
      if (e.type == type) ++n;
    return n;
  }

  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
  Settings saved_settings_;
  PlayMode* saved_mode_ = nullptr;
};

TEST_F(ChannelTest, ControllerValuesAndThresholds) {
  struct Case {
    int type, a, b;
    // The fields differ in type, so a case sets one of the two member pointers and leaves the
    // other null.
    int Channel::*field_int;
    int8_t Channel::*field_small;
    int expected;
  };
  // The pitch wheel joins two 7-bit parts, a + 128 * b: 128 * 64 = 8192 is the centre. Modulation
  // keeps a quarter of the value, 127 / 4 = 31, and 3 gives 0. The key shift is counted from 64,
  // so 60 gives -4.
  const Case cases[] = {
      {ME_PITCHWHEEL, 0, 64, &Channel::pitch_bend, nullptr, 8192},
      {ME_PITCHWHEEL, 127, 127, &Channel::pitch_bend, nullptr, 16383},
      {ME_PITCHWHEEL, 0, 0, &Channel::pitch_bend, nullptr, 0},
      {ME_MODULATION_WHEEL, 127, 0, nullptr, &Channel::modulation, 31},
      {ME_MODULATION_WHEEL, 3, 0, nullptr, &Channel::modulation, 0},
      {ME_SUSTAIN, 64, 0, nullptr, &Channel::sustain, 1},
      {ME_SUSTAIN, 63, 0, nullptr, &Channel::sustain, 0},
      {ME_SUSTAIN, 127, 0, nullptr, &Channel::sustain, 1},
      {ME_PORTAMENTO, 64, 0, nullptr, &Channel::portamento, 1},
      {ME_PORTAMENTO, 63, 0, nullptr, &Channel::portamento, 0},
      {ME_KEYSHIFT, 60, 0, nullptr, &Channel::transpose, -4},
  };
  for (const Case& c : cases) {
    reset_channels(engine, false);
    // The pedal is pressed first, so that the case with 63 shows a release and not just the state
    // after the reset.
    if (c.type == ME_SUSTAIN) send(ME_SUSTAIN, 2, 127);
    send(c.type, 2, c.a, c.b);
    int got = c.field_int ? ch(2).*c.field_int : ch(2).*c.field_small;
    EXPECT_EQ(got, c.expected) << "type " << c.type << " a " << c.a << " b " << c.b;
  }
}

// The hold pedal's display carries the flag, so interfaces show the same
// threshold the channel uses.
TEST_F(ChannelTest, SustainDisplaysTheFlag) {
  send(ME_SUSTAIN, 0, 64);
  send(ME_SUSTAIN, 0, 63);
  ASSERT_EQ(displays(DISP_SUSTAIN), 2);
  std::vector<intptr_t> values;
  for (const DisplayEvent& e : capture_.events)
    if (e.type == DISP_SUSTAIN) values.push_back(e.value2);
  EXPECT_EQ(values, (std::vector<intptr_t>{1, 0}));
}

TEST_F(ChannelTest, BendRangeThroughRpnZero) {
  // A value the event would not produce, planted so that the 0.0 below proves the stored factor
  // was dropped.
  ch(0).bend_factor = 1.25;
  parameter(0, false, 0, 0, 12);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 12);
  EXPECT_EQ(ch(0).bend_factor, 0.0);  // recomputed at the next frequency update
  // Fine and coarse tuning land in their own slots.
  parameter(0, false, 0, 1, 70);
  parameter(0, false, 0, 2, 52);
  EXPECT_EQ(ch(0).param_values[PARAM_FINE_TUNING], 70);
  EXPECT_EQ(ch(0).param_values[PARAM_COARSE_TUNING], 52);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 12);
}

TEST_F(ChannelTest, RpnNullLocksDataEntryUntilReset) {
  // The number 127/127 selects no parameter and locks the channel.
  parameter(0, false, 127, 127, 0);
  EXPECT_EQ(ch(0).rpn_locked, 1);
  parameter(0, false, 0, 0, 24);
  // 2 is the value after a reset. Selecting a valid number did not lift the lock, so the 24 was
  // ignored; reset_channels below does lift it.
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 2) << "locked channel took data";
  send(ME_RPN_INC, 0, 0);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 2);

  reset_channels(engine, false);
  EXPECT_EQ(ch(0).rpn_locked, 0);
  parameter(0, false, 0, 0, 24);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 24);
}

TEST_F(ChannelTest, DataEntryLsbDeselectsUntilANewNumber) {
  parameter(0, false, 0, 0, 5);
  send(ME_DATA_ENTRY_LSB, 0, 0);
  // Ignored, since the LSB event before it ended the selection: the range stays at 5.
  send(ME_DATA_ENTRY_MSB, 0, 9);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 5);
  send(ME_RPN_LSB, 0, 0);  // selecting a number again re-enables data entry
  send(ME_DATA_ENTRY_MSB, 0, 9);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 9);
}

TEST_F(ChannelTest, RpnIncrementAndDecrementStopAtTheEndsButStillApply) {
  parameter(0, false, 0, 0, 127);
  // Planted again to show that an increment at the upper end, which leaves 127 in place, still
  // makes the factor be worked out anew.
  ch(0).bend_factor = 3.0;
  send(ME_RPN_INC, 0, 0);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 127);
  EXPECT_EQ(ch(0).bend_factor, 0.0);
  parameter(0, false, 0, 0, 0);
  send(ME_RPN_DEC, 0, 0);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 0);
  send(ME_RPN_INC, 0, 0);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 1);
}

TEST_F(ChannelTest, NrpnVibratoParameters) {
  parameter(3, true, 1, 8, 64);  // rate: time_coarse[64] = 1
  // 32000 / 6 is an integer division and gives 5333; divided by 2 * 1.0 * 32 = 64 this is 83.3,
  // cut to 83.
  EXPECT_EQ(ch(3).nrpn_vibrato_rate, static_cast<int>((32000 / 6) / (2 * 1.0 * 32)));
  parameter(3, true, 1, 9, 127);
  // The depth keeps a quarter of the data value: 127 / 4 = 31.
  EXPECT_EQ(ch(3).nrpn_vibrato_depth, 31);
  parameter(3, true, 1, 10, 127);
  EXPECT_EQ(ch(3).nrpn_vibrato_delay, 15);  // truncate(15.32165)
  // A controller reset clears the vibrato parameters, although it keeps the bend range.
  reset_controllers(engine, 3);
  EXPECT_EQ(ch(3).nrpn_vibrato_rate, 0);
  EXPECT_EQ(ch(3).nrpn_vibrato_depth, 0);
  EXPECT_EQ(ch(3).nrpn_vibrato_delay, 0);
}

// NRPN 0x14nn..0x1Fnn mark a channel as a drum channel, except that GS mode
// takes only some of them; a channel whose drum status the options fixed
// never changes.
TEST_F(ChannelTest, NrpnDrumMarkersByMode) {
  struct Case {
    int mode, msb;
    bool fixed, drum;
  };
  const Case cases[] = {
      {SYSTEM_MODE_GS, 0x18, false, true},      {SYSTEM_MODE_GS, 0x14, false, false},
      {SYSTEM_MODE_GS, 0x19, false, false},     {SYSTEM_MODE_GS, 0x1A, false, true},
      {SYSTEM_MODE_XG, 0x14, false, true},      {SYSTEM_MODE_DEFAULT, 0x14, false, true},
      {SYSTEM_MODE_DEFAULT, 0x1F, false, true}, {SYSTEM_MODE_GS, 0x18, true, false},
      {SYSTEM_MODE_XG, 0x14, true, false},      {SYSTEM_MODE_DEFAULT, 0x1C, true, false},
      {SYSTEM_MODE_DEFAULT, 0x13, false, false},
  };
  for (const Case& c : cases) {
    midi_system.system_mode = c.mode;
    midi_system.drum_channel_set = 0;
    midi_system.drum_fixed_set = c.fixed ? (1u << 4) : 0;
    reset_channels(engine, false);
    // The reset takes the drum channels from the settings, so the sets of the case are written
    // again after it. Otherwise channel 4 might not start as a tone channel with the wanted fixed
    // bit.
    midi_system.drum_channel_set = 0;
    midi_system.drum_fixed_set = c.fixed ? (1u << 4) : 0;
    parameter(4, true, c.msb, 36, 10);
    EXPECT_EQ(is_drum_channel(4), c.drum) << "mode " << c.mode << " msb 0x" << std::hex << c.msb;
  }
}

// Channels locked by -D keep their drum status whatever the song says:
// NRPN markers, drum-part events and XG bank selects.
TEST_F(ChannelTest, LockedChannelsNeverChangeDrumStatus) {
  settings.default_drum_channels = 1u << 9;
  // The lock covers one channel that starts as a drum channel and one that does not, so that both
  // directions of change are tried. It takes effect with the reset that follows.
  settings.drum_channel_lock = (1u << 9) | (1u << 2);
  reset_channels(engine, false);
  ASSERT_TRUE(is_drum_channel(9));
  ASSERT_FALSE(is_drum_channel(2));

  send(ME_DRUMPART, 9, 0);
  send(ME_DRUMPART, 2, 1);
  parameter(2, true, 0x18, 0, 1);
  midi_system.system_mode = SYSTEM_MODE_XG;
  // In XG mode bank MSB 127 followed by a program change makes a channel a drum channel, and MSB 0
  // makes it a tone channel again. Both are sent here to channels that must not follow.
  send(ME_TONE_BANK_MSB, 2, 127);
  send(ME_PROGRAM, 2, 0);
  send(ME_TONE_BANK_MSB, 9, 0);
  send(ME_PROGRAM, 9, 0);
  EXPECT_TRUE(is_drum_channel(9));
  EXPECT_FALSE(is_drum_channel(2));

  // An unlocked channel follows the same events.
  send(ME_DRUMPART, 3, 1);
  EXPECT_TRUE(is_drum_channel(3));
  send(ME_DRUMPART, 3, 0);
  EXPECT_FALSE(is_drum_channel(3));
}

TEST_F(ChannelTest, XgDrumKitBankSelect) {
  midi_system.system_mode = SYSTEM_MODE_XG;
  // The reset has to come after the mode is set: it is what puts channels 9 and 25 on bank MSB
  // 127, checked at the end.
  reset_channels(engine, false);
  send(ME_TONE_BANK_MSB, 5, 127);
  // The bank events only store their values; the program change applies them. For a drum kit the
  // program number also names the bank, hence 25 for both below.
  send(ME_PROGRAM, 5, 25);
  EXPECT_TRUE(is_drum_channel(5));
  EXPECT_EQ(ch(5).map_id, XG_DRUM_MAP);
  EXPECT_EQ(ch(5).bank, 25);
  EXPECT_EQ(ch(5).program, 25);

  // MSB 64 takes the drum status away again and selects another map, where the bank is the LSB, 3.
  send(ME_TONE_BANK_MSB, 5, 64);
  send(ME_TONE_BANK_LSB, 5, 3);
  send(ME_PROGRAM, 5, 10);
  EXPECT_FALSE(is_drum_channel(5));
  EXPECT_EQ(ch(5).map_id, XG_SFX64_MAP);
  EXPECT_EQ(ch(5).bank, 3);  // XG banks come from the LSB

  // XG resets put channel 9 (and 25) on bank MSB 127.
  EXPECT_EQ(ch(9).bank_msb, 127);
  EXPECT_EQ(ch(25).bank_msb, 127);
  EXPECT_EQ(ch(8).bank_msb, 0);
}

TEST_F(ChannelTest, GsMapsFollowBankLsb) {
  midi_system.system_mode = SYSTEM_MODE_GS;
  reset_channels(engine, false);
  struct Case {
    int channel, lsb, map;
  };
  // The same LSB selects a tone map on channel 0 and a drum map on channel 9, so the expected map
  // depends on both numbers.
  const Case cases[] = {{0, 1, SC_55_TONE_MAP}, {0, 2, SC_88_TONE_MAP}, {0, 3, SC_88PRO_TONE_MAP},
                        {9, 1, SC_55_DRUM_MAP}, {9, 2, SC_88_DRUM_MAP}, {9, 3, SC_88PRO_DRUM_MAP}};
  for (const Case& c : cases) {
    // The map is chosen when the program change arrives, so the bank events have to be sent before
    // it.
    send(ME_TONE_BANK_MSB, c.channel, 8);
    send(ME_TONE_BANK_LSB, c.channel, c.lsb);
    send(ME_PROGRAM, c.channel, 4);
    EXPECT_EQ(ch(c.channel).map_id, c.map) << c.channel << "/" << c.lsb;
  }
  EXPECT_EQ(ch(0).bank, 8);  // tone channels take the MSB
  EXPECT_EQ(ch(9).bank, 4);  // drum channels play the set named by the program
  send(ME_TONE_BANK_LSB, 0, 7);
  send(ME_PROGRAM, 0, 5);
  EXPECT_EQ(ch(0).map_id, SC_88PRO_TONE_MAP);  // other LSB values leave the map
}

TEST_F(ChannelTest, ForcedToneBankAndDefaultPrograms) {
  settings.forced_tone_bank = 3;
  reset_channels(engine, false);
  EXPECT_EQ(ch(0).bank, 3);
  send(ME_TONE_BANK_MSB, 0, 9);
  send(ME_PROGRAM, 0, 1);
  EXPECT_EQ(ch(0).bank, 3);
  // Back to "none forced", so that the reset below gives channels their normal banks for the
  // second half.
  settings.forced_tone_bank = -1;

  // A channel whose default program is -1 (the default instrument) ignores
  // program changes.
  settings.default_program[1] = -1;
  reset_channels(engine, false);
  EXPECT_EQ(ch(1).program, -1);
  send(ME_PROGRAM, 1, 40);
  EXPECT_EQ(ch(1).program, -1);
  // Channel 0 still has an ordinary default program and shows that program changes work in
  // general.
  send(ME_PROGRAM, 0, 40);
  EXPECT_EQ(ch(0).program, 40);
}

// With the default instrument every channel's program is -1; a drum channel
// must still play drum set 0 rather than a set numbered -1.
TEST_F(ChannelTest, DefaultInstrumentProgramsKeepDrumSetZero) {
  for (int32_t& p : settings.default_program) p = -1;
  settings.default_drum_channels = 1u << 9;
  reset_channels(engine, false);
  send(ME_DRUMPART, 4, 1);  // program_change(4, -1) on a new drum channel
  EXPECT_TRUE(is_drum_channel(4));
  EXPECT_EQ(ch(4).bank, 0);
  parameter(9, true, 0x18, 0, 1);
  EXPECT_EQ(ch(9).bank, 0);
  // With the same program of -1, a drum channel shows the empty name here, and a tone channel
  // shows "Special Program".
  EXPECT_STREQ(channel_instrument_name(engine, 4), "");
  EXPECT_STREQ(channel_instrument_name(engine, 1), "Special Program");
}

// A drum channel cuts notes by the exclusive groups of its drum set, or of
// drum set 0 when its own set has none (also for the default instrument's
// program -1).
TEST_F(ChannelTest, DrumSetsChooseTheirExclusiveGroups) {
  // The first argument selects the drum sets. Set 0 is the fallback, and set 77 has groups of its
  // own.
  ToneBank* standard = alloc_bank(1, 0);
  ToneBank* other = alloc_bank(1, 77);
  const char* hats[] = {"42", "44", "46"};
  const char* toms[] = {"41-43"};
  const char* clear[] = {"clear"};
  // The returned pointers identify the lists, so the checks below compare addresses and not the
  // notes in the groups.
  AlternateAssignGroup* standard_list = add_alternate_group(standard, hats, 3);
  AlternateAssignGroup* other_list = add_alternate_group(other, toms, 1);
  settings.default_drum_channels = 1u << 9;
  reset_channels(engine, false);
  EXPECT_EQ(ch(9).alt_assign, standard_list);
  send(ME_PROGRAM, 9, 77);
  EXPECT_EQ(ch(9).alt_assign, other_list);
  send(ME_PROGRAM, 9, 5);  // no set 5
  EXPECT_EQ(ch(9).alt_assign, standard_list);
  send(ME_PROGRAM, 0, 5);
  EXPECT_EQ(ch(0).alt_assign, nullptr);  // tone channels have none
  // TearDown does not touch the drum sets, so the test passes "clear" to both of them at its end.
  add_alternate_group(standard, clear, 1);
  add_alternate_group(other, clear, 1);
}

TEST_F(ChannelTest, DrumPanParameter) {
  settings.default_drum_channels = 1u << 9;
  reset_channels(engine, false);
  // A pan of 0 asks for a random position, so the value itself can't be predicted and only its
  // range is checked.
  parameter(9, true, 0x1C, 38, 0);
  DrumParam* d = channels()[9].drum_params[38];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->random_pan, 1);
  EXPECT_GE(d->pan, 0);
  EXPECT_LE(d->pan, 127);
  parameter(9, true, 0x1C, 38, 100);
  // The pointer d is still the right one: the second event changes the existing record and turns
  // the random position off.
  EXPECT_EQ(d->pan, 100);
  EXPECT_EQ(d->random_pan, 0);
  reset_controllers(engine, 9);
  EXPECT_EQ(d->pan, -1);  // kept, contents reset
  // From here d no longer points to a live record, so the last check goes through the channel
  // again.
  release_drum_params(engine);
  EXPECT_EQ(channels()[9].drum_params[38], nullptr);
}

// Bytes that index tables are masked: a data value or a parameter number
// above 127 must not reach past the tables.
TEST_F(ChannelTest, OutOfRangeBytesStayInTables) {
  settings.default_drum_channels = 1u << 9;
  reset_channels(engine, false);
  send(ME_NRPN_MSB, 9, 0x1C);
  send(ME_NRPN_LSB, 9, 200);
  send(ME_DATA_ENTRY_MSB, 9, 250);
  // 200 is cut to 200 - 128 = 72, which is the slot that must be filled.
  EXPECT_NE(channels()[9].drum_params[200 & 127], nullptr);
  // The switch must be on first: with portamento off the ratio stays 0 and the times would not be
  // put to use.
  send(ME_PORTAMENTO, 0, 127);
  send(ME_PORTAMENTO_TIME_MSB, 0, 255);
  send(ME_PORTAMENTO_TIME_LSB, 0, 255);
  EXPECT_GT(ch(0).porta_control_ratio, 0);
  // 255 is cut to 127, so the rate must equal the one worked out from the last table entry.
  parameter(0, true, 1, 8, 255);
  EXPECT_EQ(ch(0).nrpn_vibrato_rate,
            static_cast<int>((32000 / 6) / (2 * time_coarse(127) * 32)));
  EXPECT_EQ(time_coarse(200), time_coarse(200 & 127));
  DrumParam* d = drum_param(engine, 40, 300);
  // Channel 40 becomes 8 and note 300 becomes 300 - 256 = 44.
  EXPECT_EQ(d, channels()[40 & 31].drum_params[300 & 127]);
}

TEST_F(ChannelTest, TimeTables) {
  EXPECT_DOUBLE_EQ(time_coarse(0), 0.0625);
  EXPECT_DOUBLE_EQ(time_coarse(64), 1.0);
  EXPECT_DOUBLE_EQ(time_coarse(127), 15.32165);
  EXPECT_DOUBLE_EQ(time_fine(0), 1.0);
  EXPECT_DOUBLE_EQ(time_fine(127), 1.04392);
}

TEST_F(ChannelTest, PortamentoTime) {
  send(ME_PORTAMENTO_TIME_MSB, 0, 64);
  EXPECT_EQ(ch(0).porta_control_ratio, 0);  // switch off: no glide
  send(ME_PORTAMENTO, 0, 127);
  send(ME_PORTAMENTO_TIME_MSB, 0, 64);
  // The product of the coarse time for 64, the fine time for 0 and 0.0002. The step is 1 / 0.0512
  // = 19.5, cut to 19, plus 1, which is 20; the ratio is 20 * 32000 * 0.0002 = 128.
  double d = 1.0 * 1.0 * 0.0002;
  int step = static_cast<int>(1.0 / (256 * d)) + 1;
  EXPECT_EQ(ch(0).porta_step, step);
  EXPECT_EQ(ch(0).porta_control_ratio, static_cast<int>(step * 32000 * d + 0.5));
  // Planted as if a note had been played, to show that switching portamento off forgets it.
  ch(0).last_porta_note = 60 * 256;
  send(ME_PORTAMENTO, 0, 0);
  EXPECT_EQ(ch(0).porta_control_ratio, 0);
  EXPECT_EQ(ch(0).last_porta_note, -1);
}

// A key shift to the current value leaves sounding notes alone; a new value
// cuts them (each cut voice is shown) and clears the note counters.
TEST_F(ChannelTest, KeyShiftCutsOnlyOnChange) {
  // The sounding voice is set up by hand, without a note-on event. The upper bound of 1 puts voice
  // 0 within the voices in use.
  engine.voice_table.upper_voice = 1;
  engine.voice_table.voices[0].status = VOICE_ON;
  engine.voice_table.voices[0].channel = 6;
  engine.voice_table.note_on_count[6][60] = 3;
  // 64 is a shift of 0, which the channel already has after the reset, so nothing may be cut.
  send(ME_KEYSHIFT, 6, 64);
  EXPECT_EQ(displays(DISP_NOTE), 0);
  EXPECT_EQ(engine.voice_table.note_on_count[6][60], 3);
  send(ME_KEYSHIFT, 6, 66);
  EXPECT_EQ(displays(DISP_NOTE), 1);
  EXPECT_EQ(engine.voice_table.note_on_count[6][60], 0);
  EXPECT_EQ(ch(6).transpose, 2);
  // The same shift again is no change: the count of shown notes stays at 1.
  send(ME_KEYSHIFT, 6, 66);
  EXPECT_EQ(displays(DISP_NOTE), 1);
  reset_channels(engine, false);
  // A channel reset also frees the voices and lowers the upper bound to 0.
  EXPECT_EQ(engine.voice_table.upper_voice, 0);
  EXPECT_EQ(engine.voice_table.voices[0].status, VOICE_FREE);
}

TEST_F(ChannelTest, ResetControllersKeepsProgramBankAndRpn) {
  send(ME_PROGRAM, 0, 12);
  send(ME_PAN, 0, 20);
  send(ME_MAINVOLUME, 0, 30);
  send(ME_EXPRESSION, 0, 40);
  parameter(0, false, 0, 0, 7);
  send(ME_RESET_CONTROLLERS, 0, 0);
  EXPECT_EQ(ch(0).program, 12);
  EXPECT_EQ(ch(0).panning, 20);
  // Volume and expression return to their reset values, 90 and 127, while the pan position and the
  // program keep what was sent.
  EXPECT_EQ(ch(0).volume, 90);
  EXPECT_EQ(ch(0).expression, 127);
  EXPECT_EQ(ch(0).param_values[PARAM_BEND_SENSITIVITY], 7);
  // The interfaces get the channel's state again.
  EXPECT_GE(displays(DISP_VOLUME), 2);
  EXPECT_GE(displays(DISP_REVERB_LEVEL), 1);
}

TEST_F(ChannelTest, MasterVolumeAndReset) {
  engine.amplification = 70;
  // The first byte is the low one: 0xFF + 256 * 0x7F = 32767.
  send(ME_MASTER_VOLUME, 0, 0xFF, 0x7F);  // 32767
  EXPECT_EQ(engine.master_volume, 32767);
  // The gain is the share of 65535 times the amplification in percent: about 0.5 * 0.7 = 0.35.
  EXPECT_NEAR(engine.master_gain, 32767 / 65535.0 * 0.7, 1e-6);
  send(ME_RESET, 0, SYSTEM_MODE_XG);
  EXPECT_EQ(midi_system.system_mode, SYSTEM_MODE_XG);
  EXPECT_EQ(engine.master_volume, 65535);
  EXPECT_EQ(ch(0).volume, 100);  // the XG reset volume
}

TEST_F(ChannelTest, SkipApplicationSendsNoDisplay) {
  // Drops what the fixture's reset displayed, so the empty record below speaks for the four events
  // alone.
  capture_.clear();
  engine.skipping = true;
  apply_event_silently(engine, ev(ME_PROGRAM, 0, 5));
  apply_event_silently(engine, ev(ME_MAINVOLUME, 0, 55));
  apply_event_silently(engine, ev(ME_KEYSHIFT, 0, 70));
  apply_event_silently(engine, ev(ME_MASTER_VOLUME, 0, 0, 0x80));
  engine.skipping = false;
  EXPECT_TRUE(capture_.events.empty());
  EXPECT_EQ(ch(0).program, 5);
  EXPECT_EQ(ch(0).volume, 55);
  EXPECT_EQ(ch(0).transpose, 6);
  // The low byte is 0 and the high byte 0x80, so the volume is 256 * 128 = 0x8000. The factor in
  // the next check is 1 / (65535 * 100), for full volume and percent.
  EXPECT_EQ(engine.master_volume, 0x8000);
  EXPECT_NEAR(engine.master_gain, 0x8000 * engine.amplification * 1.5259021896696422e-7, 1e-9);
}

// Everything a channel keeps, with its drum parameters, and what the events
// set engine-wide: a seek must leave exactly what playing leaves.
std::string lasting_state() {
  std::string out;
  // Adds one "name=value" pair. std::to_string writes six decimals, so two states that differ by
  // less than that compare as equal. A new lasting field of a channel has to be added to the calls
  // below to be compared.
  auto add = [&out](const char* name, double value) {
    out += name;
    out += '=';
    out += std::to_string(value);
    out += ' ';
  };
  for (int i = 0; i < 32; ++i) {
    const Channel& c = channels()[i];
    out += "\nchannel " + std::to_string(i) + ": ";
    add("bank_msb", c.bank_msb), add("bank_lsb", c.bank_lsb), add("bank", c.bank);
    add("program", c.program), add("volume", c.volume), add("expression", c.expression);
    add("sustain", c.sustain), add("panning", c.panning), add("mono", c.mono);
    add("portamento", c.portamento), add("modulation", c.modulation);
    add("transpose", c.transpose), add("chorus", c.chorus_level), add("reverb", c.reverb_level);
    add("reverb_group", c.reverb_group), add("special", c.special_sample);
    add("bend", c.pitch_bend), add("bend_factor", c.bend_factor);
    add("porta_msb", c.porta_time_msb), add("porta_lsb", c.porta_time_lsb);
    add("porta_ratio", c.porta_control_ratio), add("porta_step", c.porta_step);
    add("last_porta", c.last_porta_note), add("porta_control", c.porta_control_note);
    for (int8_t t : c.scale_tuning) add("scale", t);
    add("vib_rate", c.nrpn_vibrato_rate), add("vib_delay", c.nrpn_vibrato_delay);
    add("vib_depth", c.nrpn_vibrato_depth);
    for (uint8_t v : c.param_values) add("param", v);
    add("param_lsb", c.param_lsb), add("param_msb", c.param_msb), add("kind", c.param_kind);
    add("locked", c.rpn_locked), add("map", c.map_id), add("random_pan", c.random_pan);
    // Only whether the channel has a group list is written, since an address would say nothing
    // useful when the texts differ.
    add("alt", c.alt_assign != nullptr), add("pressure", c.pressure);
    for (uint8_t v : c.controllers) add("cc", v);
    for (int n = 0; n < 128; ++n) {
      // Notes without a record are left out, but each existing one writes its number. Playing and
      // seeking must therefore also create the same records.
      if (!c.drum_params[n]) continue;
      add("drum", n), add("pan", c.drum_params[n]->pan);
      add("random", c.drum_params[n]->random_pan);
    }
  }
  add("\ntempo", engine.tempo), add("master_volume", engine.master_volume);
  add("master_gain", engine.master_gain), add("fine", engine.master_fine_tuning);
  add("coarse", engine.master_coarse_tuning), add("mode", midi_system.system_mode);
  add("drums", midi_system.drum_channel_set);
  return out;
}

// Every kind of event that leaves state behind, played and sought past: the
// channels end the same (switching portamento off forgets the glide either
// way).
TEST_F(ChannelTest, SeekingLeavesTheChannelsAsPlayingDoes) {
  // The drum pan event on channel 9 uses 20 and not 0, since 0 would draw a random position and
  // the two runs could differ. The reset comes first, so that the later events fall under GS rules
  // in both runs.
  const std::vector<MidiEvent> song = {
      ev(ME_RESET, 0, SYSTEM_MODE_GS),
      ev(ME_TONE_BANK_MSB, 1, 8), ev(ME_TONE_BANK_LSB, 1, 2), ev(ME_PROGRAM, 1, 20),
      ev(ME_PITCHWHEEL, 1, 0x10, 0x50), ev(ME_MODULATION_WHEEL, 1, 99),
      ev(ME_MAINVOLUME, 1, 77), ev(ME_PAN, 1, 30), ev(ME_EXPRESSION, 1, 66),
      ev(ME_SUSTAIN, 1, 127), ev(ME_SUSTAIN, 2, 127), ev(ME_SUSTAIN, 2, 0),
      ev(ME_PORTAMENTO, 3, 127), ev(ME_PORTAMENTO_TIME_MSB, 3, 40),
      ev(ME_PORTAMENTO_TIME_LSB, 3, 9), ev(ME_PORTAMENTO, 3, 0),
      ev(ME_PORTAMENTO, 4, 127), ev(ME_PORTAMENTO_TIME_MSB, 4, 20),
      ev(ME_PORTAMENTO_CONTROL, 4, 60),
      ev(ME_RPN_MSB, 5, 0), ev(ME_RPN_LSB, 5, 0), ev(ME_DATA_ENTRY_MSB, 5, 12),
      ev(ME_RPN_INC, 5, 0), ev(ME_DATA_ENTRY_LSB, 5, 3),
      ev(ME_NRPN_MSB, 6, 1), ev(ME_NRPN_LSB, 6, 8), ev(ME_DATA_ENTRY_MSB, 6, 80),
      ev(ME_RPN_DEC, 6, 0),
      ev(ME_NRPN_MSB, 9, 0x1C), ev(ME_NRPN_LSB, 9, 38), ev(ME_DATA_ENTRY_MSB, 9, 20),
      ev(ME_RPN_MSB, 7, 0x7F), ev(ME_RPN_LSB, 7, 0x7F), ev(ME_DATA_ENTRY_MSB, 7, 5),
      ev(ME_REVERB_EFFECT, 8, 70), ev(ME_CHORUS_EFFECT, 8, 50),
      ev(ME_MONO, 8, 0), ev(ME_POLY, 10, 0), ev(ME_SET_PATCH, 11, 3),
      ev(ME_PATCH_OFFS, 11, 1, 2), ev(ME_DRUMPART, 12, 1), ev(ME_KEYSHIFT, 13, 70),
      ev(ME_CHANNEL_PRESSURE, 13, 44), ev(ME_KEYPRESSURE, 13, 60, 30),
      ev(ME_SCALE_TUNING, 14, 4, 70), ev(ME_MASTER_TUNING, 0, 0x10, 0x41),
      ev(ME_MASTER_TUNING, 1, 66), ev(ME_TEMPO, 0x20, 0x07, 0xA1),
      ev(ME_MASTER_VOLUME, 0, 0, 0x60), ev(ME_MAINVOLUME, 15, 12),
      ev(ME_RESET_CONTROLLERS, 15, 0), ev(ME_ALL_SOUNDS_OFF, 1, 0), ev(ME_ALL_NOTES_OFF, 1, 0),
  };
  for (const MidiEvent& e : song) dispatch_event(engine, e);
  const std::string played = lasting_state();

  // The second run must begin from the same state as the first, otherwise leftovers of playing
  // could hide an event that seeking misses.
  reset_state();
  engine.skipping = true;
  for (const MidiEvent& e : song) apply_event_silently(engine, e);
  engine.skipping = false;
  EXPECT_EQ(lasting_state(), played);
  // Comparing the two runs would not notice a mistake they share, so the values for the channel
  // that switched portamento off are also checked directly.
  EXPECT_EQ(channels()[3].porta_control_ratio, 0);
  EXPECT_EQ(channels()[3].last_porta_note, -1);
}

TEST_F(ChannelTest, DisplayedEffectLevels) {
  EXPECT_EQ(displayed_reverb(engine, 0), 54);  // reverb level -1 shows as 54
  send(ME_REVERB_EFFECT, 0, 30);
  EXPECT_EQ(displayed_reverb(engine, 0), 30);
  // A negative control fixes the level to its absolute value, and the channels take it at their
  // reset: -20 gives 20.
  settings.reverb_control = -20;
  reset_channels(engine, false);
  EXPECT_EQ(ch(0).reverb_level, 20);
  EXPECT_EQ(displayed_reverb(engine, 0), 20);
  settings.reverb_control = 0;
  // With the control at 0 the event must not set the level.
  send(ME_REVERB_EFFECT, 0, 99);
  EXPECT_NE(ch(0).reverb_level, 99);

  send(ME_CHORUS_EFFECT, 0, 33);
  EXPECT_EQ(ch(0).chorus_level, 33);
  settings.chorus_control = -10;
  // The fixed level wins over the value in the event: 33 is ignored and 10 is stored.
  send(ME_CHORUS_EFFECT, 0, 33);
  EXPECT_EQ(ch(0).chorus_level, 10);
  EXPECT_EQ(displayed_chorus(engine, 0), 10);
}

}  // namespace
