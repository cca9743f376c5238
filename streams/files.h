// The search path and the opening of data files through the stream layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "streams/url_stream.h"

struct OpenedFile {
  UrlStream* stream = nullptr;
  char* temporary_name = nullptr;  // none from the operations here

  static void* operator new(size_t n);  // through the checked allocation
  static void operator delete(void* p);
};

// Puts the directory in front of the search path (a directory already there,
// under path_compare, moves to the front).  The path starts as
// "/usr/local/share/sonavyre".
void add_search_dir(const char* directory);
// The search path, first searched first.
std::vector<std::string> search_path_dirs();
// Back to the initial search path (a fresh start, for tests).
void reset_search_path();

// noise_mode: 0 silent, 1 report final errors, 2 or more also "not found".
// The name may be a path, "file:..." or a directory/pipe name; archive
// members and ".gz" decompression are served when `decompress` is set.
// Names that are not absolute are also tried in each search-path directory;
// those candidates never run a command.  A name longer than 1023 characters
// is refused (ENAMETOOLONG), never shortened.  Pass NAME_DERIVED for names
// that come from data (play-list lines, directory entries, archive members):
// they never reach the pipe module.
OpenedFile* open_stream_file(const char* name, int decompress, int noise_mode,
                             NameSource source = NAME_FROM_USER);
OpenedFile* open_memory_file(const void* bytes, size_t length, int noise_mode);
void close_stream_file(OpenedFile* file);
// RAII owner for an OpenedFile.
struct OpenedFileCloser {
  void operator()(OpenedFile* f) const { close_stream_file(f); }
};

long file_skip(OpenedFile* file, long count);  // bytes skipped
char* file_gets(OpenedFile* file, char* buffer, int size);
long file_read(OpenedFile* file, void* destination, long size, long count);
// The previous position, or -1 after the warning "Warning: Can't seek file
// position".
long file_seek(OpenedFile* file, long offset, int whence);
long file_tell(OpenedFile* file);

bool has_extension(const char* name, const char* extension, int decompress);
int path_compare(const char* a, const char* b);
const char* last_path_separator(const char* path);   // '\\' or '/', or null
const char* first_path_separator(const char* path);

// The archive layer's hook: when set, the opening step asks it for an archive
// member first (returns a stream or null; null also for names without "#").
extern UrlStream* (*archive_member_opener)(const char* name);
// The report flag: noise mode of the last open_stream_file.
extern int stream_report_flag;

// How a play-list entry is to be opened (see Settings::derived_names).
inline NameSource play_list_name_source(const char* name) {
  return settings.derived_names.count(name) ? NAME_DERIVED : NAME_FROM_USER;
}
