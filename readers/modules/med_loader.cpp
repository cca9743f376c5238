// OctaMED modules of the MMD0 to MMD3 layouts: a tree of big-endian
// structures addressed by absolute file offsets (0: absent).  Blocks are
// patterns with their own track and line counts; the tempo is either the
// old speed mode or beats per minute with a lines-per-beat value.  MMD2 and
// MMD3 songs play a table of sections, each a numbered play sequence; their
// samples may be 16-bit or stereo.  A file may hold more songs behind the
// first, which is the one read.  Synthetic and hybrid instruments are not
// played.
#include <algorithm>
#include <numeric>
#include <vector>

#include "readers/modules/mod_common.h"
#include "readers/modules/module_formats.h"

namespace {

constexpr size_t HEADER_BYTES = 52;
constexpr size_t SONG_BYTES = 788;
constexpr size_t EXPANSION_BYTES = 60;
constexpr int SONG_SAMPLES = 63;           // sample entries in the song structure
constexpr int PLAY_SEQUENCE = 256;
constexpr uint32_t NO_SAMPLE_LENGTH = 0x4D4D4430;  // "MMD0": a module where a sample should be
constexpr int NOTE_OFFSET = 35;

struct MedHeader {
  static constexpr size_t SIZE = HEADER_BYTES;

  char layout = '0';             // last character of the identifier
  uint32_t song_offset = 0, block_array = 0, sample_array = 0, expansion = 0;

  void read(ByteReader& in);
};

struct MedSongSample {
  uint16_t repeat_start = 0, repeat_length = 0;  // words
  uint8_t volume = 64;
  int8_t transpose = 0;  // semitones
};

struct MedSong {
  MedSongSample samples[SONG_SAMPLES];
  uint16_t block_count = 0, song_length = 0;
  uint8_t play_sequence[PLAY_SEQUENCE] = {};
  // MMD2 and MMD3: the section table (song_length entries) and the play
  // sequences it numbers.
  uint32_t play_sequence_table = 0, section_table = 0;
  uint16_t play_sequence_count = 0;
  // MMD2 and MMD3: the tracks' pannings (a signed byte each, -16 left to 16
  // right; offset 0: none).
  uint32_t track_pannings = 0;
  uint16_t track_count = 0;
  uint8_t track_volumes[16] = {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64};
  uint8_t master_volume = 64;  // 0..64
  uint16_t default_tempo = 0;
  int8_t play_transpose = 0;  // semitones
  uint8_t flags = 0, flags2 = 0, secondary_tempo = 0, sample_count = 0;
  bool packed = false;  // MED 2.00 and 2.10: tempos 1 to 10 are Soundtracker speeds

  static constexpr size_t SIZE = SONG_BYTES;
  void read(ByteReader& in, char layout);

  bool hex_volumes() const { return flags & 0x10; }
  bool bpm_mode() const { return flags2 & 0x20; }
  bool mixing() const { return flags2 & 0x80; }  // MMD2/MMD3: the mixing mode's wider range
  int lines_per_beat() const { return (flags2 & 0x1F) + 1; }
};

struct MedExpansion {
  static constexpr size_t SIZE = EXPANSION_BYTES;
  void read(ByteReader& in);

