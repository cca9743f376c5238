/*
 * Converts the engine's 32-bit mix into output bytes inside the same buffer, and edits the bit set
 * that selects the conversion. encode_samples_as takes one of three paths, testing the 16-bit flag
 * first, then the laws, with 8-bit as the remainder; encoding_name tests in the same order. The
 * law path looks up codes that mulaw_code and alaw_code supplied when the tables were first used.
 * The other two paths run SSE2 groups where available, then a scalar loop that gives the same
 * bytes for the values left over.
 */
#include "output/encoding.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t LAWS = ENC_ULAW | ENC_ALAW;

// Both tables are indexed by a 14-bit two's complement value k, the sample
// divided by four: entries 0..8191 are k = 0..8191, 8192..16383 are -8192..-1.
constexpr int LAW_TABLE_SIZE = 16384;

int32_t table_sample(int index) {
  int32_t k = index < 8192 ? index : index - 16384;
  return k * 4;
}

struct LawTables {
  std::array<uint8_t, LAW_TABLE_SIZE> mulaw;
  std::array<uint8_t, LAW_TABLE_SIZE> alaw;
  LawTables() {
    for (int i = 0; i < LAW_TABLE_SIZE; ++i) {
      mulaw[i] = mulaw_code(table_sample(i));
      alaw[i] = alaw_code(table_sample(i));
    }
  }
};

const LawTables& law_tables() {
  static const LawTables tables;
  return tables;
}

// Full scale is 1 << 28: that input shifts to 32768 and is held at 32767, while -(1 << 28) gives
// exactly -32768.
inline int32_t clamp16(int32_t s) { return std::clamp(s >> 13, -32768, 32767); }

inline void store16(unsigned char* out, uint16_t v, bool swap) {
  if (swap) v = static_cast<uint16_t>((v << 8) | (v >> 8));
  std::memcpy(out, &v, 2);
}

}  // namespace

uint8_t mulaw_code(int32_t p) {
  int sign = p < 0 ? 0x80 : 0;
  // The cap keeps the sum at 32767 or below, so bit 14 is the highest that can be set. Adding 132
  // sets bit 7 or a higher one, so exponent 0 is right when the loop finds nothing. For 1000 the
  // sum is 1132, the exponent 3, the mantissa 1 and the code 0xCE.
  int32_t magnitude = std::min(std::abs(p), 32635) + 132;
  int exponent = 0;
  for (int bit = 14; bit > 7; --bit) {
    if (magnitude & (1 << bit)) {
      exponent = bit - 7;
      break;
    }
  }
  int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa) & 0xFF);
}

uint8_t alaw_code(int32_t p) {
  static constexpr int32_t SEGMENT_END[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int mask;
  int32_t m;
  if (p >= 0) {
    mask = 0xD5;
    m = p >> 3;
  } else {
    mask = 0x55;
    // The shift rounds down, so -8..-1 all become -1 and then 0, mirroring 0..7; m is never
    // negative.
    m = -(p >> 3) - 1;
  }
  int segment = 0;
  while (segment < 8 && m > SEGMENT_END[segment]) ++segment;
  // A 16-bit sample gives an m of at most 4095, so only values beyond that range end here.
  if (segment == 8) return static_cast<uint8_t>(0x7F ^ mask);
  // The first two segments share one step width, hence the same shift. For 1000, m is 125, the
  // segment 2 and the step 15, and 0x2F ^ 0xD5 gives 0xFA.
  int step = (segment < 2 ? m >> 1 : m >> segment) & 0x0F;
  return static_cast<uint8_t>(((segment << 4) | step) ^ mask);
}

const char* encoding_name(int32_t e) {
  bool mono = e & ENC_MONO;
  bool is_signed = e & ENC_SIGNED;
  if ((e & ENC_16BIT) && (e & ENC_SWAP)) {
    if (is_signed) return mono ? "16bit (mono)" : "16bit (swap)";
    return mono ? "unsigned 16bit (mono)" : "unsigned 16bit (swap)";
  }
  if (e & ENC_16BIT) {
    if (is_signed) return mono ? "16bit (mono)" : "16bit";
    return mono ? "unsigned 16bit (mono)" : "unsigned 16bit";
  }
  if (e & ENC_ULAW) return mono ? "U-law (mono)" : "U-law";
  if (e & ENC_ALAW) return mono ? "A-law (mono)" : "A-law";
  if (is_signed) return mono ? "8bit (mono)" : "8bit";
  return mono ? "unsigned 8bit (mono)" : "unsigned 8bit";
}

int32_t adjust_encoding(int32_t encoding, int32_t add, int32_t remove) {
  // A bit named in both add and remove ends up clear.
  int32_t e = (encoding | add) & ~remove;
  if (e & LAWS) e &= ~(ENC_SIGNED | ENC_16BIT | ENC_SWAP);
  if (!(e & ENC_16BIT)) e &= ~ENC_SWAP;
  const char* before = encoding_name(encoding);
  const char* after = encoding_name(e);
  // Names of mono 16-bit encodings leave out the swap, so a change of that bit alone gives no
  // notice.
  if (std::strcmp(before, after) != 0)
    ctl_message(MSG_WARNING, LEVEL_NOISY, "Notice: Audio encoding is changed `%s' to `%s'",
                before, after);
  return e;
}

// Only the low byte is edited, and an unknown modifier leaves the encoding untouched. Choosing a
// law clears the other law, signed, 16-bit and swap in one mask: 'U' on 0x06 gives 0x0E & 0xC9 =
// 0x08. 'x' toggles, so giving it twice restores the swap bit.
bool apply_format_modifier(int32_t* encoding, char modifier) {
  int32_t e = *encoding & 0xFF;
  switch (modifier) {
    case '8': e &= 0xFB; break;
    case '1': e = (e | 0x04) & 0xE7; break;
    case 'U': e = (e | 0x08) & 0xC9; break;
    case 'A': e = (e | 0x10) & 0xD1; break;
    case 'l': e &= 0xE7; break;
    case 'M': e |= 0x01; break;
    case 'S': e &= 0xFE; break;
    case 's': e = (e | 0x02) & 0xE7; break;
    case 'u': e &= 0xE5; break;
    case 'x': e = (e ^ 0x20) & 0xE7; break;
    default: return false;
  }
  *encoding = (*encoding & ~0xFF) | e;
  return true;
}

namespace {

// The conversions run eight or sixteen values at a time, each group read
// whole before its narrower output is written below the next unread value.
long encode_16bit(const int32_t* buffer, unsigned char* out, long n, bool swap, uint16_t flip) {
  long i = 0;
#if defined(__SSE2__)
  const __m128i flips = _mm_set1_epi16(static_cast<int16_t>(flip));
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i + 4));
    // The signed saturation of the pack is the clamp to -32768..32767.
    __m128i v = _mm_xor_si128(_mm_packs_epi32(_mm_srai_epi32(a, 13), _mm_srai_epi32(b, 13)), flips);
    if (swap) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), v);
  }
