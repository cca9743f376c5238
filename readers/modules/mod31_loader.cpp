// MOD files with 31 samples and a four-byte signature at 1080 ("M.K." and
// the variants of the other trackers that tell the channel count).
#include <algorithm>
#include <cstring>

#include "readers/modules/mod_common.h"
#include "readers/modules/module_formats.h"

namespace {

constexpr int kSamples = 31;
constexpr size_t kSignatureOffset = 1080;

struct Signature {
  char text[5];
  uint8_t channels;
  const char* format_name;
};

constexpr Signature kSignatures[] = {
    {"M.K.", 4, "Protracker"},   {"M!K!", 4, "Protracker"},   {"FLT4", 4, "Startracker"},
    {"2CHN", 2, "Fasttracker"},  {"4CHN", 4, "Fasttracker"},  {"6CHN", 6, "Fasttracker"},
    {"8CHN", 8, "Fasttracker"},  {"10CH", 10, "Fasttracker"}, {"12CH", 12, "Fasttracker"},
    {"14CH", 14, "Fasttracker"}, {"15CH", 15, "Fasttracker"}, {"16CH", 16, "Fasttracker"},
    {"18CH", 18, "Fasttracker"}, {"20CH", 20, "Fasttracker"}, {"22CH", 22, "Fasttracker"},
    {"24CH", 24, "Fasttracker"}, {"26CH", 26, "Fasttracker"}, {"28CH", 28, "Fasttracker"},
    {"30CH", 30, "Fasttracker"}, {"32CH", 32, "Fasttracker"}, {"CD81", 8, "Oktalyzer"},
    {"OKTA", 8, "Oktalyzer"},    {"16CN", 16, "TakeTracker"}, {"32CN", 32, "TakeTracker"},
};

bool fasttracker(const Signature& s) { return std::strcmp(s.format_name, "Fasttracker") == 0; }

// Signatures whose trackers read an instrument without a note as "set the
// sample's volume".
bool instrument_sets_volume(int row) { return row <= 2; }

bool test(ModuleLoad& load) {
  if (!load.in.seek(kSignatureOffset) || !load.in.can_read(4)) return false;
  const std::span<const uint8_t> magic = load.in.bytes(4);
  for (size_t row = 0; row < std::size(kSignatures); ++row)
    if (std::memcmp(magic.data(), kSignatures[row].text, 4) == 0) {
      load.test_result = static_cast<int>(row);
      return true;
    }
  return false;
}

void convert_cell(ModuleLoad& load, const ModCell& cell) {
  const Module& m = load.module;
  const int instrument = (cell.b0 & 0x10) | (cell.b2 >> 4);
  int effect = cell.effect();
  int parameter = cell.parameter();
  const int note = cell.period() ? mod_note_of_period(cell.period()) : 0;

  if (instrument) {
    const ModuleSample& s = m.samples[instrument - 1];
    if (s.length == 0) {
      load.trackbuf_pt_effect(0xC, 0);  // an empty sample silences the channel
      if (effect == 0xC) effect = parameter = 0;
    } else if (instrument_sets_volume(load.test_result) && note == 0 && effect == 0 &&
               parameter == 0) {
      load.trackbuf_pt_effect(0xC, s.volume & 0x7F);
    } else {
      load.trackbuf_op(OP_INSTRUMENT, instrument - 1);
    }
  }
  if (note) load.trackbuf_op(OP_NOTE, note + 23);

  mod_adjust_effect(effect, parameter);
  if (effect >= 1 && effect <= 3 && parameter == 0) effect = 0;
  load.trackbuf_pt_effect(effect, parameter);
}

bool load_mod(ModuleLoad& load, bool curious) {
  ByteReader& in = load.in;
  Module& m = load.module;
  const int row = load.test_result;
  if (row < 0 || row >= static_cast<int>(std::size(kSignatures))) return load.fail(MODULE_ERR_HEADER);
  const Signature& signature = kSignatures[row];

  const std::span<const uint8_t> title = in.bytes(20);
  ModSampleHeader headers[kSamples];
  for (ModSampleHeader& h : headers) h.read(in);
  const int song_length = in.u8();
  in.u8();  // restart byte, not used
  uint8_t orders[MOD_ORDERS];
  in.read(orders, sizeof orders);
  in.skip(4);  // the signature
  if (load.ran_out(MODULE_ERR_HEADER)) return false;

  m.channel_count = signature.channels;
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.restart_position = 0;
  m.name = copy_name(title, true);

  if (!mod_make_positions(load, song_length, std::span<const uint8_t, 128>(orders), curious))
    return false;

  m.sample_count = m.instrument_count = kSamples;
  if (!load.make_samples()) return false;
  bool any_16bit = false;
  for (int i = 0; i < kSamples; ++i) {
    const ModSampleHeader& h = headers[i];
    ModuleSample& s = m.samples[i];
    s.name = copy_name(h.name, true);
    s.speed = mod_finetune_speed(h.finetune);
    // Volumes above 64 are out of the player's range.
    s.volume = static_cast<uint8_t>(std::min(h.volume & 0x7F, 64));
    s.length = uint32_t{h.length} * 2;
    s.loop_start = uint32_t{h.loop_start} * 2;
    s.loop_end = s.loop_start + uint32_t{h.loop_length} * 2;
    s.flags = SAMPLE_SIGNED;
    if (fasttracker(signature) && (h.volume & 0x80)) {
      s.flags |= SAMPLE_16BIT;
      any_16bit = true;
    }
    if (h.loop_length > 1) s.flags |= SAMPLE_LOOP;
    if (s.loop_end > s.length) s.loop_end = s.length;
    s.file_offset = 0;
  }
  m.format_name = any_16bit ? "Imago Orpheus (MOD format)" : signature.format_name;

  return mod_read_patterns(load, convert_cell);
}

}  // namespace

const ModuleLoader mod31_loader = {
    "Standard module", "MOD (31 instruments)", nullptr, test, load_mod, nullptr, mod_read_title,
    "mod nst",
};