  uint32_t sample_ext = 0;
  uint16_t sample_ext_entries = 0, sample_ext_size = 0;
  uint32_t annotation = 0, annotation_length = 0;
  uint32_t instrument_info = 0;
  uint16_t instrument_info_entries = 0, instrument_info_size = 0;
  uint32_t song_name = 0, song_name_length = 0;
};

// One block: its tracks, lines and cells as they stand in the file.
struct MedBlock {
  uint32_t tracks = 0, lines = 0;
  std::span<const uint8_t> cells;  // lines x tracks cells
  std::vector<uint8_t> unpacked;   // the cells of a packed block (MED 2), which `cells` shows
};

// The common form of both cell layouts. Instruments count from 1; 0 in `note` or `instrument`
// means the row sets none.
struct MedCell {
  int note = 0, instrument = 0, effect = 0, parameter = 0;
};

bool test(ModuleLoad& load) {
  for (const char* id : {"MMD0", "MMD1", "MMD2", "MMD3"})
    if (magic_at(load.in, 0, id)) return true;
  return magic_at(load.in, 0, std::string_view("MED\x03", 4)) ||
         magic_at(load.in, 0, std::string_view("MED\x04", 4));
}

bool sectioned(char layout) { return layout == '2' || layout == '3'; }

void MedHeader::read(ByteReader& in) {
  const std::span<const uint8_t> id = in.bytes(4);
  layout = id.size() == 4 ? static_cast<char>(id[3]) : 0;
  in.u32be();  // module length
  song_offset = in.u32be();
  in.skip(4);
  block_array = in.u32be();
  in.skip(4);
  sample_array = in.u32be();
  in.skip(4);
  expansion = in.u32be();
  in.skip(4 + 4 * 2 + 2 + 2);  // play state, block, line, sequence; line; two bytes
}

// The song structure: in MMD2 and MMD3 the 256 bytes of the play sequence
// hold the section and play-sequence tables and other settings instead.
void MedSong::read(ByteReader& in, char layout) {
  for (MedSongSample& e : samples) {
    e.repeat_start = in.u16be();
    e.repeat_length = in.u16be();
    in.skip(2);  // MIDI channel and preset
    e.volume = in.u8();
    e.transpose = static_cast<int8_t>(in.u8());
  }
  block_count = in.u16be();
  song_length = in.u16be();
  if (sectioned(layout)) {
    ByteReader tables = in.sub(PLAY_SEQUENCE);
    play_sequence_table = tables.u32be();
    section_table = tables.u32be();
    tables.skip(4);  // track volumes, which MMD2 players leave at 64
    track_count = tables.u16be();
    play_sequence_count = tables.u16be();
    track_pannings = tables.u32be();
  } else {
    in.read(play_sequence, sizeof play_sequence);
  }
  default_tempo = in.u16be();
  play_transpose = static_cast<int8_t>(in.u8());
  flags = in.u8();
  flags2 = in.u8();
  secondary_tempo = in.u8();
  ByteReader volumes = in.sub(16);
  if (!sectioned(layout)) volumes.read(track_volumes, sizeof track_volumes);
  master_volume = in.u8();
  sample_count = in.u8();
}

// How the note of an MMD cell becomes the note that sounds.  MMD3 numbers
// its notes two octaves above the older layouts.  The song's play transpose
// is added; a note above the third octave then plays in the third octave
// (the highest that Amiga sample periods reach), but for multi-octave
// instruments, whose octaves hold the higher notes, and in the mixing mode
// of MMD2 and MMD3; last the instrument's own transpose is added.  MED 2.00
// and 2.10 notes sound as they stand.
struct MedNoteMap {
  int shift = 0;
  bool fold = false;
  std::vector<int8_t> transposes;     // per instrument
  std::vector<bool> multi_octave;     // per instrument

