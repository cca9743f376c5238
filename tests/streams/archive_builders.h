// Small archives built byte by byte, for tests that need headers the
// regular tools never write.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Writes the low byte first: 0x04034B50 goes out as 50 4B 03 04. `bytes` may be at most 4, as a
// wider shift of a 32-bit value is undefined.
inline void put_le(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A tar header block; `size_field` is written as given (octal text).
inline std::string tar_header(const std::string& name, const std::string& size_field,
                              char type = '0', const std::string& link = "") {
  std::string h(512, '\0');
  // Each replace puts in as many bytes as it takes out, so the block stays 512 bytes and the later
  // offsets hold.
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(157, std::min<size_t>(link.size(), 100), link.substr(0, 100));
  h.replace(100, 7, "0000644");
  h.replace(124, std::min<size_t>(size_field.size(), 12), size_field.substr(0, 12));
  h[156] = type;
  // The explicit length keeps the terminating zero, which is part of the mark.
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum counts its own field as eight blanks, so this comes after all other fields and
  // before the sum.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

inline std::string tar_member(const std::string& name, const std::string& data, char type = '0') {
  char size[13];
  // Eleven octal digits; the field's twelfth byte stays zero.
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
  std::string out = tar_header(name, size, type) + data;
  // Pads to a whole block: 4 bytes get 508 more, and 512 get none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

inline std::string tar_end() { return std::string(1024, '\0'); }

// A zip local header and its data; sizes and CRC may be given to lie.
inline std::string zip_local(const std::string& name, uint16_t method, const std::string& packed,
                             uint32_t usize, uint32_t crc, uint16_t flags = 0,
                             int64_t csize = -1) {
  std::string s;
  put_le(&s, 0x04034B50, 4);
  put_le(&s, 20, 2);
  put_le(&s, flags, 2);
  put_le(&s, method, 2);
  put_le(&s, 0, 4);
  put_le(&s, crc, 4);
  // A negative csize means the true size; the 64-bit type leaves 0xFFFFFFFF free to be given as a
  // false one.
  put_le(&s, csize < 0 ? static_cast<uint32_t>(packed.size()) : static_cast<uint32_t>(csize), 4);
  put_le(&s, usize, 4);
  // The name length lands at offset 26, the name itself at 30.
  put_le(&s, static_cast<uint32_t>(name.size()), 2);
  put_le(&s, 0, 2);
  return s + name + packed;
}

inline uint32_t crc_of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string zip_stored(const std::string& name, const std::string& data) {
  return zip_local(name, 0, data, static_cast<uint32_t>(data.size()), crc_of(data));
}

// LHA: the member CRC is CRC-16 (polynomial 0xA001 reflected).
inline uint16_t lha_crc(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= b;
    // The low bit goes first, to match the reflected polynomial.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// A level-0 header and the data, stored as given.
inline std::string lha_level0(const std::string& method, const std::string& name,
                              const std::string& packed, uint32_t original, uint16_t crc) {
  // `method` must be five characters, such as "-lh0-", or all later fields move.
  std::string body = method;
  put_le(&body, static_cast<uint32_t>(packed.size()), 4);
  put_le(&body, original, 4);
  put_le(&body, 0, 4);
  body += '\x20';
  // The level byte, at offset 20 of the finished header.
  body += '\0';
  body += static_cast<char>(name.size());
  body += name;
  put_le(&body, crc, 2);
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  std::string out;
  // Counts the header without its first two bytes, 22 plus the name. It is a single byte, so names
  // may have at most 233 characters.
  out += static_cast<char>(body.size());
  out += static_cast<char>(sum & 0xFF);
  return out + body + packed;
}
