// The same reader operations over every stream kind.  Kinds without seek
// (pipe, inflate) get the generic forward-only seek; the pipe also has no
// tell, so stream_tell there is the byte count since the last seek or limit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "streams/files.h"
#include "streams/gzip_fixture.h"
#include "streams/url_stream.h"
#include "support/test_paths.h"

namespace {

// 200 lines of 20 bytes, then each byte value once: N is 4256, and line i starts at offset 20 * i.
// The offsets in ROWS rely on these lengths, and the tail takes zero bytes and bytes above 0x7F
// through ReadAll.
std::string make_content() {
  std::string c;
  char line[32];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(line, sizeof line, "line %04d: abcdefgh\n", i);
    c += line;
  }
  for (int b = 0; b < 256; ++b) c += static_cast<char>(b);
  return c;
}
const std::string CONTENT = make_content();
// Set up at run time in the order of declaration, so CONTENT and N must stay above ROWS, which
// uses N.
const long N = static_cast<long>(CONTENT.size());

enum class Op { Read, Getc, Gets, Tell, Seek, Skip, Limit, ReadAll, AtEnd, Error };

// ret: the call's result (for Getc, -1 or the byte at `offset`); offset: where
// the delivered bytes come from in CONTENT (-1: none).
struct Expect {
  long ret;
  long offset;
};
// One call: `a` is its length, offset or limit, and `b` is the seek origin, used by Seek alone.
struct Row {
  Op op;
  long a;
  int b;
  Expect full;     // kinds with seek and tell: files, memory, buffer
  Expect no_seek;  // generic seek, own tell: inflate
  Expect neither;  // generic seek and generic tell: pipe
};

Expect same(long ret, long offset = -1) { return {ret, offset}; }

// The rows run on one stream, so each starts where the one before stopped, and an inserted row can
// shift the offsets after it. A seek returns the position it left: 20 for the first one, after 5 +
// 1 + 14 bytes. From 1004 the step of -500 leads to 504, so four bytes, a skip of 100 and a getc
// end at 609; a kind without its own seek stays at 1004 and reaches 1109. The pipe's last tell is
// 3 + N - 1124 because lifting the limit restarted its count.
const Row ROWS[] = {
    {Op::Read, 5, 0, same(5, 0), same(5, 0), same(5, 0)},
    {Op::Getc, 0, 0, same(0, 5), same(0, 5), same(0, 5)},
    {Op::Gets, 64, 0, same(14, 6), same(14, 6), same(14, 6)},
    {Op::Tell, 0, 0, same(20), same(20), same(20)},
    {Op::Seek, 1000, SEEK_SET, same(20), same(20), same(20)},
    {Op::Read, 4, 0, same(4, 1000), same(4, 1000), same(4, 1000)},
    {Op::Tell, 0, 0, same(1004), same(1004), same(4)},
    // Backwards: only a kind's own seek can.
    {Op::Seek, -500, SEEK_CUR, same(1004), same(-1), same(-1)},
    {Op::Error, 0, 0, same(STREAM_ERR_NONE), same(1), same(1)},
    {Op::Read, 4, 0, same(4, 504), same(4, 1004), same(4, 1004)},
    {Op::Skip, 100, 0, same(100), same(100), same(100)},
    {Op::Getc, 0, 0, same(0, 608), same(0, 1108), same(0, 1108)},
    // A limit of two bytes holds exactly two getc calls on every kind.
    {Op::Limit, 2, 0, same(0), same(0), same(0)},
    {Op::Getc, 0, 0, same(0, 609), same(0, 1109), same(0, 1109)},
    {Op::Getc, 0, 0, same(0, 610), same(0, 1110), same(0, 1110)},
    {Op::Getc, 0, 0, same(-1), same(-1), same(-1)},
    {Op::Gets, 64, 0, same(-1), same(-1), same(-1)},
    {Op::Limit, 10, 0, same(0), same(0), same(0)},
    {Op::Read, 100, 0, same(10, 611), same(10, 1111), same(10, 1111)},
    {Op::Read, 100, 0, same(0), same(0), same(0)},
    {Op::AtEnd, 0, 0, same(1), same(1), same(1)},
    {Op::Tell, 0, 0, same(621), same(1121), same(10)},
    {Op::Limit, -1, 0, same(0), same(0), same(0)},
    {Op::Read, 3, 0, same(3, 621), same(3, 1121), same(3, 1121)},
    {Op::ReadAll, 0, 0, same(N - 624, 624), same(N - 1124, 1124), same(N - 1124, 1124)},
    {Op::Read, 10, 0, same(0), same(0), same(0)},
    {Op::Getc, 0, 0, same(-1), same(-1), same(-1)},
    {Op::Tell, 0, 0, same(N), same(N), same(3 + N - 1124)},
    {Op::Seek, 0, SEEK_SET, same(N), same(-1), same(-1)},
    {Op::Read, 5, 0, same(5, 0), same(0), same(0)},
};

enum class Column { Full, NoSeek, Neither };

struct Fixture {
  std::string plain;
  std::string gz;
};

const Fixture& fixture() {
  // A local static, so the files are written once, on first use, and shared by the cases that open
  // them.
  static Fixture f = [] {
    Fixture made;
    std::string dir = temp_dir();
    made.plain = dir + "/content.bin";
    made.gz = dir + "/content.bin.gz";
    write_file(made.plain, CONTENT);
    write_file(made.gz, gzip_bytes(CONTENT));
    return made;
  }();
  return f;
}

