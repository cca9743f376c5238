/*
 * Connects the VT100 screen, the terminal device and the typed command line to the player's
 * interface table. Opening builds one Vt100Ui, and the other operations check that it exists
 * before touching the screen. Events and messages are drawn into the canvas, whose bytes go to the
 * device; polling turns key bytes into commands. Messages from other threads wait in the mailbox
 * until the owner thread next polls, notifies or shows a message.
 */
#include "interfaces/vt100_interface.h"

#include <cstdio>
#include <memory>
#include <string>

#include "common/system.h"
#include "common/trace_queue.h"
#include "interfaces/curses_mailbox.h"
#include "interfaces/curses_services.h"
#include "interfaces/curses_text.h"
#include "interfaces/curses_tty.h"
#include "interfaces/vt100_canvas.h"
#include "interfaces/vt100_commands.h"
#include "interfaces/vt100_screen.h"

namespace {

// The canvas callback captures `this` and the screen points to the canvas, so the object must stay
// at one address; it is held by unique_ptr for that. The device comes first so that it is
// destroyed last.
struct Vt100Ui {
  TerminalDevice device;
  Vt100Canvas canvas{[this](const std::string& bytes) { device.write_all(bytes.data(), bytes.size()); }};
  Vt100Screen screen{&canvas};
  CommandLine line;
};

std::unique_ptr<Vt100Ui> ui;
MessageMailbox mailbox;

void close_screen();
void restore_terminal_on_exit() { close_screen(); }

// Installed as the trace queue's hook in channel mode.
void expire_instrument_line() {
  if (ui) ui->screen.expire_instruments(seconds_clock());
}

void show(int type, const std::string& text) {
  ui->screen.message(type, text);
  ui->canvas.refresh();
}

// Callers must have checked `ui`, since show() uses it unconditionally.
void show_pending() {
  for (const MailboxMessage& m : mailbox.take()) show(m.type, m.text);
}

int vt100_open(int uses_stdin, int uses_stdout) {
  if (ui) return 0;
  // Kept local until the device opens, so a failure leaves `ui` empty and a later open can try
  // again.
  auto fresh = std::make_unique<Vt100Ui>();
  if (!fresh->device.open(uses_stdin != 0, uses_stdout != 0)) {
    ctl_message(MSG_FATAL, LEVEL_NORMAL, "Error: Can't open the terminal.");
    return -1;
  }
  fresh->device.enter_raw_mode();
  ui = std::move(fresh);
  exit_guard_install(restore_terminal_on_exit);
  mailbox.open();
  vt100_interface.is_open = 1;
  ui->canvas.clear_screen();
  ui->screen.build(vt100_interface.tracing != 0);
  trace_set_hook(ui->screen.channel_mode() ? expire_instrument_line : nullptr);
  ui->canvas.refresh();
  return 0;
}

void close_screen() {
  // Makes repeated closing harmless, whether it comes from the close operation or the exit guard.
  if (!ui) return;
  exit_guard_release();
  mailbox.close();
  vt100_interface.is_open = 0;
  trace_set_hook(nullptr);
  // Leave the cursor below the screen, attributes off.
  std::string tail = "\33[m\33[24;01H\n";
  ui->device.write_all(tail.data(), tail.size());
  ui->device.close();
  ui.reset();
  // Messages still waiting go to standard error only now, after the terminal has been given back.
  for (MailboxMessage& m : mailbox.take()) std::fprintf(stderr, "%s\n", m.text.c_str());
  std::fflush(stderr);
}

void vt100_close() { close_screen(); }

int vt100_run_play_list(int count, char** names) {
  return screen_services.play_list_default(count, names);
}

// Returns at most one command a call. Reading stops at the first command, leaving further bytes
// for the next poll; empty lines and channel moves don't stop it.
int32_t vt100_poll(int32_t* value) {
  if (value) *value = 0;
  if (!ui) return CMD_NONE;
  show_pending();
  PlayCommand result;
  for (;;) {
    int c = ui->device.read_byte(0);
    if (c < 0) break;
    CommandLine::Outcome outcome = ui->line.key(c);
    if (outcome == CommandLine::TYPING) {
      ui->screen.show_input(ui->line.text());
      continue;
    }
    ui->screen.show_input(std::string());
    if (outcome == CommandLine::QUIT_NOW) {
      trace_flush();
      result = {CMD_QUIT, 0};
      break;
    }
    LineCommand lc = interpret_line(ui->line.done(), screen_services.output_rate());
    ChannelView& view = ui->screen.channels();
    if (lc.channel_move != 0) {
      long moved = static_cast<long>(view.selected()) + lc.channel_move;
      // -1 means no channel is selected, and 31 is the last: from channel 30, "c5" asks for 35 and
      // gets 31.
      view.select(static_cast<int>(std::max(-1L, std::min(moved, 31L))));
    }
    if (lc.toggle_drum && view.selected() >= 0) {
      lc.command = {CMD_TOGGLE_DRUM_CHANNEL, view.selected()};
    }
    if (lc.command.code == CMD_QUIT) trace_flush();
    if (lc.command.code != CMD_NONE) {
      result = lc.command;
      break;
    }
  }
  ui->canvas.refresh();
  if (value) *value = result.value;
  return result.code;
}

int vt100_message(int type, int level, const char* format, va_list args) {
  if (!message_shown(vt100_interface, type, level)) return 0;
  std::string text = format_text(format, args);
  // True means the text was kept for the owner thread, which draws it later.
  if (mailbox.keep_if_foreign(type, &text)) return 0;
  if (!mailbox.on_owner_thread() || !ui || !vt100_interface.is_open) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return 0;
  }
  // Older waiting messages are drawn first, to keep them ahead of this one.
  show_pending();
  show(type, text);
  return 0;
}

void vt100_notify(const DisplayEvent& event) {
  if (!ui) return;
  show_pending();
  ui->screen.notify(event);
}

}  // namespace

ControlInterface vt100_interface = {
    "vt100 interface", 'T', 1, 0, 0, 0,
    vt100_open, vt100_close, vt100_run_play_list, vt100_poll, vt100_message, vt100_notify,
};
