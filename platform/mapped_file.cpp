/*
 * Maps regular files read-only and keeps each mapping as a pointer and a length, where a null
 * pointer means nothing is mapped. Opening, move assignment and destruction all go through
 * close(), so an object holds at most one mapping. The two free functions work without such an
 * object.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

MappedFile::~MappedFile() { close(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

int MappedFile::open(const char* path) {
  close();
  errno = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    err = EINVAL;
  } else {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
    } else {
      data_ = static_cast<const uint8_t*>(p);
      size_ = static_cast<size_t>(st.st_size);
    }
  }
  ::close(fd);  // the mapping stays valid without the descriptor
  // ::close() may change errno, so the result is stored again after it.
  errno = err;
  return err;
}

void MappedFile::close() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

void release_mapped_pages(const uint8_t* data, size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  if (!data || page <= 0) return;
  const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
  // The start is rounded up and the end down to whole pages. With 4096-byte pages, 5000..13000
  // becomes 8192..12288; a range without a whole page releases nothing.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + mask) & ~mask;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~mask;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

int path_is_directory(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}
