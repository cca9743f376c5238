// Files that hold a module already in the form of the module record: the
// old UN04 and UN05 files (little-endian; instruments contain their
// samples) and the new UN06 and "APUN" files of versions 1 to 4 (mostly
// big-endian; samples and instruments stored apart).  Tracks are stored in
// the record's own row encoding, with the opcode numbering of the file's
// version, which is translated and checked row by row.
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "readers/modules/module_formats.h"

namespace {

constexpr int OLD_CHANNELS = 32;
constexpr int OLD_POSITIONS = 256;
constexpr int OLD_NOTES = 96;
constexpr int OLD_ENVELOPE_POINTS = 12;
constexpr int NEW_ENVELOPE_POINTS = 32;
constexpr uint16_t NO_SAMPLE = 0xFFFF;

// The version: 4, 5 or 6 for the "UN0" files, 0x101..0x104 for "APUN".
constexpr int APUN = 0x100;

// Reads through a copy, so the loader's own reader stays where it was. The version is an ASCII
// digit after "UN0" but a plain number after "APUN" and a 1 byte.
bool test(ModuleLoad& load) {
  ByteReader at = load.in;
  if (magic_at(at, 0, "UN0") && at.seek(3) && !at.at_end()) {
    const uint8_t v = at.u8();
    if (v >= '4' && v <= '6') return true;
  }
  at = load.in;
  if (magic_at(at, 0, std::string_view("APUN\x01", 5)) && at.seek(5) && !at.at_end()) {
    const uint8_t v = at.u8();
    if (v >= 1 && v <= 4) return true;
  }
  return false;
}

// Expects a file that test() has accepted, since the version is not range-checked here. "UN05"
// gives '5' - '0' = 5, and an APUN file with version byte 3 gives 0x103.
int version_of(const ByteReader& in) {
  ByteReader at = in;
  at.seek(3);
  if (magic_at(in, 0, "APUN")) {
    at.seek(5);
    return APUN + at.u8();
  }
  return at.u8() - '0';
}

// A string: a 16-bit little-endian length and that many bytes, kept as
// they are; a length of 0 is no text.
std::string read_string(ByteReader& in) {
  const uint16_t n = in.u16le();
  const std::span<const uint8_t> bytes = in.bytes(n);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> read_title(ModuleLoad& load) {
  const int v = version_of(load.in);
  // The title follows the fixed part of the header that UniHeader::read() walks through. For
  // version 4 that is 4 + 11 + 256 + 32 + 1 = 304 bytes; version 5 adds a 2-byte restart position,
  // and APUN files have one byte more than UN06. A change to the fields there moves these offsets.
  const size_t at = v == 4 ? 304 : v == 5 ? 306 : v == 6 ? 24 : 25;
  if (!load.in.seek(at)) return std::nullopt;
  std::string name = read_string(load.in);
  if (load.in.ran_out() || name.empty()) return std::nullopt;
  return name;
}

// Reads 16- and 32-bit numbers in the file's byte order.
struct Numbers {
  // A reference, so reads through Numbers and direct reads of single bytes move one shared
  // position.
  ByteReader& in;
  bool big;
  uint16_t u16() { return big ? in.u16be() : in.u16le(); }
  int16_t s16() { return static_cast<int16_t>(u16()); }
  uint32_t u32() { return big ? in.u32be() : in.u32le(); }
};

// ---- Headers -------------------------------------------------------------

struct UniHeader {
  int version = 0;
  uint16_t flags = 0;
  uint8_t channels = 0, voices = 0;
  uint16_t positions = 0, patterns = 0, tracks = 0, instruments = 0, samples = 0, restart = 0;
  uint8_t speed = 0, tempo = 0, volume = 128;
  std::array<uint8_t, OLD_POSITIONS> old_positions{};
  std::array<uint8_t, OLD_CHANNELS> old_pannings{};
  std::string name, converted_from, message;

  bool old() const { return version < 6; }

  void read(ByteReader& in) {
    version = version_of(in);
    in.seek(4);
    Numbers n{in, !old()};
    if (old()) {
      channels = in.u8();
      positions = in.u16le();
      if (version == 5) restart = in.u16le();
      patterns = in.u16le();
      tracks = in.u16le();
      instruments = in.u16le();
      speed = in.u8();
      tempo = in.u8();
      in.read(old_positions.data(), old_positions.size());
      in.read(old_pannings.data(), old_pannings.size());
      // Two bits come from the file. The instrument and jump flags are set for every old file, and
      // drop_plain_instruments() takes them back when the instruments add nothing.
      flags = static_cast<uint16_t>((in.u8() & 3) | MODULE_INSTRUMENTS | MODULE_FT_JUMPS);
    } else {
      if (version == 6) in.u8();
      else in.u16be();  // the bytes 1 and the version
      flags = n.u16() & 0x0F;
      channels = in.u8();
      voices = in.u8();
      positions = n.u16();
      patterns = n.u16();
      tracks = n.u16();
      instruments = n.u16();
      samples = n.u16();
      restart = n.u16();
      speed = in.u8();
      tempo = in.u8();
      volume = in.u8();
    }
    name = read_string(in);
    // Versions 0x102 and up lack this string. Reading it there would swallow the message and put
    // every later field out of step.
    if (version < 0x102) converted_from = read_string(in);
    message = read_string(in);
  }

  void to_module(Module& m) const {
    m.flags = flags;
    m.channel_count = channels;
    m.position_count = positions;
    m.pattern_count = patterns;
    m.track_total = tracks;
    // The sample count is left to the sample readers: old files store none, and it comes out as
    // the sum over the instruments.
    m.instrument_count = instruments;
    m.restart_position = restart;
    m.initial_speed = speed;
    m.initial_tempo = tempo;
    m.name = name;
    const char* writer = version >= APUN ? "APlayer" : converted_from.empty() ? "MikCvt3" : "MikCvt2";
    m.format_name = writer;
    if (!converted_from.empty()) m.format_name += " (was " + converted_from + ")";
    if (!message.empty()) m.comment_text = message;
    if (!old()) {
      m.voice_count = voices;
      m.initial_volume = volume;
    }
  }
};

// Sample flags of the new files, by version: the record's flag of each
// file bit.
uint16_t new_sample_flags(uint16_t bits, int version) {
  // The version decides what a bit means: 0x28 (bits 3 and 5) is delta and loop before 0x102, but
  // big-endian and IT-packed from 0x102 on. Bits 12 to 15 are ignored in both tables, bit 11 in
  // the first.
  static constexpr uint16_t BEFORE102[12] = {
      SAMPLE_16BIT, SAMPLE_SIGNED, SAMPLE_STEREO, SAMPLE_DELTA, SAMPLE_BIG_ENDIAN, SAMPLE_LOOP,
      SAMPLE_BIDI, SAMPLE_UNI_MARK, SAMPLE_REVERSE, SAMPLE_OWN_PANNING, SAMPLE_FROM_LOOP_START, 0};
  static constexpr uint16_t FROM102[12] = {
      SAMPLE_16BIT, SAMPLE_SIGNED, SAMPLE_STEREO, SAMPLE_BIG_ENDIAN, SAMPLE_DELTA,
      SAMPLE_IT_PACKED, SAMPLE_LOOP, SAMPLE_BIDI, SAMPLE_REVERSE, SAMPLE_UNI_MARK,
      SAMPLE_OWN_PANNING, SAMPLE_FROM_LOOP_START};
  const uint16_t* table = version < 0x102 ? BEFORE102 : FROM102;
  uint16_t flags = 0;
  for (int b = 0; b < 12; ++b)
    if (bits & (1u << b)) flags |= table[b];
  return flags;
}

uint16_t old_sample_flags(uint16_t bits) {
  static constexpr uint16_t OLD[8] = {SAMPLE_16BIT, SAMPLE_SIGNED,    SAMPLE_DELTA,
                                       SAMPLE_BIG_ENDIAN, SAMPLE_LOOP, SAMPLE_BIDI,
                                       SAMPLE_UNI_MARK, SAMPLE_REVERSE};
  uint16_t flags = 0;
  for (int b = 0; b < 8; ++b)
    if (bits & (1u << b)) flags |= OLD[b];
  return flags;
}

// A sample header of the new files.
struct UniSampleHeader {
  uint16_t flags = 0;
  uint32_t speed = 0;
  uint8_t volume = 0;
  uint16_t panning = 0;
  uint32_t length = 0, loop_start = 0, loop_end = 0, sustain_start = 0, sustain_end = 0;
  uint8_t global_volume = 0, vibrato_flags = 0, vibrato_type = 0, vibrato_sweep = 0,
          vibrato_depth = 0, vibrato_rate = 0;
  std::string name;

  void read(Numbers& n) {
    flags = n.u16();
    speed = n.u32();
    volume = n.in.u8();
    panning = n.u16();
    length = n.u32();
    loop_start = n.u32();
    loop_end = n.u32();
    sustain_start = n.u32();
    sustain_end = n.u32();
    global_volume = n.in.u8();
    vibrato_flags = n.in.u8();
    vibrato_type = n.in.u8();
    vibrato_sweep = n.in.u8();
    vibrato_depth = n.in.u8();
    vibrato_rate = n.in.u8();
    name = read_string(n.in);
  }
  void to_sample(ModuleSample& s, int version) const {
    s.flags = new_sample_flags(flags, version);
    s.speed = static_cast<int32_t>(speed);
    s.volume = std::min<uint8_t>(volume, 64);
    // Values above 255 all become surround: 128 stays 128, 300 turns into MODULE_PANNING_SURROUND.
    s.panning = static_cast<int16_t>(panning <= 255 ? panning : MODULE_PANNING_SURROUND);
    s.length = length;
    s.loop_start = loop_start;
    s.loop_end = loop_end;
    s.sustain_start = sustain_start;
    s.sustain_end = sustain_end;
    s.global_volume = std::min<uint8_t>(global_volume, 64);
    s.vibrato_flags = vibrato_flags;
    s.vibrato_type = vibrato_type;
    s.vibrato_sweep = vibrato_sweep;
    s.vibrato_depth = vibrato_depth;
    s.vibrato_rate = vibrato_rate;
    s.name = name;
  }
};

void read_envelope(Numbers& n, ModuleEnvelope& e, int points_stored) {
  e.flags = n.in.u8();
  e.point_count = n.in.u8();
  e.sustain_start = n.in.u8();
  e.sustain_end = n.in.u8();
  e.loop_start = n.in.u8();
  e.loop_end = n.in.u8();
  // UN06 stores the points there are; APUN files always 32.
  const int stored = points_stored < 0 ? std::min<int>(e.point_count, NEW_ENVELOPE_POINTS)
                                       : points_stored;
  // An APUN envelope with a count of 5 still takes 32 x 4 = 128 bytes here; stopping at 5 would
  // leave the reader inside the unused points.
  for (int k = 0; k < stored; ++k) {
    EnvelopePoint& p = e.points[static_cast<size_t>(k)];
    p.tick = n.s16();
    p.value = n.s16();
  }
  e.point_count = std::min<uint8_t>(e.point_count, static_cast<uint8_t>(NEW_ENVELOPE_POINTS));
}

void read_new_instrument(Numbers& n, ModuleInstrument& ins, int version) {
  ByteReader& in = n.in;
  ins.flags = in.u8();
  ins.new_note_action = in.u8();
  ins.duplicate_action = in.u8();
  ins.duplicate_check = in.u8();
  ins.global_volume = std::min<uint8_t>(in.u8(), 64);
  ins.panning = static_cast<int16_t>(std::min<uint16_t>(n.u16(), 255));
  ins.pitch_pan_separation = in.u8();
  ins.pitch_pan_center = in.u8();
  ins.random_volume = in.u8();
  ins.random_panning = in.u8();
  ins.fadeout = n.u16();
  const int points = version == 6 ? -1 : NEW_ENVELOPE_POINTS;
  read_envelope(n, ins.volume_envelope, points);
  read_envelope(n, ins.panning_envelope, points);
  read_envelope(n, ins.pitch_envelope, points);
  // A sample number takes two bytes in version 0x103 and one in the others, 0x104 included. A
  // wrong width would shift the note map, the name and everything after them.
  for (uint16_t& s : ins.note_sample) s = version == 0x103 ? n.u16() : in.u8();
  in.read(ins.note_map.data(), ins.note_map.size());
  ins.name = read_string(in);
}

// An old instrument: its note table and envelopes, then its samples.
struct OldSample {
  ModuleSample sample;
  // Added to the note played. The record's sample has no such field, so it is kept here until
  // read_old_samples() works it into the note maps.
  int8_t transpose = 0;
};

// Appends the instrument's samples to the list shared by all instruments and leaves note_map to
// read_old_samples(). False means that the file ran out or the list is full; the caller reports
// the error.
bool read_old_instrument(ByteReader& in, ModuleInstrument& ins, std::vector<OldSample>* samples) {
  const uint8_t count = in.u8();
  std::array<uint8_t, OLD_NOTES> table{};
  in.read(table.data(), table.size());
  ModuleEnvelope* envelopes[2] = {&ins.volume_envelope, &ins.panning_envelope};
  for (ModuleEnvelope* e : envelopes) {
    e->flags = in.u8();
    e->point_count = std::min<uint8_t>(in.u8(), OLD_ENVELOPE_POINTS);
    e->sustain_start = e->sustain_end = in.u8();
    e->loop_start = in.u8();
    e->loop_end = in.u8();
    for (int k = 0; k < OLD_ENVELOPE_POINTS; ++k) {
      e->points[static_cast<size_t>(k)].tick = in.s16le();
      e->points[static_cast<size_t>(k)].value = in.s16le();
    }
  }
  // Old files keep the vibrato per instrument, the record per sample, so these four are held until
  // they can be copied to each sample below.
  const uint8_t vibrato_type = in.u8(), vibrato_sweep = in.u8(), vibrato_depth = in.u8(),
                vibrato_rate = in.u8();
  ins.fadeout = in.u16le();
  ins.name = read_string(in);
  if (in.ran_out()) return false;

  // Table entries count from the instrument's first sample, the record's from the module's first:
  // with 5 samples already in the list, entry 2 becomes sample 7. Entries not below count, and
  // notes from OLD_NOTES up, keep NO_SAMPLE.
  const size_t base = samples->size();
  ins.note_sample.fill(NO_SAMPLE);
  for (int note = 0; note < OLD_NOTES; ++note)
    if (table[note] < count) ins.note_sample[note] = static_cast<uint16_t>(base + table[note]);
  for (int k = 0; k < count; ++k) {
    OldSample o;
    ModuleSample& s = o.sample;
    s.speed = in.u16le();
    o.transpose = in.s8();
    s.volume = std::min<uint8_t>(in.u8(), 64);
    s.panning = in.u8();
    s.length = in.u32le();
    s.loop_start = in.u32le();
    s.loop_end = in.u32le();
    s.flags = old_sample_flags(in.u16le());
    s.name = read_string(in);
    s.vibrato_type = vibrato_type;
    s.vibrato_sweep = vibrato_sweep;
    s.vibrato_depth = vibrato_depth;
    s.vibrato_rate = vibrato_rate;
    // At most 0xFFFE samples get in, so the highest index is 0xFFFD, distinct from NO_SAMPLE, and
    // the total fits the 16-bit sample count.
    if (in.ran_out() || samples->size() >= NO_SAMPLE - 1) return false;
    samples->push_back(std::move(o));
  }
  return true;
}

// An old module whose instruments each play their own single sample at
// every note, untransposed and without envelopes, is a module without
// instruments, the samples carrying the instruments' names.
void drop_plain_instruments(Module& m, const std::vector<OldSample>& samples) {
  // Nothing is changed until every instrument has passed; a single one that fails keeps the whole
  // set.
  if (m.instruments.size() != samples.size()) return;
  for (size_t i = 0; i < m.instruments.size(); ++i) {
    const ModuleInstrument& ins = m.instruments[i];
    if (ins.volume_envelope.point_count || ins.panning_envelope.point_count ||
        ins.global_volume != 64 || samples[i].transpose != 0)
      return;
    // Instrument 3, for example, must give sample 3 and the unchanged note at all 96 notes. Higher
    // notes have no sample in an old file and are not compared.
    for (int n = 0; n < OLD_NOTES; ++n)
      if (ins.note_sample[n] != i || ins.note_map[n] != n) return;
  }
  for (size_t i = 0; i < m.instruments.size(); ++i) m.samples[i].name = m.instruments[i].name;
  m.instruments.clear();
  m.instrument_count = m.sample_count;
  m.flags &= static_cast<uint16_t>(~(MODULE_INSTRUMENTS | MODULE_FT_JUMPS));
}

// ---- Tracks --------------------------------------------------------------

// The record's number of an opcode of the file's version; 0 when there is
// none.
int translate_opcode(int op, int version) {
  if (version < 6) {
    // Numbers 0 to 24 are the same in both numberings; after that they part, so 25 becomes 26 and
    // 29 becomes 40.
    if (op > 29) return 0;
    static constexpr int OLD[30] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                     15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 32, 37, 38, 40};
    return OLD[op];
  }
  // Versions before 0x103 have no opcode 49, and those before 0x102 no 53 either. The second test
  // works on the number already moved by the first, so the order counts: 52 becomes 53 in version
  // 0x102 but 54 in 0x101. The result can exceed OP_LAST, which translate_track() rejects.
  if (op > 48 && version < 0x103) ++op;
  if (op > 52 && version < 0x102) ++op;
  return op;
}

// Checks a track row by row, putting the record's opcode numbers in place;
// false for a malformed track.
bool translate_track(std::vector<uint8_t>& track, int version) {
  // Row lengths stay as they are, since one byte replaces one byte. The row 0x05 0x01 0x3C 0x02
  // 0x00 is walked as opcode 1 with note 60, then opcode 2 with operand 0, ending exactly at
  // offset 5.
  size_t row = 0;
  while (row < track.size()) {
    const uint8_t header = track[row];
    if (header == 0) {
      track.resize(row + 1);  // the end of the track
      return true;
    }
    const size_t end = row + (header & 31);
    // A header such as 0x20 has length 0 but is not the end byte; accepting it would keep the loop
    // at the same row forever.
    if ((header & 31) == 0 || end > track.size()) return false;
    for (size_t at = row + 1; at < end;) {
      const int op = translate_opcode(track[at], version);
      // Checked while still an int: a number above 255 would wrap in the cast below and could pass
      // for a valid opcode.
      if (op < 1 || op > OP_LAST) return false;
      track[at] = static_cast<uint8_t>(op);
      // The size goes by the translated number, because opcode_operand_size() knows the record's
      // numbering, not the file's.
      const size_t size = static_cast<size_t>(opcode_operand_size(op));
      if (at + 1 + size > end) return false;
      if (op == OP_NOTE && track[at + 1] >= MODULE_NOTES) return false;
      at += 1 + size;
    }
    row = end;
  }
  return false;  // no end byte
}

bool read_tracks(ModuleLoad& load, Numbers& n, int version) {
  Module& m = load.module;
  for (uint32_t t = 0; t < m.track_total; ++t) {
    const uint16_t length = n.u16();
    // Even an empty track has its end byte, so a length of 0 is an error.
    if (n.in.ran_out() || length == 0 || !n.in.can_read(length)) return load.fail(MODULE_ERR_TRACKS);
    const std::span<const uint8_t> bytes = n.in.bytes(length);
    std::vector<uint8_t> track(bytes.begin(), bytes.end());
    if (!translate_track(track, version)) return load.fail(MODULE_ERR_TRACKS);
    // A track of a single end byte is an empty track.
    m.tracks[t] = track.size() > 1 ? std::move(track) : ModuleTrack{};
  }
  return true;
}

// ---- The load ------------------------------------------------------------

bool read_old_samples(ModuleLoad& load, std::vector<OldSample>* samples) {
  ByteReader& in = load.in;
  Module& m = load.module;
  if (m.instrument_count > in.remaining() / 2) return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (!load.make_instruments()) return false;
  for (ModuleInstrument& ins : m.instruments)
    if (!read_old_instrument(in, ins, samples)) return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (samples->empty()) return load.fail(MODULE_ERR_SAMPLE_INFO);
  m.sample_count = static_cast<uint16_t>(samples->size());
  if (!load.make_samples()) return false;
  for (size_t i = 0; i < samples->size(); ++i) m.samples[i] = (*samples)[i].sample;
  // A separate pass, as the transpose belongs to the sample but the record expresses it in the
  // note map. With transpose -12, note 60 maps to 48, while note 5 gives -7 and so 255. NO_SAMPLE
  // is not below the list size and gives 255 too.
  for (ModuleInstrument& ins : m.instruments)
    for (int note = 0; note < MODULE_NOTES; ++note) {
      const uint16_t s = ins.note_sample[note];
      const int mapped = s < samples->size() ? note + (*samples)[s].transpose : -1;
      // A note the transpose moves off the record's notes has no sample.
      ins.note_map[note] = mapped >= 0 && mapped < MODULE_NOTES ? static_cast<uint8_t>(mapped) : 255;
    }
  // Has to follow the loop above, since it compares the finished note maps.
  drop_plain_instruments(m, *samples);
  return true;
}

bool read_new_samples(ModuleLoad& load, Numbers& n, const UniHeader& h) {
  Module& m = load.module;
  m.sample_count = h.samples;
  if (m.sample_count > 0) {
    if (m.sample_count > n.in.remaining() / 40) return load.fail(MODULE_ERR_SAMPLE_INFO);
    if (!load.make_samples()) return false;
    for (ModuleSample& s : m.samples) {
      UniSampleHeader sh;
      sh.read(n);
      if (n.in.ran_out()) return load.fail(MODULE_ERR_SAMPLE_INFO);
      sh.to_sample(s, h.version);
    }
  }
  // Without instruments, the sample count replaces the instrument count from the header.
  if (!(m.flags & MODULE_INSTRUMENTS)) {
    m.instrument_count = m.sample_count;
    return true;
  }
  if (m.instrument_count > n.in.remaining() / 40) return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (m.instrument_count == 0) return true;
  if (!load.make_instruments()) return false;
  for (ModuleInstrument& ins : m.instruments) {
    read_new_instrument(n, ins, h.version);
    if (n.in.ran_out()) return load.fail(MODULE_ERR_SAMPLE_INFO);
    // What the player indexes stays inside the record.
    for (int note = 0; note < MODULE_NOTES; ++note)
      if (ins.note_map[note] >= MODULE_NOTES) ins.note_map[note] = 255;
  }
  return true;
}

bool load_uni(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;
  UniHeader h;
  h.read(in);
  if (in.ran_out()) return load.fail(MODULE_ERR_HEADER);
  // The old header's position and panning tables have these fixed sizes, and a larger position
  // count would take the copy below past the end of its table.
  if (h.old() && (h.positions > OLD_POSITIONS || h.channels > OLD_CHANNELS))
    return load.fail(MODULE_ERR_HEADER);
  if (h.channels > MODULE_MAX_CHANNELS) return load.fail(MODULE_ERR_HEADER);
  h.to_module(m);
  Numbers n{in, !h.old()};

  if (!load.make_position_list(h.positions)) return false;
  if (h.old()) {
    for (int i = 0; i < h.positions; ++i) m.positions[i] = h.old_positions[i];
    for (int c = 0; c < OLD_CHANNELS; ++c) m.channel_panning[c] = h.old_pannings[c];
  } else {
    // The file holds positions, pannings and volumes in this order. A position is one byte in UN06
    // and two in APUN files.
    for (uint16_t& p : m.positions) p = h.version == 6 ? in.u8() : n.u16();
    for (int c = 0; c < h.channels; ++c) {
      const uint16_t pan = n.u16();
      m.channel_panning[c] = pan <= 255 ? pan : MODULE_PANNING_SURROUND;
    }
    for (int c = 0; c < h.channels; ++c) m.channel_volume[c] = std::min<uint8_t>(in.u8(), 64);
    if (in.ran_out()) return load.fail(MODULE_ERR_HEADER);
  }
  // An order that names no pattern becomes the pattern count, one past the last pattern: with 10
  // patterns, 255 becomes 10.
  for (uint16_t& p : m.positions) p = std::min(p, m.pattern_count);

  std::vector<OldSample> old_samples;
  // Both forms keep samples and instruments between the position data and the patterns, so this
  // has to run here for the reader to be in place.
  if (h.old() ? !read_old_samples(load, &old_samples) : !read_new_samples(load, n, h))
    return false;

  if (!load.make_pattern_tables()) return false;
  // Each pattern needs two bytes for its row count and two per channel: 100 patterns of 8 channels
  // take 100 x 9 x 2 = 1800 bytes. The 64-bit product cannot overflow.
  if (uint64_t{m.pattern_count} * (1 + m.channel_count) * 2 > in.remaining())
    return load.fail(MODULE_ERR_TRACKS);
  // The row counts of all patterns come first, then the track numbers pattern by pattern: with 8
  // channels, pattern 2 and channel 3 are entry 2 x 8 + 3 = 19.
  for (uint32_t p = 0; p < m.pattern_count; ++p) m.pattern_rows[p] = n.u16();
  for (uint32_t k = 0; k < uint32_t{m.pattern_count} * m.channel_count; ++k)
    m.pattern_tracks[k] = n.u16();
  if (uint64_t{m.track_total} * 2 > in.remaining()) return load.fail(MODULE_ERR_TRACKS);
  if (!load.make_track_table() || !read_tracks(load, n, h.version)) return false;
  // The data follows the tracks, in sample order.
  for (ModuleSample& s : m.samples) s.file_offset = 0;
  return true;
}

}  // namespace

// There is no init or cleanup, because the working state of a load lives in local variables of
// load_uni(). Both load_uni() and read_title() count on test() having accepted the version.
const ModuleLoader uni_loader = {
    "UNI", "APUN (APlayer) and UNI", nullptr, test, load_uni, nullptr, read_title, "uni",
};
