/*
 * Builds the paths tests need from two build-time macros, and hands out numbered scratch
 * directories under one temporary root that is deleted at exit.
 */
#include "support/test_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

std::string source_dir() { return SONAVYRE_SOURCE_DIR; }

std::string corpus_dir() { return source_dir() + "/../shared/corpus"; }

bool corpus_available() {
  struct stat st;
  return stat(corpus_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string program_path() { return SONAVYRE_PROGRAM; }

namespace {
struct TempRoot {
  std::string path;
  TempRoot() {
    char templ[] = "/tmp/sonavyre-test-XXXXXX";
    const char* p = mkdtemp(templ);
    // When mkdtemp fails, the shared /tmp becomes the root, so the destructor checks for it before
    // removing anything.
    path = p ? p : "/tmp";
  }
  ~TempRoot() {
    if (path != "/tmp") {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};
}  // namespace

std::string temp_dir() {
  static TempRoot root;
  static int counter = 0;
  std::string dir = root.path + "/" + std::to_string(counter++);
  std::filesystem::create_directories(dir);
  return dir;
}
