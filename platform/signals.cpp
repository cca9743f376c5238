#include "platform/signals.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

std::atomic<int>* break_counter = nullptr;
std::atomic<int>* terminate_flag = nullptr;
std::atomic<int> break_text_fd{STDOUT_FILENO};

// Read by the termination handler: the settings are complete before the
// descriptor is published, and the descriptor is withdrawn before they change.
struct TerminalRecord {
  std::atomic<int> fd{-1};
  struct termios saved {};
};
TerminalRecord terminal_record;

void write_all(int fd, const char* text, size_t length) {
  // write() may take only part of the text, so the rest is sent again; errors other than EINTR
  // drop it.
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void on_break(int) {
  int saved = errno;
  static const char TEXT[] = "***BREAK\n";
  write_all(break_text_fd.load(), TEXT, sizeof TEXT - 1);
  if (break_counter) break_counter->fetch_add(1);
  errno = saved;
}

void on_terminate(int signal_number) {
  int saved = errno;
  // A nonzero flag means an earlier signal is still pending. _exit() skips exit handlers and stdio
  // flushing, which must not run inside a signal handler.
  if (terminate_flag && terminate_flag->load() != 0) {
    const int fd = terminal_record.fd.load();
    if (fd >= 0) tcsetattr(fd, TCSANOW, &terminal_record.saved);
    _exit(1);
  }
  char text[32];
  int n = termination_text(signal_number, text, sizeof text);
  write_all(STDERR_FILENO, text, static_cast<size_t>(n));
  if (terminate_flag) terminate_flag->store(signal_number);
  errno = saved;
}

void install(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

int termination_text(int signal_number, char* buffer, int size) {
  static const char HEAD[] = "Terminated sig=0x";
  static const char DIGITS[] = "0123456789abcdef";
  const int head = static_cast<int>(sizeof HEAD - 1);
  if (size < head + 4) return 0;
  std::memcpy(buffer, HEAD, static_cast<size_t>(head));
  buffer[head] = DIGITS[(signal_number >> 4) & 15];
  buffer[head + 1] = DIGITS[signal_number & 15];
  buffer[head + 2] = '\n';
  buffer[head + 3] = '\0';
  return head + 3;
}

void install_break_handler(std::atomic<int>* break_count, int text_fd) {
  break_counter = break_count;
  break_text_fd = text_fd;
  install(SIGINT, on_break);
}

void register_terminal_settings(int fd, const struct termios& saved) {
  terminal_record.fd = -1;
  terminal_record.saved = saved;
  terminal_record.fd = fd;
}

void unregister_terminal_settings(int fd) {
  // A failed exchange overwrites its expected value, hence the local copy.
  int expected = fd;
  terminal_record.fd.compare_exchange_strong(expected, -1);
}

void install_termination_handler(std::atomic<int>* terminate_signal) {
  terminate_flag = terminate_signal;
  install(SIGTERM, on_terminate);
  // A hang-up (the terminal or the session went away) ends the run the
  // same way, so the output is finished rather than left as after a kill.
  install(SIGHUP, on_terminate);
}

void ignore_broken_pipes() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG, which
  // the writers report and finish the file on, instead of the signal ending
  // the process with the header unwritten.
  sigaction(SIGXFSZ, &action, nullptr);
}

int raise_thread_priority() {
  errno = 0;
  int now = getpriority(PRIO_PROCESS, 0);
  // -1 is also a valid priority, so only errno, cleared beforehand, tells a failure apart.
  if (now == -1 && errno != 0) return errno;
  // Lower values mean higher priority: 0 becomes -1.
  if (setpriority(PRIO_PROCESS, 0, now - 1) != 0) return errno ? errno : EPERM;
  return 0;
}

std::string program_file_path() {
  char path[4096];
  // readlink() adds no terminator; the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

FILE* open_pager(const char* command) {
  if (!command || !*command) return nullptr;
  return popen(command, "w");
}

void close_pager(FILE* pager) {
  if (pager) pclose(pager);
}
