/*
 * Queues messages from threads other than the one that called open(), for that owner to collect
 * later.
 */
#include "interfaces/curses_mailbox.h"

void MessageMailbox::open() {
  owner_ = std::this_thread::get_id();
  open_ = true;
}

bool MessageMailbox::keep_if_foreign(int type, std::string* text) {
  if (!open_ || std::this_thread::get_id() == owner_) return false;
  std::lock_guard<std::mutex> hold(lock_);
  // The caller's text is moved away only here; when false is returned it is untouched.
  waiting_.push_back(MailboxMessage{type, std::move(*text)});
  return true;
}

std::vector<MailboxMessage> MessageMailbox::take() {
  std::vector<MailboxMessage> out;
  std::lock_guard<std::mutex> hold(lock_);
  // Swapping empties the queue in one short step under the lock.
  out.swap(waiting_);
  return out;
}
