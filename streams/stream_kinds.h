// Helpers shared by the stream kinds' files (not for other folders).
#pragma once

#include <cstddef>
#include <cstdint>

struct StreamModule;

// Moves a position within `size` bytes (clamped to [0, size]); returns the
// previous position, or -1 for an unknown whence.
long seek_in_bytes(size_t size, size_t* position, long offset, int whence);
// gets over bytes in memory: up to n - 1 bytes, stopping after a newline;
// null at the end.
char* gets_in_bytes(const uint8_t* data, size_t size, size_t* position, char* buffer, int n);

StreamModule* file_stream_module();
StreamModule* dir_stream_module();
StreamModule* pipe_stream_module();

#include <memory>
#include <utility>

// Streams are handed out as raw pointers and closed with stream_close.
template <class T, class... Args>
T* make_stream(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...).release();
}
