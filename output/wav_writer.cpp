// RIFF WAVE files: a 44-byte header (little-endian) and the samples.
#include "common/messages.h"
#include "output/file_writer.h"

namespace {

int32_t wav_encoding(int32_t e) {
  if (e & (ENC_ULAW | ENC_ALAW)) return adjust_encoding(e, 0, 0);
  // 16-bit WAV is signed little-endian; 8-bit WAV is unsigned.
  if (e & ENC_16BIT)
    return adjust_encoding(e, ENC_SIGNED | ENC_SWAP_FOR_LITTLE_ENDIAN, ENC_SWAP_FOR_BIG_ENDIAN);
  return adjust_encoding(e, 0, ENC_SIGNED);
}

std::vector<uint8_t> wav_header(const PlayMode& mode, const std::string&) {
  int32_t e = mode.encoding;
  uint32_t channels = (e & ENC_MONO) ? 1 : 2;
  uint32_t sample_bytes = (e & ENC_16BIT) ? 2 : 1;
  // ENC_16BIT is tested first, so the companded tags 7 and 6 apply only to 8-bit samples. Linear
  // samples of either width get tag 1.
  uint32_t tag = (e & ENC_16BIT) ? 1 : (e & ENC_ULAW) ? 7 : (e & ENC_ALAW) ? 6 : 1;
  uint32_t rate = static_cast<uint32_t>(mode.rate);
  std::vector<uint8_t> h;
  put_bytes(h, "RIFF", 4);
  // Both size fields start at the 32-bit maximum; wav_size_fields supplies the values for the same
  // offsets, 4 and 40, from the data length.
  put_le32(h, 0xFFFFFFFF);
  put_bytes(h, "WAVEfmt ", 8);
  put_le32(h, 16);
  put_le16(h, tag);
  put_le16(h, channels);
  put_le32(h, rate);
  // Bytes per second, multiplied in 64 bits so that the product cannot wrap before it is
  // saturated: 32000 Hz in 16-bit stereo gives 32000 * 2 * 2 = 128000.
  put_le32(h, saturate32(uint64_t{rate} * channels * sample_bytes));
  put_le16(h, channels * sample_bytes);
  put_le16(h, sample_bytes * 8);
  put_bytes(h, "data", 4);
  put_le32(h, 0xFFFFFFFF);
  return h;
}

// The caller provides room for two fields. The first counts the 36 header bytes that follow it as
// well, so 1000 data bytes give 1036 at offset 4 and 1000 at offset 40.
int wav_size_fields(const PlayMode&, uint64_t data_bytes, HeaderField* f) {
  f[0] = {4, saturate32(data_bytes + 36), false};
  f[1] = {40, saturate32(data_bytes), false};
  return 2;
}

void wav_report(const char* name, uint64_t data_bytes) {
  ctl_message(MSG_INFO, LEVEL_DEBUG, "%s: Update RIFF WAVE header (size=%llu)", name,
              static_cast<unsigned long long>(data_bytes));
}

std::string wav_extension(int32_t, bool upper) { return upper ? ".WAV" : ".wav"; }

}  // namespace

// The number near the end is the largest data length whose RIFF size still fits in 32 bits.
const FileFormat wav_file_format{
    wav_encoding, wav_header, wav_size_fields, wav_report, wav_extension,
    // The RIFF (FORM) size counts the header after its first 8 bytes.
    0xFFFFFFFFu - 36, "WAV"};

namespace {

// The operations in the record below take this object as a template argument, which lets plain
// function pointers without a context argument reach it.
FileWriter wav_writer{&wav_play_mode, &wav_file_format};

}  // namespace

PlayMode wav_play_mode{32000,
                       ENC_SIGNED | ENC_16BIT,
                       MODE_PCM,
                       -1,
                       {0, 0, 0, 0, 0},
                       "RIFF WAVE file",
                       'w',
                       nullptr,
                       writer_open_op<wav_writer>,
                       writer_close_op<wav_writer>,
                       writer_write_op<wav_writer>,
                       writer_control_op<wav_writer>,
                       {}};
