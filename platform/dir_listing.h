// Listing the entries of a directory.
#pragma once

#include <dirent.h>

class DirListing {
 public:
  DirListing() = default;
  ~DirListing();
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  // 0 on success, otherwise the errno value (also left in errno).
  int open(const char* path);
  // The next entry's name (valid until the next call), or null at the end.
  // "." and ".." are listed like every other entry.
  const char* next();
  void close();

 private:
  DIR* dir_ = nullptr;
};
