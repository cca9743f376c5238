// The core shared by the WAV, AIFF, Sun audio and raw writers: opening the
// named or per-song file, the write loop, the periodic header rewrite and the
// control requests.  Each format supplies its header, its size fields, the
// encodings it can hold and its per-song extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output/play_mode.h"

// Header sizes are rewritten after every this many bytes of audio.
constexpr uint64_t WRITER_HEADER_STEP = 0x20000;

// A 32-bit size field of a header, rewritten once the amount of audio is known.
struct HeaderField {
  uint32_t offset;
  uint32_t value;
  bool big_endian;
};

struct FileFormat {
  // The encoding this format stores for the selected one (adjust_encoding).
  int32_t (*force_encoding)(int32_t encoding);
  // The header as created, with placeholder sizes; empty for none.  The
  // annotation is the output name, "(stdout)", or the song of a per-song file.
  std::vector<uint8_t> (*header)(const PlayMode& mode, const std::string& annotation);
  // Fills at most 4 size fields for this much audio; returns how many (0: the
  // format has no header to rewrite).
  int (*size_fields)(const PlayMode& mode, uint64_t data_bytes, HeaderField* fields);
  // Reports one rewrite.
  void (*report_update)(const char* name, uint64_t data_bytes);
  // Extension of per-song files (with the dot).
  std::string (*extension)(int32_t encoding, bool upper_case);
  // The most audio bytes whose sizes the header can state (0: no limit;
  // the format goes on with its "unknown size" value).  A song stops there.
  uint64_t data_limit = 0;
  // The format's name in the message at that limit.
  const char* limit_name = "";
};

struct FileWriter {
  PlayMode* mode;
  const FileFormat* format;
  uint64_t data_bytes = 0;                         // audio bytes in the current file
  uint64_t next_header_update = WRITER_HEADER_STEP;
  bool header_failed = false;                      // no more rewrites for this file
  // The current file has been given a song (REQ_PLAY_START), and a write
  // to it failed.  A named file that no song reached, and a per-song file
  // whose song could not be written, are removed when they are closed.
  bool song_received = false;
  bool write_failed = false;
  bool limit_reached = false;  // the current file is full; the song stopped there
};

// The formats of the four writers.
extern const FileFormat wav_file_format;
extern const FileFormat aiff_file_format;
extern const FileFormat au_file_format;
extern const FileFormat raw_file_format;

int writer_open_output(FileWriter& writer);
int writer_close_output(FileWriter& writer);
long writer_write_output(FileWriter& writer, const uint8_t* bytes, long count);
int writer_control_output(FileWriter& writer, int request, void* argument);

// The PlayMode operations of one writer object.
template <FileWriter& W> int writer_open_op() { return writer_open_output(W); }
template <FileWriter& W> int writer_close_op() { return writer_close_output(W); }
template <FileWriter& W> long writer_write_op(const uint8_t* bytes, long count) {
  return writer_write_output(W, bytes, count);
}
template <FileWriter& W> int writer_control_op(int request, void* argument) {
  return writer_control_output(W, request, argument);
}

// The per-song output name without its extension: ".gz" cut off, then every
// "." and "#" (and, inside an archive member's name, every path separator)
// from the song's directory on up to the extension replaced by "_".
// *upper_case tells whether the song's extension starts with an upper-case
// letter.
std::string song_output_stem(const std::string& song, bool* upper_case);

// The value saturated to 32 bits.
inline uint32_t saturate32(uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Appending header bytes.
inline void put_bytes(std::vector<uint8_t>& out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<uint8_t>(text[i]));
}
inline void put_le16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
inline void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}
inline void put_be16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back((v >> 8) & 0xFF);
  out.push_back(v & 0xFF);
}
inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xFFFF);
}
