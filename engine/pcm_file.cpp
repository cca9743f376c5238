// The -M alternative: a WAV or AIFF file named after the song (or by the
// option) whose 16-bit samples are played in place of the synthesis, while
// the song's events still drive the channels and the display.
#include <strings.h>

#include <cstring>
#include <string>

#include "common/byte_reader.h"
#include "common/messages.h"
#include "common/settings.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "engine/playback_internal.h"
#include "readers/song_info.h"
#include "streams/files.h"

namespace {

// The one file in use and its name. keep fills it once an opener succeeds, read_pcm_block draws
// samples from it, and close_pcm_file sets it back to null, which the reader answers with silence.
struct PcmFile {
  OpenedFile* file = nullptr;
  std::string name;
};
PcmFile pcm;

// 16-bit full scale is 2^15; the mix's is 2^28.
constexpr int32_t PCM_SCALE = 1 << 13;

// The strict comparison refuses a name made of the extension alone, and it keeps the subtraction
// from going below the start of the text.
bool ends_with_ignoring_case(const std::string& text, const char* tail) {
  size_t n = std::strlen(tail);
  return text.size() > n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// The file name the setting asks for, or empty when it names no file of this kind.
std::string pcm_name(const char* extension, NameSource* source) {
  const std::string& setting = settings.pcm_file_name;
  *source = NAME_FROM_USER;
  if (setting == "auto") {
    // Without a song name nothing can be derived, and the empty result makes the openers return
    // -1.
    if (!engine.song.name) return {};
    *source = NAME_DERIVED;
    return std::string(engine.song.name) + extension;
  }
  if (ends_with_ignoring_case(setting, extension)) return setting;
  return {};
}

OpenedFile* open_named(bool aiff, const std::string& name, NameSource source) {
  if (aiff)
    ctl_message(MSG_INFO, LEVEL_NOISY, "aiff filename: %s", name.c_str());
  else
    ctl_message(MSG_INFO, LEVEL_NOISY, "wav filename: %s", name.c_str());
  OpenedFile* f = open_stream_file(name.c_str(), 0, 0, source);
  if (!f) {
    ctl_message(MSG_INFO, LEVEL_NOISY, "open failed.");
    return nullptr;
  }
  ctl_message(MSG_INFO, LEVEL_NOISY, "open successed.");
  return f;
}

// Mode 1 makes read_pcm_block read little-endian samples, mode 2 big-endian. The song info
// receives the same stream pointer, so close_pcm_file has to clear it there too.
void keep(OpenedFile* f, const std::string& name, int32_t mode) {
  pcm.file = f;
  pcm.name = name;
  engine.pcm_mode = mode;
  if (SongInfo* info = current_song_info()) {
    info->pcm_mode = mode;
    info->pcm_filename = name;
    info->pcm_stream = f->stream;
  }
}

// A single read may deliver less than was asked for, so it repeats until size bytes have come or a
// read gives nothing. The result is the count really read.
long read_fully(OpenedFile* f, uint8_t* destination, long size) {
  long got = 0;
  while (got < size) {
    long n = file_read(f, destination + got, 1, size - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

}  // namespace

int open_pcm_wav() {
  NameSource source;
  std::string name = pcm_name(".wav", &source);
  if (name.empty()) return -1;
  OpenedFile* f = open_named(false, name, source);
  if (!f) return -1;
  // A plain WAV header takes 12 bytes for RIFF, 24 for the format chunk and 8 for the data chunk's
  // head, 44 in all.
  file_skip(f, 44);
  keep(f, name, 1);
  return 0;
}

int open_pcm_aiff() {
  NameSource source;
  std::string name = pcm_name(".aiff", &source);
  if (name.empty()) return -1;
  OpenedFile* f = open_named(true, name, source);
  if (!f) return -1;
  // The window slides one byte at a time, so the chunk name is found at any offset; the blanks
  // cannot match before four bytes are in.
  char window[4] = {' ', ' ', ' ', ' '};
  for (int i = 0; i < 100; ++i) {
    uint8_t byte;
    if (file_read(f, &byte, 1, 1) != 1) break;
    std::memmove(window, window + 1, 3);
    window[3] = static_cast<char>(byte);
    if (std::memcmp(window, "SSND", 4) == 0) {
      uint8_t skipped[8];
      read_fully(f, skipped, 8);
      ctl_message(MSG_INFO, LEVEL_NOISY, "aiff header read OK.");
      break;
    }
  }
  keep(f, name, 2);
  return 0;
}

void close_pcm_file() {
  if (pcm.file) close_stream_file(pcm.file);
  pcm = PcmFile{};
  engine.pcm_mode = 0;
  if (SongInfo* info = current_song_info()) {
    info->pcm_stream = nullptr;
    info->pcm_filename.clear();
  }
}

void read_pcm_block(int32_t n) {
  if (n > MIX_BUFFER_FRAMES) n = MIX_BUFFER_FRAMES;  // render blocks never exceed the buffer
  const int values = engine.output.channels;
  const long k = static_cast<long>(n) * values;
  int32_t* out = engine.write_pos;
  // Cleared first, so whatever the file cannot fill stays silent.
  std::memset(out, 0, sizeof(int32_t) * k);
  static uint8_t bytes[MIX_BUFFER_FRAMES * 2 * 2];
  long got = pcm.file ? read_fully(pcm.file, bytes, k * 2) : 0;
  ByteReader reader(bytes, static_cast<size_t>(got));
  const bool big_endian = engine.pcm_mode == 2;
  // Halving the byte count drops an odd last byte.
  for (long i = 0; i < got / 2; ++i) {
    int16_t s = big_endian ? reader.s16be() : reader.s16le();
    // The largest magnitude, -32768 x 8192 = -2^28, fits in 32 bits.
    out[i] = s * PCM_SCALE;
  }
  // Advances by the whole block even when the file has run out, so the song's clock keeps going.
  engine.current_sample += n;
}
