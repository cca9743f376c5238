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

constexpr int kSamples = 15;
constexpr int kChannels = 4;

struct Header {
  std::array<uint8_t, 20> title{};
  ModSampleHeader samples[kSamples];
  int song_length = 0;
  int restart = 0;
  std::array<uint8_t, MOD_ORDERS> orders{};
};

// Zero bytes end a text field: nothing but zero bytes may follow the first.
bool zero_padded(std::span<const uint8_t> field) {
  const auto nul = std::find(field.begin(), field.end(), 0);
  return std::all_of(nul, field.end(), [](uint8_t b) { return b == 0; });
}

bool read_header(ByteReader& in, Header& h) {
  in.read(h.title.data(), h.title.size());
  if (!std::all_of(h.title.begin(), h.title.end(),
                   [](uint8_t b) { return b == 0 || (b >= 32 && b <= 127); }) ||
      !zero_padded(h.title))
    return false;
  for (ModSampleHeader& s : h.samples) {
    s.read(in);
    const std::span<const uint8_t> name(s.name.data(), 20);
    if (!std::all_of(name.begin(), name.end(),
                     [](uint8_t b) { return b == 0 || (b >= 14 && b <= 127); }) ||
        !zero_padded(name) || s.finetune > 15)
      return false;
  }
  h.song_length = in.u8();
  h.restart = in.u8();
  if (h.song_length < 1 || h.song_length > 128) return false;
  const bool odd_restart = h.restart != 106 && (h.restart < 120 || h.restart >= 128);
  if (odd_restart && h.restart > h.song_length) return false;
  in.read(h.orders.data(), h.orders.size());
  if (!std::all_of(h.orders.begin(), h.orders.end(), [](uint8_t o) { return o <= 63; }))
    return false;
  return !in.ran_out();
}

bool starts_with(std::span<const uint8_t> bytes, const char* text) {
  const size_t n = std::strlen(text);
  return bytes.size() >= n && std::memcmp(bytes.data(), text, n) == 0;
}

// 1 when the file looks like an Ultimate Soundtracker file, 0 when not, -1
// when it is not a 15-sample module at all.
int ultimate_mark(ByteReader& in) {
  Header h;
  if (!read_header(in, h)) return -1;
  if (starts_with(h.title, "CAKEWALK") || starts_with(h.title, "SZDD")) return -1;
  if (h.restart >= 128 || h.song_length < 1 || h.song_length > h.restart) return -1;

  int mark = 0;
  for (const ModSampleHeader& s : h.samples) {
    if (s.finetune != 0 || s.volume > 64) return -1;
    if (s.name[0] == 's') {
      if (!starts_with(s.name, "st-")) mark = 1;
    } else if (!std::isdigit(s.name[0])) {
      mark = 1;
    }
    if (s.length > 4999 || s.loop_start > 9999) mark = 0;
    if (s.length > 32768) return -1;
    const uint32_t loop_end = uint32_t{s.loop_start} + s.loop_length;
    if (loop_end > s.length && loop_end < 2u * s.length) return 1;
  }

  // The first effects used tell the trackers apart.
  const int patterns = 1 + *std::max_element(h.orders.begin(), h.orders.begin() + h.song_length);
  for (int cell = 0; cell < patterns * MOD_ROWS * kChannels; ++cell) {
    in.skip(2);
    const uint8_t b2 = in.u8();
    const uint8_t b3 = in.u8();
    if (b2 == 1) {
      if (b3 > 31) return 1;
      if (b3 < 3) return 0;
    } else if (b2 == 2) {
      return b3 > 31 ? 1 : 0;
    } else if (b2 == 3) {
      if (b3 != 0) return 0;
    } else {
      return 0;
    }
  }
  return mark;
}

bool test(ModuleLoad& load) {
  const int mark = ultimate_mark(load.in);
  if (mark < 0) return false;
  load.test_result = mark;
  return true;
}

void convert_cell(ModuleLoad& load, const ModCell& cell) {
  const bool ultimate = load.test_result == 1;
  const int instrument = cell.b2 >> 4;
  int effect = cell.effect();
  int parameter = cell.parameter();
  const int note = cell.period() ? mod_note_of_period(cell.period()) : 0;

  if (instrument) {
    const ModuleSample& s = load.module.samples[instrument - 1];
    if (s.length == 0) {
      load.trackbuf_pt_effect(0xC, 0);
      if (effect == 0xC) effect = parameter = 0;
    } else if (note || effect || parameter) {
      load.trackbuf_op(OP_INSTRUMENT, instrument - 1);
    } else {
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
  Module& m = load.module;
  Header h;
  if (!read_header(load.in, h)) return load.fail(MODULE_ERR_HEADER);
  const bool ultimate = load.test_result == 1;

  m.format_name = ultimate ? "Ultimate Soundtracker" : "Soundtracker";
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.channel_count = kChannels;
  m.name = copy_name(h.title, true);

  if (!mod_make_positions(load, h.song_length, h.orders, curious)) return false;

  m.sample_count = m.instrument_count = kSamples;
  if (!load.make_samples()) return false;
  for (int i = 0; i < kSamples; ++i) {
    const ModSampleHeader& sh = h.samples[i];
    ModuleSample& s = m.samples[i];
    s.name = copy_name(sh.name, true);
    s.speed = mod_finetune_speed(sh.finetune);
    s.volume = sh.volume;  // the test accepted only volumes up to 64
    s.length = uint32_t{sh.length} * 2;
    s.loop_start = ultimate ? sh.loop_start : uint32_t{sh.loop_start} * 2;
    s.loop_end = s.loop_start + uint32_t{sh.loop_length} * 2;
    s.flags = SAMPLE_SIGNED;
    if (ultimate) s.flags |= SAMPLE_FROM_LOOP_START;
    if (sh.loop_length > 2) s.flags |= SAMPLE_LOOP;
    if (s.loop_end > s.length) s.loop_end = s.length;
  }
  return mod_read_patterns(load, convert_cell);
}

}  // namespace

const ModuleLoader mod15_loader = {
    "15-instrument module", "MOD (15 instruments)", nullptr, test, load_mod15, nullptr,
    mod_read_title,
    "mod stk m15",
};
