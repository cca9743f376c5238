// The stream side of song loading: reading a song stream whole, opening a
// song (or its cached copy) and reading a title from a file by name.
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/messages.h"
#include "common/terminal_text.h"
#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "streams/files.h"
#include "streams/url_stream.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The whole content of a stream: in place for mapped files and memory,
// otherwise read into `storage`.  False after a read error.
bool read_whole_stream(UrlStream* stream, std::unique_ptr<void, FreeDeleter>* storage,
                       std::span<const uint8_t>* bytes) {
  size_t size = 0;
  if (const uint8_t* data = stream->mapped_data(&size)) {
    *bytes = std::span<const uint8_t>(data, size);
    return true;
  }
  errno = 0;
  long count = 0;
  void* block = stream_read_all(stream, STREAM_WHOLE_FILE_LIMIT + 1, &count);
  storage->reset(block);
  if (!block) {
    *bytes = {};
    return errno == 0;
  }
  if (count > STREAM_WHOLE_FILE_LIMIT) {
    storage->reset();
    *bytes = {};
    errno = EFBIG;
    return false;
  }
  *bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(block),
                                    static_cast<size_t>(count > 0 ? count : 0));
  return true;
}

// A raw DEFLATE copy of the file, so that a pipe or standard input need not be
// read twice.
bool compress_copy(std::span<const uint8_t> bytes, std::vector<uint8_t>* out) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool is_remote(const char* filename, const UrlStream* stream) {
  return std::strcmp(filename, "-") == 0 || (stream && stream->kind == STREAM_PIPE);
}

}  // namespace

std::unique_ptr<SongEvents> load_song(UrlStream* stream, const char* filename,
                                      const OutputFormat& output) {
  std::unique_ptr<void, FreeDeleter> storage;
  std::span<const uint8_t> bytes;
  if (!stream || !read_whole_stream(stream, &storage, &bytes)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", terminal_safe(filename ? filename : "").c_str(),
                std::strerror(errno));
    return nullptr;
  }
  return load_song_data(bytes, filename, output);
}

UrlStream* open_song(const char* filename, int decompress, int noise_mode, NameSource source) {
  SongInfo* info = find_song_info(filename, false);
  if (info && !info->cache_data.empty()) {
    UrlStream* memory =
        memory_stream_open(info->cache_data.data(), info->cache_data.size(), false);
    if (!memory || !info->cache_compressed) return memory;
    return inflate_stream_open(memory, -1, true);
  }
  OpenedFile* opened = open_stream_file(filename, decompress, noise_mode, source);
  if (!opened) return nullptr;
  UrlStream* stream = opened->stream;
  opened->stream = nullptr;
  close_stream_file(opened);
  return stream;
}

const char* song_title(const char* filename, NameSource source) {
  SongInfo* info = nullptr;
  if (!filename) {
    info = current_song_info();
    if (!info) return nullptr;
    filename = info->filename.c_str();
  } else {
    info = find_song_info(filename, false);
  }
  // Every read of the file leaves first_text set; a record without it was
  // made before its file was read (the engine makes one when a file comes up)
  // and still gets its title scan.
  if (info && (info->sequence_name || info->first_text)) return known_song_title(info);
  // Standard input carries a song that is read once, when it plays.
  if (std::strcmp(filename, "-") == 0) return nullptr;
  if (!info) info = find_song_info(filename, true);

  std::unique_ptr<OpenedFile, OpenedFileCloser> opened(open_stream_file(filename, 1, 0, source));
  if (!opened || !opened->stream) {
    if (!info->first_text) info->first_text = std::string();
    return known_song_title(info);
  }
  std::unique_ptr<void, FreeDeleter> storage;
  std::span<const uint8_t> bytes;
  if (read_whole_stream(opened->stream, &storage, &bytes)) {
    scan_song_title(bytes, info);
    if (is_remote(filename, opened->stream) && !bytes.empty()) {
      if (compress_copy(bytes, &info->cache_data))
        info->cache_compressed = 1;
      else
        info->cache_data.clear();
    }
  }
  if (!info->first_text) info->first_text = std::string();
  return known_song_title(info);
}
