/*
 * Finds a terminal to use, records its settings, and moves bytes to and from it. open() must
 * succeed before raw mode can be entered, and close() undoes both. Separately, a single guard
 * function, kept in file-level pointers, is hooked into the orderly shutdown and process exit so
 * that a screen can be undone there too.
 */
#include "interfaces/curses_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/memory.h"
#include "platform/signals.h"

namespace {

void (*guard_restore)() = nullptr;
void (*previous_shutdown)() = nullptr;
bool atexit_registered = false;

void guarded_shutdown() {
  void (*restore)() = guard_restore;
  void (*previous)() = previous_shutdown;
  if (previous) previous();
  if (restore) restore();
}

void restore_at_exit() {
  if (guard_restore) guard_restore();
}

}  // namespace

void exit_guard_install(void (*restore)()) {
  guard_restore = restore;
  // Skipped when the hook is already in place; otherwise guarded_shutdown would become its own
  // predecessor and call itself without end.
  if (orderly_exit_shutdown != guarded_shutdown) {
    previous_shutdown = orderly_exit_shutdown;
    orderly_exit_shutdown = guarded_shutdown;
  }
  // An atexit registration cannot be withdrawn, so it is made once and restore_at_exit() checks
  // whether a guard is set.
  if (!atexit_registered) {
    std::atexit(restore_at_exit);
    atexit_registered = true;
  }
}

void exit_guard_release() {
  guard_restore = nullptr;
  if (orderly_exit_shutdown == guarded_shutdown) orderly_exit_shutdown = previous_shutdown;
  previous_shutdown = nullptr;
}

bool TerminalDevice::open(bool uses_stdin, bool uses_stdout) {
  close();
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    owned_fd_ = in_fd_ = out_fd_ = fd;
  } else {
    if (!uses_stdout && isatty(STDOUT_FILENO)) out_fd_ = STDOUT_FILENO;
    else if (isatty(STDERR_FILENO)) out_fd_ = STDERR_FILENO;
    if (!uses_stdin && isatty(STDIN_FILENO)) in_fd_ = STDIN_FILENO;
    // Input alone is not enough, so open() fails without an output. The reverse succeeds: in_fd_
    // stays -1 and read_byte() returns -1.
    if (out_fd_ < 0) {
      in_fd_ = -1;
      return false;
    }
  }
  int settings_fd = in_fd_ >= 0 ? in_fd_ : out_fd_;
  saved_ = tcgetattr(settings_fd, &saved_settings_) == 0;
  // A second termination signal ends the process without the orderly exit;
  // its handler puts these settings back from the record.
  if (saved_) register_terminal_settings(settings_fd, saved_settings_);
  return true;
}

void TerminalDevice::close() {
  // Settings are restored and unregistered while the descriptors are still known; the resets below
  // come last.
  restore();
  if (saved_) unregister_terminal_settings(in_fd_ >= 0 ? in_fd_ : out_fd_);
  // Only a descriptor opened here is closed; borrowed standard streams stay open.
  if (owned_fd_ >= 0) ::close(owned_fd_);
  owned_fd_ = in_fd_ = out_fd_ = -1;
  saved_ = false;
}

bool TerminalDevice::enter_raw_mode() {
  if (!saved_ || in_fd_ < 0) return false;
  struct termios raw = saved_settings_;
  // Bytes arrive without waiting for Enter, and Ctrl-C is read as a byte.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  // With both at 0, read() never blocks; the waiting is left to poll() in read_byte().
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(in_fd_, TCSANOW, &raw) != 0) return false;
  raw_ = true;
  return true;
}

void TerminalDevice::restore() {
  if (!raw_) return;
  int fd = in_fd_ >= 0 ? in_fd_ : out_fd_;
  tcsetattr(fd, TCSANOW, &saved_settings_);
  raw_ = false;
}

int TerminalDevice::read_byte(int timeout_ms) {
  if (in_fd_ < 0) return -1;
  struct pollfd p = {in_fd_, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  if (ready <= 0 || !(p.revents & POLLIN)) return -1;
  unsigned char c;
  ssize_t n = ::read(in_fd_, &c, 1);
  return n == 1 ? c : -1;
}

bool TerminalDevice::write_all(const char* data, size_t size) {
  if (out_fd_ < 0) return false;
  while (size > 0) {
    ssize_t n = ::write(out_fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may accept only part of the data, so the loop goes on with the rest.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TerminalDevice::size(int* lines, int* cols) const {
  *lines = *cols = 0;
  struct winsize ws;
  if (out_fd_ >= 0 && ioctl(out_fd_, TIOCGWINSZ, &ws) == 0) {
    *lines = ws.ws_row;
    *cols = ws.ws_col;
  }
}
