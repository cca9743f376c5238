/*
 * Feeds key codes to the key handler and checks the play command each returns, together with its
 * effects on the screen, the file list, the prompt editor and the bell count. The handler works on
 * a real screen object that draws on an in-memory canvas, while tracing, flushing and reopening
 * are hooks that the fixture records or steers. What a key does depends on what earlier keys left
 * behind, namely the repeat count, the display mode and an open prompt, so the order of presses
 * within a test matters. Bell counts add up over the life of a fixture.
 */
#include "interfaces/curses_keys.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "memory_canvas.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

constexpr int32_t RATE = 44100;

// Members are built in declaration order, so the canvas and the list exist before the screen that
// points to them, and the screen before the keys. The hooks capture this, so a fixture has to stay
// where it was built.
struct KeysFixture {
  KeysFixture() : canvas(40, 100), screen(&canvas, &list), keys(&screen, &list) {
    screen_services.output_rate = [] { return RATE; };
    list.assign({"one.mid", "two.mid", "three.mid"});
    keys.tracing = [this] { return tracing; };
    keys.set_tracing = [this](bool on) { tracing = on; };
    keys.flush_trace = [this] { ++flushes; };
    // The screen is rebuilt from the current flag, so the handler has to call set_tracing before
    // reopen for the new view to match. Presetting reopen_result makes the reopening fail.
    keys.reopen = [this] {
      screen.build(tracing);
      return reopen_result;
    };
    screen.build(false);
  }
  PlayCommand press(int k) { return keys.key(k); }
  PlayCommand type(const std::string& text) {
    PlayCommand last;
    // The cast keeps bytes above 127 from turning into negative key codes where char is signed.
    // Only the command of the last character is returned.
    for (char c : text) last = keys.key(static_cast<unsigned char>(c));
    return last;
  }
  ServicesScope services;
  MemoryCanvas canvas;
  FileList list;
  CursesScreen screen;
  CursesKeys keys;
  bool tracing = false;
  int flushes = 0;
  int reopen_result = 0;
};

// An empty command, written {} in the tests, stands for a key that asks nothing of the player.
bool same(PlayCommand a, PlayCommand b) { return a.code == b.code && a.value == b.value; }

TEST(CursesKeys, KeyMap) {
  // The seek keys carry a number of samples, so a value of RATE moves by one second.
  struct Case {
    int key;
    PlayCommand expected;
  } cases[] = {
      {'V', {CMD_CHANGE_VOLUME, 10}},     {'v', {CMD_CHANGE_VOLUME, -10}},
      {SKEY_UP, {CMD_CHANGE_VOLUME, 10}}, {ctrl_key('N'), {CMD_CHANGE_VOLUME, -10}},
      {'b', {CMD_BACKWARD, RATE}},       {SKEY_RIGHT, {CMD_FORWARD, RATE}},
      {'n', {CMD_NEXT, 0}},               {ctrl_key('V'), {CMD_NEXT, 0}},
      {'p', {CMD_PREVIOUS_FILE, 0}},      {SKEY_PAGE_UP, {CMD_PREVIOUS_FILE, 0}},
      {SKEY_HOME, {CMD_RESTART, 0}},      {'s', {CMD_TOGGLE_PAUSE, 0}},
      {'+', {CMD_KEY_UP, 1}},             {'-', {CMD_KEY_DOWN, -1}},
      {'>', {CMD_SPEED_UP, 1}},           {'<', {CMD_SPEED_DOWN, 1}},
      {'O', {CMD_VOICES_UP, 1}},          {'o', {CMD_VOICES_DOWN, 1}},
      {'g', {CMD_RESERVED_23, 0}},        {'G', {CMD_RESERVED_27, 0}},
      {SKEY_END, {CMD_QUIT, 0}},          {ctrl_key('C'), {CMD_QUIT, 0}},
  };
  for (const Case& c : cases) {
    // A new fixture for each key keeps state left by one case out of the next.
    KeysFixture f;
    EXPECT_TRUE(same(f.press(c.key), c.expected)) << "key " << c.key;
  }
  KeysFixture f;
  f.press('q');
  EXPECT_EQ(f.flushes, 1) << "quitting flushes the display queue";
  f.press('x');
  EXPECT_EQ(f.canvas.bells, 1);
}

