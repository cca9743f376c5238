/*
 * Maps whole regular files read-only, with one movable object owning each mapping. The pointer and
 * the size are set and cleared together, and open() and move assignment release the old mapping
 * first, so an object can be reused. Separate functions give back pages already read and test
 * whether a path is a directory.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

MappedFile::~MappedFile() { close(); }

// The source is left empty so that its destructor does not unmap what now belongs to this object.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test, assigning an object to itself would unmap its file.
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
  // Set last because the calls above may have changed errno; it is 0 after success.
  errno = err;
  return err;
}

void MappedFile::close() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

void release_mapped_pages(const uint8_t* map, size_t size, size_t from, size_t to) {
  const long page = sysconf(_SC_PAGESIZE);
  if (!map || page <= 0 || from >= to || from >= size) return;
  // The neighbourhood a fault maps (fault_around_bytes, 64 KiB by default).
  constexpr size_t AROUND = 64 * 1024;
  const size_t mask = static_cast<size_t>(page) - 1;
  // Rounds down to a page start, as madvise requires; map itself must be page-aligned. With
  // 4096-byte pages, from = 200000 gives 134464 and then 131072.
  const size_t begin = (from > AROUND ? from - AROUND : 0) & ~mask;
  const size_t end = std::min(size, to + AROUND);  // the mapping covers the last page whole
  if (end > begin) madvise(const_cast<uint8_t*>(map) + begin, end - begin, MADV_DONTNEED);
}

int path_is_directory(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}
