// Amiga Oktalyzer songs: "OKTASONG" and then IFF-style chunks (four-byte
// identifier, 32-bit big-endian length, body).  Pairs of channels may be
// split in two, patterns have their own row counts, and the sample bodies
// come one chunk each after the patterns.
#include <algorithm>
#include <string_view>
#include <vector>

#include "readers/modules/module_formats.h"

namespace {

constexpr size_t CHUNK_HEADER = 8;
constexpr size_t SAMPLE_HEADER = 32;
constexpr size_t CELL_BYTES = 4;
constexpr int MAX_POSITIONS = 128;  // the PATT chunk holds 128 entries
constexpr int NOTE_OFFSET = 35;     // note 1 is C of the module's fourth octave

// The chunks seen so far and where the sample bodies have got to.
struct OktProgress {
  bool cmod = false, samp = false, spee = false, slen = false, plen = false, patt = false;
  uint32_t patterns_read = 0;
  size_t next_body = 0;             // the next sample that may take an SBOD chunk
  std::vector<bool> has_body;       // the file gives the sample a length
};

bool test(ModuleLoad& load) { return magic_at(load.in, 0, "OKTASONG"); }

std::optional<std::string> read_title(ModuleLoad&) { return std::string(); }

// Pairs of channels: a pair whose flag is set plays as two channels.
void read_channels(ByteReader& chunk, Module& m) {
  static constexpr uint16_t PAIR_PANNING[4] = {0, 255, 255, 0};
  m.channel_count = 0;
  for (uint16_t pan : PAIR_PANNING) {
    const int channels = chunk.u16be() != 0 ? 2 : 1;
    for (int i = 0; i < channels; ++i) m.channel_panning[m.channel_count++] = pan;
  }
}

// A sample header of the SAMP chunk: name, length in bytes, loop start and
// length (bytes), volume.
struct OktSampleHeader {
  static constexpr size_t SIZE = SAMPLE_HEADER;

  std::span<const uint8_t> name;
  uint32_t length = 0;
  uint32_t loop_start = 0, loop_length = 0;
  uint8_t volume = 0;

  void read(ByteReader& in) {
    name = in.bytes(20);
    length = in.u32be();
    loop_start = in.u16be();
    loop_length = in.u16be();
    in.u8();
    volume = in.u8();
    in.skip(2);
  }