// A stream under test and whatever must outlive it.
struct Opened {
  UrlStream* stream = nullptr;
  std::unique_ptr<OpenedFile, OpenedFileCloser> file;
  // For inflate the stream belongs to `file`, so only `file` is released there; closing both would
  // close the stream twice. Clearing the pointer makes a second call do nothing.
  void close() {
    if (file) {
      file.reset();
    } else if (stream) {
      stream_close(stream);
    }
    stream = nullptr;
  }
};

struct KindCase {
  const char* name;
  Column column;
  int32_t kind;
  std::function<Opened()> open;
};

// The trailing '|' makes stream_open treat the name as a command, and the quotes keep a path with
// spaces in one argument.
std::string pipe_name() { return "cat '" + fixture().plain + "' |"; }

// Opening waits inside a function until the test runs, so each case gets a new stream at position
// 0. The buffer over a pipe is held to the full column because buffering gives the pipe a working
// seek and tell.
const KindCase KINDS[] = {
    {"file_mapped", Column::Full, STREAM_FILE,
     [] { return Opened{file_stream_open(fixture().plain.c_str(), true), nullptr}; }},
    {"file_buffered", Column::Full, STREAM_FILE,
     [] { return Opened{file_stream_open(fixture().plain.c_str(), false), nullptr}; }},
    {"memory", Column::Full, STREAM_MEMORY,
     [] { return Opened{memory_stream_open(CONTENT.data(), CONTENT.size(), false), nullptr}; }},
    {"buffer_over_pipe", Column::Full, STREAM_BUFFER,
     [] { return Opened{buffer_stream_open(stream_open(pipe_name().c_str()), true), nullptr}; }},
    {"inflate_gzip", Column::NoSeek, STREAM_INFLATE,
     [] {
       Opened o;
       o.file.reset(open_stream_file(fixture().gz.c_str(), 1, 0));
       o.stream = o.file ? o.file->stream : nullptr;
       return o;
     }},
    {"pipe", Column::Neither, STREAM_PIPE,
     [] { return Opened{stream_open(pipe_name().c_str()), nullptr}; }},
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }

class StreamOperations : public ::testing::TestWithParam<KindCase> {};

TEST_P(StreamOperations, SameResultsOnEveryKind) {
  const KindCase& k = GetParam();
  Opened o = k.open();
  ASSERT_NE(o.stream, nullptr) << stream_error_text(stream_error);
  EXPECT_EQ(o.stream->kind, k.kind);
  int index = 0;
  for (const Row& row : ROWS) {
    SCOPED_TRACE("row " + std::to_string(index++));
    const Expect& e = k.column == Column::Full     ? row.full
                      : k.column == Column::NoSeek ? row.no_seek
                                                   : row.neither;
    // New for each row, so bytes of an earlier read cannot pass as the result. It must stay longer
    // than the largest `a` of a Read or Gets row, now 100.
    std::string buffer(200, '\0');
    long ret = 0;
    std::string data;
    switch (row.op) {
      case Op::Read:
        ret = stream_read(o.stream, buffer.data(), row.a);
        if (ret > 0) data.assign(buffer.data(), static_cast<size_t>(ret));
        break;
      case Op::Getc: {
        int c = stream_getc(o.stream);
        // For Getc, ret 0 means only that a byte is due, so the row is checked here and skips the
        // comparison below. The cast is needed because stream_getc gives 0 to 255 while char may
        // be signed.
        if (e.ret == -1) {
          EXPECT_EQ(c, -1);
        } else {
          EXPECT_EQ(c, static_cast<unsigned char>(CONTENT[static_cast<size_t>(e.offset)]));
        }
        continue;
      }
      case Op::Gets: {
        char* r = stream_gets(o.stream, buffer.data(), static_cast<int>(row.a));
        ret = r ? static_cast<long>(std::strlen(r)) : -1;
        if (r) data = r;
        break;
      }
      case Op::Tell: ret = stream_tell(o.stream); break;
      case Op::Seek: ret = stream_seek(o.stream, row.a, row.b); break;
      case Op::Skip: ret = stream_skip(o.stream, row.a); break;
      // There is no result to compare: ret stays 0, as the rows expect.
      case Op::Limit: stream_set_limit(o.stream, row.a); break;
      case Op::ReadAll: {
        long count = 0;
        void* block = stream_read_all(o.stream, -1, &count);
        ret = count;
        if (block) data.assign(static_cast<char*>(block), static_cast<size_t>(count));
        std::free(block);
        break;
      }
      case Op::AtEnd: ret = o.stream->at_end; break;
      // A global that later calls can change, so the Error row stays right behind the seek it
      // checks.
      case Op::Error: ret = stream_error; break;
    }
    EXPECT_EQ(ret, e.ret);
    if (e.offset >= 0 && ret > 0) {
      EXPECT_EQ(data, CONTENT.substr(static_cast<size_t>(e.offset), static_cast<size_t>(ret)));
    }
  }
  o.close();
}

INSTANTIATE_TEST_SUITE_P(AllKinds, StreamOperations, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and
                           // each name must be unique.
                           return std::string(info.param.name);
                         });

}  // namespace
