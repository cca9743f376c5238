// An interface for tests: records every message and display event, and hands
// out queued play commands.  Installing it (CaptureScope) makes it the
// selected interface until the scope ends.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "common/messages.h"

struct CapturedMessage {
  int type;
  int level;
  std::string text;
};

struct CaptureInterface {
  ControlInterface record;
  std::vector<CapturedMessage> messages;  // only those the verbosity lets through
  std::vector<DisplayEvent> events;
  std::deque<PlayCommand> commands;

  CaptureInterface();
  bool has_message(const std::string& text) const;        // exact text
  bool has_message_containing(const std::string& part) const;
  int count_containing(const std::string& part) const;
  std::string all_text() const;                           // one message per line
  void clear() { messages.clear(); events.clear(); }
};

class CaptureScope {
 public:
  explicit CaptureScope(CaptureInterface& capture);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  ControlInterface* previous_;
};
