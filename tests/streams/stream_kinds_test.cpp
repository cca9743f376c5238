// Name acceptance and the behaviour particular to each stream kind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/memory.h"
#include "streams/gzip_fixture.h"
#include "streams/url_stream.h"
#include "support/test_paths.h"

namespace {

using StreamPtr = std::unique_ptr<UrlStream, StreamCloser>;

// An error (-1) ends the loop just as the end of data (0) does, and what came before is returned.
// Callers that must tell the two apart read once more afterwards.
std::string drain(UrlStream* s) {
  std::string out;
  char buffer[333];
  long r;
  while ((r = stream_read(s, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(r));
  return out;
}

// Over an owned copy, so the stream may outlive the caller's string.
StreamPtr memory_of(const std::string& bytes) {
  void* copy = checked_alloc(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  // The last argument hands the copy to the stream, so nothing here frees it.
  return StreamPtr(memory_stream_open(copy, bytes.size(), true));
}

// Looks at the spelling alone and opens nothing, so the names need not exist. Kind 0 means that no
// kind takes the name. The source matters too: "gunzip -c a.gz |" is a pipe when the user typed it
// but a plain file when it was derived.
TEST(StreamNames, EachNameGoesToOneKind) {
  struct Case {
    const char* name;
    NameSource source;
    int32_t kind;
  };
  const Case cases[] = {
      {"C:\\songs\\a.mid", NAME_FROM_USER, STREAM_FILE},
      {"/x.mid", NAME_FROM_USER, STREAM_FILE},
      {"file:x.mid", NAME_FROM_USER, STREAM_FILE},
      {"FILE:/x.mid", NAME_FROM_USER, STREAM_FILE},
      {"a.mid", NAME_FROM_USER, STREAM_FILE},
      {"-", NAME_FROM_USER, STREAM_FILE},
      {"http:x.mid", NAME_FROM_USER, STREAM_FILE},  // no "//": not a scheme
      {"sub/dir:x", NAME_FROM_USER, STREAM_FILE},   // the "/" comes first
      {"http://host/x.mid", NAME_FROM_USER, 0},
      {"gunzip -c a.gz |", NAME_FROM_USER, STREAM_PIPE},
      {"gunzip -c a.gz|   ", NAME_FROM_USER, STREAM_PIPE},
      {"x |", NAME_FROM_USER, STREAM_PIPE},  // a one-letter command
      {"  |", NAME_FROM_USER, STREAM_PIPE},  // accepted, refused when opened
      {"a|b", NAME_FROM_USER, STREAM_FILE},
      {"gunzip -c a.gz |", NAME_DERIVED, STREAM_FILE},
      {"dir:", NAME_FROM_USER, STREAM_DIR},
      {"DIR:/tmp", NAME_FROM_USER, STREAM_DIR},
      {"/tmp/", NAME_FROM_USER, STREAM_DIR},
      {"songs\\", NAME_FROM_USER, STREAM_DIR},
      {"list/ |", NAME_FROM_USER, STREAM_PIPE},  // pipe is tried first
  };
  for (const Case& c : cases) {
    // The quotes in the failure text make leading and trailing blanks visible.
    EXPECT_EQ(stream_kind_of_name(c.name, c.source), c.kind)
        << "'" << c.name << "' " << (c.source == NAME_DERIVED ? "derived" : "user");
  }
}

// stream_error holds either one of the stream layer's own codes or a plain errno value, and
// stream_error_text has to serve both. A later failure overwrites the code, so each check stands
// right after its open.
TEST(StreamOpen, FailuresLeaveTheirCodes) {
  EXPECT_EQ(stream_open("http://host/x.mid"), nullptr);
  EXPECT_EQ(stream_error, STREAM_ERR_UNKNOWN_URL);
  EXPECT_STREQ(stream_error_text(stream_error), "Unknown URL");
  EXPECT_EQ(errno, ENOENT);

  // The name test takes this as a pipe; the missing command is noticed only on opening.
  EXPECT_EQ(stream_open("  |"), nullptr);
  EXPECT_EQ(stream_error, STREAM_ERR_INVALID_FORM);
  EXPECT_STREQ(stream_error_text(stream_error), "Invalid URL form");

  EXPECT_EQ(stream_open("/no/such/file.mid"), nullptr);
  EXPECT_EQ(stream_error, ENOENT);
  // The prefix is recognised, but no path follows it, and the result is the same as for a missing
  // file.
  EXPECT_EQ(stream_open("file:"), nullptr);
  EXPECT_EQ(stream_error, ENOENT);
  EXPECT_EQ(stream_open(temp_dir().c_str()), nullptr);  // a directory without "/"
  EXPECT_EQ(stream_error, EISDIR);

  EXPECT_STREQ(stream_error_text(10007), "Internal error");
  EXPECT_STREQ(stream_error_text(ENOENT), "No such file or directory");
}

TEST(PipeStream, ALongCommandIsRefusedNotCutAndRun) {
  std::string dir = temp_dir();
  // The command would create this file first of all, so its absence shows that no shell ran any
  // part of the text.
  std::string marker = dir + "/ran";
  // Cut at 511 characters this would still be a complete command.
  std::string command = "touch '" + marker + "'; : " + std::string(600, 'x') + " |";
  EXPECT_EQ(stream_open(command.c_str()), nullptr);
  EXPECT_EQ(stream_error, STREAM_ERR_TOO_LONG);
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);

  // The same touch in a short command must work. Otherwise the missing marker above would prove
  // nothing about the refusal.
  StreamPtr ok(stream_open(("touch '" + marker + "' |").c_str()));
  ASSERT_TRUE(ok);
  // touch prints nothing, so the stream is at its end at once; the marker is checked only after
  // the close.
  EXPECT_EQ(drain(ok.get()), "");
  ok.reset();  // closing waits for the command
  EXPECT_EQ(stat(marker.c_str(), &st), 0);
}

// A pipe can move only by reading on and throwing bytes away, so forward seeks work and backward
// ones are refused.
TEST(PipeStream, ForwardSeekSkipsAndTellRestarts) {
  StreamPtr s(stream_open("printf '0123456789' |  "));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, STREAM_PIPE);
  EXPECT_EQ(stream_getc(s.get()), '0');
  // From position 1 the seek discards '1', '2' and '3' and returns the old position, 1. The count
  // behind stream_tell then starts again at 0, and the next byte is '4'.
  EXPECT_EQ(stream_seek(s.get(), 3, SEEK_CUR), 1);
  EXPECT_EQ(stream_tell(s.get()), 0);
  EXPECT_EQ(stream_getc(s.get()), '4');
  // One byte has been read since the last seek, so target 0 lies behind the stream. The refusal
  // shows both in stream_error and in errno.
  EXPECT_EQ(stream_seek(s.get(), 0, SEEK_SET), -1);
  EXPECT_EQ(stream_error, 1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(stream_seek(s.get(), 0, SEEK_END), -1);
  // The refused seeks, the one from the end included, consumed nothing: reading goes on right
  // after '4'.
  EXPECT_EQ(drain(s.get()), "56789");
}

TEST(DirStream, ListsEntriesOneNamePerCall) {
  std::string dir = temp_dir();
  std::string long_name(200, 'n');
  for (const std::string& name : {std::string("a.mid"), std::string("b.pat"), long_name})
    write_file(dir + "/" + name, "");
  // The slash at the end selects the directory kind; both slashes are gone from the path reported
  // below.
  StreamPtr s(stream_open((dir + "//").c_str()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, STREAM_DIR);
  EXPECT_EQ(dir_stream_path(s.get()), dir);
  std::multiset<std::string> names;
  std::string current;
  char piece[64];
  long delivered = 0;
  // A name longer than the buffer goes on in the next call.
  while (char* r = stream_gets(s.get(), piece, sizeof piece)) {
    delivered += static_cast<long>(std::strlen(r));
    current += r;
    // A piece that does not fill the buffer ends a name. With 63 usable bytes the 200-character
    // name arrives as 63 + 63 + 63 + 11, and only the last piece is shorter than 63.
    if (std::strlen(r) < sizeof piece - 1) {
      names.insert(current);
      current.clear();
    }
  }
  EXPECT_TRUE(current.empty());
  // A multiset, so an entry delivered twice would show, while the order of the listing does not
  // matter. The temporary directory must hold nothing else.
  EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "a.mid", "b.pat", long_name}));
  // The position counts the bytes of the names alone, with no separators or terminators.
  EXPECT_EQ(stream_tell(s.get()), delivered);
  EXPECT_EQ(stream_gets(s.get(), piece, sizeof piece), nullptr);
  // Asking a stream of another kind for its directory gives null.
  EXPECT_EQ(dir_stream_path(memory_of("x").get()), nullptr);
}

// The C library's own listing serves as the reference. Both listings read the working directory,
// so it must not change between them.
TEST(DirStream, DirPrefixListsTheCurrentDirectory) {
  std::set<std::string> expected;
  DIR* d = opendir(".");
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) expected.insert(e->d_name);
  closedir(d);
  StreamPtr s(stream_open("dir:"));
  ASSERT_TRUE(s);
  EXPECT_STREQ(dir_stream_path(s.get()), ".");
  std::set<std::string> got;
  // One read delivers one name without a terminator, hence the explicit length below. 300 bytes
  // hold a whole Linux file name, which has at most 255.
  char name[300];
  long n;
  while ((n = stream_read(s.get(), name, sizeof name)) > 0) got.insert(std::string(name, static_cast<size_t>(n)));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(stream_open((temp_dir() + "/missing/").c_str()), nullptr);
  EXPECT_EQ(stream_error, ENOENT);
}

