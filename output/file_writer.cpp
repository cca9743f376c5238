#include "output/file_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/messages.h"
#include "common/process_state.h"
#include "common/terminal_text.h"
#include "output/encoding.h"
#include "platform/error_text.h"

namespace {

const char* name_of(const FileWriter& w) {
  return w.mode->output_name ? w.mode->output_name : "(unnamed)";
}

// Waits until a non-blocking descriptor (standard output may be one) takes
// more bytes.
bool wait_writable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Writes all bytes, retrying interrupted calls and short writes.  Returns the
// number of bytes written; when that is short of `count`, errno holds the cause.
size_t write_fully(int fd, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) continue;
      return done;
    }
    if (n == 0) {
      errno = EIO;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool pwrite_fully(int fd, const uint8_t* bytes, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void reset_counters(FileWriter& w) {
  w.data_bytes = 0;
  w.next_header_update = WRITER_HEADER_STEP;
  w.header_failed = false;
}

// Writes the size fields for the audio written so far.  A file that cannot
// be rewritten in place (a pipe, a terminal, a file opened for appending)
// keeps its placeholder sizes, with a warning, and is not tried again.
int rewrite_header(FileWriter& w) {
  HeaderField fields[4];
  int count = w.format->size_fields(*w.mode, w.data_bytes, fields);
  if (count == 0 || w.header_failed) return 0;
  int fd = w.mode->fd;
  const char* reason = nullptr;
  errno = 0;
  if (::lseek(fd, 0, SEEK_CUR) < 0) {
    reason = system_error_text(errno);
  } else {
    int status = ::fcntl(fd, F_GETFL);
    // Positioned writes to an appending file land at its end, inside the audio.
    if (status < 0) reason = system_error_text(errno);
    else if (status & O_APPEND) reason = "opened for appending";
  }
  if (reason) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Warning: %s: %s: Can't make valid header",
                name_of(w), reason);
    w.header_failed = true;
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    uint32_t v = fields[i].value;
    uint8_t bytes[4];
    if (fields[i].big_endian) {
      bytes[0] = v >> 24, bytes[1] = v >> 16, bytes[2] = v >> 8, bytes[3] = v;
    } else {
      bytes[0] = v, bytes[1] = v >> 8, bytes[2] = v >> 16, bytes[3] = v >> 24;
    }
    if (!pwrite_fully(fd, bytes, 4, fields[i].offset)) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: write: %s", name_of(w), system_error_text(errno));
      process_state.output_failed = true;
      return -1;
    }
  }
  w.format->report_update(name_of(w), w.data_bytes);
  return 0;
}

// After a short write (a full disk) the file ends inside a frame: cut it
// back to the last whole one, so the final header describes whole frames.
// Where the file cannot be cut (a pipe) the count is left as written.
void drop_partial_frame(FileWriter& w) {
  const int frame = bytes_per_frame(w.mode->encoding);
  if (frame <= 1) return;
  const uint64_t extra = w.data_bytes % static_cast<uint64_t>(frame);
  if (extra == 0) return;
  const off_t end = ::lseek(w.mode->fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(extra) || ::ftruncate(w.mode->fd, end - static_cast<off_t>(extra)) != 0 ||
      ::lseek(w.mode->fd, end - static_cast<off_t>(extra), SEEK_SET) < 0)
    return;
  w.data_bytes -= extra;
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Final header and close of a file (standard output is left alone).  A
// file that holds no song, or an unfinished one, is removed rather than
// left behind looking like a render; devices and pipes are never removed.
int finish_file(FileWriter& w) {
  int fd = w.mode->fd;
  if (fd == -1) return 0;
  int result = 0;
  if (fd != 1) {
    bool per_song = (w.mode->flags & MODE_AUTO_NAME) != 0;
    // A song that started but got no audio before a failing exit (memory
    // ran out, a signal) is no render either.
    const bool cut_off = w.data_bytes == 0 && process_state.exiting_on_failure;
    const bool unplayed = per_song ? w.write_failed || cut_off
                                   : cut_off || (!w.song_received && w.data_bytes == 0);
    bool remove = unplayed && is_regular(fd) && w.mode->output_name;
    if (!remove && rewrite_header(w) < 0) result = -1;
    if (::close(fd) < 0 && errno != EINTR) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", name_of(w), system_error_text(errno));
      process_state.output_failed = true;
      result = -1;
    }
    if (remove && ::unlink(w.mode->output_name) == 0)
      ctl_message(MSG_INFO, LEVEL_VERBOSE, "%s: removed (%s)", name_of(w),
                  per_song ? "the song could not be written" : "no song was played");
  }
  w.mode->fd = -1;
  return result;
}

