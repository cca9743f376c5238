// MOD files with 31 samples: a four-byte signature at 1080 ("M.K." and the
// variants of the other trackers, which tell the channel count), or the
// Soundtracker 2.6 and Ice Tracker files, whose signature at 1464 follows a
// table of four track numbers per position instead of an order list.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "readers/modules/mod_common.h"
#include "readers/modules/module_formats.h"

namespace {

constexpr int SAMPLES = 31;
constexpr size_t SIGNATURE_OFFSET = 1080;
constexpr size_t TRACKED_SIGNATURE_OFFSET = 1464;

enum Layout : uint8_t {
  LAYOUT_PLAIN,
  LAYOUT_PAIRS,          // Startrekker FLT8: an 8-channel pattern is two 4-channel blocks
  LAYOUT_AFTER_4,        // Digital Tracker: 4 more bytes follow the signature
  LAYOUT_TRACKS,         // Soundtracker 2.6 / Ice Tracker: tracks named per position
};

struct Family {
  const char* signature;  // '#' stands for a digit of the channel count
  uint8_t channels;       // 0: the digits give it
  const char* format_name;
  Layout layout;
};

constexpr Family FAMILIES[] = {
    {"M.K.", 4, "Protracker", LAYOUT_PLAIN},
    {"M!K!", 4, "Protracker", LAYOUT_PLAIN},
    {"M&K!", 4, "Noisetracker", LAYOUT_PLAIN},
    {"N.T.", 4, "Noisetracker", LAYOUT_PLAIN},
    {"FLT4", 4, "Startracker", LAYOUT_PLAIN},
    {"FLT8", 8, "Startracker", LAYOUT_PAIRS},
    {"EXO4", 4, "Startracker", LAYOUT_PLAIN},
    {"EXO8", 8, "Startracker", LAYOUT_PAIRS},
    {"FEST", 4, "His Master's Noise", LAYOUT_PLAIN},
    {"NSMS", 4, "Unknown tracker", LAYOUT_PLAIN},
    {"LARD", 4, "Unknown tracker", LAYOUT_PLAIN},
    {"CD81", 8, "Oktalyzer", LAYOUT_PLAIN},
    {"CD61", 6, "Octalyser", LAYOUT_PLAIN},
    {"OKTA", 8, "Oktalyzer", LAYOUT_PLAIN},
    {"OCTA", 8, "Oktalyzer", LAYOUT_PLAIN},
    {"FA04", 4, "Digital Tracker", LAYOUT_AFTER_4},
    {"FA06", 6, "Digital Tracker", LAYOUT_AFTER_4},
    {"FA08", 8, "Digital Tracker", LAYOUT_AFTER_4},
    {"TDZ1", 1, "TakeTracker", LAYOUT_PLAIN},
    {"TDZ2", 2, "TakeTracker", LAYOUT_PLAIN},
    {"TDZ3", 3, "TakeTracker", LAYOUT_PLAIN},
    {"#CHN", 0, "Fasttracker", LAYOUT_PLAIN},
    {"##CH", 0, "Fasttracker", LAYOUT_PLAIN},
    {"##CN", 0, "TakeTracker", LAYOUT_PLAIN},
    {"MTN", 4, "Soundtracker 2.6", LAYOUT_TRACKS},  // with its zero byte
    {"IT10", 4, "Ice Tracker", LAYOUT_TRACKS},
};

bool fasttracker(const Family& f) { return std::strcmp(f.format_name, "Fasttracker") == 0; }

// The channel count the signature gives for its family, 0 when it is not
// one of them.
int channels_of(const Family& f, std::span<const uint8_t> magic) {
  int digits = 0;
  for (int i = 0; i < 4; ++i) {
    const char want = f.signature[i];  // the zero at the end of "MTN" matches too
    if (want == '#') {
      if (!std::isdigit(magic[i])) return 0;
      digits = digits * 10 + (magic[i] - '0');
    } else if (magic[i] != static_cast<uint8_t>(want)) {
      return 0;
    }
  }
  if (f.channels) return f.channels;
  // "#CHN" counts 1..9, "##CH" and "##CN" 10 and more, within the record.
  const bool two = f.signature[1] == '#';
  if (two ? digits < 10 : digits < 1) return 0;
  return digits <= MODULE_MAX_CHANNELS ? digits : 0;
}

// test_result: the family's row and, above it, its channel count.
int family_result(int row, int channels) { return channels << 8 | row; }
const Family& family_of(int result) { return FAMILIES[result & 0xFF]; }
int channels_of_result(int result) { return result >> 8; }

bool test(ModuleLoad& load) {
  for (size_t offset : {SIGNATURE_OFFSET, TRACKED_SIGNATURE_OFFSET}) {
    ByteReader at = load.in;
    if (!at.seek(offset) || !at.can_read(4)) return false;
    const std::span<const uint8_t> magic = at.bytes(4);
    for (size_t row = 0; row < std::size(FAMILIES); ++row) {
      const Family& f = FAMILIES[row];
      if ((f.layout == LAYOUT_TRACKS) != (offset == TRACKED_SIGNATURE_OFFSET)) continue;
      if (const int channels = channels_of(f, magic)) {
        load.test_result = family_result(static_cast<int>(row), channels);
        return true;
      }
    }
  }
  return false;
}

void convert_cell(ModuleLoad& load, const ModCell& cell) {
  const int instrument = (cell.b0 & 0x10) | (cell.b2 >> 4);
  int effect = cell.effect();
  int parameter = cell.parameter();
  const int note = cell.period() ? mod_note_of_period(cell.period()) : 0;

  // An instrument number alone sets its sample's volume; ProTracker also
  // changes the sample at the end of the sounding loop (the player's rule).
  if (instrument) load.trackbuf_op(OP_INSTRUMENT, instrument - 1);
  if (note) load.trackbuf_op(OP_NOTE, note + 23);

  mod_adjust_effect(effect, parameter);
  // Slides by 0 do nothing; a tone portamento of 0 goes on at its last speed.
  if ((effect == 1 || effect == 2) && parameter == 0) effect = 0;
  load.trackbuf_pt_effect(effect, parameter);
}

// Title, sample headers, song length and the byte after it.
struct ModFileHeader {
  static constexpr size_t SIZE = 20 + SAMPLES * ModSampleHeader::SIZE + 2;

