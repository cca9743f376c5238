// The terminal the screen interfaces draw on and read keys from.
//
// It is /dev/tty when that opens, so that neither standard output (which may
// carry audio, "-o -") nor standard input (which may carry the song, "-") is
// touched; without a controlling terminal the standard streams are used only
// when they are terminals and not taken by the song or the audio.  The
// terminal settings found at open are put back on every way out: close, the
// orderly exit, and the end of the process.
#pragma once

#include <termios.h>

#include <cstddef>

class TerminalDevice {
 public:
  TerminalDevice() = default;
  ~TerminalDevice() { close(); }
  TerminalDevice(const TerminalDevice&) = delete;
  TerminalDevice& operator=(const TerminalDevice&) = delete;

  // False when no usable terminal is found.
  bool open(bool uses_stdin, bool uses_stdout);
  void close();
  bool is_open() const { return out_fd_ >= 0; }
  int in_fd() const { return in_fd_; }    // -1: no keys
  int out_fd() const { return out_fd_; }

  // Keys one at a time, without echo and without signals from Ctrl-C.
  bool enter_raw_mode();
  // Puts back the settings found at open (safe to call more than once).
  void restore();

  // Waits at most `timeout_ms` for a byte; -1 when none.
  int read_byte(int timeout_ms = 0);
  // Writes everything (retrying after interruptions); false on failure.
  bool write_all(const char* data, size_t size);

  // The terminal's size, or 0 when unknown.
  void size(int* lines, int* cols) const;

 private:
  int in_fd_ = -1;
  int out_fd_ = -1;
  int owned_fd_ = -1;
  bool saved_ = false;
  bool raw_ = false;
  struct termios saved_settings_ {};
};

// Runs `restore` at the orderly exit (before what was installed there) and
// at process exit; undone by exit_guard_release.  One guard at a time.
void exit_guard_install(void (*restore)());
void exit_guard_release();
