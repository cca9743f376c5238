// Sun audio files: a 24-byte header (big-endian), the annotation text and the
// samples.
#include "common/messages.h"
#include "output/file_writer.h"

namespace {

// A law encoding passes with nothing added or removed, since adjust_encoding itself strips the
// sign, width and swap bits from it. Linear samples of either width become signed, and 16-bit ones
// are also put into big-endian order.
int32_t au_encoding(int32_t e) {
  if (e & (ENC_ULAW | ENC_ALAW)) return adjust_encoding(e, 0, 0);
  if (e & ENC_16BIT)
    return adjust_encoding(e, ENC_SIGNED | ENC_SWAP_FOR_BIG_ENDIAN, ENC_SWAP_FOR_LITTLE_ENDIAN);
  return adjust_encoding(e, ENC_SIGNED, 0);
}

// Testing the width first does not hide a law encoding, because adjust_encoding never leaves
// ENC_16BIT set beside a law bit.
uint32_t au_encoding_code(int32_t e) {
  if (e & ENC_16BIT) return 3;
  if (e & ENC_ULAW) return 1;
  if (e & ENC_ALAW) return 27;
  return 2;
}

std::vector<uint8_t> au_header(const PlayMode& mode, const std::string& annotation) {
  std::vector<uint8_t> h;
  put_bytes(h, ".snd", 4);
  // Offset at which the samples start: a 10-byte annotation gives 34. The sum is made in 64 bits
  // so that a huge annotation saturates instead of wrapping.
  put_be32(h, saturate32(24 + uint64_t{annotation.size()}));
  // Placeholder for the data size, meaning unknown; it sits at byte 8, the place au_size_fields
  // names.
  put_be32(h, 0xFFFFFFFF);
  put_be32(h, au_encoding_code(mode.encoding));
  put_be32(h, static_cast<uint32_t>(mode.rate));
  put_be32(h, (mode.encoding & ENC_MONO) ? 1 : 2);
  put_bytes(h, annotation.data(), annotation.size());
  return h;
}

int au_size_fields(const PlayMode&, uint64_t data_bytes, HeaderField* f) {
  // The count covers the samples alone, without header or annotation.
  f[0] = {8, saturate32(data_bytes), true};
  return 1;
}

void au_report(const char* name, uint64_t data_bytes) {
  ctl_message(MSG_INFO, LEVEL_DEBUG, "%s: Update au header (size=%llu)", name,
              static_cast<unsigned long long>(data_bytes));
}

std::string au_extension(int32_t, bool upper) { return upper ? ".AU" : ".au"; }

}  // namespace

const FileFormat au_file_format{
    au_encoding, au_header, au_size_fields, au_report, au_extension};

namespace {

// Must precede au_play_mode, whose operation templates take this object as their argument.
FileWriter au_writer{&au_play_mode, &au_file_format};

}  // namespace

PlayMode au_play_mode{8000,
                      ENC_ULAW | ENC_MONO,
                      MODE_PCM,
                      -1,
                      {0, 0, 0, 0, 0},
                      "Sun audio file",
                      'u',
                      nullptr,
                      writer_open_op<au_writer>,
                      writer_close_op<au_writer>,
                      writer_write_op<au_writer>,
                      writer_control_op<au_writer>,
                      {}};
