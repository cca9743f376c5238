/*
 * Checks that a mailbox keeps messages from threads other than the one that opened it, in order,
 * until they are taken, and refuses them while closed.
 */
#include "interfaces/curses_mailbox.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(MessageMailbox, OnlyOtherThreadsWait) {
  MessageMailbox box;
  std::string text = "before open";
  EXPECT_FALSE(box.keep_if_foreign(0, &text)) << "a closed screen draws nothing";
  box.open();
  text = "from the owner";
  EXPECT_FALSE(box.keep_if_foreign(0, &text));
  EXPECT_EQ(text, "from the owner");
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      std::string t = "worker " + std::to_string(i);
      EXPECT_TRUE(box.keep_if_foreign(2, &t));
    }
  });
  // Joining first ensures that all 100 messages are in the box before take() empties it.
  other.join();
  std::vector<MailboxMessage> waiting = box.take();
  ASSERT_EQ(waiting.size(), 100u);
  EXPECT_EQ(waiting[0].type, 2);
  EXPECT_EQ(waiting[99].text, "worker 99");
  EXPECT_TRUE(box.take().empty());
  box.close();
  std::thread late([&] {
    std::string t = "after close";
    EXPECT_FALSE(box.keep_if_foreign(0, &t));
  });
  late.join();
}

}  // namespace
