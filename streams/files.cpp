#include "streams/files.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include "common/memory.h"
#include "common/messages.h"
#include "common/terminal_text.h"
#include "platform/error_text.h"

UrlStream* (*archive_member_opener)(const char* name) = nullptr;
int stream_report_flag = 0;

namespace {

constexpr size_t NAME_BUFFER = 1024;

struct SearchPath {
  // Front first; later directories are searched first.
  std::vector<std::string> dirs{"/usr/local/share/sonavyre"};
};
SearchPath search_path;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool ends_with_nocase(const char* text, size_t text_length, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text_length >= n && strcasecmp(text + text_length - n, suffix) == 0;
}

// The opener's state besides the search path.
struct OpenerState {
  // Why the last candidate could not be opened, when neither errno nor the
  // stream layer can say it (gzip data that cannot be read).
  std::string candidate_problem;
};
OpenerState opener;

// Stacks a decoder over compressed data: gzip in a ".gz" file, xz in a
// ".xz" file, and either in a file of any name that can be read again from
// its start (a pipe or an archive member of another name is taken as it
// is: looking would cost it its kind).  Other data is returned unchanged
// from its start.  False when a stacking step fails or the gzip data cannot
// be read (the file is then closed).
bool add_decompression(OpenedFile* file, const char* name) {
  const size_t n = std::strlen(name);
  const bool gz_name = n > 3 && ends_with_nocase(name, n, ".gz");
  const bool xz_name = n > 3 && ends_with_nocase(name, n, ".xz");
  UrlStream* s = file->stream;
  if (!gz_name && !xz_name && !s->has_seek()) return true;
  bool buffered = false;
  if (!s->has_seek()) {
    s = buffer_stream_open(s, true);
    file->stream = s;
    buffered = true;
  }
  long start = stream_tell(s);
  uint8_t magic[6] = {};
  long got = stream_read_full(s, magic, sizeof magic);
  stream_seek(s, start, SEEK_SET);
  const size_t have = got > 0 ? static_cast<size_t>(got) : 0;
  if (xz_magic(magic, have)) {
    if (buffered) buffer_stream_freeze(s);
    UrlStream* decoded = xz_stream_open(s, true, name);
    file->stream = decoded;
    return decoded != nullptr;
  }
  // By content only at the very start (a ".gz" name also allows the
  // 128-byte prefix of the header check).
  const bool gzip_start = have >= 3 && magic[0] == 0x1F && magic[1] == 0x8B && magic[2] == 8;
  if (!gz_name && !gzip_start) {
    if (buffered) buffer_stream_freeze(s);
    return true;
  }
  std::string problem;
  GzipCheck check = gzip_header_check(s, &problem);
  stream_seek(s, start, SEEK_SET);
  if (buffered) buffer_stream_freeze(s);
  if (check == GZIP_NOT) return true;
  if (check == GZIP_REFUSED) {
    opener.candidate_problem = problem;
    errno = EINVAL;
    return false;
  }
  UrlStream* inflated = gzip_stream_open(s, true, name);
  file->stream = inflated;
  return inflated != nullptr;
}

// Tries one candidate name; errno and stream_error tell why it failed.
OpenedFile* open_candidate(const char* name, int decompress, NameSource source) {
  errno = 0;
  opener.candidate_problem.clear();
  UrlStream* s = archive_member_opener ? archive_member_opener(name) : nullptr;
  if (!s) {
    errno = 0;
    s = stream_open(name, source);
  }
  if (!s) return nullptr;
  auto file = std::make_unique<OpenedFile>();
  file->stream = s;
  if (decompress) {
    if (!add_decompression(file.get(), name)) {
      int saved = errno;
      close_stream_file(file.release());
      errno = saved ? saved : EIO;
      return nullptr;
    }
  }
  errno = 0;
  return file.release();
}

// The text of the last failure: the system's, or the stream layer's own.
const char* failure_text(int error_number) {
  if (!opener.candidate_problem.empty()) return opener.candidate_problem.c_str();
  if (error_number == 0 && stream_error > STREAM_ERR_NONE) return stream_error_text(stream_error);
  return system_error_text(error_number);
}

// A failure that searching cannot mend: a system error other than "no such
// file", or one of the stream layer's own codes.
bool final_failure(int error_number) {
  if (error_number != 0) return error_number != ENOENT;
  return stream_error > STREAM_ERR_UNKNOWN_URL;
}

bool searchable(const char* name) {
  if (is_separator(name[0])) return false;
  if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
    return false;
  return strncasecmp(name, "file:", 5) != 0 && strncasecmp(name, "mime:", 5) != 0;
}

}  // namespace

void* OpenedFile::operator new(size_t n) { return checked_alloc(n); }
void OpenedFile::operator delete(void* p) { std::free(p); }

void add_search_dir(const char* directory) {
  if (!directory) return;
  auto& dirs = search_path.dirs;
  for (auto it = dirs.begin(); it != dirs.end(); ++it) {
    if (path_compare(it->c_str(), directory) == 0) {
      dirs.erase(it);
      break;
    }
  }
  dirs.insert(dirs.begin(), directory);
}

std::vector<std::string> search_path_dirs() { return search_path.dirs; }

void reset_search_path() { search_path = SearchPath{}; }