TEST(CursesKeys, RepeatCountDoublesUpTo256) {
  KeysFixture f;
  // Each Ctrl-U doubles the count from 1, so two of them give 4 and the seek covers four seconds.
  f.press(ctrl_key('U'));
  f.press(ctrl_key('U'));
  EXPECT_TRUE(same(f.press('f'), {CMD_FORWARD, 4 * RATE}));
  EXPECT_TRUE(same(f.press('f'), {CMD_FORWARD, RATE})) << "the count lasts one command";
  // Nine doublings would give 512, but the count stops at 256, which turns the volume step of 10
  // into 2560.
  for (int i = 0; i < 9; ++i) f.press(ctrl_key('U'));
  EXPECT_EQ(f.keys.repeat_count(), 256);
  EXPECT_TRUE(same(f.press('V'), {CMD_CHANGE_VOLUME, 2560}));
  f.press(ctrl_key('U'));
  f.press('l');  // a key without a command still uses up the count
  EXPECT_EQ(f.keys.repeat_count(), 1);
}

TEST(CursesKeys, FileListCursorAndSelection) {
  KeysFixture f;
  f.press('l');
  EXPECT_EQ(f.screen.mode(), DISPLAY_LIST);
  // Entry n of the list is on row 7 + n, and the reversed row shows where the cursor is.
  EXPECT_EQ(f.canvas.attr(7, 0), ATTR_REVERSE);
  EXPECT_TRUE(same(f.press(SKEY_DOWN), {})) << "Down moves the cursor, not the volume";
  EXPECT_EQ(f.list.cursor(), 1);
  EXPECT_EQ(f.canvas.attr(8, 0), ATTR_REVERSE);
  // From entry 1, two more steps down would pass the end, so the cursor stops at 2, the last of
  // three files.
  f.press(SKEY_DOWN);
  f.press(SKEY_DOWN);
  EXPECT_EQ(f.list.cursor(), 2);
  f.press(SKEY_UP);
  // The command's value stays 0; which entry to load is read from chosen_entry().
  EXPECT_TRUE(same(f.press(' '), {CMD_LOAD_FILE, 0}));
  EXPECT_EQ(f.keys.chosen_entry(), 1);
  f.press(SKEY_PAGE_UP);
  EXPECT_EQ(f.list.cursor(), 0);
  f.press('l');
  EXPECT_EQ(f.screen.mode(), DISPLAY_MESSAGES);
  EXPECT_TRUE(same(f.press(SKEY_DOWN), {CMD_CHANGE_VOLUME, -10}));
}

TEST(CursesKeys, JumpPrompt) {
  KeysFixture f;
  f.press('J');
  EXPECT_EQ(f.keys.input_kind(), INPUT_JUMP);
  EXPECT_EQ(f.canvas.row(39), "Jump:");
  // Typed numbers count from 1 and entries from 0, so 2 chooses entry 1.
  f.type("2");
  EXPECT_TRUE(same(f.press('\r'), {CMD_LOAD_FILE, 0}));
  EXPECT_EQ(f.keys.chosen_entry(), 1);
  EXPECT_EQ(f.keys.input_kind(), INPUT_NONE);

  f.press('J');
  f.type("4");
  EXPECT_TRUE(same(f.press('\n'), {}));
  EXPECT_EQ(f.canvas.bells, 1) << "past the last file";
  EXPECT_EQ(f.keys.input_kind(), INPUT_JUMP) << "the prompt stays for another try";
  // Up does not take the 4 to 5 but brings it back to 3, the number of files. Five steps down from
  // there stop at 0 instead of reaching -2.
  f.press(SKEY_UP);
  EXPECT_EQ(f.keys.editor().text(), "3") << "kept within the number of files";
  for (int i = 0; i < 5; ++i) f.press(SKEY_DOWN);
  EXPECT_EQ(f.keys.editor().text(), "0");
  f.press(27);
  EXPECT_EQ(f.keys.input_kind(), INPUT_NONE);
}

