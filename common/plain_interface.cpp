/*
 * Writes messages, lyrics and a running clock as text to one stream and offers no commands. The
 * ControlInterface table at the end hands the functions to the rest of the program: plain_message
 * formats and prints messages, while plain_notify turns display events into lyrics, clock readings
 * or calls of ctl_message. Both work on one shared record that holds the chosen stream and whether
 * a line stands unfinished. plain_open chooses that stream, so it has to run before lyrics or the
 * clock are shown, and plain_close ends an open line.
 */
#include "common/plain_interface.h"

#include <cstdio>
#include <string>

#include "common/process_state.h"
#include "common/terminal_text.h"

ProcessState process_state;

// The three pointers may stay null: the play list then returns 0, lyrics are skipped and the total
// playing time reads as zero.
int (*plain_play_list_runner)(int count, char** names) = nullptr;
const char* (*plain_song_text)(int index) = nullptr;
int (*plain_output_rate)() = nullptr;

namespace {

// The plain interface's state for the whole process.
struct PlainInterfaceState {
  FILE* out_stream = stdout;
  // Starts at -1 so that a first reading of 0 seconds counts as a change and is shown.
  int last_second_shown = -1;
  // A lyric or clock line has been begun and not ended: a message starts a
  // line of its own.
  bool line_open = false;
};
PlainInterfaceState plain;

int plain_open(int /*uses_stdin*/, int uses_stdout) {
  // When standard output is taken, the text moves to standard error so that the two do not mix.
  plain.out_stream = uses_stdout ? stderr : stdout;
  dumb_interface.is_open = 1;
  return 0;
}

void plain_close() {
  if (plain.line_open) std::fputc('\n', plain.out_stream);
  plain.line_open = false;
  std::fflush(plain.out_stream);
  dumb_interface.is_open = 0;
}

int plain_run_play_list(int count, char** names) {
  return plain_play_list_runner ? plain_play_list_runner(count, names) : 0;
}

int32_t plain_poll(int32_t* value) {
  // Cleared although there is no command, so that the caller does not read a stale value.
  if (value) *value = 0;
  return CMD_NONE;
}

__attribute__((format(printf, 3, 0)))
int plain_message(int type, int level, const char* format, va_list args) {
  // A message filtered out here is neither printed nor added to problem_count.
  if (!message_shown(dumb_interface, type, level)) return 0;
  if (type == MSG_WARNING || type == MSG_ERROR || type == MSG_FATAL)
    process_state.problem_count++;
  FILE* f = dumb_interface.is_open ? plain.out_stream : stderr;
  if (f == plain.out_stream && plain.line_open) {
    std::fputc('\n', f);
    plain.line_open = false;
  }
  // Names from files, archives and songs go into messages: their control
  // characters are escaped, so that none reaches the terminal (line breaks
  // and tabs are the messages' own).
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // real formatting.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting failure gives a negative n; the text is then empty and just the line break is
  // printed.
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  std::string shown;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F)
      shown += escaped_name(std::string_view(&c, 1));
    else
      shown += c;
  }
  shown += '\n';
  std::fputs(shown.c_str(), f);
  std::fflush(f);
  return 0;
}

void print_text(const std::string& text) {
  std::fputs(terminal_safe(text).c_str(), plain.out_stream);
  if (!text.empty()) plain.line_open = true;
}

void end_line() {
  std::fputc('\n', plain.out_stream);
  plain.line_open = false;
}

void show_lyric(int index) {
  if (!plain_song_text) return;
  const char* stored = plain_song_text(index);
  if (!stored || !*stored) return;
  char kind = stored[0];
  std::string text = stored + 1;
  if (kind == '9') {
    // A slash or backslash starts a new line: "9/Hello" prints a line break and then "Hello",
    // which stays open for the next syllable.
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) {
      std::fputc('\n', plain.out_stream);
      print_text(text.substr(1));
      std::fflush(plain.out_stream);
    } else if (!text.empty() && text[0] == '@') {
      if (text.size() > 1 && text[1] == 'L') {
        std::fputs("\nLanguage: ", plain.out_stream);
        print_text(text.substr(2));
        end_line();
      } else if (text.size() > 1 && text[1] == 'T') {
        std::fputs("Title: ", plain.out_stream);
        print_text(text.substr(2));
        end_line();
      } else {
        print_text(text);
        end_line();
      }
    } else {
      print_text(text);
      std::fflush(plain.out_stream);
    }
  } else if (kind == '3' || kind == '7') {
    // Returns to the start of the line, so the new text is written over what stands there.
    std::fputc('\r', plain.out_stream);
    print_text(text);
  } else {
    print_text(text);
  }
}

void plain_notify(const DisplayEvent& e) {
  switch (e.type) {
    case DISP_LOADING_START:
      if (dumb_interface.verbosity >= 0 || dumb_interface.tracing)
        ctl_message(MSG_INFO, LEVEL_NORMAL, "Playing %s",
                    terminal_safe(display_text(e.value1) ? display_text(e.value1) : "").c_str());
      break;
    case DISP_PLAY_START:
      if (dumb_interface.tracing) {
        int rate = plain_output_rate ? plain_output_rate() : 0;
        // The event gives the length in samples: 5512500 at 44100 Hz is 125 seconds, shown as 2
        // min 05 s.
        long s = rate > 0 ? static_cast<long>(e.value1 / rate) : 0;
        ctl_message(MSG_INFO, LEVEL_NORMAL, "Total playing time: %3d min %02d s",
                    static_cast<int>(s / 60), static_cast<int>(s % 60));
      }
      break;
    case DISP_CURRENT_TIME:
      if (dumb_interface.tracing && process_state.wrd_tracer_letter != 'w' &&
          e.value1 != plain.last_second_shown) {
        int secs = static_cast<int>(e.value1);
        // The carriage return redraws the clock in place; a reading of 75 shows as 1:15.
        std::fprintf(plain.out_stream, "\r%3d:%02d", secs / 60, secs % 60);
        std::fflush(plain.out_stream);
        plain.line_open = true;
        plain.last_second_shown = secs;
      }
      break;
    case DISP_LYRIC:
      show_lyric(static_cast<int>(e.value1));
      break;
    default:
      break;
  }
}

}  // namespace

// The entries are matched by position, so their order must follow the members of ControlInterface.
ControlInterface dumb_interface = {
    "dumb interface", 'd', 1, 0, 0, 0,
    plain_open, plain_close, plain_run_play_list, plain_poll, plain_message, plain_notify,
};
