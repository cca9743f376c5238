#include "platform/signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// A second termination signal ends the process at once: the terminal an
// interface put into raw mode gets its registered settings back first,
// unless the interface gave the terminal back and withdrew them.
TEST(Signals, SecondTerminationPutsTheRegisteredTerminalBack) {
  for (bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "registered");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios saved;
    ASSERT_EQ(tcgetattr(slave, &saved), 0);
    ASSERT_TRUE(saved.c_lflag & ICANON);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDERR_FILENO);
      std::atomic<int> terminate{0};
      install_termination_handler(&terminate);
      register_terminal_settings(slave, saved);
      struct termios raw = saved;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      tcsetattr(slave, TCSANOW, &raw);
      if (withdrawn) unregister_terminal_settings(slave);
      std::raise(SIGTERM);  // recorded for the main thread
      std::raise(SIGTERM);  // ends the process
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    struct termios now;
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ((now.c_lflag & ICANON) != 0, !withdrawn);
    EXPECT_EQ((now.c_lflag & ECHO) != 0, !withdrawn);
    close(slave);
    close(master);
  }
}

TEST(Signals, BrokenPipesAreWriteErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ignore_broken_pipes();
        FILE* p = popen("true", "w");
        if (!p) std::_Exit(5);
        int fd = fileno(p);
        // Wait for the reader to go away (up to 30 s on a loaded machine),
        // then write into the closed pipe.
        for (int i = 0; i < 3000; ++i) {
          if (write(fd, "x", 1) < 0) std::_Exit(errno == EPIPE ? 0 : 6);
          usleep(10000);
        }
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