TEST(CursesKeys, TogglingTracing) {
  KeysFixture f;
  EXPECT_TRUE(same(f.press('t'), {CMD_SYNC_RESTART, 0}));
  EXPECT_EQ(f.flushes, 0) << "nothing to flush while not tracing";
  EXPECT_TRUE(f.tracing);
  EXPECT_EQ(f.screen.mode(), DISPLAY_CHANNELS);
  // Switching tracing off flushes the queue first seen as empty of work above, and the rebuilt
  // screen returns to the messages without any command for the player.
  EXPECT_TRUE(same(f.press('t'), {}));
  EXPECT_EQ(f.flushes, 1);
  EXPECT_EQ(f.screen.mode(), DISPLAY_MESSAGES);
  // A failed reopen turns the toggle into a quit command.
  f.reopen_result = -1;
  EXPECT_TRUE(same(f.press('t'), {CMD_QUIT, 0}));
}

TEST(CursesKeys, HelpScreenTakesOnlyItsKeys) {
  KeysFixture f;
  f.press('h');
  EXPECT_EQ(f.screen.mode(), DISPLAY_HELP);
  EXPECT_TRUE(f.canvas.shows("NEW ncurses interface Help"));
  // Volume and seek keys are swallowed without a bell while the help is up, but q still quits.
  EXPECT_TRUE(same(f.press('V'), {}));
  EXPECT_TRUE(same(f.press('f'), {}));
  EXPECT_EQ(f.canvas.bells, 0);
  f.press('?');
  EXPECT_EQ(f.screen.mode(), DISPLAY_MESSAGES);
  f.press(SKEY_F1);
  EXPECT_TRUE(same(f.press('q'), {CMD_QUIT, 0}));
}

TEST(CursesKeys, ChannelSelectionIsBounded) {
  KeysFixture f;
  f.press('c');
  EXPECT_EQ(f.canvas.bells, 1) << "only in the channel view";
  f.press('t');
  // Eight doublings give a step of 256, far more than the 16 shown channels. The move therefore
  // has to stop at 15 going forward and at -1, no selection, going back.
  for (int i = 0; i < 8; ++i) f.press(ctrl_key('U'));
  f.press('c');  // 256 channels on
  EXPECT_EQ(f.screen.channels().selected(), 15);
  EXPECT_TRUE(same(f.press('d'), {CMD_TOGGLE_DRUM_CHANNEL, 15}));
  for (int i = 0; i < 8; ++i) f.press(ctrl_key('U'));
  f.press('C');
  EXPECT_EQ(f.screen.channels().selected(), -1);
  f.press('d');
  EXPECT_EQ(f.canvas.bells, 2) << "no channel selected";
}

TEST(CursesKeys, DrumChannelPrompt) {
  // Channels are typed as 1 to 32 and sent as 0 to 31. A bare number toggles the channel, while
  // plus asks for a drum channel and minus for a tone channel, so a signed number gives a command
  // only when the state would change. Zero is dropped silently; 33, a number too large for 32 bits
  // and a letter ring the bell.
  struct Case {
    const char* text;
    PlayCommand expected;
    bool bell;
  } cases[] = {
      {"10", {CMD_TOGGLE_DRUM_CHANNEL, 9}, false},
      {"32", {CMD_TOGGLE_DRUM_CHANNEL, 31}, false},
      {"0", {}, false},
      {"33", {}, true},
      {"99999999999999", {}, true},
      {"x", {}, true},
      {"-3", {}, false},   // channel 3 is already a tone channel
      {"+3", {CMD_TOGGLE_DRUM_CHANNEL, 2}, false},
      {"+10", {}, false},  // channel 10 is already a drum channel
  };
  for (const Case& c : cases) {
    KeysFixture f;
    // Only bit 9 is set, so channel 10 starts as a drum channel and channel 3 as a tone channel,
    // which the signed cases rely on.
    screen_services.drum_channels = [] { return uint32_t{1} << 9; };
    f.screen.notify(DisplayEvent{DISP_PLAY_START, 1000});
    f.press('D');
    f.type(c.text);
    EXPECT_TRUE(same(f.press('\r'), c.expected)) << c.text;
    EXPECT_EQ(f.canvas.bells, c.bell ? 1 : 0) << c.text;
  }
}