  // `instrument`: the channel's instrument, -1 for none yet.  Notes 1 up;
  // the result may fall outside 1..84.
  int note(int cell_note, int instrument) const {
    int n = cell_note + shift;
    const size_t i = static_cast<size_t>(instrument);
    const bool multi = instrument >= 0 && i < multi_octave.size() && multi_octave[i];
    if (fold && !multi && n > 36) n = 25 + (n - 25) % 12;
    if (instrument >= 0 && i < transposes.size()) n += transposes[i];
    return n;
  }
};

void MedExpansion::read(ByteReader& in) {
  in.u32be();  // next module
  sample_ext = in.u32be();
  sample_ext_entries = in.u16be();
  sample_ext_size = in.u16be();
  annotation = in.u32be();
  annotation_length = in.u32be();
  instrument_info = in.u32be();
  instrument_info_entries = in.u16be();
  instrument_info_size = in.u16be();
  in.skip(4 * 4);  // jump mask, colour table, channel split, notation
  song_name = in.u32be();
  song_name_length = in.u32be();
  in.u32be();  // dumps
}

// A reader at `offset` of the file; ran out when the offset is past the end.
ByteReader at(const ByteReader& file, uint64_t offset) {
  // Works on a copy, so the caller's reader keeps its position. The offset is 64-bit because a
  // table's base plus index times entry size can pass 32 bits and would otherwise wrap to a wrong
  // place.
  ByteReader r = file;
  r.seek(offset <= r.size() ? offset : r.size() + 1);
  return r;
}

// In the old tempo mode a tempo t above 10 ticks at t x 50 / 33 Hz; the
// Soundtracker-compatible tempos 1 to 10 tick at 293.6 / t Hz (734 / t beats
// per minute: at tempo 6 a tick lasts about a fiftieth of a second).
uint32_t compatible_bpm(uint32_t tempo) { return (734 + tempo / 2) / tempo; }

void set_tempo(Module& m, const MedSong& song) {
  const uint32_t tempo = song.default_tempo;
  uint32_t bpm;
  m.initial_speed = song.secondary_tempo;
  if (!song.bpm_mode()) {
    bpm = tempo == 0 ? 128 : tempo <= 10 ? compatible_bpm(tempo) : tempo * 125 / 33;
    m.flags |= MODULE_HIGH_TEMPO;
  } else {
    const uint32_t lines = static_cast<uint32_t>(song.lines_per_beat());
    bpm = tempo * lines / 4;
    if (lines != 4) {
      const uint32_t g = std::gcd(lines, uint32_t{song.secondary_tempo});
      m.initial_speed = static_cast<uint8_t>(song.secondary_tempo / g);
      bpm = tempo * lines / (4 * g);
    }
  }
  m.initial_tempo = static_cast<uint16_t>(std::min<uint32_t>(bpm, 0xFFFF));
}

// Sample types: below 0 synthetic (-1) and hybrid (-2) instruments; 0 and
// 7 hold one sample, 1..6 the same sound over 2 to 7 octaves, each octave
// twice as long as the one before.  16-bit data has 0x10 (the length in
// bytes), stereo data 0x20 (the left channel, then the right).
constexpr int16_t TYPE_16BIT = 0x10;
constexpr int16_t TYPE_EXT_SAMPLE = 7;

// The octaves of each multi-octave type, and whether its longest octave
// plays an octave up (types 1, 5 and 6 keep an octave more above their
// lowest one than the rest do).
struct MultiOctave {
  int octaves;
  bool octave_up;
};
constexpr MultiOctave MULTI_OCTAVES[7] = {
    {1, false}, {5, true}, {3, false}, {2, false}, {4, false}, {6, true}, {7, true}};

bool playable_type(int16_t type) { return type >= 0 && (type & 0x0F) <= TYPE_EXT_SAMPLE; }

// `sample_offsets`: where each sample's length and type stand (0: none).
// `multi_octave` (may be null): which instruments are multi-octave ones.
bool read_samples(ModuleLoad& load, const std::vector<uint32_t>& sample_offsets,
                  const MedSong& song, const MedExpansion* ext,
                  std::vector<bool>* multi_octave) {
  Module& m = load.module;
  if (!load.make_samples()) return false;
  if (multi_octave) multi_octave->assign(static_cast<size_t>(m.sample_count), false);
  int unplayable = 0;
  for (int i = 0; i < m.sample_count; ++i) {
    ModuleSample& s = m.samples[i];
    s.flags = SAMPLE_SIGNED | SAMPLE_BIG_ENDIAN;
    s.volume = i < SONG_SAMPLES ? std::min<uint8_t>(song.samples[i].volume, 64) : 64;
    s.speed = 8363;
    if (ext && i < ext->sample_ext_entries && ext->sample_ext_size >= 4 && ext->sample_ext) {
      ByteReader entry = at(load.in, uint64_t{ext->sample_ext} + uint64_t(i) * ext->sample_ext_size);
      entry.skip(3);
      const uint8_t finetune = entry.u8();
      if (!entry.ran_out()) s.speed = mod_finetune_speed(finetune & 15);
    }
    if (ext && i < ext->instrument_info_entries && ext->instrument_info_size >= 40 &&
        ext->instrument_info) {
      ByteReader entry = at(load.in, uint64_t{ext->instrument_info} + uint64_t(i) * ext->instrument_info_size);
      if (entry.can_read(40)) s.name = copy_name(entry.bytes(40), true);
    }
    if (sample_offsets[i] == 0) continue;
    ByteReader data = at(load.in, sample_offsets[i]);
    const uint32_t length = data.u32be();
    const int16_t type = data.s16be();
    if (data.ran_out()) return load.fail(MODULE_ERR_SAMPLE_INFO);
    if (!playable_type(type)) {
      ++unplayable;  // its notes are silent
      continue;
    }
    if (length >= NO_SAMPLE_LENGTH) continue;
    // 16-bit lengths and loops count bytes; of stereo data the left
    // channel is played.
    const unsigned shift = (type & TYPE_16BIT) ? 1 : 0;
    if (shift) s.flags |= SAMPLE_16BIT;
    s.length = length >> shift;
    s.file_offset = static_cast<uint32_t>(data.position());
    // Samples past the song structure's 63 entries have no loop.
    if (i < SONG_SAMPLES) {
      s.loop_start = (uint32_t{song.samples[i].repeat_start} * 2) >> shift;
      s.loop_end = s.loop_start + ((uint32_t{song.samples[i].repeat_length} * 2) >> shift);
      if (song.samples[i].repeat_length > 1) s.flags |= SAMPLE_LOOP;
    }
    // A multi-octave instrument plays its longest (lowest) octave at every
    // note: the octaves hold one sound, so each note keeps its pitch.  The
    // loop, given for the first octave, grows with it.
    const int kind = type & 0x0F;
    if (kind != 0 && kind != TYPE_EXT_SAMPLE) {
      if (multi_octave) (*multi_octave)[static_cast<size_t>(i)] = true;
      const MultiOctave& multi = MULTI_OCTAVES[kind];
      const uint32_t first = s.length / ((1u << multi.octaves) - 1);
      const uint32_t scale = 1u << (multi.octaves - 1);
      s.file_offset += (first * (scale - 1)) << shift;
      s.length = first * scale;
      s.loop_start *= scale;
      s.loop_end *= scale;
      if (multi.octave_up) s.speed *= 2;
    }
  }
  if (unplayable > 0)
    load.warn("%d synthetic or hybrid instrument%s not played", unplayable,
              unplayable == 1 ? " is" : "s are");
  return true;
}

// The positions of an MMD2 or MMD3 song: the play sequences of its
// sections, one after the other (their commands, 0x8000 and above, left
// out).
bool read_sections(ModuleLoad& load, const MedSong& song, std::vector<uint16_t>* positions) {
  ByteReader sections = at(load.in, song.section_table);
  ByteReader table = at(load.in, song.play_sequence_table);
  std::vector<uint32_t> sequences(song.play_sequence_count);
  for (uint32_t& o : sequences) o = table.u32be();
  if (song.section_table == 0 || song.play_sequence_table == 0 || table.ran_out())
    return load.fail(MODULE_ERR_HEADER);
  for (int k = 0; k < song.song_length; ++k) {
    const uint16_t number = sections.u16be();
    if (sections.ran_out()) return load.fail(MODULE_ERR_HEADER);
    if (number >= sequences.size()) continue;
    ByteReader seq = at(load.in, uint64_t{sequences[number]} + 40);  // name and reserved bytes
    const uint16_t length = seq.u16be();
    if (seq.ran_out() || !seq.can_read(size_t{length} * 2)) return load.fail(MODULE_ERR_HEADER);
    for (uint16_t e = 0; e < length; ++e) {
      const uint16_t block = seq.u16be();
      if (block >= 0x8000) continue;
      if (positions->size() >= 0xFFFF) return true;
      positions->push_back(block);
    }
  }
  return true;
}

MedCell read_cell(const uint8_t* c, bool mmd1) {
  MedCell cell;
  if (mmd1) {
    cell.note = c[0] & 0x7F;
    cell.instrument = c[1] & 0x3F;
    cell.effect = c[2];  // commands 0x00 to 0x1F
    cell.parameter = c[3];
  } else {
    cell.note = c[0] & 0x3F;
    cell.instrument = (c[1] >> 4) + ((c[0] & 0x80) ? 16 : 0) + ((c[0] & 0x40) ? 32 : 0);
    cell.effect = c[1] & 15;
    cell.parameter = c[2];
  }
  return cell;
}

void convert_effect(ModuleLoad& load, const MedSong& song, int e, int p) {
  const Module& m = load.module;
  const bool bpm = song.bpm_mode();
  switch (e) {
    case 5: load.trackbuf_pt_effect(0x4, ((p & 15) << 4) | (p >> 4)); break;
    case 6: case 7: case 8: case 0xE: break;
    case 9:  // the secondary tempo: ticks a line, 1 to 32; larger values do nothing
      if (p <= 32) load.trackbuf_op(OP_S3M_SPEED, p ? p : m.initial_speed);
      break;
    case 0xC:
      load.trackbuf_pt_effect(0xC, song.hex_volumes() ? p : (p >> 4) * 10 + (p & 15));
      break;
    case 0xD: load.trackbuf_pt_effect(0xA, p); break;
    case 0xF:
      if (p == 0) load.trackbuf_pt_effect(0xD, 0);
      else if (p == 0xF1) load.trackbuf_byte(OP_MED_TWICE);
      else if (p == 0xF2) load.trackbuf_byte(OP_MED_DELAY_HALF);
      else if (p == 0xF3) load.trackbuf_byte(OP_MED_THRICE);
      // Stop the song: a jump past the last position.
      else if (p == 0xFE) load.trackbuf_pt_effect(0xB, std::min<int>(m.position_count, 255));
      else if (p == 0xFF) load.trackbuf_pt_effect(0xC, 0);
      else if (p <= 10 && !bpm && !song.packed) load.trackbuf_op(OP_MED_TEMPO, compatible_bpm(p));
      else if (p <= 10) load.trackbuf_pt_effect(0xF, p);
      else if (p <= 240) {
        if (bpm) load.trackbuf_pt_effect(0xF, std::max(p, 32));
        else load.trackbuf_op(OP_MED_TEMPO, p * 125 / 33);
      }
      break;
    // The commands of 4-byte cells past 0x0F: most are ProTracker's
    // extended ones.
    case 0x11: load.trackbuf_pt_effect(0xE, 0x10 | std::min(p, 15)); break;  // fine slide up
    case 0x12: load.trackbuf_pt_effect(0xE, 0x20 | std::min(p, 15)); break;  // fine slide down
    case 0x14: load.trackbuf_pt_effect(0x4, p); break;                        // vibrato
    case 0x16: load.trackbuf_pt_effect(0xE, 0x60 | std::min(p, 15)); break;  // loop
    case 0x18: load.trackbuf_pt_effect(0xE, 0xC0 | std::min(p, 15)); break;  // cut after p ticks
    case 0x19: load.trackbuf_pt_effect(0x9, p); break;                        // sample offset
    case 0x1A: load.trackbuf_pt_effect(0xE, 0xA0 | std::min(p, 15)); break;  // fine volume up
    case 0x1B: load.trackbuf_pt_effect(0xE, 0xB0 | std::min(p, 15)); break;  // fine volume down
    case 0x1D: load.trackbuf_pt_effect(0xD, p); break;                        // next block, line p
    case 0x1E: load.trackbuf_pt_effect(0xE, 0xE0 | std::min(p, 15)); break;  // delay p lines
    case 0x1F:  // delay the note by the high nibble's ticks, retrigger every low nibble's
      if (p >> 4) load.trackbuf_pt_effect(0xE, 0xD0 | (p >> 4));
      else if (p & 15) load.trackbuf_pt_effect(0xE, 0x90 | (p & 15));
      break;
    default:
      if (e <= 0xF) load.trackbuf_pt_effect(e, p);
      break;
  }
}

// `first_instrument`: the number the cells give sample 0.
bool convert_blocks(ModuleLoad& load, const MedSong& song, const std::vector<MedBlock>& blocks,
                    uint32_t channels, bool mmd1, int first_instrument, const MedNoteMap& notes);

bool read_blocks(ModuleLoad& load, const MedHeader& h, const MedSong& song,
                 const MedNoteMap& notes) {
  const bool mmd1 = h.layout != '0';  // MMD1 and later: 4-byte cells
  const size_t cell_bytes = mmd1 ? 4 : 3;
  ByteReader offsets = at(load.in, h.block_array);
  std::vector<MedBlock> blocks(song.block_count);
  std::vector<uint32_t> block_offsets(song.block_count);
  for (uint32_t& o : block_offsets) o = offsets.u32be();
  if (h.block_array == 0 || offsets.ran_out()) return load.fail(MODULE_ERR_PATTERNS);

  uint32_t channels = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    MedBlock& block = blocks[b];
    if (block_offsets[b] == 0) {  // an absent block plays as an empty one
      block.lines = 64;
      continue;
    }
    ByteReader in = at(load.in, block_offsets[b]);
    if (mmd1) {
      block.tracks = in.u16be();
      block.lines = in.u16be() + 1u;
      in.skip(4);  // block information
    } else {
      block.tracks = in.u8();
      block.lines = in.u8() + 1u;
    }
    // The record has 16-bit row counts.
    block.lines = std::min<uint32_t>(block.lines, 0xFFFF);
    const uint64_t bytes = uint64_t{block.tracks} * block.lines * cell_bytes;
    if (in.ran_out() || !in.can_read(bytes)) return load.fail(MODULE_ERR_PATTERNS);
    block.cells = in.bytes(bytes);
    channels = std::max(channels, block.tracks);
  }
  return convert_blocks(load, song, blocks, channels, mmd1, 1, notes);
}

