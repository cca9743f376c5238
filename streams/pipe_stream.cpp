// The output of a shell command ("command |") as a stream.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/shell_pipe.h"
#include "streams/stream_kinds.h"
#include "streams/url_stream.h"

namespace {

// The longest name taken as a command; a longer one is refused, never cut.
constexpr size_t MAX_COMMAND = 511;

// Owns the pipe: destroying the stream closes it through shell_pipe_close. Block, line and byte
// reads share one FILE and its buffer, so they can be mixed without losing data.
class PipeStream final : public UrlStream {
 public:
  explicit PipeStream(FILE* pipe) : pipe_(pipe) { kind = STREAM_PIPE; }
  ~PipeStream() override { shell_pipe_close(pipe_); }

  long read_op(void* buffer, long n) override {
    size_t r = std::fread(buffer, 1, static_cast<size_t>(n), pipe_);
    // A short read returns the bytes that came; zero without the error flag is the end of the
    // output. stream_read clears errno beforehand, so it may still be 0 here, and EIO is then
    // reported.
    if (r == 0 && std::ferror(pipe_)) {
      stream_error = errno ? errno : EIO;
      std::clearerr(pipe_);
      return -1;
    }
    return static_cast<long>(r);
  }
  bool has_gets() const override { return true; }
  char* gets_op(char* buffer, int size) override { return std::fgets(buffer, size, pipe_); }
  bool has_getc() const override { return true; }
  int getc_op() override {
    int c = std::fgetc(pipe_);
    return c == EOF ? -1 : c;
  }

 private:
  FILE* pipe_;
};

// Position of the bar that ends a pipe name, or npos.
size_t pipe_bar(const char* name) {
  // The last bar decides, and only blanks may follow it: "sort a | head | " gives the index of the
  // second bar, while "a | b" gives npos.
  const char* bar = std::strrchr(name, '|');
  if (!bar) return std::string::npos;
  for (const char* p = bar + 1; *p; ++p) {
    if (*p != ' ') return std::string::npos;
  }
  return static_cast<size_t>(bar - name);
}

int pipe_accepts(const char* name) { return pipe_bar(name) != std::string::npos; }

UrlStream* pipe_open(const char* name) {
  // The length tested is that of the whole name, bar and blanks included.
  if (std::strlen(name) > MAX_COMMAND) {
    stream_error = STREAM_ERR_TOO_LONG;
    return nullptr;
  }
  size_t bar = pipe_bar(name);
  if (bar == std::string::npos) {
    stream_error = STREAM_ERR_INVALID_FORM;
    return nullptr;
  }
  std::string command(name, bar);
  while (!command.empty() && command.back() == ' ') command.pop_back();
  // With its trailing blanks gone, a name such as "  |" leaves an empty command, for which this
  // search also gives npos.
  if (command.find_first_not_of(' ') == std::string::npos) {
    stream_error = STREAM_ERR_INVALID_FORM;
    return nullptr;
  }
  FILE* pipe = shell_pipe_open(command.c_str());
  if (!pipe) {
    stream_error = errno ? errno : STREAM_ERR_CANT_OPEN;
    return nullptr;
  }
  return make_stream<PipeStream>(pipe);
}

StreamModule pipe_module = {STREAM_PIPE, pipe_accepts, nullptr, pipe_open};

}  // namespace

StreamModule* pipe_stream_module() { return &pipe_module; }
