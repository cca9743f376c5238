// Impulse Tracker modules.  The file is a 192-byte header, the order list,
// tables of file offsets to the instrument, sample and pattern headers, and
// the data those point at; every table and header is read at its offset
// through a reader of its own, so one bad offset fails only its own part.
#include "readers/modules/it_loader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "readers/modules/module_formats.h"

namespace {

constexpr int CHANNELS = 64;
constexpr int MAX_ROWS = 256;
constexpr int ENVELOPE_NODES = 25;
constexpr uint8_t kEmpty = 255;
constexpr uint8_t kNoteOff = 253;
constexpr uint8_t NOTE_CUT = 254;

// Header flags and special bits.
constexpr uint16_t FLAG_INSTRUMENTS = 0x0004;
constexpr uint16_t FLAG_LINEAR = 0x0008;
constexpr uint16_t FLAG_OLD_EFFECTS = 0x0010;
constexpr uint16_t SPECIAL_MESSAGE = 0x0001;
constexpr uint16_t SPECIAL_MIDI_CONFIG = 0x0008;

// Sample header flags and conversion bits.
constexpr uint8_t SAMPLE16_BIT = 0x02;
constexpr uint8_t kSampleStereo = 0x04;  // the left channel's frames, then the right's
constexpr uint8_t SAMPLE_PACKED = 0x08;
constexpr uint8_t kSampleLoop = 0x10;
constexpr uint8_t kSampleBidi = 0x40;
constexpr uint8_t SAMPLE_SUSTAIN = 0x20;
constexpr uint8_t SAMPLE_SUSTAIN_PINGPONG = 0x80;
constexpr uint8_t CONVERT_SIGNED = 0x01;
constexpr uint8_t CONVERT_DELTA = 0x04;

constexpr uint32_t MAX_C5_SPEED = 0x7FFFF;
constexpr uint32_t MAX_SAMPLE_FRAMES = 0xFFFFFFF;

// Packed data holds at most eight values per byte, so samples that claim
// more frames than that from the whole file can only share their data; the
// total is kept to what distinct data could give.
constexpr uint64_t FRAMES_PER_BYTE = 8;
// Pattern data is read twice (the channel scan and the rows); more than
// that from one file means patterns overlap one another.
constexpr uint64_t PATTERN_READS_PER_BYTE = 4;
constexpr uint64_t BUDGET_SLACK = 65536;

int16_t panning_of(uint8_t byte);
std::string format_name_of(uint16_t cwt, uint16_t cmwt);

struct ItHeader {
  static constexpr size_t SIZE = 192;

  std::array<uint8_t, 26> song_name{};
  uint16_t order_count = 0, instrument_count = 0, sample_count = 0, pattern_count = 0;
  uint16_t cwt = 0, cmwt = 0, flags = 0, special = 0;
  uint8_t global_volume = 0, initial_speed = 0, initial_tempo = 0;
  uint16_t message_length = 0;
  uint32_t message_offset = 0;
  std::array<uint8_t, CHANNELS> panning{}, volume{};

  void read(ByteReader& in) {
    in.skip(4);  // "IMPM"
    in.read(song_name.data(), song_name.size());
    in.skip(2);  // pattern highlight
    order_count = in.u16le();
    instrument_count = in.u16le();
    sample_count = in.u16le();
    pattern_count = in.u16le();
    cwt = in.u16le();
    cmwt = in.u16le();
    flags = in.u16le();
    special = in.u16le();
    global_volume = in.u8();
    in.u8();  // mix volume
    initial_speed = in.u8();
    initial_tempo = in.u8();
    in.skip(2);  // panning separation, reserved
    message_length = in.u16le();
    message_offset = in.u32le();
    in.skip(4);
    in.read(panning.data(), panning.size());
    in.read(volume.data(), volume.size());
  }