bool convert_blocks(ModuleLoad& load, const MedSong& song, const std::vector<MedBlock>& blocks,
                    uint32_t channels, bool mmd1, int first_instrument, const MedNoteMap& notes) {
  Module& m = load.module;
  const size_t cell_bytes = mmd1 ? 4 : 3;
  // Tracks past the record's 64 channels are left out.
  channels = std::min<uint32_t>(channels, MODULE_MAX_CHANNELS);
  if (channels == 0 || channels * m.pattern_count > 0xFFFF) return load.fail(MODULE_ERR_PATTERNS);
  m.channel_count = static_cast<uint8_t>(channels);
  m.track_total = static_cast<uint16_t>(channels * m.pattern_count);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;

  // Each channel's instrument, for the notes that name none; a block takes
  // over the one the block before it in the file left.
  std::vector<int> instrument(channels, -1);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const MedBlock& block = blocks[b];
    m.pattern_rows[b] = static_cast<uint16_t>(block.lines);
    for (uint32_t c = 0; c < channels; ++c) {
      load.trackbuf_reset();
      for (uint32_t r = 0; r < block.lines; ++r) {
        if (c < block.tracks) {
          const MedCell cell =
              read_cell(block.cells.data() + (size_t{r} * block.tracks + c) * cell_bytes, mmd1);
          if (cell.instrument != 0 && cell.instrument >= first_instrument) {
            instrument[c] = cell.instrument - first_instrument;
            load.trackbuf_op(OP_INSTRUMENT, instrument[c]);
          }
          const int note = cell.note == 0 ? 0 : notes.note(cell.note, instrument[c]) + NOTE_OFFSET;
          if (cell.note != 0 && note >= 0 && note < MODULE_NOTES) load.trackbuf_op(OP_NOTE, note);
          convert_effect(load, song, cell.effect, cell.parameter);
        }
        load.trackbuf_end_row();
      }
      if (!load.store_track(static_cast<uint32_t>(b) * channels + c))
        return load.fail(MODULE_ERR_PATTERNS);
    }
  }
  return true;
}

