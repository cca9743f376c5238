#include "driver/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "driver/config.h"
#include "instruments/tonebank.h"
#include "output/play_mode.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

class DriverStartTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    settings = Settings{};
    driver_state = DriverState{};
    config_state = ConfigState{};
    clear_instrument_tables();
  }
  int start(std::vector<std::string> args, int* first) {
    args_ = std::move(args);
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    return driver_start(static_cast<int>(args_.size()), argv_.data(), first);
  }

  CaptureInterface capture_;
  CaptureScope scope_{capture_};
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

TEST_F(DriverStartTest, TextsAddedByConfigurationTextsAreReadAfterThem) {
  int first = 0;
  // "opt x" inside a -x text adds one more text; it is read after the first.
  ASSERT_EQ(start({"sonavyre", "-x", "bank 4\\nopt x bank\\\\t5", "a.mid"}, &first), 0)
      << capture_.all_text();
  EXPECT_EQ(first, 3);
  EXPECT_NE(find_bank(0, 4), nullptr);
  EXPECT_NE(find_bank(0, 5), nullptr);
  EXPECT_TRUE(driver_state.config_loaded);
}

TEST_F(DriverStartTest, ExtraConfigurationFileCountsAndFailuresStopTheRun) {
  std::string file = temp_dir() + "/extra.cfg";
  std::ofstream(file) << "bank 7\n";
  int first = 0;
  EXPECT_EQ(start({"sonavyre", "-c", file, "a.mid"}, &first), 0) << capture_.all_text();
  EXPECT_NE(find_bank(0, 7), nullptr);

  reset();
  capture_.clear();
  EXPECT_EQ(start({"sonavyre", "-c", file, "-x", "nonsense", "a.mid"}, &first), 1);
  // Without an invocation name the program calls itself "Sonavyre".
  EXPECT_TRUE(capture_.has_message("Try Sonavyre -h for help"));

  reset();
  capture_.clear();
  EXPECT_EQ(start({"sonavyre", "-A", "1000", "a.mid"}, &first), 1);
  EXPECT_TRUE(capture_.has_message_containing("Can't read any configuration file."));
}

}  // namespace

namespace {

int close_result = 0;
int fake_open() {
  play_mode->fd = 0;
  return 0;
}
int fake_close() {
  play_mode->fd = -1;
  return close_result;
}
long fake_write(const uint8_t*, long count) { return count; }
int fake_control(int, void*) { return -1; }
PlayMode closing_mode{8000, ENC_SIGNED | ENC_16BIT, MODE_PCM, -1, {0, 0, 0, 0, 0},
                      "closing output", '?', nullptr, fake_open, fake_close, fake_write,
                      fake_control, {}};

// The program with the output above and a close that gives `result`.
[[noreturn]] void run_with_closing_mode(int result) {
  close_result = result;
  setenv("SONAVYRE_OUTPUT_ID", "?", 1);  // no such letter: the mode below stays
  play_mode = &closing_mode;
  std::vector<std::string> args = {"sonavyre", "-x", "bank 0", "song.mid"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::_Exit(sonavyre_main(static_cast<int>(args.size()), argv.data()));
}

}  // namespace

// An output whose close fails (its file could not be finished, its device
// stopped before the end) ends the run with the output-failure status.
TEST(DriverExit, FailedOutputCloseIsAFailedRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_closing_mode(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_with_closing_mode(-1), ::testing::ExitedWithCode(2), "");
}
