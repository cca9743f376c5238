// The in-memory tracker module that every module loader produces and the
// module player plays: samples with loops, instruments with envelopes, one
// compressed track of opcodes per channel and pattern, and the song's
// position list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int MODULE_MAX_CHANNELS = 64;
constexpr int MODULE_NOTES = 120;           // notes 0..119, twelve per octave
constexpr int MODULE_ENVELOPE_POINTS = 32;
constexpr int MODULE_SAMPLE_PADDING = 16;   // frames kept behind the data
constexpr uint16_t MODULE_END_POSITION = 255;  // a position that ends the song
constexpr int MODULE_PANNING_SURROUND = 512;

// Module flags.
enum ModuleFlag : uint16_t {
  MODULE_XM_PERIODS = 0x0001,     // notes become periods by the log/linear functions
  MODULE_LINEAR = 0x0002,         // linear periods (with MODULE_XM_PERIODS)
  MODULE_INSTRUMENTS = 0x0004,    // the instrument opcode selects an instrument
  MODULE_NNA = 0x0008,            // new note actions
  MODULE_S3M_SLIDES = 0x0010,     // volume slides act on tick 0 as well
  MODULE_BG_SLIDES = 0x0020,      // a volume slide goes on over rows without one
  MODULE_HIGH_TEMPO = 0x0040,     // old OctaMED tempo mode; not consulted by playback
  MODULE_FT_JUMPS = 0x0080,       // FastTracker position-jump and pattern-break rules
  MODULE_PT_MEMORY = 0x0100,      // ProTracker effect 0 with value 0 is kept
  MODULE_FT_QUIRKS = 0x0200,      // FastTracker quirks; not consulted by playback
};

// Sample flags.  The format bits describe the data in the file until it is
// loaded and the data in memory afterwards (always signed 16-bit mono then).
enum SampleFlag : uint16_t {
  SAMPLE_16BIT = 0x0001,
  SAMPLE_STEREO = 0x0002,         // interleaved
  SAMPLE_SIGNED = 0x0004,
  SAMPLE_BIG_ENDIAN = 0x0008,
  SAMPLE_DELTA = 0x0010,
  SAMPLE_IT_PACKED = 0x0020,
  SAMPLE_ADPCM = 0x0040,          // ModPlug's 4-bit packing: 16 deltas, then two values a byte
  SAMPLE_PLANAR = 0x0080,         // stereo: the left channel's frames, then the right's (not packed)
  SAMPLE_FORMAT_BITS = 0x00FF,
  SAMPLE_LOOP = 0x0100,
  SAMPLE_BIDI = 0x0200,
  SAMPLE_REVERSE = 0x0400,
  SAMPLE_UNI_MARK = 0x0800,       // set by the UNI reader; not consulted
  SAMPLE_OWN_PANNING = 0x1000,    // the sample's panning wins over the instrument's
  SAMPLE_FROM_LOOP_START = 0x2000,  // a note without a start offset starts at the loop
  // Impulse Tracker: the sustain loop plays while the note is held; let go,
  // the sample goes on from where it is into the normal loop (or to its end).
  SAMPLE_SUSTAIN_LOOP = 0x4000,
  SAMPLE_SUSTAIN_BIDI = 0x8000,
};

struct ModuleSample {
  int16_t panning = 128;          // 0..255, 512 surround
  int32_t speed = 0;              // base frequency (old periods) or finetune (XM periods)
  uint8_t volume = 64;            // 0..64
  uint16_t flags = 0;
  uint32_t length = 0;            // frames
  uint32_t loop_start = 0;        // frames; loop_end never exceeds length
  uint32_t loop_end = 0;
  uint32_t sustain_start = 0;     // frames; played with SAMPLE_SUSTAIN_LOOP
  uint32_t sustain_end = 0;
  uint8_t global_volume = 64;     // 0..64
  uint8_t vibrato_flags = 0;      // bit 0: Impulse Tracker style sweep
  uint8_t vibrato_type = 0;
  uint8_t vibrato_sweep = 0;
  uint8_t vibrato_depth = 0;
  uint8_t vibrato_rate = 0;
  std::string name;
  uint8_t divide_shift = 0;       // the rate is divided by 2^divide_shift; always 0 here
  int8_t relative_note = 0;       // semitones added to the notes that play it (XM)
  uint32_t file_offset = 0;       // where the data starts; 0: it follows, in sample order
  // Signed 16-bit frames once loaded: `length` frames and MODULE_SAMPLE_PADDING
  // frames that continue the loop (or silence).  Empty until loaded, and after
  // the player has taken the data over.
  std::vector<int16_t> data;

  bool looping() const { return (flags & SAMPLE_LOOP) != 0; }
};

struct EnvelopePoint {
  int16_t tick = 0;
  int16_t value = 0;
};

