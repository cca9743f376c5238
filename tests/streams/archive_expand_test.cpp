// Play-list names that expand: archives into members, archive#pattern into
// the matching members, directories into their files; and the patterns.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/archive.h"
#include "streams/archive_builders.h"
#include "streams/archive_fixture.h"

namespace {

TEST(ArchiveNameMatch, ShellPatternsWithoutLetterCase) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star also crosses '/'. A ']' right after '[' is a member of the set, and a '[' that is never
  // closed stands for itself. A backslash makes the next character literal, or with x and two hex
  // digits names a byte: \x41 is 'A', which matches "abc" because case is ignored, while the
  // incomplete \x4 matches nothing here, not even its own text. The row with many stars has no b
  // in its text, so a matcher that retried each star in every position would take very long.
  const Case cases[] = {
      {"*", "anything", true},         {"*", "", true},
      {"*.mid", "SONG.MID", true},     {"*.mid", "song.mid.gz", false},
      {"s?ng.mid", "sung.mid", true},  {"s?ng.mid", "sng.mid", false},
      {"[a-c]*", "Banana", true},      {"[a-c]*", "date", false},
      {"[!a-c]*", "date", true},       {"[!a-c]*", "apple", false},
      {"[]x]", "]", true},             {"[x", "[x", true},
      {"a\\*b", "a*b", true},          {"a\\*b", "axb", false},
      {"\\x41*", "abc", true},         {"\\x4", "\\x4", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"dir/*/x.mid", "dir/sub/x.mid", true}, {"**.mid", ".mid", true},
      {"a*", "", false},               {"", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(archive_name_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

class Expansion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    mkdir((dir + "/d").c_str(), 0755);
    mkdir((dir + "/d/sub").c_str(), 0755);
    // 'B' sorts before 'a' by byte value but after it without letter case, so these two names show
    // which order a listing uses.
    write_file_bytes(dir + "/d/a.mid", "a");
    write_file_bytes(dir + "/d/B.mid", "b");
    write_file_bytes(dir + "/d/evil |", "e");
    write_file_bytes(dir + "/d/sub/c.mid", "c");
    // The third member has a '#' in its own name, the character that separates archive and member;
    // the expected lists below leave it out.
    write_file_bytes(dir + "/d/sub/s.zip", zip_stored("x.mid", "x") + zip_stored("y.txt", "y") +
                                               zip_stored("has#hash.mid", "h"));
    // The -lhd- entry is a directory, and the final NUL, a header size of 0, ends the archive.
    std::string lzh = lha_level0("-lhd-", "folder", "", 0, 0) +
                      lha_level0("-lh0-", "folder\\m.mid", "mm", 2, lha_crc("mm")) + '\0';
    write_file_bytes(dir + "/l.lzh", lzh);
    // tar writes "./" in front of names when it archives ".".
    write_file_bytes(dir + "/dot.tar", tar_member("./t.mid", "t") + tar_end());
    // The vector is static and outlives each test object, so reports from an earlier test have to
    // be dropped.
    reports.clear();
    // The lambda captures nothing and so has no test object to write to, which is why reports is a
    // static member.
    archive_report = [](const char* text) { reports.push_back(text); };
  }
  void TearDown() override {
    // The hook is removed and the opened archives are released, so the next test starts without
    // this one's directory in them.
    archive_report = nullptr;
    archive_release_all();
  }

  std::vector<ExpandedName> expand(const std::vector<ExpandedName>& in) {
    return archive_expand_names(in);
  }
  static std::vector<std::string> names_of(const std::vector<ExpandedName>& v) {
    std::vector<std::string> out;
    for (const ExpandedName& n : v) out.push_back(n.name);
    return out;
  }

  std::string dir;
  static std::vector<std::string> reports;
};
std::vector<std::string> Expansion::reports;

TEST_F(Expansion, DirectoriesGiveTheirFilesAndTheMembersOfTheirArchives) {
  std::vector<ExpandedName> out = expand({{dir + "/d/", false}});
  std::string d = dir + "/d/";
  // The subdirectory is entered, and its zip is replaced by its members instead of being listed
  // itself.
  EXPECT_EQ(names_of(out), (std::vector<std::string>{d + "a.mid", d + "B.mid", d + "evil |",
                                                     d + "sub/c.mid", d + "sub/s.zip#x.mid",
                                                     d + "sub/s.zip#y.txt"}));
  for (const ExpandedName& n : out) EXPECT_TRUE(n.derived) << n.name;
  // Links back up the tree do not list a directory twice.
  ASSERT_EQ(symlink("..", (dir + "/d/sub/up").c_str()), 0);
  // One link leads to the parent and one to the directory itself, so following either without a
  // check would never end.
  ASSERT_EQ(symlink(".", (dir + "/d/sub/here").c_str()), 0);
  EXPECT_EQ(expand({{dir + "/d/", false}}).size(), out.size());
  // A pattern after the directory picks its entries.
  EXPECT_EQ(names_of(expand({{d + "#*.MID", false}})),
            (std::vector<std::string>{d + "a.mid", d + "B.mid"}));
}

TEST_F(Expansion, ArchivesGiveTheirMembers) {
  std::string zip = dir + "/d/sub/s.zip";
  struct Case {
    std::string name;
    std::vector<std::string> expected;
  };
  // An exact member name is treated like a pattern that fits one member. A pattern for the tar
  // member may omit the leading "./", but the name that comes out keeps it, as the archive stores
  // it.
  const Case cases[] = {
      {zip, {zip + "#x.mid", zip + "#y.txt"}},
      {zip + "#*.MID", {zip + "#x.mid"}},
      {zip + "#y.txt", {zip + "#y.txt"}},
      {zip + "#nothing", {}},
      // Directory entries of LHA archives hold nothing to play.
      {dir + "/l.lzh", {dir + "/l.lzh#folder\\m.mid"}},
      {dir + "/dot.tar#T*", {dir + "/dot.tar#./t.mid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ExpandedName> out = expand({{c.name, false}});
    EXPECT_EQ(names_of(out), c.expected);
    for (const ExpandedName& n : out) EXPECT_TRUE(n.derived);
  }
  // Only the pattern that matched nothing is reported.
  EXPECT_EQ(reports, (std::vector<std::string>{zip + "#nothing: No such member in the archive"}));
  // DOS archivers write '\\' between directories; '/' finds the member too.
  EXPECT_EQ(read_member(dir + "/l.lzh#FOLDER/M.MID").bytes, "mm");
  // A leading "./" may be left out.
  EXPECT_EQ(read_member(dir + "/dot.tar#T.MID").bytes, "t");
  EXPECT_EQ(read_member(dir + "/dot.tar#./t.mid").bytes, "t");
}

TEST_F(Expansion, OtherNamesStayAsTheyAreAndMissingArchivesAreReported) {
  write_file_bytes(dir + "/empty.tar", tar_end());
  // Six names go in and three come out. The empty name is dropped without a report, and the
  // missing and the empty archive are dropped with one each. "cmd |" passes through still marked
  // as given by the user, and a name that came in as derived stays derived.
  std::vector<ExpandedName> out = expand({{"plain.mid", false},
                                          {dir + "/missing.zip", false},
                                          {dir + "/empty.tar", false},
                                          {"from-a-list.mid", true},
                                          {"", false},
                                          {"cmd |", false}});
  // Fatal on failure, because the lines below index three elements.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "plain.mid");
  EXPECT_FALSE(out[0].derived);
  EXPECT_EQ(out[1].name, "from-a-list.mid");
  EXPECT_TRUE(out[1].derived);
  EXPECT_EQ(out[2].name, "cmd |");
  EXPECT_FALSE(out[2].derived);
  EXPECT_EQ(reports, (std::vector<std::string>{dir + "/missing.zip: Can't open",
                                                dir + "/empty.tar: No members in the archive"}));
}

}  // namespace