#endif
  for (; i < n; ++i) {
    // The flip comes before the swap because it must hit the sign bit in host order: -1 is 0xFFFF,
    // becomes 0x7FFF unsigned, and is stored swapped as 0xFF7F.
    uint16_t v = static_cast<uint16_t>(clamp16(buffer[i])) ^ flip;
    store16(out + 2 * i, v, swap);
  }
  return 2 * n;
}

long encode_8bit(const int32_t* buffer, unsigned char* out, long n, uint8_t flip) {
  long i = 0;
#if defined(__SSE2__)
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  for (; i + 16 <= n; i += 16) {
    const __m128i* in = reinterpret_cast<const __m128i*>(buffer + i);
    const __m128i a = _mm_srai_epi32(_mm_loadu_si128(in), 21);
    const __m128i b = _mm_srai_epi32(_mm_loadu_si128(in + 1), 21);
    const __m128i c = _mm_srai_epi32(_mm_loadu_si128(in + 2), 21);
    const __m128i d = _mm_srai_epi32(_mm_loadu_si128(in + 3), 21);
    // After the shift by 21 the values lie in -1024..1023, so the first packs lose nothing and the
    // last one does the clamp to -128..127. Nesting them this way keeps the sixteen values in
    // order.
    const __m128i v = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(v, flips));
  }
#endif
  for (; i < n; ++i) {
    int32_t v = std::clamp(buffer[i] >> 21, -128, 127);
    out[i] = static_cast<uint8_t>(v) ^ flip;
  }
  return n;
}

}  // namespace

long encode_samples_as(int32_t encoding, int32_t* buffer, long frames) {
  if (frames <= 0) return 0;
  long n = (encoding & ENC_MONO) ? frames : frames * 2;
  // Output bytes go through unsigned char; each output value is no wider
  // than its input, so writing front to back never overwrites an unread value.
  auto* out = reinterpret_cast<unsigned char*>(buffer);
  if (encoding & ENC_16BIT) {
    return encode_16bit(buffer, out, n, encoding & ENC_SWAP,
                        (encoding & ENC_SIGNED) ? 0 : 0x8000);
  }
  if (encoding & LAWS) {
    const auto& table = (encoding & ENC_ULAW) ? law_tables().mulaw : law_tables().alaw;
    // The mask turns a negative quotient into its table index: sample -4 becomes -1 and then
    // 16383, the entry built for -4.
    for (long i = 0; i < n; ++i) out[i] = table[(clamp16(buffer[i]) >> 2) & 0x3FFF];
    return n;
  }
  return encode_8bit(buffer, out, n, (encoding & ENC_SIGNED) ? 0 : 0x80);
}

int bytes_per_frame(int32_t encoding) {
  int channels = (encoding & ENC_MONO) ? 1 : 2;
  return channels * ((encoding & ENC_16BIT) ? 2 : 1);
}