enum EnvelopeFlag : uint8_t {
  ENVELOPE_ON = 0x01,
  ENVELOPE_SUSTAIN = 0x02,
  ENVELOPE_LOOP = 0x04,
  ENVELOPE_FADE_AT_END = 0x08,  // past the last point the voice fades (cut when it is 0)
  ENVELOPE_CARRY = 0x10,        // a new note of the instrument goes on where the last one was
};

struct ModuleEnvelope {
  uint8_t flags = 0;
  uint8_t point_count = 0;
  uint8_t sustain_start = 0;  // point indexes
  uint8_t sustain_end = 0;
  uint8_t loop_start = 0;
  uint8_t loop_end = 0;
  std::array<EnvelopePoint, MODULE_ENVELOPE_POINTS> points{};
};

enum InstrumentFlag : uint8_t {
  INSTRUMENT_PANNING = 0x01,         // the instrument's panning is used
  INSTRUMENT_PITCH_PAN = 0x02,       // pitch-pan separation is active
};

struct ModuleInstrument {
  std::string name;
  uint8_t flags = 0;
  std::array<uint16_t, MODULE_NOTES> note_sample{};  // sample index per note
  std::array<uint8_t, MODULE_NOTES> note_map{};      // note played per note
  uint8_t new_note_action = 0;      // 0 cut, 1 continue, 2 note off, 3 fade
  uint8_t duplicate_action = 0;     // 0 cut, 1 note off, 2 fade
  uint8_t duplicate_check = 0;      // 0 off, 1 note, 2 sample, 3 instrument
  uint8_t global_volume = 64;       // 0..64
  uint16_t fadeout = 0;             // subtracted from 32768 per tick after key off
  int16_t panning = 0;              // 0..255
  uint8_t pitch_pan_separation = 0; // Impulse Tracker value x 4
  uint8_t pitch_pan_center = 0;     // note 0..119
  uint8_t random_volume = 0;
  uint8_t random_panning = 0;
  ModuleEnvelope volume_envelope;
  ModuleEnvelope panning_envelope;
  ModuleEnvelope pitch_envelope;
  // Impulse Tracker's resonant filter: the initial cutoff and resonance
  // (0..127, bit 7 set when the instrument sets them), and the filter
  // envelope (values 0..64) that an IT pitch envelope with bit 7 is.
  uint8_t filter_cutoff = 0, filter_resonance = 0;
  ModuleEnvelope filter_envelope;
};

// A new instrument i: every note plays sample i at its own pitch.
ModuleInstrument default_instrument(uint16_t index);

// A track: the rows of one channel of one pattern in the row encoding of
// track_builder.h.  Empty means an empty track (every row empty).
using ModuleTrack = std::vector<uint8_t>;

struct Module {
  std::string name;
  std::string format_name;                  // tracker and format version
  std::optional<std::string> comment_text;  // song message
  uint16_t flags = 0;
  uint8_t channel_count = 0;                // 1..64
  uint8_t voice_count = 0;                  // voices for new note actions; 0: channel_count
  uint16_t position_count = 0;
  uint16_t pattern_count = 0;
  // In modules without instruments the readers make this sample_count: the
  // player accepts an instrument opcode only below it.
  uint16_t instrument_count = 0;
  uint16_t sample_count = 0;
  std::vector<ModuleInstrument> instruments;  // instrument_count entries
  std::vector<ModuleSample> samples;          // sample_count entries
  uint16_t restart_position = 0;            // kept; playback never loops
  uint8_t initial_speed = 0;                // ticks per row
  uint16_t initial_tempo = 0;               // beats per minute
  uint8_t initial_volume = 128;             // 0..128
  std::array<uint16_t, MODULE_MAX_CHANNELS> channel_panning{};  // 0..255, 512 surround
  std::array<uint8_t, MODULE_MAX_CHANNELS> channel_volume{};    // 0..64
  uint16_t track_total = 0;
  std::vector<ModuleTrack> tracks;          // track_total entries
  // Track of channel c in pattern p: pattern_tracks[p * channel_count + c];
  // (pattern_count + 1) * channel_count entries.
  std::vector<uint16_t> pattern_tracks;
  std::vector<uint16_t> pattern_rows;       // pattern_count + 1 entries
  std::vector<uint16_t> positions;          // pattern of each position; 255 ends the song

  // The state a reader starts from: empty, global volume 128, channels
  // panned left, right, right, left (repeated), channel volumes 64.
  Module();

  // The track of channel c in pattern p; null when there is none.
  const ModuleTrack* track_of(int pattern, int channel) const;
};

// Modules are released by destroying them; the player takes the sample data
// over first (std::move of each sample's data).
using ModulePtr = std::unique_ptr<Module>;
