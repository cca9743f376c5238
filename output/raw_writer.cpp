// Raw sample files: the encoded samples and nothing else.
#include <cctype>

#include "output/file_writer.h"

namespace {

// Adds and removes no bits, yet the call still normalises: mu-law with the 16-bit bit set comes
// back without it.
int32_t raw_encoding(int32_t e) { return adjust_encoding(e, 0, 0); }

std::vector<uint8_t> raw_header(const PlayMode&, const std::string&) { return {}; }

// The count of 0 makes rewrite_header return before it tests whether the file can seek, so raw
// output to a pipe gives no header warning.
int raw_size_fields(const PlayMode&, uint64_t, HeaderField*) { return 0; }

void raw_report(const char*, uint64_t) {}

// .ul for mu-law, .raw for A-law, otherwise .sw, .sb, .uw or .ub.
std::string raw_extension(int32_t e, bool upper) {
  // Room for the dot, three letters and the zero that ends the returned string; toupper leaves the
  // dot and the zeros as they are.
  char ext[5] = {'.', 0, 0, 0, 0};
  if (e & ENC_ULAW) {
    ext[1] = 'u', ext[2] = 'l';
  } else if (e & ENC_ALAW) {
    ext[1] = 'r', ext[2] = 'a', ext[3] = 'w';
  } else {
    ext[1] = (e & ENC_SIGNED) ? 's' : 'u';
    ext[2] = (e & ENC_16BIT) ? 'w' : 'b';
  }
  if (upper)
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

const FileFormat raw_file_format{
    raw_encoding, raw_header, raw_size_fields, raw_report, raw_extension};

namespace {

FileWriter raw_writer{&raw_play_mode, &raw_file_format};

}  // namespace

// The null output name makes writer_open_output put off opening a file until a play-start request
// names the song.
PlayMode raw_play_mode{32000,
                       ENC_SIGNED | ENC_16BIT,
                       MODE_PCM,
                       -1,
                       {0, 0, 0, 0, 0},
                       "Raw waveform data",
                       'r',
                       nullptr,
                       writer_open_op<raw_writer>,
                       writer_close_op<raw_writer>,
                       writer_write_op<raw_writer>,
                       writer_control_op<raw_writer>,
                       {}};
