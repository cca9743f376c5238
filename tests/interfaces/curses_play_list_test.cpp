/*
 * Runs the play loop over short file lists with a scripted player and compares the names it was
 * asked to play. Each scripted answer is the command that ended one file, and it decides which
 * entry comes next. The script, the record of names and the flush count are globals shared with
 * the service callbacks, and the fixture resets them for each test.
 */
#include "interfaces/curses_play_list.h"

#include <deque>

#include <gtest/gtest.h>

#include "common/messages.h"
#include "memory_canvas.h"
#include "support/capture_interface.h"

namespace {

// play_file answers from a script and records what it was asked to play.
std::deque<int32_t> answers;
std::vector<std::string> played;
int flushes = 0;

struct ListFixture {
  ListFixture(std::vector<std::string> names, std::deque<int32_t> script) {
    answers = std::move(script);
    played.clear();
    flushes = 0;
    screen_services.play_file = [](const char* name) {
      played.emplace_back(name);
      // A script that runs out quits, so a loop that goes on too long still ends and shows up as
      // extra names.
      if (answers.empty()) return int32_t{CMD_QUIT};
      int32_t a = answers.front();
      answers.pop_front();
      return a;
    };
    screen_services.audio_flush = [](bool discard) {
      // Only a flush that lets the queue play out is counted, not one that discards it.
      if (!discard) ++flushes;
      return int32_t{0};
    };
    list.assign(std::move(names));
  }
  ServicesScope services;
  FileList list;
};

using Played = std::vector<std::string>;

TEST(CursesPlayList, OnlySongsAreKept) {
  ServicesScope services;
  CaptureInterface capture;
  CaptureScope scope(capture);
  screen_services.is_song_file = [](const char* name) { return std::string(name) != "notes.txt"; };
  std::vector<std::string> args = {"a.mid", "notes.txt", "-"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must therefore stay alive and unchanged
  // during the call.
  for (std::string& a : args) argv.push_back(a.data());
  EXPECT_EQ(playable_files(3, argv.data()), (Played{"a.mid", "-"}));
  EXPECT_TRUE(capture.has_message("notes.txt: Not a midi file (Ignored)"));
}

TEST(CursesPlayList, OrderOfPlay) {
  {
    // Answer by answer: a ends, b goes back, a goes back and stays, a goes on, b fails and is
    // passed over, c ends.
    ListFixture f({"a", "b", "c"}, {CMD_TUNE_END, CMD_PREVIOUS_FILE, CMD_PREVIOUS_FILE,
                                    CMD_NEXT, CMD_ERROR, CMD_TUNE_END});
    EXPECT_EQ(run_file_list(f.list, nullptr, 0), 0);
    // Back from the first file plays it again; the end drains the queue.
    EXPECT_EQ(played, (Played{"a", "b", "a", "a", "b", "c"}));
    EXPECT_EQ(flushes, 1);
  }
  {
    ListFixture f({"a", "b", "c"}, {CMD_PREVIOUS_FILE, CMD_NEXT, CMD_QUIT});
    run_file_list(f.list, nullptr, IFLAG_LOOP);
    EXPECT_EQ(played, (Played{"a", "c", "a"})) << "with the loop option back goes round";
    EXPECT_EQ(flushes, 0);
  }
  {
    ListFixture f({"a", "-"}, {CMD_NEXT, CMD_NEXT, CMD_NEXT});
    run_file_list(f.list, nullptr, IFLAG_LOOP);
    EXPECT_EQ(played, (Played{"a", "-"})) << "standard input cannot be read twice";
    EXPECT_EQ(flushes, 1);
  }
}

TEST(CursesPlayList, LoadFilePlaysTheChosenEntry) {
  ListFixture f({"a", "b", "c", "d"}, {CMD_LOAD_FILE, CMD_LOAD_FILE, CMD_NEXT, CMD_QUIT});
  // One pick is used for each CMD_LOAD_FILE in the script; front() on an empty deque would be
  // undefined.
  std::deque<int> picks = {2, 99};
  run_file_list(f.list, [&] {
    int p = picks.front();
    picks.pop_front();
    return p;
  }, 0);
  // An entry outside the list replays the current file.
  EXPECT_EQ(played, (Played{"a", "c", "c", "d"}));
}

TEST(CursesPlayList, EntriesAddedWhilePlayingComeNext) {
  ListFixture f({"a", "b"}, {});
  static FileList* growing = nullptr;
  growing = &f.list;
  // Replaces the fixture's scripted player: the first call adds two files while "a" is current,
  // and the fourth quits.
  screen_services.play_file = [](const char* name) {
    played.emplace_back(name);
    if (played.size() == 1) {
      growing->insert_after_current({"x", "y"});
      return int32_t{CMD_NEXT};
    }
    return played.size() < 4 ? int32_t{CMD_TUNE_END} : int32_t{CMD_QUIT};
  };
  run_file_list(f.list, nullptr, 0);
  EXPECT_EQ(played, (Played{"a", "x", "y", "b"}));
}

}  // namespace
