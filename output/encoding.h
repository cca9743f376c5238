// Sample encodings: the ENC_ bits, their names and normalisation, and the
// conversion of the engine's signed 32-bit mix into output bytes.
#pragma once

#include <bit>
#include <cstdint>

enum Encoding : int32_t {
  ENC_MONO = 0x01,
  ENC_SIGNED = 0x02,
  ENC_16BIT = 0x04,
  ENC_ULAW = 0x08,
  ENC_ALAW = 0x10,
  ENC_SWAP = 0x20,  // 16-bit bytes swapped relative to the host
};

// The ENC_SWAP setting that stores 16-bit samples little-endian or
// big-endian on this host.
constexpr int32_t ENC_SWAP_FOR_LITTLE_ENDIAN =
    std::endian::native == std::endian::little ? 0 : ENC_SWAP;
constexpr int32_t ENC_SWAP_FOR_BIG_ENDIAN = ENC_SWAP ^ ENC_SWAP_FOR_LITTLE_ENDIAN;

const char* encoding_name(int32_t encoding);
// (encoding | add) & ~remove, normalised: a law clears signed, 16-bit and
// swap; 8-bit clears swap.  Issues a notice when the name changes.
int32_t adjust_encoding(int32_t encoding, int32_t add, int32_t remove);
// Applies one -O format modifier to the encoding; false for an unknown one.
bool apply_format_modifier(int32_t* encoding, char modifier);
// Converts `frames` frames (two values each unless ENC_MONO) of the mix
// buffer in place; the output bytes start at the buffer's first byte.
// Returns the number of output bytes.
long encode_samples_as(int32_t encoding, int32_t* buffer, long frames);
// Channels x bytes per sample (mu-law and A-law: one byte).
int bytes_per_frame(int32_t encoding);

// The G.711 code of a 16-bit sample, as the conversion tables hold it.
uint8_t mulaw_code(int32_t sample16);
uint8_t alaw_code(int32_t sample16);
