// Reading SoundFont bank files: the RIFF "sfbk" form of SoundFont 2 and the
// older version-1 layout.  The reader keeps the preset, instrument and sample
// headers and the generator list of every layer, and where the 16-bit sample
// data lie in the file.  The sample data themselves are not read here: a song
// needs a few samples of a bank that may hold 150 MB, so the instrument
// builder reads just the ranges it needs with read_soundfont_samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "streams/files.h"

// One generator of a layer, as the file holds it.  The amount is one 16-bit
// word that generators read as unsigned, signed, or as two bytes (ranges).
struct SoundFontGenerator {
  uint16_t oper = 0;
  uint16_t amount = 0;

  int16_t signed_amount() const { return static_cast<int16_t>(amount); }
  uint8_t amount_low() const { return static_cast<uint8_t>(amount & 0xFF); }
  uint8_t amount_high() const { return static_cast<uint8_t>(amount >> 8); }
};

// One modulator of a layer (10 bytes in the file): a source, a destination
// generator, an amount, a second source that scales the amount, and a
// transform of the output.
struct SoundFontModulator {
  uint16_t source = 0;
  uint16_t destination = 0;
  int16_t amount = 0;
  uint16_t amount_source = 0;
  uint16_t transform = 0;

  // Modulators are the same modulator when sources, destination and
  // transform agree (the amount may differ).
  bool same_as(const SoundFontModulator& m) const {
    return source == m.source && destination == m.destination &&
           amount_source == m.amount_source && transform == m.transform;
  }
};

// One layer (bag) of a preset or an instrument: its generators and
// modulators in file order.
struct SoundFontLayer {
  std::vector<SoundFontGenerator> generators;
  std::vector<SoundFontModulator> modulators;
};

struct SoundFontPreset {
  std::string name;         // at most 20 characters, trailing spaces removed
  uint16_t preset = 0;
  uint16_t bank = 0;
  uint16_t bag_index = 0;
  std::vector<SoundFontLayer> layers;
  // Set when the bag or generator indexes of this preset were out of order or
  // past their lists; `layers` then holds only the layers before the first bad
  // one (a message has been shown).  A builder may drop such a preset whole.
  bool layers_damaged = false;

  int32_t layer_count() const { return static_cast<int32_t>(layers.size()); }
};

struct SoundFontInstrument {
  std::string name;
  uint16_t bag_index = 0;
  std::vector<SoundFontLayer> layers;
  bool layers_damaged = false;  // as for presets

  int32_t layer_count() const { return static_cast<int32_t>(layers.size()); }
};

constexpr uint16_t SF_SAMPLE_MONO = 0x0001;
constexpr uint16_t SF_SAMPLE_ROM = 0x8000;

struct SoundFontSample {
  std::string name;
  // Frame indexes into the sample data, as the header gives them (unchecked:
  // a layer's generators still move them; read_soundfont_samples checks).
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  uint32_t sample_rate = 0;
  uint8_t recorded_key = 0;
  int8_t pitch_correction = 0;  // cents
  uint16_t sample_link = 0;
  uint16_t sample_type = 0;     // SF_SAMPLE_ROM bit: data in a ROM, not the file
  // Set by finish_sample_headers, in frames.
  int64_t data_size = 0;
  int64_t tail_size = 0;
};

// Where the "smpl" chunk's 16-bit data lie in the file.
struct SoundFontSampleData {
  int64_t position = 0;  // byte offset in the file
  int64_t size = 0;      // bytes (0: the file has no sample data)
};

struct SoundFontFile {
  std::string file_name;  // as given to the reader, for messages
  uint16_t version_major = 0;  // from "ifil"; 0 when the file has none
  uint16_t version_minor = 0;
  int64_t info_position = 0;  // the INFO list's data (after its type)
  int64_t info_size = 0;
  std::string bank_name;      // "INAM"
  SoundFontSampleData sample_data;
  // Every header record of the file in order, including the terminal record
  // that closes each list ("EOP", "EOI", "EOS"); the terminal preset and
  // instrument have no layers.
  std::vector<SoundFontPreset> presets;
  std::vector<SoundFontInstrument> instruments;
  std::vector<SoundFontSample> samples;
  // The open file when the reader opened it (open_soundfont_file); a builder
  // that keeps the file for later sample reads may take it over.
  std::unique_ptr<OpenedFile, OpenedFileCloser> file;

  bool version1() const { return version_major == 1; }
};

// Fills `font` from an opened file (read in place when the stream is a mapped
// file, else through the stream, which must be at the start of the file).
// `name` is the file name for messages.  0, or -1 when the file is not a
// SoundFont ("not a RIFF file", "not a SoundFont file"); structural problems
// are warnings and the rest of the file is still read.  The records of
// `font` are replaced; font->file is left as it is.
int read_soundfont_file(SoundFontFile* font, OpenedFile* file, const char* name);
// The same from the bytes of a whole file (tests, fuzzing, memory).
int read_soundfont_bytes(SoundFontFile* font, std::span<const uint8_t> bytes, const char* name);
// Opens `name` along the search path (open_stream_file(name, 0, noise_mode)),
// reads it and keeps the open file in font->file.  -1 when it cannot be
// opened or read.
int open_soundfont_file(SoundFontFile* font, const char* name, int noise_mode);

// Releases every record and list, and closes font->file when it is held.
void free_soundfont_file(SoundFontFile* font);

// Version-1 loop points move to the version-2 convention; computes each
// sample's data size and tail size.  Called once, after reading.
void finish_sample_headers(SoundFontFile* font);

// Reads frames start..end (end exclusive) of the sample data as signed 16-bit
// values into `out` (empty when start equals end).  False, with a warning
// naming `name`, when the range is reversed or outside the sample data, or
// the file cannot give the bytes.
bool read_soundfont_samples(OpenedFile* file, const SoundFontSampleData& data, int64_t start,
                            int64_t end, std::vector<int16_t>* out, const char* name);
// The same from the bytes of a whole file.
bool read_soundfont_samples(std::span<const uint8_t> bytes, const SoundFontSampleData& data,
                            int64_t start, int64_t end, std::vector<int16_t>* out,
                            const char* name);