// Opens `name` ("-": standard output) and writes the format's header.
int open_file(FileWriter& w, const char* name, const std::string& annotation) {
  int fd = 1;
  if (std::strcmp(name, "-") != 0) {
    fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", name, system_error_text(errno));
      process_state.output_failed = true;
      return -1;
    }
  }
  w.mode->fd = fd;
  std::vector<uint8_t> header = w.format->header(*w.mode, annotation);
  if (write_fully(fd, header.data(), header.size()) < header.size()) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: write: %s", name, system_error_text(errno));
    process_state.output_failed = true;
    if (fd != 1) {
      bool created = is_regular(fd);
      ::close(fd);
      if (created) ::unlink(name);  // not even its header is there
    }
    w.mode->fd = -1;
    return -1;
  }
  return 0;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int open_song_file(FileWriter& w, const char* song) {
  if (!song || !*song) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't name the output file: no song name");
    return -1;
  }
  // A song that was never closed (no play end) still gets its final header.
  finish_file(w);
  bool upper = false;
  std::string name = song_output_stem(song, &upper);
  name += w.format->extension(w.mode->encoding, upper);
  // Never truncate the song being played.
  if (same_file(name, song)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: the output file would replace the song",
                name.c_str());
    return -1;
  }
  reset_counters(w);
  w.write_failed = false;
  w.limit_reached = false;
  if (open_file(w, name.c_str(), song) < 0) return -1;
  set_output_name(w.mode, name.c_str());
  ctl_message(MSG_INFO, LEVEL_NORMAL, "Output %s", escaped_name(name).c_str());
  return 0;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string song_output_stem(const std::string& song, bool* upper_case) {
  std::string s = song;
  auto component_start = [&s]() -> size_t {
    size_t p = s.find_last_of("/\\#");
    return p == std::string::npos ? 0 : p + 1;
  };
  size_t base = component_start();
  if (s.size() >= base + 3) {
    const char* tail = s.c_str() + s.size() - 3;
    if (tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'g' &&
        std::tolower(static_cast<unsigned char>(tail[2])) == 'z')
      s.resize(s.size() - 3);
  }
  base = component_start();
  size_t dot = s.rfind('.');
  size_t extension = (dot != std::string::npos && dot >= base) ? dot : s.size();
  *upper_case = extension + 1 < s.size() &&
                std::isupper(static_cast<unsigned char>(s[extension + 1]));

  // The directory the file goes to is the one the song (or its archive) is in.
  size_t hash = s.rfind('#');
  size_t archive_end = hash == std::string::npos ? s.size() : hash;
  size_t directory_end = 0;
  for (size_t i = 0; i < archive_end; ++i)
    if (is_separator(s[i])) directory_end = i + 1;
  for (size_t i = directory_end; i < extension; ++i)
    if (s[i] == '.' || s[i] == '#' || is_separator(s[i])) s[i] = '_';
  s.resize(extension);
  // A name from an archive or a play list never puts a control character
  // (an escape sequence, a line break) into a file name.
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '_';
  }
  return s;
}

int writer_open_output(FileWriter& w) {
  PlayMode& mode = *w.mode;
  mode.encoding = w.format->force_encoding(mode.encoding);
  reset_counters(w);
  w.song_received = false;
  w.write_failed = false;
  w.limit_reached = false;
  if (!mode.output_name) {
    mode.flags |= MODE_AUTO_NAME;
    mode.fd = -1;
    return 0;
  }
  mode.flags &= ~MODE_AUTO_NAME;
  bool to_stdout = std::strcmp(mode.output_name, "-") == 0;
  return open_file(w, mode.output_name, to_stdout ? "(stdout)" : mode.output_name);
}

int writer_close_output(FileWriter& w) { return finish_file(w); }

// The part of `count` more bytes that fits the format's size limit, in
// whole frames; reports the limit once when it is reached.
long bytes_within_limit(FileWriter& w, long count) {
  uint64_t limit = w.format->data_limit;
  if (limit == 0 || w.data_bytes + static_cast<uint64_t>(count) <= limit) return count;
  const uint64_t frame = static_cast<uint64_t>(bytes_per_frame(w.mode->encoding));
  uint64_t room = w.data_bytes < limit ? limit - w.data_bytes : 0;
  room -= room % (frame ? frame : 1);
  if (!w.limit_reached) {
    w.limit_reached = true;
    ctl_message(MSG_ERROR, LEVEL_NORMAL,
                "%s: %s files hold at most 4 GiB of audio; the rest of the song is not written",
                name_of(w), w.format->limit_name);
    process_state.output_failed = true;
  }
  return static_cast<long>(room);
}

long writer_write_output(FileWriter& w, const uint8_t* bytes, long count) {
  int fd = w.mode->fd;
  if (fd == -1) return -1;
  if (count <= 0) return 0;
  long fits = bytes_within_limit(w, count);
  if (fits < count) {
    if (fits > 0 && writer_write_output(w, bytes, fits) < 0) return -1;
    return -1;  // the song stops; the file keeps a valid header
  }
  size_t done = write_fully(fd, bytes, static_cast<size_t>(count));
  // What reached the file is counted, so the final header matches the file
  // even after a failure.
  w.data_bytes += done;
  if (done < static_cast<size_t>(count)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", name_of(w), system_error_text(errno));
    process_state.output_failed = true;
    w.write_failed = true;
    drop_partial_frame(w);
    return -1;
  }
  if (w.data_bytes >= w.next_header_update) {
    if (rewrite_header(w) < 0) {
      w.write_failed = true;
      return -1;
    }
    w.next_header_update = w.data_bytes + WRITER_HEADER_STEP;
  }
  return count;
}

int writer_control_output(FileWriter& w, int request, void* argument) {
  PlayMode& mode = *w.mode;
  switch (request) {
    case REQ_DISCARD:
      return 0;
    case REQ_PLAY_START:
      w.song_received = true;
      if (!(mode.flags & MODE_AUTO_NAME)) return -1;
      return open_song_file(w, static_cast<const char*>(argument));
    case REQ_PLAY_END:
      if (!(mode.flags & MODE_AUTO_NAME)) return -1;
      return finish_file(w);
    default:
      return -1;
  }
}
