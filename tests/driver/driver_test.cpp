#include "driver/driver.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "driver/config.h"
#include "instruments/tonebank.h"
#include "output/play_mode.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"
#include "wrd/wrd_tracer.h"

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

// The program with the output above and a close that gives `result`,
// playing a song without notes (or, without `song`, one that is missing).
[[noreturn]] void run_with_closing_mode(int result, bool song = true) {
  close_result = result;
  setenv("SONAVYRE_OUTPUT_ID", "?", 1);  // no such letter: the mode below stays
  play_mode = &closing_mode;
  std::string path = temp_dir() + "/song.mid";
  if (song) {
    static const char SMF[] = "MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\4\0\xff\x2f\0";
    std::ofstream(path, std::ios::binary).write(SMF, sizeof SMF - 1);
  }
  std::vector<std::string> args = {"sonavyre", "-x", "bank 0", path};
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
  // A song that could not be played fails the run; a failed output still
  // says so first.
  EXPECT_EXIT(run_with_closing_mode(0, false), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(run_with_closing_mode(-1, false), ::testing::ExitedWithCode(2), "");
}

namespace {

// The opening and closing order of the interface, the WRD tracer and the
// output mode, each of which can be told to fail its open.  Every call is
// noted in `opening_log`, which the run prints to standard error before it
// exits with the program's status.
std::string opening_log;
struct OpeningFailures {
  bool interface = false;
  bool tracer = false;
  bool output = false;
} opening_failures;

int log_interface_open(int, int) {
  opening_log += "interface-open ";
  return opening_failures.interface ? -1 : 0;
}
void log_interface_close() { opening_log += "interface-close "; }
int log_run(int count, char**) {
  opening_log += "play:" + std::to_string(count) + " ";
  return 0;
}
int32_t log_poll(int32_t* value) {
  *value = 0;
  return 0;
}
int log_message(int type, int, const char* format, va_list args) {
  if (type != MSG_FATAL && type != MSG_ERROR) return 0;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  opening_log += std::string("[") + text + "] ";
  return 0;
}
void log_notify(const DisplayEvent&) {}
ControlInterface logging_interface{"logging interface", '@', 0, 0, 0, 0,
                                   log_interface_open, log_interface_close, log_run,
                                   log_poll, log_message, log_notify};

int log_tracer_open(const char*) {
  opening_log += "tracer-open ";
  return opening_failures.tracer ? -1 : 0;
}
void log_tracer_close() { opening_log += "tracer-close "; }
void log_apply(int, int, const int32_t*) {}
void log_nothing() {}
WrdTracer logging_tracer{"logging tracer", '%', 0, log_tracer_open, log_apply, nullptr,
                         log_nothing, nullptr, log_nothing, log_tracer_close};

int log_output_open() {
  opening_log += "output-open ";
  if (opening_failures.output) return -1;
  play_mode->fd = 0;
  return 0;
}
int log_output_close() {
  opening_log += "output-close ";
  play_mode->fd = -1;
  return 0;
}
PlayMode logging_mode{8000, ENC_SIGNED | ENC_16BIT, 0, -1, {0, 0, 0, 0, 0},
                      "logging output", '?', nullptr, log_output_open, log_output_close,
                      fake_write, fake_control, {}};

[[noreturn]] void run_opening(OpeningFailures failures) {
  opening_failures = failures;
  setenv("SONAVYRE_OUTPUT_ID", "?", 1);
  play_mode = &logging_mode;
  ctl = &logging_interface;
  wrd_tracer = &logging_tracer;
  std::vector<std::string> args = {"sonavyre", "-x", "bank 0", "song.mid"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = sonavyre_main(static_cast<int>(args.size()), argv.data());
  std::fprintf(stderr, "log: %s\n", opening_log.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

// Interface, tracer, output: opened in this order, closed output first; a
// failure closes what is open before it and gives its own status and text.
TEST(DriverOpening, OrderMessagesAndStatuses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    OpeningFailures failures;
    int status;
    const char* output;  // a regular expression over standard error
  };
  const Case cases[] = {
      {"all open", {}, 0,
       "log: interface-open tracer-open output-open play:1 output-close interface-close "
       "tracer-close \n"},
      {"interface fails", {true, false, false}, 3,
       "^Couldn't open logging interface \\(`@'\\)\nlog: interface-open \n"},
      {"tracer fails", {false, true, false}, 1,
       "^Couldn't open WRD Tracer: logging tracer \\(`%'\\)\n"
       "log: interface-open tracer-open interface-close \n"},
      {"output fails", {false, false, true}, 2,
       "^log: interface-open tracer-open output-open \\[Couldn't open logging output \\(`\\?'\\)\\] "
       "interface-close \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(run_opening(c.failures), ::testing::ExitedWithCode(c.status), c.output);
  }
}
