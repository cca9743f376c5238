// The search path and the opening of data files through the stream layer.
#pragma once

#include <cstddef>
#include <cstdint>

struct UrlStream;

struct OpenedFile {
  UrlStream* stream = nullptr;
  char* temporary_name = nullptr;  // none from the operations here
};

void add_search_dir(const char* directory);

// noise_mode: 0 silent, 1 report final errors, 2 or more also "not found".
// The name may be a path, "file:..." or a directory/pipe name; archive
// members and ".gz" decompression are served when `decompress` is set.
OpenedFile* open_stream_file(const char* name, int decompress, int noise_mode);
OpenedFile* open_memory_file(const void* bytes, size_t length, int noise_mode);
void close_stream_file(OpenedFile* file);
// RAII owner for an OpenedFile.
struct OpenedFileCloser {
  void operator()(OpenedFile* f) const { close_stream_file(f); }
};

long file_skip(OpenedFile* file, long count);
char* file_gets(OpenedFile* file, char* buffer, int size);
long file_read(OpenedFile* file, void* destination, long size, long count);
long file_seek(OpenedFile* file, long offset, int whence);
long file_tell(OpenedFile* file);

bool has_extension(const char* name, const char* extension, int decompress);
int path_compare(const char* a, const char* b);
const char* last_path_separator(const char* path);   // '\\' or '/', or null
const char* first_path_separator(const char* path);

// The archive layer's hook: when set, the opening step asks it for an archive
// member first (returns a stream or null).
extern UrlStream* (*archive_member_opener)(const char* name);
// The report flag: noise mode of the last open_stream_file.
extern int stream_report_flag;
