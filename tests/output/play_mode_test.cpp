/*
 * Checks the table of output modes, the parsing of a mode letter with its format modifiers, the
 * storage of output names, and the format derived from a mode. The records are global and mutable:
 * select_output_mode moves play_mode and edits the chosen record in place. Tests that change them
 * therefore hold a ModeGuard, while the output_format_of test works on a copy and restores
 * settings by hand. The table test reads the records as they stand, so it relies on the other
 * tests putting the defaults back.
 */
#include "output/play_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "output_test_support.h"
#include "support/capture_interface.h"

TEST(PlayModeTable, ModesInOrderWithTheirDefaults) {
  struct Row {
    char letter;
    const char* name;
    int32_t rate, encoding, flags;
  } rows[] = {
      {'d', "ALSA audio driver", 33075, 0x06, 0x0D}, {'w', "RIFF WAVE file", 32000, 0x06, 0x01},
      {'r', "Raw waveform data", 32000, 0x06, 0x01}, {'u', "Sun audio file", 8000, 0x09, 0x01},
      {'a', "AIFF file", 44100, 0x26, 0x01},         {'l', "List MIDI event", 32000, 0, 0x02},
  };
  int i = 0;
  for (PlayMode** p = play_mode_list; *p; ++p, ++i) {
    // Stops before rows[6] is read if the list grows; the count after the loop catches a list that
    // has become shorter.
    ASSERT_LT(i, 6);
    const PlayMode& m = **p;
    EXPECT_EQ(m.letter, rows[i].letter);
    EXPECT_STREQ(m.long_name, rows[i].name);
    EXPECT_EQ(m.rate, rows[i].rate) << m.letter;
    EXPECT_EQ(m.encoding, rows[i].encoding) << m.letter;
    EXPECT_EQ(m.flags, rows[i].flags) << m.letter;
    EXPECT_EQ(m.fd, -1) << m.letter;
    EXPECT_EQ(m.extra_params[0], m.letter == 'd' ? 32 : 0);
    EXPECT_EQ(m.write_output == nullptr, m.letter == 'l');
    if (m.letter == 'l') EXPECT_STREQ(m.output_name, "-");
    else EXPECT_EQ(m.output_name, nullptr) << m.letter;
  }
  EXPECT_EQ(i, 6);
}

TEST(SelectOutputMode, FormatModifiers) {
  struct Case {
    const char* text;
    char letter;
    int32_t encoding;
  } cases[] = {
      {"wU1", 'w', ENC_16BIT},                        // 1 clears mu-law, leaves unsigned
      {"wU8", 'w', ENC_ULAW},                         // 8 only clears 16-bit
      {"u", 'u', ENC_ULAW | ENC_MONO},
      {"uS1s", 'u', ENC_SIGNED | ENC_16BIT},
      {"wA", 'w', ENC_ALAW},
      {"wUA", 'w', ENC_ALAW},                         // each law clears the other
      {"ax", 'a', ENC_SIGNED | ENC_16BIT},
      {"wxM", 'w', ENC_SIGNED | ENC_16BIT | ENC_SWAP | ENC_MONO},
      {"wu8", 'w', 0},
      {"wUl", 'w', 0},
  };
  for (const auto& c : cases) {
    // One guard per case, because modifiers edit the record's current encoding. For example x
    // flips the swap bit: it sets it for w, which starts at 0x06, and clears it for a, which
    // starts at 0x26.
    ModeGuard guard;
    ASSERT_EQ(select_output_mode(c.text), 0) << c.text;
    EXPECT_EQ(play_mode->letter, c.letter) << c.text;
    EXPECT_EQ(play_mode->encoding, c.encoding) << c.text;
  }
}

