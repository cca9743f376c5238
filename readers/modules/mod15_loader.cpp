// The older MOD files with 15 samples and no signature (Soundtracker and
// Ultimate Soundtracker), recognised by how plausible their header is.
// Ultimate Soundtracker files keep loop starts in bytes and know fewer
// effects; the test tells them apart and leaves its verdict in test_result.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "readers/modules/mod_common.h"
#include "readers/modules/module_formats.h"

namespace {

constexpr int SAMPLES = 15;
constexpr int CHANNELS = 4;

// Title, 15 sample headers, song length, restart byte and orders.
struct Mod15Header {
  static constexpr size_t SIZE = 20 + SAMPLES * ModSampleHeader::SIZE + 2 + MOD_ORDERS;

  std::array<uint8_t, 20> title{};
  ModSampleHeader samples[SAMPLES];
  int song_length = 0;
  int restart = 0;
  std::array<uint8_t, MOD_ORDERS> orders{};

  void read(ByteReader& in) {
    in.read(title.data(), title.size());
    for (ModSampleHeader& s : samples) s.read(in);
    song_length = in.u8();
    restart = in.u8();
    in.read(orders.data(), orders.size());
  }
  int patterns() const {
    return 1 + *std::max_element(orders.begin(), orders.begin() + song_length);
  }
};

// A text field up to its first zero byte holds no control bytes (what
// editors leave behind that zero is not looked at).  `lowest` is the
// smallest byte allowed.
bool plausible_text(std::span<const uint8_t> field, uint8_t lowest) {
  for (uint8_t b : field) {
    if (b == 0) return true;
    if (b < lowest || b == 127) return false;
  }
  return true;
}

bool starts_with(std::span<const uint8_t> bytes, const char* text) {
  const size_t n = std::strlen(text);
  return bytes.size() >= n && std::memcmp(bytes.data(), text, n) == 0;
}

// Whether the file can be a 15-sample module: texts without control
// bytes, volumes and finetunes in range, a song of 1..128 positions of the
// 64 patterns the format knows, and patterns whose cells hold periods of
// the note table (or none) and sample numbers below 16.  Real files of
// these trackers pass; random data, text and other formats do not.
bool plausible(ByteReader& in, const Mod15Header& h) {
  if (in.ran_out()) return false;
  if (!plausible_text(h.title, 32) || starts_with(h.title, "CAKEWALK") ||
      starts_with(h.title, "SZDD"))
    return false;
  for (const ModSampleHeader& s : h.samples)
    if (!plausible_text(std::span<const uint8_t>(s.name.data(), 20), 14) || s.finetune > 15 ||
        s.volume > 64 || s.length > 32768)
      return false;
  if (h.song_length < 1 || h.song_length > MOD_ORDERS) return false;
  for (int i = 0; i < h.song_length; ++i)
    if (h.orders[i] > 63) return false;

  // Every cell of the song's patterns, as far as the file holds them; the
  // first pattern at least must be there.
  const size_t cells = std::min<size_t>(size_t{64} * 4 * h.patterns(), in.remaining() / 4);
  if (cells < 64 * 4) return false;
  size_t odd = 0;
  for (size_t k = 0; k < cells; ++k) {
    ModCell c;
    c.read(in);
    if ((c.b0 & 0xF0) != 0 || (c.period() != 0 && (c.period() < 14 || c.period() > 1712))) ++odd;
  }
  return odd * 64 <= cells;  // a few damaged cells, no more
}

// 1 when the file looks like an Ultimate Soundtracker file, 0 when not.
// The reader is at the first pattern.
int ultimate_mark(ByteReader& in, const Mod15Header& h) {
  int mark = 0;
  for (const ModSampleHeader& s : h.samples) {
    if (s.name[0] == 's') {
      if (!starts_with(s.name, "st-")) mark = 1;
    } else if (!std::isdigit(s.name[0])) {
      mark = 1;
    }
    if (s.length > 4999 || s.loop_start > 9999) mark = 0;
    const uint32_t loop_end = uint32_t{s.loop_start} + s.loop_length;
    if (loop_end > s.length && loop_end < 2u * s.length) return 1;
  }

  // The first effects used tell the trackers apart.
  for (int cell = 0; cell < h.patterns() * MOD_ROWS * CHANNELS && in.can_read(4); ++cell) {
    ModCell c;
    c.read(in);
    if (c.b2 == 1) {
      if (c.b3 > 31) return 1;
      if (c.b3 < 3) return 0;
    } else if (c.b2 == 2) {
      return c.b3 > 31 ? 1 : 0;
    } else if (c.b2 == 3) {
      if (c.b3 != 0) return 0;
    } else {
      return 0;
    }
  }
  return mark;
}

bool test(ModuleLoad& load) {
  ByteReader& in = load.in;
  if (!in.can_read(Mod15Header::SIZE)) return false;
  Mod15Header h;
  h.read(in);
  const size_t patterns = in.position();
  if (!plausible(in, h)) return false;
  in.seek(patterns);
  load.test_result = ultimate_mark(in, h);
  return true;
}

void convert_cell(ModuleLoad& load, const ModCell& cell) {
  const bool ultimate = load.test_result == 1;
  // Four bits give at most 15, so the index below stays within the 15 samples.
  const int instrument = cell.b2 >> 4;
  int effect = cell.effect();
  int parameter = cell.parameter();
  const int note = cell.period() ? mod_note_of_period(cell.period()) : 0;

  if (instrument) {
    const ModuleSample& s = load.module.samples[instrument - 1];
    // Naming an empty sample silences the channel. A volume effect in the same cell is dropped, as
    // it would undo that.
    if (s.length == 0) {
      load.trackbuf_pt_effect(0xC, 0);
      if (effect == 0xC) effect = parameter = 0;
    } else if (note || effect || parameter) {
      load.trackbuf_op(OP_INSTRUMENT, instrument - 1);
    } else {
      // An instrument number alone only restores the sample's own volume.
      load.trackbuf_pt_effect(0xC, s.volume & 0x7F);
    }
  }
  if (note) load.trackbuf_op(OP_NOTE, note + 23);

  mod_adjust_effect(effect, parameter);
  if (ultimate) {
    // Ultimate Soundtracker: 1 is the arpeggio, 2 the pitch slides.
    switch (effect) {
      case 0: case 3:
        break;
      case 1:
        load.trackbuf_pt_effect(0, parameter);
        break;
      case 2:
        if (parameter & 0x0F) load.trackbuf_pt_effect(1, parameter & 0x0F);
        if (parameter >> 2) load.trackbuf_pt_effect(2, parameter >> 2);
        break;
      default:
        load.trackbuf_pt_effect(effect, parameter);
    }
    return;
  }
  if (effect >= 1 && effect <= 3 && parameter == 0) effect = 0;
  load.trackbuf_pt_effect(effect, parameter);
}

bool load_mod15(ModuleLoad& load, bool curious) {
  ByteReader& in = load.in;
  Module& m = load.module;
  Mod15Header h;
  if (!in.can_read(Mod15Header::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  const bool ultimate = load.test_result == 1;

  m.format_name = ultimate ? "Ultimate Soundtracker" : "Soundtracker";
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.channel_count = CHANNELS;
  m.name = copy_name(h.title, true);

  const uint64_t pattern_bytes = uint64_t{MOD_ROWS} * CHANNELS * ModCell::SIZE;
  if (!mod_make_positions(load, h.song_length, h.orders, curious, 0, pattern_bytes,
                          mod_sample_bytes(h.samples)))
    return false;

  m.sample_count = m.instrument_count = SAMPLES;
  if (!load.make_samples()) return false;
  for (int i = 0; i < SAMPLES; ++i) {
    const ModSampleHeader& sh = h.samples[i];
    ModuleSample& s = m.samples[i];
    sh.to_sample(s, ultimate, 2);
    s.volume = sh.volume;  // the test accepted only volumes up to 64
    if (ultimate) s.flags |= SAMPLE_FROM_LOOP_START;
  }
  if (!mod_read_patterns(load, convert_cell)) return false;
  mod_place_sample_data(load);
  return true;
}

}  // namespace

const ModuleLoader mod15_loader = {
    "15-instrument module", "MOD (15 instruments)", nullptr, test, load_mod15, nullptr,
    mod_read_title,
    "mod stk m15",
};
