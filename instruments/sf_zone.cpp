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
      // pan (cc10), bipolar: pan.  The standard's table gives 1000, which
      // would pan fully aside at cc10 32 and 96; 500 spreads 0..127 over
      // the pan range as MIDI defines cc10 (and the hardware plays it).
      modulator(0x028A, 17, 500),
      modulator(0x058B, 48, 960),           // expression (cc11): attenuation
      modulator(0x00DB, 16, 200),           // reverb (cc91): reverb send
      modulator(0x00DD, 15, 200),           // chorus (cc93): chorus send
      modulator(0x020E, 52, 12700, 0x0010), // pitch wheel x its range: fine tune
  };
  return list;
}

namespace {

bool link_source(uint16_t source) { return (source & (SF_SOURCE_CC | SF_SOURCE_INDEX)) == SF_SOURCE_LINK; }

bool linking(const SoundFontModulator& m) { return (m.destination & SF_DESTINATION_LINK) != 0; }

// Whether a modulator takes part in a link: it feeds another modulator, or
// its source is what others feed it (or, which cannot stand, its amount
// source).
bool in_link(const SoundFontModulator& m) {
  return linking(m) || link_source(m.source) || link_source(m.amount_source);
}

// Which of a zone's linked modulators stand: a chain of links must end at a
// generator without meeting a modulator twice, every modulator it passes
// through must have the link as its source, and a link-source modulator
// needs something feeding it.  A link is never an amount source.
std::vector<bool> standing_links(const std::vector<SoundFontModulator>& zone) {
  const size_t n = zone.size();
  std::vector<int8_t> chain(n, -1);  // -1 unknown, 0 broken, 1 ends at a generator
  for (size_t i = 0; i < n; ++i) {
    if (!in_link(zone[i])) continue;
    std::vector<bool> seen(n, false);
    size_t cur = i;
    int8_t ok = 1;
    while (linking(zone[cur])) {
      seen[cur] = true;
      const size_t t = zone[cur].destination & SF_LINK_INDEX;
      if (t >= n || seen[t] || !link_source(zone[t].source)) {
        ok = 0;
        break;
      }
      cur = t;
    }
    if (link_source(zone[i].amount_source)) ok = 0;
    chain[i] = ok;
  }
  // A link-source modulator stands when it has a standing feeder; feeders
  // come first in no particular order, so settle it by rounds.
  std::vector<bool> stands(n, false);
  for (size_t i = 0; i < n; ++i)
    stands[i] = chain[i] == 1 && !link_source(zone[i].source);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      if (!stands[i] || !linking(zone[i])) continue;
      const size_t t = zone[i].destination & SF_LINK_INDEX;
      if (!stands[t] && chain[t] == 1) {
        stands[t] = true;
        changed = true;
      }
    }
  }
  return stands;
}

// Merges a zone's modulators into `list`: plain ones by the rule (replace
// or add the amount of an identical one, else join); linked ones join as
// they are, their links renumbered to where they land in `list`, and links
// that go nowhere, run in a loop or reach a modulator without a link
// source are left out.
void merge_zone(std::vector<SoundFontModulator>& list, const std::vector<SoundFontModulator>& zone,
                bool add) {
  bool links = false;
  for (const SoundFontModulator& m : zone) {
    if (in_link(m))
      links = true;
    else
      merge(list, m, add);
  }
  if (!links) return;
  const std::vector<bool> stands = standing_links(zone);
  std::vector<size_t> place(zone.size(), 0);
  size_t next = list.size();
  for (size_t i = 0; i < zone.size(); ++i)
    if (stands[i]) place[i] = next++;
  for (size_t i = 0; i < zone.size(); ++i) {
    if (!stands[i]) continue;
    SoundFontModulator m = zone[i];
    if (linking(m))
      m.destination = static_cast<uint16_t>(SF_DESTINATION_LINK | place[m.destination & SF_LINK_INDEX]);
    list.push_back(m);
  }
}

}  // namespace

void replace_modulators(std::vector<SoundFontModulator>& list,
                        const std::vector<SoundFontModulator>& zone) {
  merge_zone(list, zone, false);
}

void add_modulators(std::vector<SoundFontModulator>& list,
                    const std::vector<SoundFontModulator>& preset) {
  merge_zone(list, preset, true);
}
