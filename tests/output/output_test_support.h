// Helpers for the output tests: restoring the mode records, reading back the
// files the writers produced.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "output/play_mode.h"

// Saves every mode record's settings and the selection, and puts them back
// (closing a mode left open) when the test ends.
class ModeGuard {
 public:
  ModeGuard() : selected_(play_mode) {
    for (PlayMode** p = play_mode_list; *p; ++p)
      saved_.push_back({*p, (*p)->rate, (*p)->encoding, (*p)->flags,
                        (*p)->output_name ? std::string((*p)->output_name) : std::string(),
                        (*p)->output_name != nullptr});
  }
  ~ModeGuard() {
    for (auto& s : saved_) {
      if (s.mode->fd != -1 && s.mode->close_output) s.mode->close_output();
      s.mode->rate = s.rate;
      s.mode->encoding = s.encoding;
      s.mode->flags = s.flags;
      set_output_name(s.mode, s.had_name ? s.name.c_str() : nullptr);
    }
    play_mode = selected_;
  }

 private:
  struct Saved {
    PlayMode* mode;
    int32_t rate, encoding, flags;
    std::string name;
    bool had_name;
  };
  std::vector<Saved> saved_;
  PlayMode* selected_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t{b.at(at + 3)} << 24;
}
inline uint32_t le16(const std::vector<uint8_t>& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8;
}
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b.at(at)} << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}
inline uint32_t be16(const std::vector<uint8_t>& b, size_t at) {
  return b.at(at) << 8 | b.at(at + 1);
}
inline std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::string(b.begin() + at, b.begin() + at + n);
}

// Writes `count` bytes of a pattern through the mode, in pieces.
inline long write_pattern(PlayMode& mode, long count, long piece = 4096) {
  std::vector<uint8_t> bytes(piece);
  for (long i = 0; i < piece; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  long done = 0;
  while (done < count) {
    long n = std::min(piece, count - done);
    if (mode.write_output(bytes.data(), n) != n) return -1;
    done += n;
  }
  return done;
}
