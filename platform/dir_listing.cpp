/*
 * Walks a directory through one owned stream, which close() sets to null so that reopening or
 * destruction releases it once.
 */
#include "platform/dir_listing.h"

#include <cerrno>

DirListing::~DirListing() { close(); }

int DirListing::open(const char* path) {
  close();
  errno = 0;
  dir_ = opendir(path);
  return dir_ ? 0 : errno;
}

const char* DirListing::next() {
  if (!dir_) return nullptr;
  struct dirent* entry = readdir(dir_);
  return entry ? entry->d_name : nullptr;
}

void DirListing::close() {
  if (dir_) closedir(dir_);
  dir_ = nullptr;
}
