// Messages for a screen that only its main thread may draw on.  A message
// formatted on another thread is kept here until the main thread takes it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MailboxMessage {
  int type;
  std::string text;
};

class MessageMailbox {
 public:
  // The calling thread owns the screen from now on.
  void open();
  void close() { open_ = false; }
  // True (and the message kept) when the screen is open and the caller is
  // not its thread.
  bool keep_if_foreign(int type, std::string* text);
  std::vector<MailboxMessage> take();
  // Whether the caller is the thread that opened the screen.
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::atomic<bool> open_{false};
  std::thread::id owner_;
  std::mutex lock_;
  std::vector<MailboxMessage> waiting_;
};