  // The song's fields; false for a channel panning the format does not know.
  bool to_module(Module& m) const {
    m.name = copy_name(song_name, false);
    m.restart_position = 0;
    m.pattern_count = pattern_count;
    m.instrument_count = instrument_count;
    m.sample_count = sample_count;
    m.initial_speed = initial_speed;
    m.initial_tempo = initial_tempo;
    m.initial_volume = global_volume;
    m.flags |= MODULE_PT_MEMORY | MODULE_BG_SLIDES;
    if (song_name[25] != 0) m.voice_count = static_cast<uint8_t>(song_name[25] + 1);
    m.format_name = format_name_of(cwt, cmwt);
    if (flags & FLAG_LINEAR) m.flags |= MODULE_XM_PERIODS | MODULE_LINEAR;
    for (int c = 0; c < CHANNELS; ++c) {
      const uint8_t p = panning[c] & 0x7F;
      if (p <= 64) m.channel_panning[c] = static_cast<uint16_t>(panning_of(p));
      else if (p == 100) m.channel_panning[c] = MODULE_PANNING_SURROUND;
      else if (p == 127) m.channel_panning[c] = 128;
      else return false;
      m.channel_volume[c] = std::min<uint8_t>(volume[c], 64);
    }
    return true;
  }
};

// One cell of a pattern as the file gives it; kEmpty where a field is absent.
struct Cell {
  uint8_t note = kEmpty, instrument = kEmpty, volume = kEmpty, command = kEmpty, value = kEmpty;
};

struct ItState : LoaderState {
  ItHeader header;
  std::vector<uint32_t> instrument_offsets, sample_offsets, pattern_offsets;
  std::array<int, CHANNELS> channel_map{};     // file channel -> module channel, -1 unused
  std::vector<Cell> cells;                      // MAX_ROWS x CHANNELS, by file channel
  std::vector<int> note_index;                  // of each sample, with linear slides
  uint64_t pattern_budget = 0;                  // bytes of pattern data still to read
};

ItState& state_of(ModuleLoad& load) { return static_cast<ItState&>(*load.reader_state); }

// A reader of the whole file positioned at `offset` (ran out when the file
// is shorter).
ByteReader reader_at(const ModuleLoad& load, size_t offset) {
  ByteReader at = load.in;
  at.seek(offset);
  return at;
}

// Pannings of the header, the samples and the instruments: 0..64, where 64
// is full right; bit 7 is a flag of its own and is masked off by the caller.
int16_t panning_of(uint8_t byte) {
  if (byte == 64) return 255;
  return static_cast<int16_t>(std::min(byte * 4, 255));
}

std::string format_name_of(uint16_t cwt, uint16_t cmwt) {
  const std::string prefix = cmwt >= 0x0214 ? "Compressed " : "";
  if (cwt >= 0x0215)
    return prefix + (cwt >= 0x0217 && cwt <= 0x0219 ? "ImpulseTracker 2.14p4"
                                                    : "ImpulseTracker 2.14p3");
  std::string text = "ImpulseTracker  .  ";
  text[15] = static_cast<char>('0' + (cwt >> 8));
  text[17] = static_cast<char>('0' + ((cwt >> 4) & 15));
  text[18] = static_cast<char>('0' + (cwt & 15));
  return prefix + text;
}

// A filter macro line: "F0F00" and a digit 0 or 1 make the filter byte
// 0x80 plus the digit; in a setting line up to two hex digits after that are
// the value.  Spaces and other separators are not part of the line.
bool parse_filter_line(std::span<const uint8_t> line, FilterSetting* out) {
  std::string text;
  for (uint8_t c : line) {
    if (c == 0) break;
    if (std::isalnum(c)) text.push_back(static_cast<char>(std::toupper(c)));
  }
  if (text.size() < 6 || text.compare(0, 5, "F0F00") != 0 || (text[5] != '0' && text[5] != '1'))
    return false;
  out->filter = static_cast<uint8_t>(0x80 + (text[5] - '0'));
  out->value = 0;
  for (size_t i = 6; i < 8 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]));
       ++i)
    out->value = static_cast<uint8_t>(out->value * 16 +
                                      (std::isdigit(static_cast<unsigned char>(text[i]))
                                           ? text[i] - '0'
                                           : text[i] - 'A' + 10));
  return true;
}

// The resonant-filter macros: from the MIDI configuration of the file when
// it has one, else the defaults; settings 0..0x7F follow the active macro.
bool read_filters(ModuleLoad& load) {
  S3mItState& s = load.s3mit;
  const ItHeader& h = state_of(load).header;
  s.filter_macros.fill(0);
  s.filter_settings.fill({});
  if (h.special & SPECIAL_MIDI_CONFIG) {
    ByteReader& in = load.in;
    const uint16_t history = in.u16le();
    in.skip(size_t{history} * 8 + 288);
    for (int i = 0; i < 16; ++i) {
      FilterSetting f;
      if (parse_filter_line(in.bytes(32), &f)) s.filter_macros[i] = f.filter;
    }
    for (int i = 0; i < 128; ++i) {
      FilterSetting f;
      if (parse_filter_line(in.bytes(32), &f)) s.filter_settings[0x80 + i] = f;
    }
    if (load.ran_out(MODULE_ERR_HEADER)) return false;
  } else {
    s.filter_macros[0] = 0x80;
    for (int i = 0; i < 16; ++i) s.filter_settings[0x80 + i] = {0x81, static_cast<uint8_t>(i * 8)};
  }
  s.active_macro = 0;
  for (int i = 0; i < 0x80; ++i)
    s.filter_settings[i] = {s.filter_macros[0], static_cast<uint8_t>(i)};
  s.filters_enabled = true;
  return true;
}

// A sample header (after its 4 identification bytes).
struct ItSampleHeader {
  static constexpr size_t SIZE = 76;

