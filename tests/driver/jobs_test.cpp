/*
 * Runs parse_options over a table of command lines and checks its status, the job count left in
 * driver_state, the message shown and the arguments left as files. The settings and the driver
 * state are globals, so they are made fresh for each case and once more after the loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings.h"
#include "driver/driver.h"
#include "driver/options.h"
#include "support/capture_interface.h"

namespace {

// --jobs takes a count of 1 to 1024; the value of another option or an
// argument after "--" is not taken for it.
TEST(JobsOption, CountOfProcesses) {
  struct Case {
    std::vector<std::string> args;
    int status, jobs;
    std::vector<std::string> files;
    const char* message;
  } cases[] = {
      {{"--jobs", "4", "a.mid"}, 0, 4, {"a.mid"}, nullptr},
      {{"a.mid", "--jobs=12"}, 0, 12, {"a.mid"}, nullptr},
      {{"-o", "--jobs", "a.mid"}, 0, 1, {"a.mid"}, nullptr},
      {{"--", "--jobs", "3"}, 0, 1, {"--jobs", "3"}, nullptr},
      {{"--jobs", "0", "a.mid"}, 1, 1, {}, "Jobs must be between 1 and 1024"},
      {{"--jobs=1025", "a.mid"}, 1, 1, {}, "Jobs must be between 1 and 1024"},
      {{"--jobs", "2x", "a.mid"}, 1, 1, {}, "Jobs must be between 1 and 1024"},
      {{"a.mid", "--jobs"}, 1, 1, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    settings = Settings{};
    driver_state = DriverState{};
    CaptureInterface capture;
    CaptureScope scope(capture);
    std::vector<std::string> storage = c.args;
    storage.insert(storage.begin(), "sonavyre");
    std::vector<char*> argv;
    // The pointers are taken only after the program name is inserted, since an insertion moves the
    // strings and would leave earlier pointers stale.
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int first = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_options(static_cast<int>(storage.size()), argv.data(), &first), c.status);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(driver_state.jobs, c.jobs);
    if (c.message) {
      EXPECT_TRUE(capture.has_message(c.message)) << capture.all_text();
    }
    if (c.status != 0) continue;
    // The end stops one short to leave out the closing null. For "-- --jobs 3" the files start at
    // index 2, behind the program name and "--".
    EXPECT_EQ(std::vector<std::string>(argv.begin() + first, argv.end() - 1), c.files);
  }
  settings = Settings{};
  driver_state = DriverState{};
}

}  // namespace