// The result is the length of the line. Blank lines are skipped, so 0 can only mean that nothing
// is left; a last line without a line end still counts.
TEST(StreamReadLine, DropsLineEndsAndEmptyLines) {
  StreamPtr s = memory_of("a\r\n\r\nb");
  char line[16];
  EXPECT_EQ(stream_read_line(s.get(), line, sizeof line), 1);
  EXPECT_STREQ(line, "a");
  EXPECT_EQ(stream_read_line(s.get(), line, sizeof line), 1);
  EXPECT_STREQ(line, "b");
  EXPECT_EQ(stream_read_line(s.get(), line, sizeof line), 0);

  StreamPtr t = memory_of("abcdef\n");
  EXPECT_EQ(stream_read_line(t.get(), line, 4), 3);  // size - 1 bytes at most
  EXPECT_STREQ(line, "abc");
  // The rest of a line that was too long stays in the stream and comes as the next line.
  EXPECT_EQ(stream_read_line(t.get(), line, 4), 3);
  EXPECT_STREQ(line, "def");
}

TEST(StreamGets, SizeOneAndLimitsNearTheTop) {
  StreamPtr s = memory_of("first\nsecond\n");
  char buffer[32];
  // One byte has room for the terminator only. The answer is an empty string, not null, and
  // nothing is consumed: "first" is still complete below.
  ASSERT_NE(stream_gets(s.get(), buffer, 1), nullptr);
  EXPECT_STREQ(buffer, "");
  // A limit near the largest value must not wrap when one is added.
  stream_set_limit(s.get(), 2147483646);
  EXPECT_STREQ(stream_gets(s.get(), buffer, sizeof buffer), "first\n");
  // The limit counts from this call, not from the start of the stream, so three more bytes may be
  // read although six are gone.
  stream_set_limit(s.get(), 3);
  EXPECT_STREQ(stream_gets(s.get(), buffer, sizeof buffer), "sec");
  // Running into the limit looks like the end of the data: null, and at_end is set.
  EXPECT_EQ(stream_gets(s.get(), buffer, sizeof buffer), nullptr);
  EXPECT_EQ(s->at_end, 1);
  // A negative limit means none and is stored as the largest value. It also lifts the end reached
  // above, and reading resumes behind "sec".
  stream_set_limit(s.get(), -1);
  EXPECT_EQ(s->read_limit, 2147483647);
  EXPECT_STREQ(stream_gets(s.get(), buffer, sizeof buffer), "ond\n");
}