TEST(SelectOutputMode, UnknownLetterOrModifier) {
  ModeGuard guard;
  CaptureInterface capture;
  CaptureScope scope(capture);
  PlayMode* before = play_mode;
  EXPECT_EQ(select_output_mode("z"), 1);
  EXPECT_EQ(play_mode, before);
  EXPECT_TRUE(capture.has_message("Playmode `z' is not compiled in."));

  // The letter and the modifiers before the bad one stay applied.
  EXPECT_EQ(select_output_mode("wMQ"), 1);
  // A bad modifier, unlike a bad letter, still moves the selection, so a caller that gets 1 cannot
  // assume that nothing changed.
  EXPECT_EQ(play_mode, &wav_play_mode);
  EXPECT_EQ(wav_play_mode.encoding, ENC_SIGNED | ENC_16BIT | ENC_MONO);
  EXPECT_TRUE(capture.has_message("Unknown format modifier `Q'"));
  for (const auto& m : capture.messages) EXPECT_EQ(m.type, MSG_ERROR);
}

TEST(SelectOutputMode, ListerOpensWithoutAFile) {
  ModeGuard guard;
  PlayMode* mode = find_play_mode('l');
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->flags, MODE_MIDI);
  EXPECT_STREQ(mode->output_name, "-");
  EXPECT_EQ(mode->write_output, nullptr);
  EXPECT_EQ(mode->open_output(), 0);
  // Opening marks the mode as open with descriptor 0 although it has no file; -1 alone means
  // closed, which is also what ModeGuard tests.
  EXPECT_EQ(mode->fd, 0);
  mode->close_output();
  EXPECT_EQ(mode->fd, -1);
}

TEST(SetOutputName, CopiesReplacesAndClears) {
  ModeGuard guard;
  std::string name = "first.wav";
  set_output_name(&wav_play_mode, name.c_str());
  name = "changed";
  EXPECT_STREQ(wav_play_mode.output_name, "first.wav");
  // The argument points into the string being replaced, so the copy has to be made before the old
  // storage is released.
  set_output_name(&wav_play_mode, wav_play_mode.output_name);  // from its own storage
  EXPECT_STREQ(wav_play_mode.output_name, "first.wav");
  set_output_name(&wav_play_mode, nullptr);
  EXPECT_EQ(wav_play_mode.output_name, nullptr);
}

TEST(OutputFormatOf, RateChannelsControlRatioAndRealTime) {
  const Settings saved = settings;
  struct Case {
    int32_t rate, encoding, flags, control_option;
    OutputFormat want;
  } cases[] = {
      // The control ratio follows the rate without -C, within 1..255.
      {22050, ENC_16BIT | ENC_SIGNED, MODE_PCM, 0, {22050, 2, 22, ENC_16BIT | ENC_SIGNED, false}},
      {500, ENC_MONO, MODE_PCM, 0, {500, 1, 1, ENC_MONO, false}},
      {400000, 0, MODE_PCM, 0, {400000, 2, 255, 0, false}},
      // -C wins; a mode without a rate yet plays at 32000.
      {44100, ENC_MONO, MODE_PCM | MODE_REALTIME, 10, {44100, 1, 10, ENC_MONO, true}},
      {0, 0, MODE_MIDI, 0, {32000, 2, 32, 0, false}},
  };
  for (const Case& c : cases) {
    PlayMode mode = wav_play_mode;
    mode.rate = c.rate;
    mode.encoding = c.encoding;
    mode.flags = c.flags;
    settings.control_ratio = c.control_option;
    const OutputFormat f = output_format_of(mode);
    EXPECT_EQ(f.rate, c.want.rate) << c.rate;
    EXPECT_EQ(f.channels, c.want.channels) << c.rate;
    // The ratio is rate / 1000 in whole numbers, then clamped: 22050 gives 22, 500 gives 0 and is
    // raised to 1, 400000 gives 400 and is cut to 255.
    EXPECT_EQ(f.control_ratio, c.want.control_ratio) << c.rate;
    EXPECT_EQ(f.encoding, c.want.encoding) << c.rate;
    EXPECT_EQ(f.realtime, c.want.realtime) << c.rate;
  }
  // Reached on every path because the loop uses only EXPECT; a failing ASSERT would return early
  // and leak the last control_ratio into later tests.
  settings = saved;
}
