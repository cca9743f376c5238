/*
 * Keeps the declared fonts in one list, with a pointer to the font that new rules go to. Declaring
 * a font finds or makes its record and makes it current; the exclude and order calls then add
 * rules to that record. A linked list is used, so pointers to records stay valid while others are
 * added or moved.
 */
#include "instruments/font_list.h"

#include <algorithm>

#include "instruments/sf_builder.h"

FontList font_list;
SoundFontBuilder soundfont_builder = {prepare_all_fonts, font_instrument_by_order,
                                      font_instrument_by_file, font_preset_label};

bool FontRecord::excludes(int bank, int preset, int key) const {
  for (const FontRule& r : exclusions)
    if (r.matches(bank, preset, key)) return true;
  return false;
}

// Newest first lets a later rule override an earlier one: after order 0 for the whole of bank 0,
// then order 1 for its preset 5, preset 5 gives 1 and preset 6 gives 0.
int FontRecord::rule_order(int bank, int preset, int key) const {
  for (const FontRule& r : order_rules)
    if (r.matches(bank, preset, key)) return r.order;
  return -1;
}

FontRecord* find_font(const char* file_name) {
  if (!file_name || !*file_name) return nullptr;
  for (FontRecord& r : font_list.records)
    if (!r.dropped() && r.file_name == file_name) return &r;
  return nullptr;
}

FontRecord* declare_font(const char* file_name, int order, int cutoff, int resonance, int amp) {
  if (!file_name || !*file_name) return nullptr;
  if (FontRecord* r = find_font(file_name)) {
    // Held at 127 because the field is an int8_t. A number not given leaves the old setting, and
    // the rules stay too.
    if (order >= 0) r->order = static_cast<int8_t>(order > 127 ? 127 : order);
    if (cutoff >= 0) r->use_cutoff = cutoff != 0;
    if (resonance >= 0) r->use_resonance = resonance != 0;
    if (amp >= 0) r->font_amp = amp * 0.01;
    font_list.current = r;
    return r;
  }
  auto& records = font_list.records;
  auto reuse = std::find_if(records.begin(), records.end(),
                            [](const FontRecord& r) { return r.dropped(); });
  if (reuse != records.end()) {
    // Splicing relinks the node without copying it, and puts the font in front as the most recent.
    records.splice(records.begin(), records, reuse);
  } else {
    records.emplace_front();
  }
  FontRecord& r = records.front();
  r = FontRecord{};
  r.file_name = file_name;
  r.order = static_cast<int8_t>(order >= 0 ? (order > 127 ? 127 : order) : 0);
  // An absent value is -1, which is not 0, so the switch comes out on.
  r.use_cutoff = cutoff != 0;
  r.use_resonance = resonance != 0;
  r.font_amp = amp >= 0 ? amp * 0.01 : 1.0;
  font_list.current = &r;
  return &r;
}

void drop_font(const char* file_name) {
  FontRecord* r = find_font(file_name);
  if (!r) return;
  r->content.reset();  // closes the file the builder holds
  r->file_name.clear();
  r->exclusions.clear();
  r->order_rules.clear();
}

int exclude_font_preset(int bank, int preset, int key) {
  if (!font_list.current) return 1;
  FontRule rule;
  rule.bank = bank;
  rule.preset = preset;
  rule.key = key;
  auto& list = font_list.current->exclusions;
  list.insert(list.begin(), rule);
  return 0;
}

int order_font_preset(int order, int bank, int preset, int key) {
  if (!font_list.current) return 1;
  FontRule rule;
  rule.bank = bank;
  rule.preset = preset;
  rule.key = key;
  rule.order = order;
  auto& list = font_list.current->order_rules;
  list.insert(list.begin(), rule);
  return 0;
}

void clear_font_list() {
  font_list.records.clear();
  // The record it pointed to is gone with the list.
  font_list.current = nullptr;
}
