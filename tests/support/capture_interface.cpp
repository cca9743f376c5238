/*
 * Records what a program tells its user interface and feeds it prepared commands. The callbacks
 * are plain functions that reach the recording object through one file-level pointer. CaptureScope
 * sets that pointer together with ctl and undoes both at its end, so without a scope nothing is
 * recorded.
 */
#include "support/capture_interface.h"

#include <cstdio>

namespace {
CaptureInterface* active = nullptr;

int cap_open(int, int) {
  if (active) active->record.is_open = 1;
  return 0;
}
void cap_close() {
  if (active) active->record.is_open = 0;
}
int cap_run(int, char**) { return 0; }
int32_t cap_poll(int32_t* value) {
  // An empty queue answers CMD_NONE with value 0, so polling never waits.
  if (!active || active->commands.empty()) {
    if (value) *value = 0;
    return CMD_NONE;
  }
  PlayCommand c = active->commands.front();
  active->commands.pop_front();
  if (value) *value = c.value;
  return c.code;
}
int cap_message(int type, int level, const char* format, va_list args) {
  if (!active) return 0;
  // Filtered by the record's own verbosity; a test that wants more must raise it first.
  if (!message_shown(active->record, type, level)) return 0;
  // Longer text is cut at 8191 characters.
  char buffer[8192];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  active->messages.push_back({type, level, buffer});
  return 0;
}
void cap_notify(const DisplayEvent& e) {
  if (active) active->events.push_back(e);
}
}  // namespace

CaptureInterface::CaptureInterface()
    : record{"capture interface", 'c', 1, 0, 1, 0, cap_open, cap_close, cap_run,
             cap_poll, cap_message, cap_notify} {}

bool CaptureInterface::has_message(const std::string& text) const {
  for (const auto& m : messages)
    if (m.text == text) return true;
  return false;
}

bool CaptureInterface::has_message_containing(const std::string& part) const {
  return count_containing(part) > 0;
}

int CaptureInterface::count_containing(const std::string& part) const {
  int n = 0;
  for (const auto& m : messages)
    if (m.text.find(part) != std::string::npos) ++n;
  return n;
}

std::string CaptureInterface::all_text() const {
  std::string s;
  for (const auto& m : messages) s += m.text + "\n";
  return s;
}

// The old ctl is saved before the body replaces it.
CaptureScope::CaptureScope(CaptureInterface& capture) : previous_(ctl) {
  active = &capture;
  ctl = &capture.record;
}

CaptureScope::~CaptureScope() {
  ctl = previous_;
  active = nullptr;
}
