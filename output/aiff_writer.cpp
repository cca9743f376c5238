// AIFF files: FORM, COMM and SSND chunks (big-endian) and the samples, which
// AIFF holds as signed big-endian values.
#include <cmath>

#include "common/messages.h"
#include "output/file_writer.h"

namespace {

// Forces signed linear samples whatever was asked for. Byte order matters only for 16-bit samples,
// so the swap flags are left alone for 8-bit ones.
int32_t aiff_encoding(int32_t e) {
  int32_t linear = e & ~(ENC_ULAW | ENC_ALAW);
  int32_t add = ENC_SIGNED, remove = ENC_ULAW | ENC_ALAW;
  if (linear & ENC_16BIT) {
    add |= ENC_SWAP_FOR_BIG_ENDIAN;
    remove |= ENC_SWAP_FOR_LITTLE_ENDIAN;
  }
  return adjust_encoding(e, add, remove);
}

// The rate as an 80-bit IEEE 754 extended-precision number.
void put_extended(std::vector<uint8_t>& out, uint32_t rate) {
  // Zero has no highest set bit for the search below to find, and is written as ten zero bytes.
  if (rate == 0) {
    out.insert(out.end(), 10, 0);
    return;
  }
  int top = 31;
  while (!(rate & (1u << top))) --top;
  // The exponent is the highest bit's position plus the bias 16383, and the mantissa keeps its
  // leading 1 explicitly in bit 63. For 44100 the top bit is 15, giving exponent 16398 (0x400E)
  // and a mantissa beginning 0xAC44.
  put_be16(out, 16383 + top);
  uint64_t mantissa = uint64_t{rate} << (63 - top);
  put_be32(out, static_cast<uint32_t>(mantissa >> 32));
  put_be32(out, static_cast<uint32_t>(mantissa));
}

uint32_t channels_of(int32_t e) { return (e & ENC_MONO) ? 1 : 2; }
uint32_t sample_bytes_of(int32_t e) { return (e & ENC_16BIT) ? 2 : 1; }

// Builds the 54 bytes before the samples. The three sizes not yet known are filled with
// 0xFFFFFFFF; aiff_size_fields() gives their offsets, so a change of layout here must be matched
// there.
std::vector<uint8_t> aiff_header(const PlayMode& mode, const std::string&) {
  std::vector<uint8_t> h;
  put_bytes(h, "FORM", 4);
  put_be32(h, 0xFFFFFFFF);
  put_bytes(h, "AIFFCOMM", 8);
  put_be32(h, 18);
  put_be16(h, channels_of(mode.encoding));
  put_be32(h, 0xFFFFFFFF);
  put_be16(h, sample_bytes_of(mode.encoding) * 8);
  put_extended(h, static_cast<uint32_t>(mode.rate));
  put_bytes(h, "SSND", 4);
  put_be32(h, 0xFFFFFFFF);
  put_be32(h, 0);
  put_be32(h, 0);
  return h;
}

// The FORM size counts 46 header bytes, the SSND size the two zero words before the samples. One
// second of 16-bit stereo at 44100 is 176400 bytes: 44100 frames, FORM 176446, SSND 176408.
int aiff_size_fields(const PlayMode& mode, uint64_t data_bytes, HeaderField* f) {
  uint64_t frames = data_bytes / channels_of(mode.encoding) / sample_bytes_of(mode.encoding);
  f[0] = {4, saturate32(data_bytes + 46), true};
  f[1] = {22, saturate32(frames), true};
  f[2] = {42, saturate32(data_bytes + 8), true};
  return 3;
}

void aiff_report(const char* name, uint64_t) {
  ctl_message(MSG_INFO, LEVEL_DEBUG, "%s: Update AIFF header", name);
}

std::string aiff_extension(int32_t, bool upper) { return upper ? ".AIFF" : ".aiff"; }

}  // namespace

const FileFormat aiff_file_format{
    aiff_encoding, aiff_header, aiff_size_fields, aiff_report, aiff_extension,
    // The RIFF (FORM) size counts the header after its first 8 bytes.
    0xFFFFFFFFu - 46, "AIFF"};

namespace {

// The writer and the play mode refer to each other: the writer holds the mode's address, and the
// mode's operations are instantiated on the writer, so it must be declared first.
FileWriter aiff_writer{&aiff_play_mode, &aiff_file_format};

}  // namespace

PlayMode aiff_play_mode{44100,
                        ENC_SIGNED | ENC_16BIT | ENC_SWAP,
                        MODE_PCM,
                        -1,
                        {0, 0, 0, 0, 0},
                        "AIFF file",
                        'a',
                        nullptr,
                        writer_open_op<aiff_writer>,
                        writer_close_op<aiff_writer>,
                        writer_write_op<aiff_writer>,
                        writer_control_op<aiff_writer>,
                        {}};