  uint8_t global_volume = 0, flags = 0, volume = 0, convert = 0, default_panning = 0;
  std::span<const uint8_t> name;
  uint32_t length = 0, loop_begin = 0, loop_end = 0, c5_speed = 0;
  uint32_t sustain_begin = 0, sustain_end = 0, data_offset = 0;
  uint8_t vibrato_speed = 0, vibrato_depth = 0, vibrato_rate = 0, vibrato_waveform = 0;

  void read(ByteReader& in) {
    in.skip(13);  // file name and its zero byte
    global_volume = in.u8();
    flags = in.u8();
    volume = in.u8();
    name = in.bytes(26);
    convert = in.u8();
    default_panning = in.u8();
    length = in.u32le();
    loop_begin = in.u32le();
    loop_end = in.u32le();
    c5_speed = in.u32le();
    sustain_begin = in.u32le();
    sustain_end = in.u32le();
    data_offset = in.u32le();
    vibrato_speed = in.u8();
    vibrato_depth = in.u8();
    vibrato_rate = in.u8();
    vibrato_waveform = in.u8();
    if (!(flags & (kSampleLoop | kSampleBidi))) loop_begin = loop_end = 0;
  }

  bool plausible() const {
    return c5_speed <= MAX_C5_SPEED && length <= MAX_SAMPLE_FRAMES &&
           loop_begin <= MAX_SAMPLE_FRAMES && loop_end <= MAX_SAMPLE_FRAMES;
  }

  // Everything but the linear finetune, which needs the sample's number.
  void to_sample(ModuleSample& s, uint16_t cwt) const {
    s.name = copy_name(name, false);
    s.speed = static_cast<int32_t>(c5_speed / 2);
    s.panning = panning_of(default_panning & 0x7F);
    // Data at offset 0 would be the file's own header: such a sample has none.
    s.length = data_offset == 0 ? 0 : length;
    s.loop_start = loop_begin;
    s.loop_end = loop_end;
    s.sustain_start = sustain_begin;
    s.sustain_end = sustain_end;
    s.global_volume = std::min<uint8_t>(global_volume, 64);
    s.volume = std::min<uint8_t>(volume, 64);
    s.file_offset = data_offset;
    if (default_panning & 0x80) s.flags |= SAMPLE_OWN_PANNING;
    if (vibrato_rate != 0) {
      s.vibrato_flags |= 1;
      s.vibrato_type = vibrato_waveform;
      s.vibrato_sweep = static_cast<uint8_t>(std::min(vibrato_rate * 2, 255));
      s.vibrato_depth = vibrato_depth;
      s.vibrato_rate = vibrato_speed;
    }
    if (flags & SAMPLE16_BIT) s.flags |= SAMPLE_16BIT;
    // Of packed stereo data the left channel plays.
    if (flags & kSampleStereo) s.flags |= SAMPLE_PLANAR;
    if ((flags & SAMPLE_PACKED) && cwt >= 0x0214) s.flags |= SAMPLE_IT_PACKED;
    if (flags & kSampleLoop) s.flags |= SAMPLE_LOOP;
    if (flags & kSampleBidi) s.flags |= SAMPLE_BIDI;
    if (flags & SAMPLE_SUSTAIN) s.flags |= SAMPLE_SUSTAIN_LOOP;
    if (flags & SAMPLE_SUSTAIN_PINGPONG) s.flags |= SAMPLE_SUSTAIN_BIDI;
    if (cwt >= 0x0200) {
      if (convert & CONVERT_SIGNED) s.flags |= SAMPLE_SIGNED;
      if (convert & CONVERT_DELTA) s.flags |= SAMPLE_DELTA;
    }
  }
};