// MED 2.00 and 2.10 modules ("MED" 3 and "MED" 4): the song header with its
// per-sample settings packed behind bit masks (the most significant bit
// first), four-track blocks packed as nibbles, and the samples behind a mask
// of their own.  MED 2.00 has 32 sample slots; the cells' instrument n is
// slot n.  MED 2.10 numbers its 63 instruments from 1.  What these layouts
// hold beyond what the known files show (other block flags, instrument
// records with loops or volumes of their own) is refused, not guessed.
constexpr int PACKED_SLOTS = 32;
constexpr int PACKED4_INSTRUMENTS = 63;
constexpr int PACKED_TRACKS = 4;
constexpr size_t MAX_NAME_LENGTH = 64;
// Block flags: the masks of lines 32 to 63 are left out (no line there has
// notes, or effects); MED 2.10 has them in the opposite bit order.
constexpr uint8_t NO_NOTES_IN_SECOND_HALF3 = 0x80, NO_EFFECTS_IN_SECOND_HALF3 = 0x20;
constexpr uint8_t NO_NOTES_IN_SECOND_HALF4 = 0x01, NO_EFFECTS_IN_SECOND_HALF4 = 0x04;
// MED 2.10 instrument records: a flags byte whose set bits leave settings
// at their defaults; 0x90 are the bits the known files clear.
constexpr uint8_t INSTRUMENT_DEFAULTS4 = 0x6F;

