// Signals and the process's own controls: the break (SIGINT) and
// termination (SIGTERM) handlers, SIGPIPE, thread priority, the program's
// own path and the pager for long texts.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdio>
#include <string>

// Installs the handlers.  Both only write their fixed text with write(2) and
// record the event; the main thread acts on it:
//   SIGINT:  "***BREAK\n" on `text_fd` (standard output, or standard error
//            when standard output carries the audio), `break_count` + 1.
//   SIGTERM, SIGHUP: "Terminated sig=0x0f\n" (0x01) on standard error,
//            `terminate_signal` set to the signal number.  A second termination signal while
//            one is pending puts back the registered terminal settings and
//            ends the process at once with status 1.
// The counters live with the caller (the process-wide state record).
void install_break_handler(std::atomic<int>* break_count, int text_fd = 1);
void install_termination_handler(std::atomic<int>* terminate_signal);

// The terminal whose settings an interface is about to change, with the
// settings to put back when the process ends without its orderly exit.  One
// terminal at a time; unregistering another descriptor changes nothing.
void register_terminal_settings(int fd, const struct termios& saved);
void unregister_terminal_settings(int fd);

// A write to a closed pipe then fails with EPIPE, and one past the file-size
// limit with EFBIG, instead of a signal killing us.
void ignore_broken_pipes();

// Formats "Terminated sig=0x%02x\n" for `signal_number` without the C
// library's formatted output (usable inside a handler); returns its length.
int termination_text(int signal_number, char* buffer, int size);

// Raises the calling thread's priority one step.  0, or the errno value.
int raise_thread_priority();

// The full path of the running program (from /proc/self/exe), or empty.
std::string program_file_path();

// A pipe to a pager command for writing, or null; closed with close_pager.
FILE* open_pager(const char* command);
void close_pager(FILE* pager);
