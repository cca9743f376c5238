/*
 * Reads sample headers and packed patterns of the S3M layout and turns Scream Tracker 2 commands
 * into opcodes. Headers become ModuleSample entries that only record where the data lies; no
 * sample data is read here. scream_check_sample_data works on those entries, so lengths, offsets
 * and flags must be set before it runs. Failures are recorded in the ModuleLoad and reported as
 * false.
 */
#include "readers/modules/scream_common.h"

#include <algorithm>
#include <cstring>

namespace {

struct Tracker {
  // Eight characters and the terminating 0; only the eight are compared.
  char signature[9];
  const char* name;
};

constexpr Tracker TRACKERS[] = {
    {"!Scream!", "Screamtracker 2"},
    {"BMOD2STM", "Converted by MOD2STM (STM format)"},
    {"WUZAMOD!", "Wuzamod (STM format)"},
};

}  // namespace

// The reads follow the 80-byte layout in order, reserved bytes included, so dropping or moving one
// shifts every later field.
void ScreamSampleHeader::read(ByteReader& in) {
  type = in.u8();
  in.read(file_name.data(), file_name.size());
  // The high byte is stored ahead of the low word: 1 and 0x0200 give paragraph 0x10200, file
  // offset 0x102000.
  const uint32_t high = in.u8();
  data_paragraph = (high << 16) | in.u16le();
  length = in.u32le();
  loop_begin = in.u32le();
  loop_end = in.u32le();
  volume = in.u8();
  in.u8();  // reserved
  packing = in.u8();
  flags = in.u8();
  c2_speed = in.u32le();
  in.skip(12);  // reserved
  in.read(name.data(), name.size());
  in.read(tag.data(), tag.size());
}

namespace {

constexpr uint8_t PACKING_ADPCM = 4;  // ModPlug's 4-bit packing of 8-bit data

// STX headers take a path of their own with scaled speed and stricter loop checks; both S3M styles
// share the rest and differ only in the signed flag.
void to_sample(const ScreamSampleHeader& h, ModuleSample& s, ScreamSampleStyle style) {
  s.file_offset = h.data_offset();
  s.volume = std::min<uint8_t>(h.volume, 64);
  if (style == ScreamSampleStyle::STX) {
    s.name = copy_name(h.name, true);
    // Multiplied in 64 bits, as a 32-bit speed times 8363 can overflow; 8448 becomes 8363.
    s.speed = static_cast<int32_t>(uint64_t{h.c2_speed} * 8363 / 8448);
    s.length = h.length;
    s.loop_start = h.loop_begin;
    s.loop_end = h.loop_end;
    s.flags = SAMPLE_SIGNED;
    // Runs before the end is limited, so a loop that starts at or past the end of the data is
    // dropped whole.
    if (s.length <= s.loop_start) s.loop_start = s.loop_end = 0;
    if ((h.flags & 1) && s.loop_start != s.loop_end) {
      s.flags |= SAMPLE_LOOP;
      s.loop_end = std::min(s.loop_end, s.length);
    }
    if (h.flags & 4) s.flags |= SAMPLE_16BIT;
    return;
  }
  s.name = copy_name(h.name, false);
  s.speed = static_cast<int32_t>(h.c2_speed);
  s.length = h.tagged() ? h.length : 0;  // AdLib instruments have no data
  s.loop_start = std::min(h.loop_begin, h.length);
  s.loop_end = std::min(h.loop_end, h.length);
  s.flags = 0;
  if (h.flags & 1) s.flags |= SAMPLE_LOOP;
  if (h.flags & 2) s.flags |= SAMPLE_PLANAR;  // stereo: the left channel's frames, then the right's
  if (h.flags & 4) s.flags |= SAMPLE_16BIT;
  if (style == ScreamSampleStyle::S3M_SIGNED) s.flags |= SAMPLE_SIGNED;
  // Must stay last among the flags: it replaces the format bits set above with the ADPCM one
  // alone.
  if (h.packing == PACKING_ADPCM && !(h.flags & 4)) s.flags = (s.flags & ~SAMPLE_FORMAT_BITS) | SAMPLE_ADPCM;
}

}  // namespace

bool scream_read_samples(ModuleLoad& load, std::span<const uint16_t> pointers,
                         ScreamSampleStyle style) {
  ByteReader& in = load.in;
  Module& m = load.module;
  if (!load.make_samples()) return false;
  // Samples beyond the last pointer keep the values make_samples gave them.
  for (size_t i = 0; i < m.samples.size() && i < pointers.size(); ++i) {
    ScreamSampleHeader h;
    in.seek(scream_paragraph(pointers[i]));
    h.read(in);
    if (load.ran_out(MODULE_ERR_SAMPLE_INFO)) return false;
    to_sample(h, m.samples[i], style);
  }
  return true;
}