// Each set bit of a 32-bit mask, from the most significant: `take`(slot).
template <class Take>
void for_each_slot(uint32_t mask, Take take, int first = 0) {
  for (int slot = 0; slot < 32; ++slot)
    if (mask & (0x80000000u >> slot)) take(first + slot);
}

struct Nibbles {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  bool ran_out = false;
  int next() {
    if (at / 2 >= bytes.size()) {
      ran_out = true;
      return 0;
    }
    const uint8_t b = bytes[at / 2];
    return (at++ & 1) ? (b & 15) : (b >> 4);
  }
};

// A packed block's data: for each line in the note mask, a track mask nibble
// and three nibbles (note, instrument) per track in it; for each line in the
// effect mask, a track mask and three nibbles (command, parameter) per track.
// The cells come out in the MMD0 form.
bool unpack_cells(std::span<const uint8_t> bytes, const uint32_t note_lines[2],
                  const uint32_t effect_lines[2], MedBlock* block) {
  Nibbles data{bytes};
  block->unpacked.assign(size_t{block->lines} * PACKED_TRACKS * 3, 0);
  for (uint32_t line = 0; line < block->lines; ++line) {
    const uint32_t bit = 0x80000000u >> (line & 31);
    const bool notes = note_lines[line / 32] & bit;
    const bool effects = effect_lines[line / 32] & bit;
    uint8_t* cells = block->unpacked.data() + size_t(line) * PACKED_TRACKS * 3;
    for (int part = 0; part < 2; ++part) {
      if (!(part == 0 ? notes : effects)) continue;
      const int tracks = data.next();
      for (int t = 0; t < PACKED_TRACKS; ++t) {
        if (!(tracks & (8 >> t))) continue;
        const int a = data.next(), b = data.next(), c = data.next();
        uint8_t* cell = cells + t * 3;
        if (part == 0) {
          cell[0] = static_cast<uint8_t>(a << 4 | b);
          cell[1] = static_cast<uint8_t>((cell[1] & 15) | c << 4);
        } else {
          cell[1] = static_cast<uint8_t>((cell[1] & 0xF0) | a);
          cell[2] = static_cast<uint8_t>(b << 4 | c);
        }
      }
    }
  }
  // Every nibble used, but for one that fills the last byte.
  if (data.ran_out || data.at + 1 < bytes.size() * 2) return false;
  block->cells = block->unpacked;
  return true;
}

// A block: MED 2.00 has tracks, flags, data length, masks; MED 2.10 puts
// the header's length first and the line count after the tracks, and may
// carry more header bytes after the masks.
bool unpack_block(ByteReader& in, bool med4, MedBlock* block) {
  ByteReader header = in;
  size_t header_end = 0;
  if (med4) {
    const uint8_t header_length = in.u8();
    header_end = in.position() + header_length;
    header = in.sub(header_length);
  }
  block->tracks = header.u8();
  block->lines = med4 ? header.u8() + 1u : 64;
  uint16_t length = 0;
  uint8_t flags = 0;
  if (med4) {
    length = header.u16be();
    flags = header.u8();
  } else {
    flags = header.u8();
    length = header.u16be();
  }
  const uint8_t no_notes = med4 ? NO_NOTES_IN_SECOND_HALF4 : NO_NOTES_IN_SECOND_HALF3;
  const uint8_t no_effects = med4 ? NO_EFFECTS_IN_SECOND_HALF4 : NO_EFFECTS_IN_SECOND_HALF3;
  uint32_t note_lines[2], effect_lines[2];
  note_lines[0] = header.u32be();
  note_lines[1] = (flags & no_notes) ? 0 : header.u32be();
  effect_lines[0] = header.u32be();
  effect_lines[1] = (flags & no_effects) ? 0 : header.u32be();
  if (header.ran_out() || block->tracks != PACKED_TRACKS || block->lines > 64 ||
      (flags & ~(no_notes | no_effects)))
    return false;
  if (med4) {
    in.seek(header_end);
  } else {
    in = header;
  }
  if (!in.can_read(length)) return false;
  return unpack_cells(in.bytes(length), note_lines, effect_lines, block);
}

