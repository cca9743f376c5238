/*
 * Writes small play lists to a temporary directory and checks how expand_play_list replaces list
 * names by their entries, how it treats loops, unreadable lists and lines that look like commands,
 * and how names are sorted and shuffled. Most tests go through expand(), which returns copies and
 * frees the array. The test of name sources calls expand_play_list itself, because it has to look
 * up the returned pointers before they are freed.
 */
#include "driver/playlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/memory.h"
#include "common/settings.h"
#include "streams/files.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

// Binary mode keeps the line ends exactly as given, and the stream closes on return, so the list
// is complete on disk before it is read.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The count goes in as the number of names and comes back as the number of entries. The returned
// array is closed by a null pointer that the count leaves out, and it may itself be null, hence
// the test of out.
std::vector<std::string> expand(std::vector<std::string> input) {
  std::vector<char*> names;
  for (std::string& s : input) names.push_back(s.data());
  int count = static_cast<int>(names.size());
  char** out = expand_play_list(names.data(), &count);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.emplace_back(out[i]);
  if (out) {
    EXPECT_EQ(out[count], nullptr);
  }
  // The entries are copied into result before this, since the call ends their life. The record of
  // derived names is global and is emptied too, so that nothing carries over to the next call.
  string_array_free(out);
  settings.derived_names.clear();
  return result;
}

class PlayListTest : public ::testing::Test {
 protected:
  CaptureInterface capture_;
  CaptureScope scope_{capture_};
  std::string dir_ = temp_dir();
};

// The last extension decides, without regard to case: "a.m3u.mid" is no list, and a dot in a
// directory name does not count. A leading "@" makes any of these names a list.
TEST_F(PlayListTest, RecognisesPlayListNames) {
  struct Case {
    const char* name;
    bool is_list;
  } cases[] = {{"@songs", true},   {"a.m3u", true},  {"a.PLS", true},     {"b.asx", true},
               {"song.m", true},   {"x.mid", false}, {"a.m3u.mid", false}, {"noext", false},
               {"dir.m3u/x", false}};
  for (const Case& c : cases) EXPECT_EQ(is_play_list_name(c.name), c.is_list) << c.name;
}

TEST_F(PlayListTest, ListsAreReplacedByTheirEntriesInOrder) {
  // The inner list has CR LF line ends and an empty line, and the outer one ends without a line
  // break. Neither may show up in the entries, and the inner entries take the place of the line
  // that named them.
  write_file(dir_ + "/inner.pls", "b.mid\r\n\r\nc.mid\n");
  write_file(dir_ + "/outer.m3u", "a.mid\n@" + dir_ + "/inner.pls\n\nd.mid");
  EXPECT_EQ(expand({"first.mid", dir_ + "/outer.m3u", "last.mid"}),
            (std::vector<std::string>{"first.mid", "a.mid", "b.mid", "c.mid", "d.mid",
                                      "last.mid"}));
  EXPECT_TRUE(capture_.messages.empty()) << capture_.all_text();
}

TEST_F(PlayListTest, SelfNamingListIsReadOnceAndTheLoopReportedOnce) {
  std::string list = dir_ + "/loop.m3u";
  // The list names itself twice, once plainly and once with "@", so a single message proves that
  // repeats are silent.
  write_file(list, "a.mid\n" + list + "\nb.mid\n@" + list + "\n");
  EXPECT_EQ(expand({list, "c.mid"}), (std::vector<std::string>{"a.mid", "b.mid", "c.mid"}));
  EXPECT_EQ(capture_.count_containing("Probable loop in playlist files"), 1);
}

TEST_F(PlayListTest, MutualLoopThroughAnotherNameIsCaught) {
  // Two names for one file: the device and inode tell it is the same list.
  std::string list = dir_ + "/one.m3u";
  write_file(list, "x.mid\n" + dir_ + "/./one.m3u\n");
  EXPECT_EQ(expand({list}), (std::vector<std::string>{"x.mid"}));
  EXPECT_EQ(capture_.count_containing("Probable loop in playlist files"), 1);
}

TEST_F(PlayListTest, LongLinesAreReadWhole) {
  std::string long_name(5000, 'n');
  long_name += ".mid";
  write_file(dir_ + "/long.m3u", long_name + "\nshort.mid\n");
  EXPECT_EQ(expand({dir_ + "/long.m3u"}), (std::vector<std::string>{long_name, "short.mid"}));
}

TEST_F(PlayListTest, EntriesFromFilesAreDerivedAndNeverRunCommands) {
  std::string marker = dir_ + "/ran";
  // The first line is taken as the name of a list that can't be read and adds nothing. The second
  // stays in the result as an ordinary name with its bar, so two names remain with the typed one.
  write_file(dir_ + "/cmd.m3u", "@touch " + marker + " |\nplay " + marker + " |\n");
  std::string list = dir_ + "/cmd.m3u";
  std::vector<char*> names{list.data()};
  std::string typed = "typed.mid";
  names.push_back(typed.data());
  int count = 2;
  char** out = expand_play_list(names.data(), &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(out[0]), "play " + marker + " |");
  // The source is looked up by the returned pointer, so this must come before the array is freed
  // and the derived names are cleared.
  EXPECT_EQ(play_list_name_source(out[0]), NAME_DERIVED);
  EXPECT_EQ(play_list_name_source(out[1]), NAME_FROM_USER);
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "a play-list line ran a command";
  string_array_free(out);
  settings.derived_names.clear();
}

TEST_F(PlayListTest, UnreadableListContributesNothing) {
  EXPECT_EQ(expand({dir_ + "/absent.m3u"}), std::vector<std::string>{});
  EXPECT_EQ(expand({dir_ + "/absent.m3u", "a.mid"}), std::vector<std::string>{"a.mid"});
}

TEST_F(PlayListTest, SortComparesPathsAndShuffleKeepsTheEntries) {
  std::vector<std::string> input = {"b/x", "B", "a", "A/b", "a/"};
  std::vector<char*> names;
  for (std::string& s : input) names.push_back(s.data());
  // Only the pointers are reordered; the strings stay in input. That is why input may be sorted
  // further down only after the shuffled names have been copied.
  sort_names(names.data(), static_cast<int>(names.size()));
  // Letters without case, separators after every character, a final one
  // ignored ("a" and "a/" are equal, so either comes first).
  std::vector<std::string> first_two{names[0], names[1]};
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"a", "a/"}));
  EXPECT_EQ(std::string(names[2]), "A/b");
  EXPECT_EQ(std::string(names[3]), "B");
  EXPECT_EQ(std::string(names[4]), "b/x");

  shuffle_names(names.data(), static_cast<int>(names.size()));
  std::vector<std::string> shuffled(names.begin(), names.end());
  std::sort(shuffled.begin(), shuffled.end());
  std::sort(input.begin(), input.end());
  EXPECT_EQ(shuffled, input);
}

}  // namespace