  std::array<uint8_t, 20> title{};
  std::array<ModSampleHeader, SAMPLES> samples;
  uint8_t song_length = 0;
  uint8_t second = 0;  // restart byte, or the track count of tracked layouts

  void read(ByteReader& in) {
    in.read(title.data(), title.size());
    for (ModSampleHeader& h : samples) h.read(in);
    song_length = in.u8();
    second = in.u8();
  }

  // Name, speed and tempo, channels and the samples' headers.
  bool to_module(ModuleLoad& load, const Family& family, int channels) const {
    Module& m = load.module;
    m.channel_count = static_cast<uint8_t>(channels);
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.restart_position = 0;
    m.name = copy_name(title, true);
    m.sample_count = m.instrument_count = SAMPLES;
    if (!load.make_samples()) return false;
    bool any_16bit = false;
    for (int i = 0; i < SAMPLES; ++i) {
      const ModSampleHeader& h = samples[i];
      ModuleSample& s = m.samples[i];
      h.to_sample(s, false, 1);
      // Volumes above 64 are out of the player's range.
      s.volume = static_cast<uint8_t>(std::min(h.volume & 0x7F, 64));
      if (fasttracker(family) && (h.volume & 0x80)) {
        s.flags |= SAMPLE_16BIT;
        any_16bit = true;
      }
    }
    m.format_name = any_16bit ? "Imago Orpheus (MOD format)" : family.format_name;
    return true;
  }
};

// Soundtracker 2.6 and Ice Tracker: each position plays its own pattern,
// made of the four tracks it names (64 rows of one channel each).
bool load_tracked(ModuleLoad& load, const ModFileHeader& h) {
  ByteReader& in = load.in;
  Module& m = load.module;
  uint8_t table[MOD_ORDERS][4];
  in.read(table, sizeof table);
  in.skip(4);  // the signature
  if (load.ran_out(MODULE_ERR_HEADER)) return false;

  const int positions = std::clamp<int>(h.song_length, 1, MOD_ORDERS);
  const int stored = h.second;
  m.pattern_count = static_cast<uint16_t>(positions);
  m.track_total = static_cast<uint16_t>(stored + 1);  // the last one stays empty
  if (!load.make_position_list(static_cast<uint32_t>(positions)) ||
      !load.make_pattern_tables() || !load.make_track_table())
    return false;
  for (int p = 0; p < positions; ++p) {
    m.positions[p] = static_cast<uint16_t>(p);
    for (int c = 0; c < 4; ++c)
      m.pattern_tracks[p * 4 + c] = static_cast<uint16_t>(table[p][c] < stored ? table[p][c] : stored);
  }
  int whole = 0;
  for (int t = 0; t < stored; ++t) {
    if (in.can_read(MOD_ROWS * ModCell::SIZE)) ++whole;
    load.trackbuf_reset();
    for (int row = 0; row < MOD_ROWS; ++row) {
      ModCell cell;
      if (in.can_read(ModCell::SIZE)) cell.read(in);
      convert_cell(load, cell);
      load.trackbuf_end_row();
    }
    if (!load.store_track(static_cast<uint32_t>(t))) return false;
  }
  load.trackbuf_reset();
  for (int row = 0; row < MOD_ROWS; ++row) load.trackbuf_end_row();
  if (!load.store_track(static_cast<uint32_t>(stored))) return false;
  if (whole < stored) load.warn("the file holds %d of its %d tracks", whole, stored);
  return true;
}

bool load_mod(ModuleLoad& load, bool curious) {
  ByteReader& in = load.in;
  const Family& family = family_of(load.test_result);
  const int channels = channels_of_result(load.test_result);
  if (channels < 1 || channels > MODULE_MAX_CHANNELS) return load.fail(MODULE_ERR_HEADER);

  ModFileHeader h;
  if (!in.can_read(ModFileHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  if (!h.to_module(load, family, channels)) return false;
  if (family.layout == LAYOUT_TRACKS) {
    if (!load_tracked(load, h)) return false;
  } else {
    uint8_t orders[MOD_ORDERS];
    in.read(orders, sizeof orders);
    in.skip(family.layout == LAYOUT_AFTER_4 ? 8 : 4);  // the signature (and 4 bytes more)
    if (load.ran_out(MODULE_ERR_HEADER)) return false;
    const bool pairs = family.layout == LAYOUT_PAIRS;
    const uint64_t pattern_bytes = uint64_t{MOD_ROWS} * channels * ModCell::SIZE;
    if (!mod_make_positions(load, h.song_length, std::span<const uint8_t, 128>(orders), curious,
                            pairs ? 1 : 0, pattern_bytes, mod_sample_bytes(h.samples)) ||
        !mod_read_patterns(load, convert_cell, pairs))
      return false;
  }
  mod_place_sample_data(load);
  return true;
}

}  // namespace

const ModuleLoader mod31_loader = {
    "Standard module", "MOD (31 instruments)", nullptr, test, load_mod, nullptr, mod_read_title,
    "mod nst",
};
