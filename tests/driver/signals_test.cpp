#include "platform/signals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

TEST(Signals, TerminationTextHasTwoHexDigits) {
  char buffer[32];
  int n = termination_text(15, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "Terminated sig=0x0f\n");
  n = termination_text(2, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "Terminated sig=0x02\n");
}

TEST(Signals, HandlersOnlyRecordAndTheSecondTerminationEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> breaks{0};
        std::atomic<int> terminate{0};
        install_break_handler(&breaks);
        install_termination_handler(&terminate);
        std::raise(SIGINT);
        std::raise(SIGINT);
        std::raise(SIGTERM);
        // The process goes on after the first termination signal; the main
        // thread decides what to do.
        if (breaks.load() != 2 || terminate.load() != SIGTERM) std::_Exit(3);
        std::fprintf(stderr, "still running\n");
        std::fflush(stderr);
        std::raise(SIGTERM);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "Terminated sig=0x0f\nstill running\n");
}

TEST(Signals, BreakTextGoesWhereTheHandlerWasToldToWriteIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> breaks{0};
        install_break_handler(&breaks, STDERR_FILENO);
        std::raise(SIGINT);
        std::_Exit(breaks.load() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "^\\*\\*\\*BREAK\n$");
}

TEST(Signals, BrokenPipesAreWriteErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ignore_broken_pipes();
        FILE* p = popen("true", "w");
        if (!p) std::_Exit(5);
        int fd = fileno(p);
        // Wait for the reader to go away, then write into the closed pipe.
        for (int i = 0; i < 200; ++i) {
          if (write(fd, "x", 1) < 0) std::_Exit(errno == EPIPE ? 0 : 6);
          usleep(10000);
        }
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
