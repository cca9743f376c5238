// Archive layouts past the common ones: LHA header levels 3 and OS-9/68k's
// level 2, 64-bit sizes, MacLHA's MacBinary headers, PMarc, the -lz5-
// preset; zip archives behind a stub and members of methods without a
// decoder; tar's pax size records and hard links.  Each member must give
// exactly the bytes the generator stored (and lhasa, tar and unzip read
// back from the same files: archive_tools_test.cpp).
#include <string>

#include <gtest/gtest.h>

#include "streams/archive.h"
#include "streams/archive_fixture.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

class ArchiveVariants : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_FIXTURES(); }
  void TearDown() override { archive_release_all(); }
  static std::string fx(const std::string& name) { return archive_fixture_dir() + "/" + name; }
};

TEST_F(ArchiveVariants, EveryMemberGivesTheBytesStored) {
  const std::string payload = read_file_bytes(fx("payload.bin"));
  const std::string second = "second member\n";
  const std::string long_name =
      "a-directory-with-a-long-name/a-directory-with-a-long-name/a-directory-with-a-long-name/"
      "a-directory-with-a-long-name/payload.bin";
  struct Case {
    std::string member;
    std::string bytes;
  };
  const Case cases[] = {
      {"lha/level3.lzh#dir/payload.bin", payload},
      {"lha/os9.lzh#dir/payload.bin", payload},
      {"lha/size64.lzh#dir/payload.bin", payload},  // the 64-bit sizes win
      {"lha/maclha.lzh#dir/payload.bin", payload},  // its MacBinary header dropped
      {"lha/maclha.lzh#dir/plain.bin", payload},    // none there: nothing dropped
      {"lha/pmarc.lzh#dir/payload.bin", payload},   // -pm0- is stored
      {"lha/lh7-0.lzh#payload.bin", payload},
      {"lha/lh7-2.lzh#dir/payload.bin", payload},
      {"lha/lz5-preset.lzh#lz5-preset.bin", read_file_bytes(fx("lha/lz5-preset.bin"))},
      {"zip-stub.zip#payload.bin", payload},
      {"zip-stub.zip#second.txt", second},
      {"zip-methods.zip#payload.bin", payload},
      {"pax-size.tar#" + long_name, payload},
      {"pax-size.tar#linked/" + std::string(120, 'x') + ".bin", payload},
      {"pax-size.tar#after.txt", second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    for (long piece : {1L, 4096L}) {
      Drained d = read_member(fx(c.member), nullptr, piece);
      EXPECT_EQ(d.last, 0);
      EXPECT_EQ(d.bytes.size(), c.bytes.size());
      EXPECT_TRUE(d.bytes == c.bytes);
    }
  }
  // Nothing was left out of the listings.
  const std::vector<ArchiveEntry>* zip = archive_entries(fx("zip-stub.zip").c_str());
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->size(), 2u);
}

// Members stored with a method that has no decoder here are listed, and
// opening one says what it is; valid but unsupported is never "damaged".
TEST_F(ArchiveVariants, UnsupportedMethodsAreNamed) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  const struct {
    const char* member;
    const char* message;
  } cases[] = {
      {"zip-methods.zip#shrunk.bin", "zip-methods.zip#shrunk.bin: zip method 1 (shrink) is not supported"},
      {"zip-methods.zip#bzip2.bin", "zip-methods.zip#bzip2.bin: zip method 12 (bzip2) is not supported"},
      {"zip-methods.zip#secret.bin", "zip-methods.zip#secret.bin: an encrypted zip member is not supported"},
      {"lha/pmarc.lzh#packed.bin", "pmarc.lzh#packed.bin: LHA method -pm2- (PMarc) is not supported"},
  };
  for (const auto& c : cases) {
    capture.clear();
    bool opened = true;
    read_member(fx(c.member), &opened);
    EXPECT_FALSE(opened) << c.member;
    EXPECT_TRUE(capture.has_message_containing(c.message)) << capture.all_text();
    EXPECT_EQ(capture.all_text().find("damaged"), std::string::npos) << capture.all_text();
    EXPECT_EQ(capture.all_text().find("corrupt"), std::string::npos) << capture.all_text();
  }
  const std::vector<ArchiveEntry>* zip = archive_entries(fx("zip-methods.zip").c_str());
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->size(), 4u);
}