TEST(CursesKeys, LineEditing) {
  KeysFixture f;
  f.press('E');
  f.type("wpm41");
  // Ctrl-A goes to the start and Ctrl-D deletes the w under the cursor. Ctrl-F then steps over the
  // p, so Ctrl-K cuts m41 and leaves p.
  f.press(ctrl_key('A'));
  f.press(ctrl_key('D'));
  EXPECT_EQ(f.keys.editor().text(), "pm41");
  f.press(ctrl_key('F'));
  f.press(ctrl_key('K'));
  EXPECT_EQ(f.keys.editor().text(), "p");
  f.press(ctrl_key('E'));
  // Inside a prompt Ctrl-U clears text instead of doubling the repeat count.
  f.press(ctrl_key('U'));
  EXPECT_EQ(f.keys.editor().text(), "");
  f.press(SKEY_BACKSPACE);
  EXPECT_EQ(f.canvas.bells, 1) << "nothing before the cursor";
  f.type("ab");
  f.press(SKEY_LEFT);
  // Code 127 works as Backspace: with the cursor between a and b, it removes the a.
  f.press(127);
  EXPECT_EQ(f.keys.editor().text(), "b");
  f.press(ctrl_key('G'));
  EXPECT_EQ(f.keys.input_kind(), INPUT_NONE);
  EXPECT_EQ(f.canvas.row(39), "");

  LineEditor editor;
  // The text already fills the editor, so a further character is refused and the length does not
  // change.
  editor.open("p", std::string(LineEditor::MAX_LENGTH, 'x'));
  EXPECT_FALSE(editor.insert('y'));
  EXPECT_EQ(editor.text().size(), LineEditor::MAX_LENGTH);
  // A long text scrolls so the cursor stays inside the width.
  EXPECT_LT(editor.cursor() - editor.first_shown(20), 20u);
  editor.home();
  EXPECT_EQ(editor.first_shown(20), 0u);
}

TEST(CursesKeys, MidiFilePromptHistoryAndLoading) {
  KeysFixture f;
  // Every name except bad.mid passes as a song, so the names typed here need no real files.
  screen_services.is_song_file = [](const char* name) { return std::string(name) != "bad.mid"; };
  f.screen.notify(DisplayEvent{DISP_LOADING_START, display_text_value("songs/two.mid")});
  f.list.set_current(1);
  f.press('L');
  EXPECT_EQ(f.keys.editor().text(), "songs/") << "prefilled with the song's directory";
  // Without clearing the prefilled directory, the typed name would be appended to songs/.
  f.press(ctrl_key('U'));
  f.type("bad.mid");
  EXPECT_TRUE(same(f.press('\r'), {}));
  EXPECT_EQ(f.canvas.bells, 1) << "not a song";
  f.press(ctrl_key('U'));
  f.type("new one.mid");  // a space belongs to the name
  // The new file becomes entry 2, right after the current entry 1, so a plain next command is
  // enough to reach it.
  EXPECT_TRUE(same(f.press('\r'), {CMD_NEXT, 0}));
  ASSERT_EQ(f.list.size(), 4);
  EXPECT_EQ(f.list.name(2), "new one.mid") << "inserted after the playing file";

  f.press('L');
  f.press(ctrl_key('U'));
  f.type("typing");
  // The history also keeps the rejected bad.mid. The third Up finds nothing older and stays there,
  // so two steps down pass new one.mid and return to the unfinished text.
  f.press(SKEY_UP);
  EXPECT_EQ(f.keys.editor().text(), "new one.mid");
  f.press(SKEY_UP);
  EXPECT_EQ(f.keys.editor().text(), "bad.mid");
  f.press(SKEY_UP);
  EXPECT_EQ(f.canvas.bells, 2) << "no older entry";
  f.press(SKEY_DOWN);
  f.press(SKEY_DOWN);
  EXPECT_EQ(f.keys.editor().text(), "typing") << "the text being typed comes back";
}

