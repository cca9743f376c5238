// Read-only memory mapping of a whole regular file.
#pragma once

#include <cstddef>
#include <cstdint>

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;

  // Maps the file; 0 on success, otherwise the errno value (also left in
  // errno).  Empty and non-regular files are not mapped (EINVAL), so callers
  // fall back to ordinary reading for them.
  int open(const char* path);
  void close();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool is_open() const { return data_ != nullptr; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Tells the system that the pages of a read-only mapping (map..map+size)
// that hold bytes from..to will not be needed again soon: they leave the
// process's resident memory (and come back from the file if read again).
// Whole pages, and the pages the system mapped beside them when they were
// read (it maps a neighbourhood of a page on a fault), as far as the
// mapping goes.
void release_mapped_pages(const uint8_t* map, size_t size, size_t from, size_t to);

// 0 when the path names an existing directory, else the errno of the test
// (ENOTDIR for an existing non-directory).
int path_is_directory(const char* path);