// A MacBinary header is dropped only when it is one: its fixed bytes and
// CRC check out and its forks account for the member.  Every byte is still
// decoded and checked.
TEST_F(ArchiveVariants, MacBinaryHeaderOfAMacLhaMemberIsCheckedBeforeItIsDropped) {
  const std::string payload = read_file_bytes(fx("payload.bin"));
  const std::string archive = read_file_bytes(fx("lha/maclha.lzh"));
  const std::vector<ArchiveEntry>* entries = archive_entries(fx("lha/maclha.lzh").c_str());
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE(entries->front().macbinary);
  EXPECT_EQ(entries->front().uncompressed_size, static_cast<int64_t>(payload.size() + 128));
  // A damaged byte anywhere makes the member an error, the header included.
  std::string broken = archive;
  broken[static_cast<size_t>(entries->front().data_offset) + 7] ^= 0x40;
  const std::string path = temp_dir() + "/broken-maclha.lzh";
  write_file_bytes(path, broken);
  CaptureInterface capture;
  CaptureScope scope(capture);
  Drained d = read_member(path + "#dir/payload.bin");
  EXPECT_EQ(d.last, -1);
}

}  // namespace

namespace {

// Mail parts: RFC 2231 parameters (boundary*=, filename*= with a charset,
// continuations), uuencoded and begin-base64 data inside 7bit parts, and a
// base64 part with a bad character, which reads as corrupt, not short.
TEST(MimeArchive, ParametersEncodingsAndDamage) {
  const std::string message =
      "Content-Type: multipart/mixed; boundary*=us-ascii'en'b%3D1\n"
      "\n"
      "--b=1\n"
      "Content-Type: audio/midi\n"
      "Content-Disposition: attachment; filename*=UTF-8''caf%C3%A9%20song.mid\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "SGVsbG8h\n"
      "--b=1\n"
      "Content-Type: audio/midi; name*0=\"long\"; name*1*=%2Dname; name*2=\".mid\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "U2Vjb25k\n"
      "--b=1\n"
      "Content-Type: text/plain\n"
      "Content-Transfer-Encoding: 7bit\n"
      "\n"
      "Here it is:\n"
      "begin 644 uu.mid\n"
      "#86)C\n"
      "`\n"
      "end\n"
      "--b=1\n"
      "Content-Type: text/plain; charset=us-ascii\n"
      "\n"
      "begin-base64 600 b64.mid\n"
      "SGVs\n"
      "bG8h\n"
      "====\n"
      "--b=1\n"
      "Content-Type: audio/midi; name=\"bad.mid\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "SGVsbG8hSGVs*G8h\n"
      "--b=1\n"
      "Content-Type: text/plain; name=\"cut.mid\"\n"
      "\n"
      "begin 644 cut.mid\n"
      "#86)C\n"
      "--b=1--\n";
  const std::string path = temp_dir() + "/mail.mime";
  write_file_bytes(path, message);
  CaptureInterface capture;
  CaptureScope scope(capture);
  const struct {
    const char* member;
    std::string bytes;
    long last;
  } cases[] = {
      {"caf\xC3\xA9 song.mid", "Hello!", 0},
      {"long-name.mid", "Second", 0},
      {"uu.mid", "abc", 0},
      {"b64.mid", "Hello!", 0},
      {"bad.mid", "Hello!Hel", -1},
      {"cut.mid", "abc", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    bool opened = false;
    Drained d = read_member(path + "#" + c.member, &opened);
    EXPECT_TRUE(opened);
    EXPECT_EQ(d.bytes, c.bytes);
    EXPECT_EQ(d.last, c.last);
  }
  EXPECT_TRUE(capture.has_message_containing("bad.mid: the archive member is corrupt or cut short"))
      << capture.all_text();
  archive_release_all();
}

}  // namespace
