/*
 * Copies a song's bytes to another file, reading through the stream layer so that a song inside an
 * archive can be saved as well. The target is first checked against the source, then filled block
 * by block; a failure is reported through fail() and gives -1.
 */
#include "interfaces/curses_save_as.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/messages.h"
#include "streams/files.h"

namespace {

constexpr long BLOCK = 512;

// Device and inode decide, so links and other spellings of the path are recognised.
bool same_file(const struct stat& a, const std::string& path) {
  struct stat b;
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether writing `target` would replace the song or the archive holding it,
// wherever along the search path the song was found.
bool is_the_song(const std::string& song, const std::string& target) {
  struct stat t;
  if (stat(target.c_str(), &t) != 0) return false;
  // An archive member is cut to its archive: "a.zip#b.mid" gives "a.zip".
  std::string file = song.substr(0, song.find('#'));
  if (same_file(t, file)) return true;
  if (!file.empty() && file[0] != '/') {
    for (const std::string& dir : search_path_dirs()) {
      if (same_file(t, dir + "/" + file)) return true;
    }
  }
  return false;
}

int fail(const std::string& target, int error) {
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", target.c_str(),
              error ? std::strerror(error) : "Can't save file");
  return -1;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// write() may take fewer bytes than asked or be interrupted, so it is repeated until all are out.
bool write_all(int fd, const unsigned char* data, long n) {
  while (n > 0) {
    ssize_t w = write(fd, data, static_cast<size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= w;
  }
  return true;
}

}  // namespace

int save_song_copy(const std::string& song, const std::string& target) {
  ctl_message(MSG_INFO, LEVEL_NORMAL, "Save as %s...", target.c_str());
  if (song.empty() || target.empty() || song == "-" || is_the_song(song, target))
    return fail(target, 0);

  std::unique_ptr<OpenedFile, OpenedFileCloser> source(open_stream_file(song.c_str(), 1, 0));
  if (!source) return fail(target, errno);

  Descriptor out;
  bool created = true;
  errno = 0;
  // O_EXCL shows whether the file is new. Only a file created here is removed on failure; an
  // existing one is emptied and kept.
  out.fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out.fd < 0 && errno == EEXIST) {
    created = false;
    errno = 0;
    out.fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (out.fd < 0) return fail(target, errno);

  unsigned char block[BLOCK];
  for (;;) {
    errno = 0;
    long n = stream_read(source->stream, block, BLOCK);
    if (n == 0) break;
    if (n < 0 || !write_all(out.fd, block, n)) {
      // Saved before unlink(), which may change errno.
      int error = errno;
      if (created) unlink(target.c_str());
      return fail(target, error);
    }
  }
  int fd = out.fd;
  // The descriptor is closed by hand to catch late write errors, and -1 keeps the destructor from
  // closing it again.
  out.fd = -1;
  if (close(fd) != 0) {
    int error = errno;
    if (created) unlink(target.c_str());
    return fail(target, error);
  }
  ctl_message(MSG_INFO, LEVEL_NORMAL, "Save as %s...Done", target.c_str());
  return 0;
}