TEST(InflateStream, CorruptAndTruncatedDataAreErrorsNotEnds) {
  std::string data(20000, '\0');
  // Computed rather than random bytes, so that each run packs the same data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 5));
  std::string packed = deflate_raw(data);

  // The inflate stream owns the memory stream, but that one only borrows the bytes, so packed must
  // outlive both. A compressed size of -1 sets no bound.
  StreamPtr good(inflate_stream_open(memory_stream_open(packed.data(), packed.size(), false), -1, true));
  EXPECT_EQ(drain(good.get()), data);
  EXPECT_EQ(stream_tell(good.get()), 20000);

  std::string truncated = packed.substr(0, packed.size() / 2);
  StreamPtr cut(inflate_stream_open(memory_stream_open(truncated.data(), truncated.size(), false), -1, true));
  std::string got = drain(cut.get());
  EXPECT_LT(got.size(), data.size());
  EXPECT_EQ(got, data.substr(0, got.size()));  // what could be decoded is right
  char byte;
  // drain stops alike at an end and at an error; this further read tells them apart, as a clean
  // end would give 0.
  EXPECT_EQ(stream_read(cut.get(), &byte, 1), -1);
  EXPECT_EQ(stream_error, EIO);

  // The low three bits of 0xFF announce a last block of the reserved type 3, so decoding fails
  // before a single byte comes out.
  std::string corrupt = "\xff\xff\xff\xff garbage that is no deflate data";
  StreamPtr bad(inflate_stream_open(memory_stream_open(corrupt.data(), corrupt.size(), false), -1, true));
  char buffer[64];
  EXPECT_EQ(stream_read(bad.get(), buffer, sizeof buffer), -1);
  // The preset 99 shows that the count is written on failure too.
  long count = 99;
  EXPECT_EQ(stream_read_all(bad.get(), -1, &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST(InflateStream, CompressedSizeBoundsTheInput) {
  std::string packed = deflate_raw("bounded member");
  std::string archive = packed + "NEXT MEMBER";
  // Declared before the inflate stream that reads from it, so it is destroyed after it.
  StreamPtr inner(memory_stream_open(archive.data(), archive.size(), false));
  // The bound keeps the inflater from taking bytes of the next member out of the shared stream.
  StreamPtr s(inflate_stream_open(inner.get(), static_cast<long>(packed.size()), false));
  EXPECT_EQ(drain(s.get()), "bounded member");
  s.reset();  // not owned: the archive stream stays open where the member ended
  // Zero-filled, so the 11 bytes read below are followed by a terminator.
  char rest[16] = {};
  EXPECT_EQ(stream_read(inner.get(), rest, sizeof rest), 11);
  EXPECT_STREQ(rest, "NEXT MEMBER");

  // Cut short by the bound: an error, not a short clean member.
  StreamPtr short_bound(inflate_stream_open(memory_stream_open(archive.data(), archive.size(), false),
                                            static_cast<long>(packed.size()) - 3, true));
  // What can be decoded from the shortened input does not matter here, only that the following
  // read fails.
  drain(short_bound.get());
  EXPECT_EQ(stream_read(short_bound.get(), rest, 1), -1);
}

// The size passed in is an upper bound, not a promise. The caller gets the true count and releases
// the block with free.
TEST(StreamReadAll, GrowsWithTheDataNotWithTheClaimedSize) {
  std::string text = "ten bytes!";
  StreamPtr s = memory_of(text);
  long count = 0;
  // A size taken from a header claims a terabyte; only ten bytes exist.
  void* block = stream_read_all(s.get(), 1L << 40, &count);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(std::string(static_cast<char*>(block), 10), text);
  std::free(block);

  std::string big(100000, 'z');
  big[99999] = 'E';
  StreamPtr b = memory_of(big);
  block = stream_read_all(b.get(), 70000, &count);
  EXPECT_EQ(count, 70000);
  std::free(block);
  // A size of -1 takes what is left: 100000 - 70000 = 30000 bytes. Index 29999 is therefore the
  // old index 99999, the 'E'.
  block = stream_read_all(b.get(), -1, &count);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(count, 30000);
  EXPECT_EQ(static_cast<char*>(block)[29999], 'E');
  std::free(block);
  EXPECT_EQ(stream_read_all(b.get(), -1, &count), nullptr);  // nothing left
  EXPECT_EQ(count, 0);
}

TEST(GzipHeader, OptionalFieldsPrefixAndRefusals) {
  std::string data = "payload of the member";
  gz_header h{};
  // gz_header stores pointers only, so these arrays must still exist when gzip_bytes writes the
  // header.
  static char name[] = "song.mid";
  static char comment[] = "a comment";
  static unsigned char extra[] = {1, 2, 3, 4, 5};
  h.name = reinterpret_cast<Bytef*>(name);
  h.comment = reinterpret_cast<Bytef*>(comment);
  h.extra = extra;
  h.extra_len = sizeof extra;
  h.hcrc = 1;
  const std::string full = gzip_bytes(data, &h);
  // Checks the fixture itself: 0x02 + 0x04 + 0x08 + 0x10 = 0x1E. Without a field its skipping
  // would go untested.
  ASSERT_EQ(static_cast<unsigned char>(full[3]), 0x1E);  // CRC, extra, name, comment

  struct Case {
    std::string bytes;
    bool ok;
  };
  std::string encrypted = full;
  // Flag bit 0x20 marks an encrypted member; the rest of the header stays valid, so this bit alone
  // causes the refusal.
  encrypted[3] = static_cast<char>(encrypted[3] | 0x20);
  std::string stored = full;
  // Byte 2 is the compression method, and only 8, deflate, can be inflated.
  stored[2] = 0;
  std::string prefixed(128, 'M');  // a 128-byte prefix that starts with a zero byte
  prefixed[0] = '\0';
  prefixed += full;
  const Case cases[] = {
      {full, true},
      {prefixed, true},
      {gzip_bytes(data), true},
      {encrypted, false},
      {stored, false},
      {"PK\x03\x04 not gzip", false},
      {full.substr(0, 12), false},  // ends inside the extra field
  };
  for (const Case& c : cases) {
    StreamPtr s = memory_of(c.bytes);
    ASSERT_EQ(gzip_header_skip(s.get()), c.ok) << "case of " << c.bytes.size() << " bytes";
    if (!c.ok) continue;
    // After a successful skip the stream stands on the first byte of raw deflate data. release()
    // hands it over, since the inflate stream closes it.
    StreamPtr inflated(inflate_stream_open(s.release(), -1, true));
    EXPECT_EQ(drain(inflated.get()), data);
  }
}

// Lays a recording buffer over a pipe, which cannot go back by itself. A seek returns the position
// before the move, as the expected values show.
TEST(BufferStream, SeeksBackOverWhatItRecordedAndFreezes) {
  StreamPtr s(buffer_stream_open(stream_open("seq 1 3000 |"), true));
  ASSERT_TRUE(s);
  std::string all;
  {
    // A second run of the same command gives the reference: 18 + 270 + 3600 + 10005 = 13893 bytes.
    StreamPtr ref(stream_open("seq 1 3000 |"));
    all = drain(ref.get());
  }
  char buffer[16] = {};
  EXPECT_EQ(stream_read(s.get(), buffer, 6), 6);
  // From 6 back by 4 to position 2, so the next four bytes are those at 2 to 5.
  EXPECT_EQ(stream_seek(s.get(), -4, SEEK_CUR), 6);
  EXPECT_EQ(stream_read(s.get(), buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), all.substr(2, 4));
  EXPECT_EQ(stream_seek(s.get(), -3, SEEK_END), 6);  // reads to the end first
  EXPECT_EQ(drain(s.get()), all.substr(all.size() - 3));
  EXPECT_EQ(stream_seek(s.get(), -100, SEEK_SET), static_cast<long>(all.size()));
  EXPECT_EQ(stream_tell(s.get()), 0);  // a negative target is the start
  EXPECT_EQ(stream_seek(s.get(), 1L << 40, SEEK_SET), 0);
  EXPECT_EQ(stream_tell(s.get()), static_cast<long>(all.size()));  // stops at the end
  // 7 is none of the three seek origins.
  EXPECT_EQ(stream_seek(s.get(), 0, 7), -1);
  EXPECT_EQ(errno, EPERM);

  stream_seek(s.get(), 10, SEEK_SET);
  // Freezing takes the seek away but not the data: what was recorded from position 10 on is still
  // delivered.
  buffer_stream_freeze(s.get());
  EXPECT_FALSE(s->has_seek());
  EXPECT_EQ(drain(s.get()), all.substr(10));
}

TEST(BufferStream, FreezingBeforeTheEndGoesOnFromTheInnerStream) {
  StreamPtr s(buffer_stream_open(stream_open("seq 1 5000 |"), true));
  std::string head(100, '\0');
  ASSERT_EQ(stream_read(s.get(), head.data(), 100), 100);
  // Back at 0 with the pipe far from its end, so the drain must join the recorded bytes and the
  // unread rest without a gap or a repeat.
  stream_rewind(s.get());
  buffer_stream_freeze(s.get());
  std::string all = drain(s.get());
  StreamPtr ref(stream_open("seq 1 5000 |"));
  EXPECT_EQ(all, drain(ref.get()));
}

TEST(BufferStream, ReopeningAnOwnedBufferRestartsItsRecord) {
  StreamPtr inner(memory_stream_open("0123456789", 10, false));
  UrlStream* first = buffer_stream_open(inner.release(), true);
  char b[4];
  stream_read(first, b, 4);
  stream_seek(first, 2, SEEK_SET);  // "23" recorded but not yet read again
  buffer_stream_freeze(first);
  // Opening a buffer over a buffer adds no second layer but returns the same stream, able to seek
  // again. One StreamPtr must therefore own it, not two.
  UrlStream* again = buffer_stream_open(first, true);
  StreamPtr owner(again);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(again->has_seek());
  // '2' and '3' come from the old record and '4' from the inner stream.
  EXPECT_EQ(stream_read(again, b, 3), 3);
  EXPECT_EQ(std::string(b, 3), "234");
  EXPECT_EQ(stream_seek(again, 0, SEEK_SET), 3);  // the new start is old position 2
  EXPECT_EQ(drain(again), "23456789");
}

TEST(FileStream, StandardInputHasNoSeekAndStaysOpen) {
  StreamPtr s(stream_open("-"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, STREAM_FILE);
  EXPECT_FALSE(s->has_seek());
  EXPECT_FALSE(s->has_tell());
  s.reset();
  // F_GETFD fails on a closed descriptor, so any other result shows that closing the stream left
  // standard input open.
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(FileStream, MappedFilesShowTheirBytesAndEmptyFilesRead) {
  std::string dir = temp_dir();
  write_file(dir + "/data", "mapped bytes");
  write_file(dir + "/empty", "");
  StreamPtr s(stream_open((dir + "/data").c_str()));
  size_t size = 0;
  const uint8_t* bytes = s->mapped_data(&size);
  ASSERT_NE(bytes, nullptr);
  // The mapping has no terminator; its size is what bounds the string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), "mapped bytes");
  // A mapping of length zero is refused by the system, yet an empty file must open and simply be
  // at its end.
  StreamPtr e(stream_open(("file:" + dir + "/empty").c_str()));
  ASSERT_TRUE(e);
  EXPECT_EQ(drain(e.get()), "");
  EXPECT_EQ(stream_getc(e.get()), -1);
}

TEST(StreamClose, KeepsErrnoAndReportsANullStream) {
  StreamPtr s = memory_of("x");
  // Callers often close a stream on the way out of a failure and read errno afterwards, so closing
  // must not change it.
  errno = ERANGE;
  stream_close(s.release());
  EXPECT_EQ(errno, ERANGE);
  testing::internal::CaptureStderr();
  stream_close(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "URL stream structure is NULL?\n");
}

}  // namespace