  // The last byte of the data is not played; a loop stays inside the rest.
  void to_sample(ModuleSample& s) const {
    s.name = copy_name(name, true);
    s.speed = 8363;
    if (length == 0) return;
    const uint32_t n = length - 1;
    const uint32_t start = std::min(loop_start, n);
    uint32_t loop = loop_length;
    if (start + loop > n) loop = n - start;
    if (loop < 2) loop = 0;
    s.length = n;
    s.loop_start = start;
    s.loop_end = start + loop;
    s.volume = std::min<uint8_t>(volume, 64);  // the player's range
    s.flags = SAMPLE_SIGNED | (loop != 0 ? SAMPLE_LOOP : 0);
  }
};

bool read_samples(ModuleLoad& load, ByteReader& chunk, uint32_t length, OktProgress& seen) {
  Module& m = load.module;
  const uint32_t count = length / SAMPLE_HEADER;
  if (count > 0xFFFF || !chunk.can_read(size_t{count} * OktSampleHeader::SIZE))
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  m.sample_count = m.instrument_count = static_cast<uint16_t>(count);
  if (!load.make_samples()) return false;
  seen.has_body.assign(count, false);
  for (uint32_t i = 0; i < count; ++i) {
    OktSampleHeader h;
    h.read(chunk);
    h.to_sample(m.samples[i]);
    seen.has_body[i] = h.length != 0;
  }
  return true;
}

void convert_cell(ModuleLoad& load, const uint8_t* cell) {
  const int note = cell[0], instrument = cell[1], effect = cell[2], p = cell[3];
  // Notes past the module's range are dropped; instruments are checked by the player.
  if (note != 0 && note + NOTE_OFFSET < MODULE_NOTES) {
    load.trackbuf_op(OP_NOTE, note + NOTE_OFFSET);
    load.trackbuf_op(OP_INSTRUMENT, instrument);
  }
  switch (effect) {
    case 1: load.trackbuf_pt_effect(0x1, p); break;
    case 2: load.trackbuf_pt_effect(0x2, p); break;
    case 10: load.trackbuf_pt_effect(0x0, p); break;
    case 25: load.trackbuf_pt_effect(0xB, p); break;
    case 27: load.trackbuf_byte(OP_KEY_OFF); break;
    case 28: load.trackbuf_pt_effect(0xF, p); break;
    case 31:  // volume: set, slides, fine slides
      if (p <= 64) load.trackbuf_pt_effect(0xC, p);
      else if (p <= 80) load.trackbuf_op(OP_XM_VOLUME_SLIDE, p - 64);
      else if (p <= 96) load.trackbuf_op(OP_XM_VOLUME_SLIDE, (p - 80) << 4);
      else if (p <= 112) load.trackbuf_op(OP_XM_FINE_VOLUME_DOWN, p - 96);
      else if (p <= 128) load.trackbuf_op(OP_XM_FINE_VOLUME_UP, p - 112);
      break;
    default: break;
  }
}

bool read_pattern(ModuleLoad& load, ByteReader& chunk, ByteReader& rest, OktProgress& seen) {
  Module& m = load.module;
  if (!seen.slen || !seen.cmod || seen.patterns_read >= m.pattern_count)
    return load.fail(MODULE_ERR_HEADER);
  if (seen.patterns_read == 0) {
    // Every pattern is a chunk header and a row count at the least.
    if (uint64_t{m.pattern_count} * (CHUNK_HEADER + 2) > rest.remaining() + CHUNK_HEADER)
      return load.fail(MODULE_ERR_HEADER);
    const uint32_t tracks = uint32_t{m.channel_count} * m.pattern_count;
    if (tracks > 0xFFFF) return load.fail(MODULE_ERR_HEADER);
    m.track_total = static_cast<uint16_t>(tracks);
    if (!load.make_track_table() || !load.make_pattern_tables()) return false;
  }
  const uint32_t p = seen.patterns_read++;
  const uint16_t rows = chunk.u16be();
  const size_t stride = size_t{m.channel_count} * CELL_BYTES;
  if (chunk.ran_out() || !chunk.can_read(rows * stride)) return load.fail(MODULE_ERR_PATTERNS);
  m.pattern_rows[p] = rows;
  const std::span<const uint8_t> cells = chunk.bytes(rows * stride);
  for (int c = 0; c < m.channel_count; ++c) {
    load.trackbuf_reset();
    for (size_t r = 0; r < rows; ++r) {
      convert_cell(load, cells.data() + r * stride + size_t(c) * CELL_BYTES);
      load.trackbuf_end_row();
    }
    if (!load.store_track(p * m.channel_count + c)) return load.fail(MODULE_ERR_PATTERNS);
  }
  return true;
}

// The body goes to the next sample the file gives a length, in order.
bool place_sample_body(ModuleLoad& load, size_t position, uint32_t length, OktProgress& seen) {
  if (!seen.samp) return load.fail(MODULE_ERR_HEADER);
  while (seen.next_body < seen.has_body.size() && !seen.has_body[seen.next_body]) ++seen.next_body;
  if (seen.next_body >= seen.has_body.size()) return load.fail(MODULE_ERR_HEADER);
  ModuleSample& s = load.module.samples[seen.next_body++];
  s.file_offset = static_cast<uint32_t>(position);
  // The data ends with its chunk: what follows is the next chunk, not sound.
  s.length = std::min(s.length, length);
  return true;
}

bool once(bool& seen, ModuleLoad& load) {
  if (seen) return load.fail(MODULE_ERR_HEADER);
  seen = true;
  return true;
}

bool load_okt(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;
  m.name.clear();
  m.format_name = "Amiga Oktalyzer";
  m.restart_position = 0;
  m.position_count = 0;
  m.initial_speed = 6;
  m.initial_tempo = 125;
  if (in.size() > UINT32_MAX) return load.fail(MODULE_ERR_HEADER);  // offsets are 32-bit

  OktProgress seen;
  in.seek(8);
  while (in.can_read(CHUNK_HEADER)) {
    const std::span<const uint8_t> id_bytes = in.bytes(4);
    const std::string_view id(reinterpret_cast<const char*>(id_bytes.data()), 4);
    const uint32_t length = in.u32be();
    const size_t body = in.position();
    // A chunk's fields are read on from its body, bounded by the file only,
    // with an end-of-data mark of their own.
    ByteReader chunk(in.rest());
    bool ok = true;
    if (id == "CMOD") {
      ok = once(seen.cmod, load);
      if (ok) read_channels(chunk, m);
    } else if (id == "SAMP") {
      ok = once(seen.samp, load) && read_samples(load, chunk, length, seen);
    } else if (id == "SPEE") {
      ok = once(seen.spee, load);
      m.initial_speed = static_cast<uint8_t>(chunk.u16be());
    } else if (id == "SLEN") {
      ok = once(seen.slen, load);
      m.pattern_count = chunk.u16be();
    } else if (id == "PLEN") {
      ok = once(seen.plen, load);
      // Positions beyond the 128 of the PATT chunk cannot be given.
      m.position_count = std::min<uint16_t>(chunk.u16be(), MAX_POSITIONS);
    } else if (id == "PATT") {
      ok = seen.plen ? once(seen.patt, load) : load.fail(MODULE_ERR_HEADER);
      if (ok) ok = load.make_position_list(m.position_count);
      for (int i = 0; ok && i < m.position_count; ++i) m.positions[i] = chunk.u8();
    } else if (id == "PBOD") {
      ok = read_pattern(load, chunk, in, seen);
    } else if (id == "SBOD") {
      ok = place_sample_body(load, body, length, seen);
    }
    if (!ok) return false;
    if (!in.seek(body + size_t{length})) break;
  }

  if (!seen.cmod || !seen.samp || !seen.patt || !seen.slen || !seen.plen ||
      seen.patterns_read != m.pattern_count)
    return load.fail(MODULE_ERR_HEADER);
  // A position on a pattern the file lacks plays the empty pattern behind the last.
  for (int i = 0; i < m.position_count; ++i)
    if (m.positions[i] > m.pattern_count) m.positions[i] = m.pattern_count;
  return true;
}

}  // namespace

const ModuleLoader okt_loader = {
    "OKT", "OKT (Amiga Oktalyzer)", nullptr, test, load_okt, nullptr, read_title,
    "okt okta",
};