OpenedFile* open_stream_file(const char* name, int decompress, int noise_mode, NameSource source) {
  stream_report_flag = noise_mode;
  if (!name || !*name) {
    if (noise_mode) ctl_message(MSG_ERROR, LEVEL_NORMAL, "Attempted to open nameless file.");
    return nullptr;
  }
  if (std::strlen(name) >= NAME_BUFFER) {
    if (noise_mode)
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", escaped_name(name).c_str(),
                  system_error_text(ENAMETOOLONG));
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (noise_mode)
    ctl_message(MSG_INFO, LEVEL_DEBUG, "Trying to open %s", escaped_name(name).c_str());
  OpenedFile* file = open_candidate(name, decompress, source);
  if (file) return file;
  int error_number = errno;
  if (final_failure(error_number)) {
    if (noise_mode)
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", escaped_name(name).c_str(),
                  failure_text(error_number));
    errno = error_number;
    return nullptr;
  }

  if (searchable(name)) {
    size_t name_length = std::strlen(name);
    for (const std::string& dir : search_path.dirs) {
      std::string candidate = dir;
      if (!candidate.empty() && !is_separator(candidate.back()) && candidate.back() != '#' &&
          name[0] != '#')
        candidate += '/';
      candidate.append(name, name_length);
      if (candidate.size() >= NAME_BUFFER) continue;  // never a shortened name
      if (noise_mode)
        ctl_message(MSG_INFO, LEVEL_DEBUG, "Trying to open %s", escaped_name(candidate).c_str());
      // A directory joined to a name is no command the user typed.
      file = open_candidate(candidate.c_str(), decompress, NAME_DERIVED);
      if (file) return file;
      error_number = errno;
      if (final_failure(error_number)) {
        if (noise_mode)
          ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", escaped_name(candidate).c_str(),
                      failure_text(error_number));
        errno = error_number;
        return nullptr;
      }
    }
  }

  if (noise_mode >= 2) {
    if (error_number == 0 && stream_error <= STREAM_ERR_NONE) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", escaped_name(name).c_str(),
                  "Can't open file");
    } else {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", escaped_name(name).c_str(),
                  failure_text(error_number));
    }
  }
  errno = error_number;
  return nullptr;
}

OpenedFile* open_memory_file(const void* bytes, size_t length, int noise_mode) {
  errno = 0;
  UrlStream* s = memory_stream_open(bytes, length, false);
  if (!s) {
    if (noise_mode >= 2) ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't open.");
    return nullptr;
  }
  auto file = std::make_unique<OpenedFile>();
  file->stream = s;
  return file.release();
}

void close_stream_file(OpenedFile* file) {
  if (!file) return;
  int saved = errno;
  std::unique_ptr<OpenedFile> owner(file);
  if (file->stream) stream_close(file->stream);
  if (file->temporary_name) {
    unlink(file->temporary_name);
    std::free(file->temporary_name);
  }
  errno = saved;
}

long file_skip(OpenedFile* file, long count) { return stream_skip(file->stream, count); }

char* file_gets(OpenedFile* file, char* buffer, int size) {
  return stream_gets(file->stream, buffer, size);
}

long file_read(OpenedFile* file, void* destination, long size, long count) {
  if (size <= 0 || count <= 0) return 0;
  if (count > LONG_MAX / size) return 0;
  long r = stream_read_full(file->stream, destination, size * count);
  return r > 0 ? r / size : 0;
}

long file_seek(OpenedFile* file, long offset, int whence) {
  long r = stream_seek(file->stream, offset, whence);
  if (r == -1) {
    int saved = errno;
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "Warning: Can't seek file position");
    errno = saved;
    return -1;
  }
  return r;
}

long file_tell(OpenedFile* file) {
  UrlStream* s = file->stream;
  long r = s->has_tell() ? stream_tell(s) : -1;
  if (r == -1) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "Warning: Can't get current file position");
    return s->bytes_read;
  }
  return r;
}

bool has_extension(const char* name, const char* extension, int decompress) {
  if (!name || !extension) return false;
  size_t name_length = std::strlen(name);
  size_t ext_length = std::strlen(extension);
  if (name_length > ext_length && ends_with_nocase(name, name_length, extension)) return true;
  if (!decompress) return false;
  static const char* const COMPRESSED[] = {".gz", ".xz", ".bz2", ".Z", ".zip", ".lha", ".lzh", ".shn"};
  for (const char* suffix : COMPRESSED) {
    size_t suffix_length = std::strlen(suffix);
    if (name_length <= ext_length + suffix_length) continue;
    if (!ends_with_nocase(name, name_length, suffix)) continue;
    if (strncasecmp(name + name_length - suffix_length - ext_length, extension, ext_length) == 0)
      return true;
  }
  return false;
}

int path_compare(const char* a, const char* b) {
  auto value = [](const unsigned char* p) -> int {
    if (*p == '/' || *p == '\\') return p[1] ? 256 : 0;
    return std::tolower(*p);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  for (;;) {
    int x = value(p);
    int y = value(q);
    if (x != y || x == 0) return x - y;
    ++p;
    ++q;
  }
}

const char* last_path_separator(const char* path) {
  if (!path) return nullptr;
  const char* found = nullptr;
  for (const char* p = path; *p; ++p) {
    if (is_separator(*p)) found = p;
  }
  return found;
}

const char* first_path_separator(const char* path) {
  if (!path) return nullptr;
  for (const char* p = path; *p; ++p) {
    if (is_separator(*p)) return p;
  }
  return nullptr;
}