TEST(CursesKeys, FileNameCompletion) {
  std::string dir = temp_dir();
  // Each temporary stream is destroyed at the end of its statement, which closes the file before
  // completion looks at the directory.
  for (const char* name : {"alpha.mid", "alpine.mid", "beta.mid"}) std::ofstream(dir + "/" + name) << "x";
  KeysFixture f;
  f.press('L');
  // No song has been announced to this screen, so the prompt opens empty and the whole path can be
  // typed at once.
  f.type(dir + "/b");
  f.press('\t');
  EXPECT_EQ(f.keys.editor().text(), dir + "/beta.mid");
  f.press(ctrl_key('U'));
  f.type(dir + "/a");
  // The names alpha and alpine share only alp, so the text grows that far and the candidates are
  // listed with a bell. The single match before it rang none, hence a count of 1.
  f.press('\t');
  EXPECT_EQ(f.keys.editor().text(), dir + "/alp");
  EXPECT_EQ(f.screen.mode(), DISPLAY_COMPLETIONS);
  EXPECT_TRUE(f.canvas.shows("Possible completions are:"));
  EXPECT_TRUE(f.canvas.shows("alpha.mid"));
  EXPECT_EQ(f.canvas.bells, 1);
  f.type("z");
  f.press('\t');
  EXPECT_TRUE(f.canvas.shows("No match"));
  f.press(27);
  EXPECT_EQ(f.screen.mode(), DISPLAY_MESSAGES) << "leaving the prompt leaves the list";
}

TEST(CursesKeys, SearchInTheList) {
  KeysFixture f;
  f.list.assign({"rock.mid", "jazz1.mid", "pop.mid", "jazz2.mid"});
  f.press('/');
  EXPECT_EQ(f.canvas.bells, 1) << "searching needs the list view";
  f.press('l');
  f.press('/');
  f.type("jazz");
  f.press('\r');
  EXPECT_EQ(f.list.cursor(), 1);
  // The search starts after the cursor, so repeating jazz from entry 1 moves on to entry 3 instead
  // of finding entry 1 again.
  f.press('/');
  f.press('\r');  // empty: the last search again
  EXPECT_EQ(f.list.cursor(), 3);
  f.press('/');
  // A search without a match leaves the cursor where it was and reports on row 1.
  f.type("blues");
  f.press('\r');
  EXPECT_EQ(f.list.cursor(), 3);
  EXPECT_EQ(f.canvas.row(1), "Pattern not found");
}

TEST(CursesKeys, RateAndExtensionPrompts) {
  KeysFixture f;
  // The prompt is prefilled with the rate that the output_rate service reports.
  f.press('R');
  EXPECT_EQ(f.keys.editor().text(), "44100");
  f.press(ctrl_key('U'));
  f.type("22050");
  EXPECT_TRUE(same(f.press('\r'), {CMD_CHANGE_RATE, 22050}));

  // Being static, the counter can be used by the lambda below without a capture.
  static int applied = 0;
  // A nonzero result means that the option was refused, which gives a bell and no command.
  screen_services.apply_extension_option = [](const char* text) {
    ++applied;
    if (std::string(text) == "bad") return 1;
    if (std::string(text) == "b5") settings.default_tone_bank = 5;
    return 0;
  };
  // The settings are shared beyond this test, so the bank is saved here and put back at the end.
  // EXPECT checks carry on after a failure, so the restoring line is still reached.
  int32_t bank = settings.default_tone_bank;
  f.press('E');
  f.type("w");
  EXPECT_TRUE(same(f.press('\r'), {CMD_SYNC_RESTART, 0}));
  // An accepted option normally asks for a restart, but b5 changes the default tone bank, and that
  // calls for a reload instead.
  f.press('E');
  f.type("b5");
  EXPECT_TRUE(same(f.press('\r'), {CMD_RELOAD, 0})) << "read again for a new bank";
  f.press('E');
  f.type("bad");
  EXPECT_TRUE(same(f.press('\r'), {}));
  EXPECT_EQ(f.canvas.bells, 1);
  EXPECT_EQ(applied, 3);
  settings.default_tone_bank = bank;
}

}  // namespace
