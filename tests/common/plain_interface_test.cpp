/*
 * Drives the plain text interface through its global record. Option strings go to
 * select_interface, whose changes to verbosity and flags are read back, while messages and display
 * events are checked by the exact text captured from stderr or stdout. The tests share
 * dumb_interface and ctl, so each one first makes a guard that puts both back.
 */
#include "common/plain_interface.h"

#include <gtest/gtest.h>

#include "common/process_state.h"

namespace {

ControlInterface* const TABLE[] = {&dumb_interface, nullptr};

// Copies the whole record and the ctl pointer on construction and restores them in the destructor,
// so a failed ASSERT that returns early still leaves the next test the original state.
struct SavedInterface {
  ControlInterface saved = dumb_interface;
  ControlInterface* saved_ctl = ctl;
  ~SavedInterface() {
    dumb_interface = saved;
    ctl = saved_ctl;
  }
};

}  // namespace

TEST(PlainInterface, VerbosityFiltersInfoButNotErrors) {
  SavedInterface guard;
  // The first letter picks the interface and each q takes one off the starting verbosity: 1 - 1 -
  // 1 = -1.
  ASSERT_EQ(select_interface("dqq", TABLE), 0);
  EXPECT_EQ(dumb_interface.verbosity, -1);
  testing::internal::CaptureStderr();
  int before = process_state.problem_count;
  ctl_message(MSG_INFO, LEVEL_NORMAL, "hidden %d", 1);
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "shown %d", 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "shown 2\n");
  EXPECT_EQ(process_state.problem_count, before + 1);
}

TEST(PlainInterface, SelectionErrors) {
  SavedInterface guard;
  testing::internal::CaptureStderr();
  EXPECT_EQ(select_interface("z", TABLE), 1);
  EXPECT_EQ(select_interface("dvz", TABLE), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Interface `z' is not compiled in."), std::string::npos);
  EXPECT_NE(err.find("Unknown interface option `z'"), std::string::npos);
  EXPECT_EQ(dumb_interface.verbosity, guard.saved.verbosity + 1);  // v stayed applied
}

TEST(PlainInterface, OptionLettersSetFlags) {
  SavedInterface guard;
  ASSERT_EQ(select_interface("dlrstvv", TABLE), 0);
  EXPECT_EQ(dumb_interface.option_flags, IFLAG_LOOP | IFLAG_RANDOM | IFLAG_SORT);
  EXPECT_EQ(dumb_interface.tracing, 1);
  EXPECT_EQ(dumb_interface.verbosity, 3);
}

TEST(PlainInterface, KaraokeLyricsAndRunningClock) {
  SavedInterface guard;
  // Entry 0 is never requested, and index 5 lies past the table, so the callback's null must print
  // nothing.
  static const char* texts[] = {"", "9/Hello", "9@TMy Song", "1plain", "9word\x1b[2J"};
  plain_song_text = [](int i) -> const char* { return i >= 0 && i < 5 ? texts[i] : nullptr; };
  dumb_interface.tracing = 1;
  testing::internal::CaptureStdout();
  dumb_interface.open_interface(0, 0);
  for (int i = 1; i < 6; ++i) dumb_interface.notify({DISP_LYRIC, i});
  dumb_interface.notify({DISP_CURRENT_TIME, 75, 3});
  dumb_interface.notify({DISP_CURRENT_TIME, 75, 3});  // same second: nothing
  // A message after a lyric or the clock begins a line of its own, and so
  // does the shell's prompt after the interface closes.
  ctl = &dumb_interface;
  ctl_message(MSG_INFO, LEVEL_NORMAL, "Playing time: ~%d seconds", 77);
  dumb_interface.notify({DISP_LYRIC, 1});
  dumb_interface.close_interface();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\nHelloTitle: My Song\nplainword.[2J\r  1:15\nPlaying time: ~77 seconds\n"
                 "\nHello\n");
  plain_song_text = nullptr;
}