// A name ended by its zero byte.
std::string packed_name(ByteReader& in) {
  std::string name;
  for (size_t n = 0; n < MAX_NAME_LENGTH; ++n) {
    const uint8_t c = in.u8();
    if (c == 0 || in.ran_out()) break;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

std::string name_text(const std::string& bytes) {
  return copy_name(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), true);
}

bool load_packed_med(ModuleLoad& load, bool med4) {
  Module& m = load.module;
  ByteReader in = load.in;
  in.skip(4);
  const int samples = med4 ? PACKED4_INSTRUMENTS : PACKED_SLOTS;
  std::vector<std::string> names(static_cast<size_t>(samples));
  MedSong song;
  song.packed = true;
  if (med4) {
    // A byte saying which bytes of the 64-bit instrument mask follow, then
    // those bytes; each instrument named there has its record.
    const uint8_t present = in.u8();
    uint8_t mask[8] = {};
    for (int b = 0; b < 8; ++b)
      if (present & (0x80 >> b)) mask[b] = in.u8();
    for (int i = 0; i < PACKED4_INSTRUMENTS; ++i) {
      if (!(mask[i / 8] & (0x80 >> (i % 8)))) continue;
      const uint8_t flags = in.u8();
      if ((flags & INSTRUMENT_DEFAULTS4) != INSTRUMENT_DEFAULTS4) return load.fail(MODULE_ERR_SAMPLE_INFO);
      const std::span<const uint8_t> name = in.bytes(in.u8());
      names[static_cast<size_t>(i)].assign(name.begin(), name.end());
    }
  } else {
    for (std::string& name : names) name = packed_name(in);
    for_each_slot(in.u32be(), [&](int slot) { song.samples[slot].volume = in.u8(); });
    for_each_slot(in.u32be(), [&](int slot) { song.samples[slot].repeat_start = in.u16be(); });
    for_each_slot(in.u32be(), [&](int slot) { song.samples[slot].repeat_length = in.u16be(); });
  }
  song.block_count = in.u16be();
  song.song_length = in.u16be();
  if (song.song_length > PLAY_SEQUENCE) return load.fail(MODULE_ERR_HEADER);
  in.read(song.play_sequence, song.song_length);
  song.default_tempo = in.u16be();
  in.u8();  // play transpose
  song.flags = in.u8();
  song.secondary_tempo = static_cast<uint8_t>(std::min<uint16_t>(in.u16be(), 255));
  in.skip(4 + 16);  // jump mask, colours
  if (med4) {
    in.skip(16 + 1);  // track volumes, master volume
  } else {
    for (int list = 0; list < 2; ++list)  // MIDI channels, MIDI presets
      for_each_slot(in.u32be(), [&](int) { in.u8(); });
  }
  song.sample_count = static_cast<uint8_t>(samples);
  if (in.ran_out()) return load.fail(MODULE_ERR_HEADER);

  if (!load.make_position_list(song.song_length)) return false;
  // Tempos 1 to 10 tick at 50 Hz; above, the tick rate is the tempo with 33
  // for 50 Hz.  A line has the sliding value's ticks (MED 2.10 stores it
  // less one), but for MED 2.00's tempos 1 to 10, which are Soundtracker
  // speeds.
  const uint32_t tempo = song.default_tempo;
  if (med4) song.secondary_tempo = static_cast<uint8_t>(std::min(song.secondary_tempo + 1, 255));
  m.flags |= MODULE_HIGH_TEMPO;
  m.initial_speed = !med4 && tempo >= 1 && tempo <= 10 ? static_cast<uint8_t>(tempo)
                                                       : song.secondary_tempo;
  m.initial_tempo = static_cast<uint16_t>(tempo > 10 ? std::min<uint32_t>(tempo * 125 / 33, 255) : 125);
  if (m.initial_speed == 0) m.initial_speed = 6;
  m.format_name = med4 ? "MED 2.10 (MED4)" : "MED 2.00 (MED3)";
  m.name.clear();
  m.pattern_count = song.block_count;
  m.instrument_count = m.sample_count = song.sample_count;
  for (int i = 0; i < song.song_length; ++i)
    m.positions[i] = std::min<uint16_t>(song.play_sequence[i], m.pattern_count);

  std::vector<MedBlock> blocks(song.block_count);
  for (MedBlock& block : blocks)
    if (!unpack_block(in, med4, &block)) return load.fail(MODULE_ERR_PATTERNS);

  // The samples: MED 2.00 a mask of its slots; MED 2.10 a mask whose top bit
  // says a second one follows, for instruments 1 to 31 and 32 to 63.
  std::vector<uint32_t> sample_offsets(static_cast<size_t>(samples));
  bool cut = false;
  auto take = [&](int slot) {
    if (slot < 0 || slot >= samples) return;
    sample_offsets[static_cast<size_t>(slot)] = static_cast<uint32_t>(in.position());
    const uint32_t length = in.u32be();
    in.skip(2);  // type
    if (in.ran_out()) cut = true;
    in.skip(length);
  };
  const uint32_t mask = in.u32be();
  if (med4) {
    const uint32_t more = (mask & 0x80000000u) ? in.u32be() : 0;
    for_each_slot(mask & 0x7FFFFFFFu, take, -1);
    for_each_slot(more, take, 31);
  } else {
    for_each_slot(mask, take);
  }
  if (cut || in.ran_out()) return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (!read_samples(load, sample_offsets, song, nullptr, nullptr)) return false;
  for (int i = 0; i < samples; ++i) m.samples[i].name = name_text(names[static_cast<size_t>(i)]);
  // MED 2.00 cells number the samples from slot 0 (which is never played:
  // 0 names no instrument), MED 2.10 from 1, as the MMD layouts do.
  return convert_blocks(load, song, blocks, PACKED_TRACKS, false, med4 ? 1 : 0, MedNoteMap{});
}

bool load_med(ModuleLoad& load, bool) {
  if (magic_at(load.in, 0, std::string_view("MED\x03", 4))) return load_packed_med(load, false);
  if (magic_at(load.in, 0, std::string_view("MED\x04", 4))) return load_packed_med(load, true);
  Module& m = load.module;
  if (load.in.size() > UINT32_MAX) return load.fail(MODULE_ERR_HEADER);  // offsets are 32-bit
  MedHeader header;
  if (!load.in.can_read(MedHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  header.read(load.in);
  MedSong song;
  ByteReader song_in = at(load.in, header.song_offset);
  if (!song_in.can_read(MedSong::SIZE)) return load.fail(MODULE_ERR_HEADER);
  song.read(song_in, header.layout);
  MedExpansion expansion;
  if (header.expansion) {
    // Older files end the structure before its last fields.
    ByteReader ext_in = at(load.in, header.expansion);
    if (ext_in.ran_out() || !ext_in.can_read(MedExpansion::SIZE - 16))
      return load.fail(MODULE_ERR_HEADER);
    expansion.read(ext_in);
  }
  const MedExpansion* ext = header.expansion ? &expansion : nullptr;

  std::vector<uint16_t> sequence;
  if (sectioned(header.layout)) {
    if (!read_sections(load, song, &sequence)) return false;
  } else {
    // The play sequence holds 256 positions.
    sequence.assign(song.play_sequence,
                    song.play_sequence + std::min<int>(song.song_length, PLAY_SEQUENCE));
  }
  const int positions = static_cast<int>(sequence.size());
  if (!load.make_position_list(static_cast<uint32_t>(positions))) return false;
  set_tempo(m, song);
  m.format_name = std::string("OctaMED (MMD") + header.layout + ")";
  m.channel_count = 0;
  m.pattern_count = song.block_count;
  m.instrument_count = m.sample_count = song.sample_count;
  m.restart_position = 0;
  for (int i = 0; i < positions; ++i)
    m.positions[i] = std::min<uint16_t>(sequence[i], m.pattern_count);

  m.name.clear();
  if (ext && ext->song_name && ext->song_name_length) {
    ByteReader name = at(load.in, ext->song_name);
    m.name = copy_name(name.bytes(ext->song_name_length), true);
  }
  if (ext && ext->annotation && ext->annotation_length) {
    // The message is read through the load's reader, which is put back after.
    const ByteReader saved = load.in;
    if (load.in.seek(ext->annotation)) load.load_comment_text(ext->annotation_length);
    load.in = saved;
  }

  ByteReader offsets = at(load.in, header.sample_array);
  std::vector<uint32_t> sample_offsets(song.sample_count);
  for (uint32_t& o : sample_offsets) o = offsets.u32be();
  if (header.sample_array == 0 || offsets.ran_out()) return load.fail(MODULE_ERR_SAMPLE_INFO);
  MedNoteMap notes;
  if (!read_samples(load, sample_offsets, song, ext, &notes.multi_octave)) return false;
  if (header.layout < '0' || header.layout > '3') return load.fail(MODULE_ERR_FORMAT);
  notes.shift = song.play_transpose - (header.layout == '3' ? 24 : 0);
  notes.fold = !(sectioned(header.layout) && song.mixing());
  for (int i = 0; i < std::min<int>(song.sample_count, SONG_SAMPLES); ++i)
    notes.transposes.push_back(song.samples[i].transpose);
  if (!read_blocks(load, header, song, notes)) return false;

  // Volumes and pannings of the song's tracks.
  m.initial_volume = static_cast<uint8_t>(std::min<int>(song.master_volume, 64) * 2);
  if (!sectioned(header.layout)) {
    for (int c = 0; c < std::min<int>(m.channel_count, 16); ++c)
      m.channel_volume[c] = std::min<uint8_t>(song.track_volumes[c], 64);
  } else if (song.track_pannings) {
    ByteReader pans = at(load.in, song.track_pannings);
    for (int c = 0; c < std::min<int>(m.channel_count, song.track_count); ++c) {
      const int pan = std::clamp<int>(static_cast<int8_t>(pans.u8()), -16, 16);
      if (pans.ran_out()) break;
      m.channel_panning[c] = static_cast<uint16_t>(std::min(128 + pan * 8, 255));
    }
  }
  return true;
}

}  // namespace

const ModuleLoader med_loader = {
    "MED", "MED (OctaMED)", nullptr, test, load_med, nullptr, nullptr,
    "med mmd mmd0 mmd1 mmd2 mmd3",
};