bool ScreamPatternReader::read(ModuleLoad& load, ScreamPattern& pattern) {
  ByteReader& in = load.in;
  // The caller may reuse one pattern, so cells of the previous reading must not show through.
  for (auto& row : pattern.cells) row.fill(ScreamCell{});
  pattern.channels_with_entries = 0;
  for (auto& row : pattern.cells) {
    const size_t start = in.position();
    for (;;) {
      const uint8_t what = in.u8();
      if (what == 0 || in.ran_out()) break;
      // For example 0x63 names channel 3, followed by note, instrument and volume, with no
      // command. A second entry for the same channel overwrites just the fields it gives.
      const int channel = what & 31;
      ScreamCell& cell = row[channel];
      pattern.channels_with_entries |= uint32_t{1} << channel;
      if (what & 0x20) {
        cell.note = in.u8();
        cell.instrument = in.u8();
      }
      if (what & 0x40) cell.volume = in.u8();
      if (what & 0x80) {
        cell.command = in.u8();
        cell.value = in.u8();
      }
      // A row longer than what is left to spend ends the reading here.
      if (in.position() - start > allowance_) break;
    }
    // Includes the row's end byte, so even an empty row costs 1. The check below keeps the
    // subtraction from going under zero.
    const size_t used = in.position() - start;
    if (in.ran_out() || used > allowance_) return load.fail(MODULE_ERR_PATTERNS);
    allowance_ -= used;
  }
  return true;
}

int scream_note(uint8_t octave_semitone, int offset) {
  // 0x4B with offset 0 gives 4 * 12 + 11 = 59; with offset 24 it gives 83.
  const int note = (octave_semitone >> 4) * 12 + (octave_semitone & 15) + offset;
  return note < MODULE_NOTES ? note : -1;
}

bool scream_check_sample_data(ModuleLoad& load) {
  const uint64_t file_size = load.in.size();
  uint64_t claimed = 0;
  for (const ModuleSample& s : load.module.samples) {
    if (s.length == 0) continue;
    const uint64_t bytes = uint64_t{s.length} * (s.flags & SAMPLE_16BIT ? 2 : 1);
    // An offset at or past the end of the file holds nothing; testing it first keeps the unsigned
    // subtraction from wrapping.
    const uint64_t held = s.file_offset < file_size ? file_size - s.file_offset : 0;
    claimed += std::min(bytes, held);
  }
  // In a file of 1000 bytes, three samples of 800 bytes that all start at offset 200 claim 2400
  // and fail.
  if (claimed > 2 * file_size) return load.fail(MODULE_ERR_SAMPLE_INFO);
  return true;
}

const char* stm_tracker_name(std::span<const uint8_t> signature) {
  if (signature.size() < 8) return nullptr;
  for (const Tracker& t : TRACKERS)
    if (std::memcmp(signature.data(), t.signature, 8) == 0) return t.name;
  return nullptr;
}

void stm_translate_command(ModuleLoad& load, int command, int p) {
  switch (command) {
    case 0:
      if (p != 0) load.trackbuf_pt_effect(0, p);
      break;
    // The speed is in the high nibble: 0x60 sets speed 6.
    case 1: load.trackbuf_pt_effect(0xF, p >> 4); break;                        // A: speed
    case 2: load.trackbuf_pt_effect(0xB, p); break;                             // B: jump
    // The row is written as two decimal digits, one a nibble: 0x12 means 12, not 18.
    case 3: load.trackbuf_pt_effect(0xD, (p >> 4) * 10 + (p & 15)); break;      // C: break
    case 4: load.trackbuf_op(OP_S3M_VOLUME_SLIDE, p); break;                    // D
    case 5: load.trackbuf_op(OP_S3M_PORTA_DOWN, p); break;                      // E
    case 6: load.trackbuf_op(OP_S3M_PORTA_UP, p); break;                        // F
    case 7: load.trackbuf_pt_effect(3, p); break;                               // G
    case 8: load.trackbuf_pt_effect(4, p); break;                               // H
    case 9: load.trackbuf_op(OP_S3M_TREMOR, p); break;                          // I
    case 10: load.trackbuf_pt_effect(0, p); break;                              // J
    case 11:                                                                    // K
      // The parameter belongs to the volume slide alone; the vibrato gets 0, which in ProTracker
      // continues with its last settings. L does the same with the tone portamento.
      load.trackbuf_pt_effect(4, 0);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, p);
      break;
    case 12:                                                                    // L
      load.trackbuf_pt_effect(3, 0);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, p);
      break;
    default:
      break;
  }
}
