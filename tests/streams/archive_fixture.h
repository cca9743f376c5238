// Archive fixtures for the tests: tools/make_archive_fixtures.py writes them
// once per test program into a temporary directory, with a corpus song and
// patch inside every archive kind when the corpus is there.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "streams/archive.h"
#include "streams/url_stream.h"
#include "support/test_paths.h"

inline std::string corpus_song() { return corpus_dir() + "/songs/midi/5432gone_redfarn.mid"; }
inline std::string corpus_patch() {
  return corpus_dir() + "/instruments/freepats/Tone_000/079_Ocarina.pat";
}

inline std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fixture directory; empty when the generator failed.  The fixtures are
// made once per build (every test runs in a process of its own), under a
// lock, into a fresh directory that is then renamed into place, so that
// tests running at the same time never see half a set.
inline const std::string& archive_fixture_dir() {
  static const std::string dir = [] {
    std::string script = source_dir() + "/tools/make_archive_fixtures.py";
    std::string codecs = source_dir() + "/tools/archive_codecs.py";
    struct stat a {}, b {};
    stat(script.c_str(), &a);
    stat(codecs.c_str(), &b);
    std::string root = std::string(SONAVYRE_BINARY_DIR) + "/test-fixtures";
    std::string out = root + "/archives-" + std::to_string(a.st_mtime) + "-" +
                      std::to_string(b.st_mtime) + (corpus_available() ? "-corpus" : "");
    struct stat st {};
    if (stat((out + "/payload.bin").c_str(), &st) == 0) return out;
    mkdir(root.c_str(), 0755);
    // One test process makes them while the others wait.
    int lock = open((root + "/lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) close(fd);
      }
    } unlock{lock};
    if (stat((out + "/payload.bin").c_str(), &st) == 0) return out;
    std::string work = root + "/making-XXXXXX";
    if (!mkdtemp(work.data())) return std::string();
    std::string command = "python3 '" + script + "' '" + work + "'";
    if (corpus_available())
      command += " --song '" + corpus_song() + "' --patch '" + corpus_patch() + "'";
    if (std::system(command.c_str()) != 0) return std::string();
    if (rename(work.c_str(), out.c_str()) != 0) {
      std::string cleanup = "rm -rf '" + work + "'";
      if (std::system(cleanup.c_str()) != 0) {}
    }
    return stat((out + "/payload.bin").c_str(), &st) == 0 ? out : std::string();
  }();
  return dir;
}

#define REQUIRE_FIXTURES()                                                        \
  do {                                                                            \
    if (archive_fixture_dir().empty()) FAIL() << "make_archive_fixtures.py failed"; \
  } while (0)

// Everything a stream delivers, read in pieces of `piece` bytes, and the
// result of the last read (0: a clean end, -1: an error).
struct Drained {
  std::string bytes;
  long last = 0;
};
inline Drained drain_stream(UrlStream* s, long piece = 4096) {
  Drained d;
  std::string buffer(static_cast<size_t>(piece), '\0');
  for (;;) {
    long r = stream_read(s, buffer.data(), piece);
    if (r <= 0) {
      d.last = r;
      return d;
    }
    d.bytes.append(buffer.data(), static_cast<size_t>(r));
  }
}

// Opens archive#member and reads it all; `opened` tells whether it opened.
inline Drained read_member(const std::string& name, bool* opened = nullptr, long piece = 4096) {
  std::unique_ptr<UrlStream, StreamCloser> s(archive_member_open(name.c_str()));
  if (opened) *opened = s != nullptr;
  if (!s) return Drained{std::string(), -2};
  return drain_stream(s.get(), piece);
}
