#include "driver/driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "driver/config.h"
#include "instruments/tonebank.h"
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
