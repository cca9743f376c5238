/*
 * Connects the control table at the bottom to one screen object, `ui`, which exists only between a
 * successful open and the close. Opening builds it, polling turns waiting keys into play commands,
 * and messages and display events are drawn on it. The table's functions test `ui` themselves, so
 * they can be called while the screen is closed. Text from other threads passes through the
 * mailbox and is shown before newer output, and fatal messages are printed again after closing.
 */
#include "interfaces/curses_interface.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/trace_queue.h"
#include "interfaces/curses_keys.h"
#include "interfaces/curses_mailbox.h"
#include "interfaces/curses_play_list.h"
#include "interfaces/curses_screen.h"
#include "interfaces/curses_terminal.h"
#include "interfaces/curses_text.h"
#include "interfaces/curses_tty.h"

namespace {

constexpr int MINIMUM_LINES = 8;

// The order of the members matters: the screen and the keys hold pointers to members above them,
// so those are built first and destroyed last.
struct CursesUi {
  CursesTerminal terminal;
  FileList list;
  CursesScreen screen{&terminal, &list};
  CursesKeys keys{&screen, &list};
  // Shown again on the plain terminal once the screen has ended.
  std::vector<std::string> fatal_messages;
};

std::unique_ptr<CursesUi> ui;

// The screen belongs to the main thread; messages from other threads wait
// until it next polls or draws.
MessageMailbox mailbox;

void close_screen();

void restore_terminal_on_exit() { close_screen(); }

// Needs an open `ui`; the callers check it.
void show(int type, const std::string& text) {
  ui->screen.message(type, text);
  if (type == MSG_FATAL) ui->fatal_messages.push_back(text);
  ui->terminal.refresh();
}

void show_pending() {
  for (const MailboxMessage& m : mailbox.take()) show(m.type, m.text);
}

// Mode from the tracing flag, everything drawn again.
int rebuild() {
  ui->screen.build(curses_interface.tracing != 0);
  if (!curses_interface.tracing) trace_set_hook(nullptr);
  ui->terminal.refresh();
  return 0;
}

int curses_open(int uses_stdin, int uses_stdout) {
  if (ui) return rebuild();
  auto fresh = std::make_unique<CursesUi>();
  if (!fresh->terminal.start(uses_stdin != 0, uses_stdout != 0)) {
    ctl_message(MSG_FATAL, LEVEL_NORMAL, "Error: Can't open the terminal screen.");
    return -1;
  }
  if (fresh->terminal.lines() < MINIMUM_LINES) {
    fresh->terminal.end();
    ctl_message(MSG_FATAL, LEVEL_NORMAL, "Error: Screen is too small.");
    return -1;
  }
  ui = std::move(fresh);
  CursesKeys& keys = ui->keys;
  // With `ui` set, this call only rebuilds the screen, so its two arguments are not used.
  keys.reopen = [] { return curses_open(0, 0); };
  keys.flush_trace = [] { trace_flush(); };
  keys.tracing = [] { return curses_interface.tracing != 0; };
  keys.set_tracing = [](bool on) { curses_interface.tracing = on ? 1 : 0; };
  exit_guard_install(restore_terminal_on_exit);
  mailbox.open();
  curses_interface.is_open = 1;
  return rebuild();
}

// Serves the exit guard as well as a normal close; a second call finds `ui` empty and returns. The
// saved texts are moved out before `ui` goes and printed after the terminal has ended, so they
// stay visible.
void close_screen() {
  if (!ui) return;
  exit_guard_release();
  mailbox.close();
  curses_interface.is_open = 0;
  ui->terminal.end();
  std::vector<std::string> left = std::move(ui->fatal_messages);
  for (MailboxMessage& m : mailbox.take()) left.push_back(std::move(m.text));
  ui.reset();
  for (const std::string& text : left) std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void curses_close() { close_screen(); }

int curses_run_play_list(int count, char** names) {
  if (!ui) return 0;
  ui->list.assign(playable_files(count, names));
  if (ui->list.empty()) {
    ctl_message(MSG_FATAL, LEVEL_NORMAL, "No MIDI file to play!");
    return 1;
  }
  if (curses_interface.option_flags & IFLAG_RANDOM) ui->list.shuffle();
  // Hands out a pick once: reading clears it, so the next call gives -1 until another is made.
  auto chosen = [] {
    if (!ui) return -1;
    int picked = ui->keys.chosen_entry();
    ui->keys.clear_chosen();
    return picked;
  };
  return run_file_list(ui->list, chosen, curses_interface.option_flags);
}

int32_t curses_poll(int32_t* value) {
  if (value) *value = 0;
  if (!ui) return CMD_NONE;
  show_pending();
  // Keys that yield no command are used up here; the first that yields one ends the call, and
  // later keys wait for the next poll.
  for (;;) {
    int k = ui->terminal.read_key();
    if (k < 0) break;
    PlayCommand c = ui->keys.key(k);
    if (c.code != CMD_NONE) {
      ui->terminal.refresh();
      if (value) *value = c.value;
      return c.code;
    }
  }
  ui->terminal.refresh();
  return CMD_NONE;
}

int curses_message(int type, int level, const char* format, va_list args) {
  if (!message_shown(curses_interface, type, level)) return 0;
  std::string text = format_text(format, args);
  if (mailbox.keep_if_foreign(type, &text)) return 0;
  if (!mailbox.on_owner_thread() || !ui || !curses_interface.is_open) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return 0;
  }
  // Waiting texts go first so that this one does not overtake them.
  show_pending();
  show(type, text);
  return 0;
}

void curses_notify(const DisplayEvent& event) {
  if (!ui) return;
  show_pending();
  ui->screen.notify(event);
}

}  // namespace

ControlInterface curses_interface = {
    "ncurses interface", 'n', 1, 0, 0, 0,
    curses_open, curses_close, curses_run_play_list, curses_poll, curses_message, curses_notify,
};