bool read_samples(ModuleLoad& load) {
  ItState& st = state_of(load);
  Module& m = load.module;
  const bool linear = st.header.flags & FLAG_LINEAR;
  const uint16_t cwt = st.header.cwt;
  if (m.sample_count == 0) return true;  // a song without samples plays silence
  if (!load.make_samples()) return false;
  try {
    st.note_index.assign(m.sample_count, 0);
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  const uint64_t file_size = load.in.size();
  uint64_t frames_total = 0;
  for (uint16_t i = 0; i < m.sample_count; ++i) {
    ByteReader in = reader_at(load, size_t{st.sample_offsets[i]} + 4);
    if (!in.can_read(ItSampleHeader::SIZE)) return load.fail(MODULE_ERR_SAMPLE_INFO);
    ItSampleHeader h;
    h.read(in);
    if (!h.plausible()) return load.fail(MODULE_ERR_SAMPLE_INFO);
    ModuleSample& s = m.samples[i];
    h.to_sample(s, cwt);
    if (linear) s.speed = it_linear_finetune(h.c5_speed, &st.note_index[i]);
    const uint32_t data_offset = h.data_offset;

    // What the file can hold of this sample from its offset.
    if (s.length != 0 && data_offset < file_size) {
      const uint64_t bytes = file_size - data_offset;
      const uint64_t fit = (s.flags & SAMPLE_IT_PACKED) ? bytes * FRAMES_PER_BYTE
                           : (s.flags & SAMPLE_16BIT)  ? bytes / 2
                                                       : bytes;
      frames_total += std::min<uint64_t>(s.length, fit);
    }
  }
  if (frames_total > file_size * FRAMES_PER_BYTE + BUDGET_SLACK)
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  return true;
}

// Keeps an envelope's points and its loop and sustain points inside what
// the envelope has; one that is on needs two points.
void settle_envelope(ModuleEnvelope& e) {
  e.point_count = std::min<uint8_t>(e.point_count, ENVELOPE_NODES);
  if (e.point_count < 2) {
    e.flags &= static_cast<uint8_t>(~ENVELOPE_ON);
    if (e.point_count == 0) return;
  }
  const uint8_t last = static_cast<uint8_t>(e.point_count - 1);
  e.loop_end = std::min(e.loop_end, last);
  e.loop_start = std::min(e.loop_start, e.loop_end);
  e.sustain_end = std::min(e.sustain_end, last);
  e.sustain_start = std::min(e.sustain_start, e.sustain_end);
}

// IT envelope flags (bit 0 on, bit 1 loop, bit 2 sustain loop) as the
// record keeps them.
uint8_t envelope_flags(uint8_t file_flags) {
  uint8_t f = 0;
  if (file_flags & 0x01) f |= ENVELOPE_ON;
  if (file_flags & 0x02) f |= ENVELOPE_LOOP;
  if (file_flags & 0x04) f |= ENVELOPE_SUSTAIN;
  if (file_flags & 0x08) f |= ENVELOPE_CARRY;
  return f;
}

enum class EnvelopeKind { VOLUME, PANNING, PITCH };

void read_envelope(ByteReader& in, ModuleEnvelope& e, EnvelopeKind kind,
                   ModuleEnvelope* filter = nullptr) {
  const uint8_t flags = in.u8();
  e.flags = envelope_flags(flags);
  e.point_count = in.u8();
  e.loop_start = in.u8();
  e.loop_end = in.u8();
  e.sustain_start = in.u8();
  e.sustain_end = in.u8();
  // Volume nodes are 0..64, panning and pitch nodes -32..32; the values
  // are kept in those ranges (volume 0..256, panning 0..255, pitch 0..64).
  for (int n = 0; n < ENVELOPE_NODES; ++n) {
    const uint8_t node = in.u8();
    e.points[n].tick = in.s16le();
    const int value = static_cast<int8_t>(node);
    switch (kind) {
      case EnvelopeKind::VOLUME:
        e.points[n].value = static_cast<int16_t>(std::min<int>(node, 64) * 4);
        break;
      case EnvelopeKind::PANNING:
        e.points[n].value = static_cast<int16_t>(value == 32 ? 255 : std::clamp((value + 32) * 4, 0, 255));
        break;
      case EnvelopeKind::PITCH:
        e.points[n].value = static_cast<int16_t>(std::clamp(value + 32, 0, 64));
        break;
    }
  }
  in.u8();  // reserved
  if (kind == EnvelopeKind::PITCH && (flags & 0x80)) {
    // A filter envelope: not a pitch envelope at all.
    if (filter) {
      *filter = e;
      settle_envelope(*filter);
    }
    e.flags &= static_cast<uint8_t>(~ENVELOPE_ON);
    e.point_count = 0;
  }
  settle_envelope(e);
}

// The note table of an instrument header: note, then sample, per note.
using NoteTable = std::array<std::array<uint8_t, 2>, MODULE_NOTES>;

void read_note_table(ByteReader& in, NoteTable& table) {
  for (auto& entry : table) {
    entry[0] = in.u8();
    entry[1] = in.u8();
  }
}

void read_old_instrument(ByteReader& in, ModuleInstrument& ins, NoteTable& table) {
  in.skip(12 + 1);  // file name, 0
  const uint8_t flags = in.u8();
  ModuleEnvelope& e = ins.volume_envelope;
  e.flags = envelope_flags(flags);
  e.loop_start = in.u8();
  e.loop_end = in.u8();
  e.sustain_start = in.u8();
  e.sustain_end = in.u8();
  in.skip(2);
  ins.fadeout = static_cast<uint16_t>(std::min(in.u16le() * 64, 0xFFFF));
  ins.new_note_action = in.u8();
  if (in.u8() != 0) {  // duplicate note check
    ins.duplicate_check = 1;
    ins.duplicate_action = 0;
  }
  in.skip(2 + 1 + 1);  // tracker version, sample count, reserved
  ins.name = copy_name(in.bytes(26), false);
  in.skip(6);
  read_note_table(in, table);
  in.skip(200);
  // The nodes up to the first tick of 255.
  uint8_t points = 0;
  bool ended = false;
  for (int n = 0; n < ENVELOPE_NODES; ++n) {
    const uint8_t tick = in.u8();
    const uint8_t value = in.u8();
    ended = ended || tick == 255;
    if (!ended)
      e.points[points++] = {static_cast<int16_t>(tick),
                            static_cast<int16_t>(std::min<int>(value, 64) * 4)};
  }
  e.point_count = points;
  e.flags |= ENVELOPE_FADE_AT_END;
  settle_envelope(e);
}

void read_new_instrument(ByteReader& in, ModuleInstrument& ins, NoteTable& table, uint16_t cwt) {
  in.skip(12 + 1);
  ins.new_note_action = in.u8();
  ins.duplicate_check = in.u8();
  ins.duplicate_action = in.u8();
  ins.fadeout = static_cast<uint16_t>(std::min(in.u16le() * 32, 0xFFFF));
  const int8_t separation = in.s8();
  const uint8_t center = in.u8();
  const uint8_t global_volume = in.u8();
  const uint8_t default_panning = in.u8();
  const uint8_t random_volume = in.u8();
  const uint8_t random_panning = in.u8();
  in.skip(2 + 1 + 1);  // tracker version, sample count, reserved
  ins.name = copy_name(in.bytes(26), false);
  ins.filter_cutoff = in.u8();
  ins.filter_resonance = in.u8();
  in.skip(4);  // MIDI channel, program, bank
  read_note_table(in, table);
  read_envelope(in, ins.volume_envelope, EnvelopeKind::VOLUME);
  read_envelope(in, ins.panning_envelope, EnvelopeKind::PANNING);
  read_envelope(in, ins.pitch_envelope, EnvelopeKind::PITCH, &ins.filter_envelope);
  ins.volume_envelope.flags |= ENVELOPE_FADE_AT_END;

  ins.panning = panning_of(default_panning & 0x7F);
  if (!(default_panning & 0x80)) ins.flags |= INSTRUMENT_PANNING;
  if (separation >= 0) {
    ins.pitch_pan_separation = static_cast<uint8_t>(std::min(separation * 4, 255));
    ins.flags |= INSTRUMENT_PITCH_PAN;
    ins.pitch_pan_center = center;
  }
  ins.global_volume = std::min<uint8_t>(global_volume >> 1, 64);
  if (cwt >= 0x0204) {
    ins.random_volume = random_volume;
    ins.random_panning = random_panning;
  }
}

uint8_t mapped_note(int note, int note_index) {
  return static_cast<uint8_t>(std::clamp(note + note_index, 0, 255));
}

bool read_instruments(ModuleLoad& load) {
  ItState& st = state_of(load);
  Module& m = load.module;
  const bool linear = st.header.flags & FLAG_LINEAR;
  const uint16_t cwt = st.header.cwt;
  m.flags |= MODULE_INSTRUMENTS | MODULE_NNA;
  if (m.instrument_count == 0) return true;  // nothing can sound
  if (!load.make_instruments()) return false;
  for (uint16_t i = 0; i < m.instrument_count; ++i) {
    ByteReader in = reader_at(load, size_t{st.instrument_offsets[i]} + 4);
    ModuleInstrument& ins = m.instruments[i];
    NoteTable table{};
    if (cwt < 0x0200)
      read_old_instrument(in, ins, table);
    else
      read_new_instrument(in, ins, table, cwt);
    if (in.ran_out()) return load.fail(MODULE_ERR_SAMPLE_INFO);
    for (int n = 0; n < MODULE_NOTES; ++n) {
      const uint8_t note = table[n][0];
      const int sample = table[n][1] - 1;
      ins.note_sample[n] = static_cast<uint16_t>(sample);
      ins.note_map[n] = note;
      if (sample < 0 || sample >= m.sample_count)
        ins.note_map[n] = 255;  // no sample for this note
      else if (linear)
        ins.note_map[n] = mapped_note(note, st.note_index[sample]);
    }
  }
  return true;
}

// Sample mode with linear slides: one instrument per sample carries the
// samples' note offsets.
bool make_sample_instruments(ModuleLoad& load) {
  ItState& st = state_of(load);
  Module& m = load.module;
  if (!load.make_instruments()) return false;
  m.flags |= MODULE_INSTRUMENTS;
  for (ModuleInstrument& ins : m.instruments)
    for (int n = 0; n < MODULE_NOTES; ++n) {
      const uint16_t sample = ins.note_sample[n];
      ins.note_map[n] = sample < m.sample_count ? mapped_note(n, st.note_index[sample]) : 255;
    }
  return true;
}

// Reads `rows` packed rows of a pattern.  Each channel keeps its mask and
// its last note, instrument, volume byte and command between entries.  With
// `cells` the cells are stored (by file channel); `used` marks every channel
// that has an entry.  False when the data runs out.
bool read_rows(ByteReader& in, int rows, std::vector<Cell>* cells,
               std::array<bool, CHANNELS>& used) {
  std::array<uint8_t, CHANNELS> masks{};
  std::array<Cell, CHANNELS> last{};
  int row = 0;
  while (row < rows) {
    const uint8_t entry = in.u8();
    if (in.ran_out()) return false;
    if (entry == 0) {
      ++row;
      continue;
    }
    const int channel = (entry - 1) & 63;
    if (entry & 0x80) masks[channel] = in.u8();
    const uint8_t mask = masks[channel];
    Cell& previous = last[channel];
    Cell cell;
    if (mask & 0x01) {
      const uint8_t note = in.u8();
      previous.note = note == 255 ? kNoteOff : note;
    }
    if (mask & 0x02) previous.instrument = in.u8();
    if (mask & 0x04) previous.volume = in.u8();
    if (mask & 0x08) {
      previous.command = in.u8();
      previous.value = in.u8();
    }
    if (mask & 0x11) cell.note = previous.note;
    if (mask & 0x22) cell.instrument = previous.instrument;
    if (mask & 0x44) cell.volume = previous.volume;
    if (mask & 0x88) {
      cell.command = previous.command;
      cell.value = previous.value;
    }
    if (in.ran_out()) return false;
    used[channel] = true;
    if (cells) (*cells)[static_cast<size_t>(row) * CHANNELS + channel] = cell;
  }
  return true;
}

// The volume column byte as a volume-column effect; the bytes that mean
// nothing put nothing.
void convert_volume(ModuleLoad& load, uint8_t v) {
  static constexpr uint8_t PORTAMENTO[10] = {0, 1, 4, 8, 16, 32, 64, 96, 128, 255};
  if (v <= 64) load.trackbuf_vol_effect(VOLFX_SET_VOLUME, v);
  else if (v <= 74) load.trackbuf_vol_effect(VOLFX_VOLUME_SLIDE, (v - 65) * 16 + 15);
  else if (v <= 84) load.trackbuf_vol_effect(VOLFX_VOLUME_SLIDE, 0xF0 + (v - 75));
  else if (v <= 94) load.trackbuf_vol_effect(VOLFX_VOLUME_SLIDE, (v - 85) * 16);
  else if (v <= 104) load.trackbuf_vol_effect(VOLFX_VOLUME_SLIDE, v - 95);
  else if (v <= 114) load.trackbuf_vol_effect(VOLFX_PITCH_DOWN, v - 105);
  else if (v <= 124) load.trackbuf_vol_effect(VOLFX_PITCH_UP, v - 115);
  else if (v <= 127) return;
  else if (v <= 192) load.trackbuf_vol_effect(VOLFX_SET_PANNING, v == 192 ? 255 : (v - 128) * 4);
  else if (v <= 202) load.trackbuf_vol_effect(VOLFX_TONE_PORTA, PORTAMENTO[v - 193]);
  else if (v <= 212) load.trackbuf_vol_effect(VOLFX_VIBRATO, v - 203);
}

// One cell's opcodes into the open row.  Instrument 0 and volume bytes
// without a meaning are passed over, as the trackers do.
void convert_cell(ModuleLoad& load, const Cell& cell, int style) {
  bool cut = false;
  if (cell.note == kNoteOff) {
    load.trackbuf_op(OP_KEY_OFF, 0);
  } else if (cell.note == NOTE_CUT) {
    load.trackbuf_pt_effect(0xC, 255);
    cut = true;
  } else if (cell.note < MODULE_NOTES) {
    load.trackbuf_op(OP_NOTE, cell.note);
  }
  // Note bytes 120..252 name no note and are passed over.

  // Impulse Tracker numbers 99 instruments, other trackers writing the
  // format more; the player ignores a number past the module's.
  if (cell.instrument >= 1 && cell.instrument < kNoteOff)
    load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  else if (cell.instrument == kNoteOff)
    load.trackbuf_op(OP_KEY_OFF, 0);

  if (!cut) convert_volume(load, cell.volume);
  s3mit_translate_command(load, cell.command, cell.value, style);
  load.trackbuf_end_row();
}

// The pattern at `offset`: its row count and a reader at its first row.
bool open_pattern(const ModuleLoad& load, uint32_t offset, ByteReader* in, int* rows) {
  *in = reader_at(load, offset);
  in->skip(2);  // packed length
  *rows = in->u16le();
  in->skip(4);
  return !in->ran_out() && *rows >= 1 && *rows <= MAX_ROWS;
}

// Takes what one pattern read consumed from the budget; false when it is
// spent.
bool charge(ItState& st, const ByteReader& in, uint32_t offset) {
  const uint64_t used = in.position() - offset;
  if (used > st.pattern_budget) return false;
  st.pattern_budget -= used;
  return true;
}

// The first pattern that shares each pattern's offset (itself when none
// does), so that shared pattern data is read once.
std::vector<uint16_t> first_of_offsets(const std::vector<uint32_t>& offsets) {
  std::vector<uint16_t> first(offsets.size());
  std::unordered_map<uint32_t, uint16_t> seen;
  for (size_t p = 0; p < offsets.size(); ++p)
    first[p] = seen.emplace(offsets[p], static_cast<uint16_t>(p)).first->second;
  return first;
}

bool scan_channels(ModuleLoad& load, const std::vector<uint16_t>& first) {
  ItState& st = state_of(load);
  Module& m = load.module;
  std::array<bool, CHANNELS> used{};
  for (size_t p = 0; p < st.pattern_offsets.size(); ++p) {
    const uint32_t offset = st.pattern_offsets[p];
    if (offset == 0 || first[p] != p) continue;
    ByteReader in;
    int rows = 0;
    if (!open_pattern(load, offset, &in, &rows)) return load.fail(MODULE_ERR_PATTERNS);
    if (!read_rows(in, rows, nullptr, used) || !charge(st, in, offset))
      return load.fail(MODULE_ERR_PATTERNS);
  }
  st.channel_map.fill(-1);
  int channels = 0;
  for (int c = 0; c < CHANNELS; ++c)
    if (used[c]) st.channel_map[c] = channels++;
  // A song whose patterns are all empty keeps one silent channel.
  m.channel_count = static_cast<uint8_t>(std::max(channels, 1));

  // The header's pannings and volumes are by file channel.
  const auto panning = m.channel_panning;
  const auto volume = m.channel_volume;
  for (int c = 0; c < CHANNELS; ++c)
    if (st.channel_map[c] >= 0) {
      m.channel_panning[st.channel_map[c]] = panning[c];
      m.channel_volume[st.channel_map[c]] = volume[c];
    }
  return true;
}

bool empty_tracks(ModuleLoad& load, uint16_t pattern) {
  const Module& m = load.module;
  for (int c = 0; c < m.channel_count; ++c) {
    load.trackbuf_reset();
    for (int r = 0; r < 64; ++r) load.trackbuf_end_row();
    if (!load.store_track(uint32_t{pattern} * m.channel_count + c)) return false;
  }
  return true;
}

bool read_patterns(ModuleLoad& load, const std::vector<uint16_t>& first) {
  ItState& st = state_of(load);
  Module& m = load.module;
  const int style = 2 + ((st.header.cwt >= 0x0106 && (st.header.flags & FLAG_OLD_EFFECTS)) ? 1 : 0);
  for (uint16_t p = 0; p < m.pattern_count; ++p) {
    const uint32_t offset = st.pattern_offsets[p];
    if (offset == 0) {
      m.pattern_rows[p] = 64;
      if (!empty_tracks(load, p)) return false;
      continue;
    }
    if (first[p] != p) {
      // The same data as an earlier pattern: its tracks serve both.
      const uint16_t q = first[p];
      m.pattern_rows[p] = m.pattern_rows[q];
      for (int c = 0; c < m.channel_count; ++c)
        m.pattern_tracks[size_t{p} * m.channel_count + c] =
            m.pattern_tracks[size_t{q} * m.channel_count + c];
      continue;
    }
    ByteReader in;
    int rows = 0;
    if (!open_pattern(load, offset, &in, &rows)) return load.fail(MODULE_ERR_PATTERNS);
    m.pattern_rows[p] = static_cast<uint16_t>(rows);
    std::fill(st.cells.begin(), st.cells.end(), Cell{});
    std::array<bool, CHANNELS> used{};
    if (!read_rows(in, rows, &st.cells, used) || !charge(st, in, offset))
      return load.fail(MODULE_ERR_PATTERNS);
    for (int c = 0; c < CHANNELS; ++c) {
      const int channel = st.channel_map[c];
      if (channel < 0) continue;
      load.trackbuf_reset();
      for (int r = 0; r < rows; ++r)
        convert_cell(load, st.cells[static_cast<size_t>(r) * CHANNELS + c], style);
      if (!load.store_track(uint32_t{p} * m.channel_count + channel)) return false;
    }
  }
  return true;
}

bool read_offsets(ByteReader& in, std::vector<uint32_t>& out, uint16_t count) {
  try {
    out.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t& o : out) o = in.u32le();
  return true;
}

bool init(ModuleLoad& load) {
  try {
    auto st = std::make_unique<ItState>();
    st->cells.resize(size_t{MAX_ROWS} * CHANNELS);
    load.reader_state = std::move(st);
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  return true;
}

void cleanup(ModuleLoad& load) { load.reader_state.reset(); }

bool test(ModuleLoad& load) { return magic_at(load.in, 0, "IMPM"); }

std::optional<std::string> read_title(ModuleLoad& load) {
  if (!load.in.seek(4) || !load.in.can_read(26)) return std::nullopt;
  return copy_name(load.in.bytes(26), false);
}

bool load_it(ModuleLoad& load, bool curious) {
  if (!load.reader_state) return load.fail(MODULE_ERR_MEMORY);
  ItState& st = state_of(load);
  ItHeader& h = st.header;
  Module& m = load.module;
  ByteReader& in = load.in;
  load.s3mit.filters_enabled = false;

  if (!in.can_read(ItHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  if (!h.to_module(m)) return load.fail(MODULE_ERR_HEADER);

  // The order list, the offset tables and the MIDI configuration follow
  // the header; their sizes are checked against the file before anything
  // is sized by them.
  const size_t tables = size_t{h.order_count} +
                        4 * (size_t{h.instrument_count} + h.sample_count + h.pattern_count);
  if (!in.can_read(tables)) return load.fail(MODULE_ERR_HEADER);
  if (h.order_count == 0) return load.fail(MODULE_ERR_FORMAT);
  try {
    // Orders past 255 cannot be reached by position numbers.
    load.s3mit.orders.assign(std::min<size_t>(h.order_count, S3MIT_MAX_ORDERS), 0);
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  for (uint16_t i = 0; i < h.order_count; ++i) {
    uint16_t order = in.u8();
    if (order > h.pattern_count && order < 254) order = 255;
    if (i < load.s3mit.orders.size()) load.s3mit.orders[i] = order;
  }
  if (!s3mit_build_positions(load, curious ? 1 : 0)) return false;

  if (!read_offsets(in, st.instrument_offsets, h.instrument_count) ||
      !read_offsets(in, st.sample_offsets, h.sample_count) ||
      !read_offsets(in, st.pattern_offsets, h.pattern_count))
    return load.fail(MODULE_ERR_MEMORY);
  if (load.ran_out(MODULE_ERR_HEADER)) return false;

  if (h.cmwt > 0x0215 && !read_filters(load)) return false;

  if ((h.special & SPECIAL_MESSAGE) && h.cwt > 0x0103 && h.message_length != 0 &&
      h.message_offset < in.size()) {
    // The message is a zero-terminated text within its length.
    in.seek(h.message_offset);
    const std::span<const uint8_t> text =
        in.rest().first(std::min<size_t>(h.message_length, in.remaining()));
    const size_t length = std::find(text.begin(), text.end(), 0) - text.begin();
    if (!load.load_comment_text(static_cast<uint32_t>(length))) return false;
  }

  if (!(h.flags & FLAG_INSTRUMENTS)) m.instrument_count = m.sample_count;
  if (!read_samples(load)) return false;
  if (h.flags & FLAG_INSTRUMENTS) {
    if (!read_instruments(load)) return false;
  } else if ((h.flags & FLAG_LINEAR) && m.sample_count > 0) {
    if (!make_sample_instruments(load)) return false;
  }

  st.pattern_budget = in.size() * PATTERN_READS_PER_BYTE + BUDGET_SLACK;
  const std::vector<uint16_t> first = first_of_offsets(st.pattern_offsets);
  if (!scan_channels(load, first)) return false;
  if (size_t{m.channel_count} * m.pattern_count > 0xFFFF) return load.fail(MODULE_ERR_PATTERNS);
  m.track_total = static_cast<uint16_t>(m.channel_count * m.pattern_count);
  if (m.voice_count < m.channel_count) m.voice_count = m.channel_count;
  if (!load.make_pattern_tables() || !load.make_track_table()) return false;
  return read_patterns(load, first);
}

// The 768 linear frequencies of one octave.
const std::array<uint32_t, 768>& linear_frequencies() {
  static const std::array<uint32_t, 768> table = [] {
    std::array<uint32_t, 768> t{};
    for (int i = 0; i < 768; ++i)
      t[i] = static_cast<uint32_t>(535232.0 * std::pow(2.0, -i / 768.0));
    return t;
  }();
  return table;
}

}  // namespace

uint32_t it_linear_frequency(uint32_t period) {
  const uint32_t octave = period / 768;
  return octave >= 32 ? 0 : linear_frequencies()[period % 768] >> octave;
}

int32_t it_linear_finetune(uint32_t c5_speed, int* note_index) {
  const int64_t s = c5_speed / 2;
  auto frequency = [](int64_t period) {
    return int64_t{it_linear_frequency(static_cast<uint16_t>(period))};
  };
  auto note_period = [](int n) { return int64_t{7744} - 64 * n; };
  // Period 0 (note 121) has the highest frequency, above every speed a
  // sample header may give.
  int n = 1;
  int64_t previous = frequency(note_period(0));
  int64_t f = frequency(note_period(1));
  while (f < s && n < 121) {
    previous = f;
    f = frequency(note_period(++n));
  }
  int32_t finetune = 0;
  if (f != s) {
    constexpr int32_t LIMIT = 1 << 16;
    if (f - s < s - previous) {
      const int64_t base = note_period(n);
      while (frequency(base - (finetune >> 1)) > s && finetune > -LIMIT) --finetune;
    } else {
      --n;
      const int64_t base = note_period(n);
      while (frequency(base - (finetune >> 1)) < s && finetune < LIMIT) ++finetune;
    }
  }
  *note_index = n - 48;
  return finetune;
}

const ModuleLoader it_loader = {
    "IT", "IT (Impulse Tracker)", init, test, load_it, cleanup, read_title, "it",
};
