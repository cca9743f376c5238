#include "instruments/sf_zone.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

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

// How far each of a zone's linked modulators stands from a generator (0:
// its destination is one), or -1 where it cannot stand: a chain of links
// must end at a generator without meeting a modulator twice, every
// modulator it passes through must have the link as its source, a
// link-source modulator needs a standing feeder, and a link is never an
// amount source.  Linear in the zone's size.
std::vector<int32_t> link_depths(const std::vector<SoundFontModulator>& zone) {
  const size_t n = zone.size();
  constexpr int32_t UNKNOWN = -2, VISITING = -3, BROKEN = -1;
  std::vector<int32_t> depth(n, UNKNOWN);
  std::vector<size_t> path;
  for (size_t i = 0; i < n; ++i) {
    if (!in_link(zone[i]) || depth[i] != UNKNOWN) continue;
    // Walk to the first modulator whose depth is known or that ends the
    // chain, then give the walked ones theirs on the way back.
    path.clear();
    size_t cur = i;
    int32_t end = BROKEN;
    for (;;) {
      if (depth[cur] == VISITING) break;  // a loop
      if (depth[cur] != UNKNOWN) {
        end = depth[cur] < 0 ? BROKEN : depth[cur];
        break;
      }
      if (link_source(zone[cur].amount_source)) break;
      if (!linking(zone[cur])) {
        depth[cur] = 0;
        end = 0;
        break;
      }
      depth[cur] = VISITING;
      path.push_back(cur);
      const size_t t = zone[cur].destination & SF_LINK_INDEX;
      if (t >= n || !link_source(zone[t].source)) break;
      cur = t;
    }
    if (end == BROKEN && depth[cur] == UNKNOWN) depth[cur] = BROKEN;
    for (size_t k = path.size(); k-- > 0;) {
      end = end < 0 ? BROKEN : end + 1;
      depth[path[k]] = end;
    }
  }
  // A link-source modulator with no standing feeder falls, and with it
  // what it feeds: settle from the deepest feeders down.
  std::vector<bool> fed(n, false);
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i)
    if (depth[i] >= 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return depth[a] > depth[b]; });
  for (size_t i : order) {
    if (link_source(zone[i].source) && !fed[i]) {
      depth[i] = BROKEN;
      continue;
    }
    if (linking(zone[i])) fed[zone[i].destination & SF_LINK_INDEX] = true;
  }
  return depth;
}

// The key of the identity rule: sources, destination and transform.
uint64_t identity(const SoundFontModulator& m) {
  return uint64_t{m.source} | uint64_t{m.destination} << 16 | uint64_t{m.amount_source} << 32 |
         uint64_t{m.transform} << 48;
}

// Merges a zone's modulators into `list`: plain ones by the rule (replace
// or add the amount of an identical one, else join: the standard keeps the
// last of identical modulators in a zone); linked ones join as they are,
// feeders before what they feed, their links renumbered to where they land
// in `list`, and links that cannot stand (link_depths) are left out.
void merge_zone(std::vector<SoundFontModulator>& list, const std::vector<SoundFontModulator>& zone,
                bool add) {
  std::unordered_map<uint64_t, size_t> known;
  for (size_t i = 0; i < list.size(); ++i)
    if (!in_link(list[i])) known.emplace(identity(list[i]), i);
  bool links = false;
  for (const SoundFontModulator& m : zone) {
    if (in_link(m)) {
      links = true;
      continue;
    }
    const auto [at, added] = known.emplace(identity(m), list.size());
    if (added) {
      list.push_back(m);
      continue;
    }
    SoundFontModulator& old = list[at->second];
    old.amount = add ? static_cast<int16_t>(std::clamp(old.amount + m.amount, -32768, 32767))
                     : m.amount;
  }
  if (!links) return;
  const std::vector<int32_t> depth = link_depths(zone);
  std::vector<size_t> order;
  for (size_t i = 0; i < zone.size(); ++i)
    if (depth[i] >= 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return depth[a] > depth[b]; });
  std::vector<size_t> place(zone.size(), 0);
  for (size_t k = 0; k < order.size(); ++k) place[order[k]] = list.size() + k;
  for (size_t i : order) {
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
