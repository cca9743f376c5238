#include "instruments/sf_zone.h"

#include <algorithm>

namespace {

SoundFontModulator modulator(uint16_t source, uint16_t destination, int16_t amount,
                             uint16_t amount_source = 0) {
  SoundFontModulator m;
  m.source = source;
  m.destination = destination;
  m.amount = amount;
  m.amount_source = amount_source;
  return m;
}

// The modulators a zone lists: later ones of the same kind replace earlier
// ones (the standard keeps the last of identical modulators in a zone).
void merge(std::vector<SoundFontModulator>& list, const SoundFontModulator& m, bool add) {
  for (SoundFontModulator& old : list) {
    if (!old.same_as(m)) continue;
    old.amount = add ? static_cast<int16_t>(std::clamp(old.amount + m.amount, -32768, 32767))
                     : m.amount;
    return;
  }
  list.push_back(m);
}

}  // namespace

const std::vector<SoundFontModulator>& default_modulators() {
  static const std::vector<SoundFontModulator> list = {
      modulator(0x0502, 48, 960),           // velocity, concave, negative: attenuation
      modulator(0x0102, 8, -2400),          // velocity, linear, negative: filter cutoff
      modulator(0x000D, 6, 50),             // channel pressure: vibrato LFO to pitch
      modulator(0x0081, 6, 50),             // modulation wheel: vibrato LFO to pitch
      modulator(0x0587, 48, 960),           // volume (cc7), concave, negative: attenuation
      modulator(0x028A, 17, 500),           // pan (cc10), bipolar: pan
      modulator(0x058B, 48, 960),           // expression (cc11): attenuation
      modulator(0x00DB, 16, 200),           // reverb (cc91): reverb send
      modulator(0x00DD, 15, 200),           // chorus (cc93): chorus send
      modulator(0x020E, 52, 12700, 0x0010), // pitch wheel x its range: fine tune
  };
  return list;
}

void replace_modulators(std::vector<SoundFontModulator>& list,
                        const std::vector<SoundFontModulator>& zone) {
  for (const SoundFontModulator& m : zone) merge(list, m, false);
}

void add_modulators(std::vector<SoundFontModulator>& list,
                    const std::vector<SoundFontModulator>& preset) {
  for (const SoundFontModulator& m : preset) merge(list, m, true);
}
