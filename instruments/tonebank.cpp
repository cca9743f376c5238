/*
 * Finds the instrument for a bank and program (for drums, a drum set and key), loads it ahead of
 * time or on first use, and owns the result. An element's `loaded` pointer is null, one of the
 * markers LOAD_REQUESTED and NO_INSTRUMENT, or an instrument. Both preload_all_banks and
 * fetch_instrument turn requests into pointers through obtain_instrument, which tries SoundFonts
 * and patch files in a fixed order. The instruments belong to `loaded`, so the pointers in the
 * elements must be cleared before their owners let go. Program maps, alternate-assignment groups
 * and the frequency table are kept here too.
 */
#include "instruments/tonebank.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"
#include "common/settings.h"
#include "instruments/font_list.h"
#include "platform/error_text.h"

InstrumentTables instrument_tables;
int32_t freq_table[128];

// Called by fetch_instrument after it has tried to load something, whether or not the load
// succeeded; null means nobody is told.
void (*instrument_loaded_while_playing)() = nullptr;
// Both the patch cache and the default instrument load through this pointer, so replacing it
// redirects every patch load made here.
PatchLoadFunction patch_load_function = load_patch_for_output;

namespace {

// A patch is identified by its name together with its resolved options: the same file with another
// pan or amp is a separate node with its own instrument.
struct CacheNode {
  std::string name;
  PatchOptions options;
  std::unique_ptr<Instrument> instrument;
};

// Instruments this subsystem owns.  Elements only point at them.
struct LoadedInstruments {
  // Patch cache: bucket = sum of the name's bytes (signed) & 0x7f.
  std::vector<CacheNode> patch_cache[128];
  // Built from SoundFonts; shared between a bank's element and the bank-0
  // element it fell back to, so they are owned here, not by the elements.
  std::vector<std::unique_ptr<Instrument>> font_instruments;
  std::unique_ptr<Instrument> default_instrument;
  // Kept so that release_instruments can load the default again by passing a null name; changed
  // only after a successful load.
  std::string default_name;
};
LoadedInstruments loaded;

const char* const NOTE_NAMES[12] = {"C", "C#", "D", "D#", "E", "F",
                                    "F#", "G", "G#", "A", "A#", "B"};

// Masking keeps the result in 0..127 even when signed bytes make the sum negative. "ab" gives 97 +
// 98 = 195, and 195 & 0x7f is bucket 67.
int cache_bucket(const char* name) {
  int sum = 0;
  for (const char* p = name; *p; ++p) sum += static_cast<signed char>(*p);
  return sum & 0x7f;
}

// Leading-digits conversion without undefined overflow.
int parse_clamped(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  // Where long is wider than int these tests do the clamping; where both have the same width
  // strtol has already stopped at the limits. Text without leading digits gives 0.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Its constructor runs during static initialization, so freq_table holds the equal-tempered values
// without an explicit call.
struct FrequencyTableInit {
  FrequencyTableInit() { reset_frequency_table(); }
};
FrequencyTableInit frequency_table_init;

// Moves ownership into font_instruments and returns the plain pointer for elements to hold. It
// stays valid while the vector grows, since only the unique_ptrs move, and ends with
// release_instruments.
Instrument* adopt_font_instrument(std::unique_ptr<Instrument> instrument) {
  if (!instrument) return nullptr;
  Instrument* raw = instrument.get();
  loaded.font_instruments.push_back(std::move(instrument));
  return raw;
}

// Drums are looked up as bank 128 with the drum set as the preset and the key as the last
// argument; melodic programs pass -1 there for no particular key.
Instrument* font_by_order(int order, int is_drum, int bank, int program) {
  if (!soundfont_builder.by_order) return nullptr;  // no SoundFont support yet
  std::unique_ptr<Instrument> found =
      is_drum ? soundfont_builder.by_order(order, 128, bank, program)
              : soundfont_builder.by_order(order, bank, program, -1);
  return adopt_font_instrument(std::move(found));
}

// Null means either a number out of range or, without `create`, a bank that was never made. Banks
// are held by pointer, so creating one does not move the others.
ToneBank* bank_slot(int is_drum, int number, bool create) {
  if (number < 0 || number >= TONEBANK_SIZE) return nullptr;
  std::unique_ptr<ToneBank>& slot =
      is_drum ? instrument_tables.drumset[number] : instrument_tables.tonebank[number];
  if (!slot && create) slot = std::make_unique<ToneBank>();
  return slot.get();
}

// Visits existing banks only and creates none, so the action may rely on a real element.
void for_each_element(void (*action)(ToneBankElement&)) {
  for (int n = TONEBANK_SIZE - 1; n >= 0; --n) {
    for (int is_drum = 0; is_drum < 2; ++is_drum) {
      ToneBank* b = find_bank(is_drum, n);
      if (!b) continue;
      for (int i = TONEBANK_SIZE - 1; i >= 0; --i) action(b->tone[i]);
    }
  }
}

}  // namespace

// Bank 0 of both kinds exists from the start, because fetch_instrument and loaded_instrument fall
// back to it and use the element they get without a null test.
InstrumentTables::InstrumentTables() {
  tonebank[0] = std::make_unique<ToneBank>();
  drumset[0] = std::make_unique<ToneBank>();
}

// Here -1 means "not set", which differs from 0: an amp_percent of 0 would silence a SoundFont
// instrument, while -1 leaves its gain alone. The `loaded` pointer is not touched.
void ToneBankElement::reset_assignment() {
  patch_name.clear();
  fixed_note = -1;
  pan = -1;
  loop_choice = -1;
  envelope_choice = -1;
  tail_choice = -1;
  amp_percent = -1;
  sf_preset = 0;
  sf_bank = 0;
  is_soundfont = 0;
}

// Values are in thousandths of a hertz, with key 69 at 440 Hz: key 69 gives 440000, key 81 gives
// 880000 and key 60 gives 261626 after rounding.
void reset_frequency_table() {
  for (int n = 0; n < 128; ++n)
    freq_table[n] = static_cast<int32_t>(std::lround(440000.0 * std::pow(2.0, (n - 69) / 12.0)));
}

int instrument_map_by_name(const char* name) {
  // The position in this list is the map number, so its order must match the map constants. Entry
  // 0 is null and stands for no map, which is why the search starts at 1.
  static const char* const NAMES[NUM_INST_MAPS] = {
      nullptr, "sc55", "sc55drum", "sc88", "sc88drum", "sc88pro", "sc88prodrum",
      "xg",    "xgsfx64", "xgsfx126", "xgdrum"};
  if (!name) return INST_NO_MAP;
  for (int m = 1; m < NUM_INST_MAPS; ++m)
    if (std::strcmp(name, NAMES[m]) == 0) return m;
  return INST_NO_MAP;
}

bool instrument_map_is_drum(int map) {
  return map == SC_55_DRUM_MAP || map == SC_88_DRUM_MAP || map == SC_88PRO_DRUM_MAP ||
         map == XG_SFX126_MAP || map == XG_DRUM_MAP;
}

ToneBank* find_bank(int is_drum, int number) { return bank_slot(is_drum, number, false); }

ToneBank* alloc_bank(int is_drum, int number) { return bank_slot(is_drum, number, true); }

ToneBankElement* find_element(int is_drum, int bank, int program) {
  if (program < 0 || program >= TONEBANK_SIZE) return nullptr;
  ToneBank* b = find_bank(is_drum, bank);
  return b ? &b->tone[program] : nullptr;
}

// ---- Patch cache -------------------------------------------------------------

PatchOptions element_patch_options(const ToneBankElement& e) {
  PatchOptions o;
  o.pan = e.pan;
  o.amp = e.amp_percent;
  o.note = e.fixed_note;
  o.strip_loop = e.loop_choice;
  o.strip_envelope = e.envelope_choice;
  o.strip_tail = e.tail_choice;
  return o;
}

std::unique_ptr<Instrument> load_patch_for_output(const char* name, const PatchOptions& options,
                                                  const char* description) {
  return load_patch(name, options, description, patch_conversion(instrument_tables.output));
}

// Options are resolved before the lookup, so an element that leaves a choice open shares a node
// with one that spells out the same result. The cache keeps ownership, and the returned pointer
// lasts until release_instruments.
Instrument* load_patch_cached(const char* name, const ToneBankElement* element, int is_drum,
                              int program, const char* description) {
  if (!name || !*name) return nullptr;
  PatchOptions given;
  if (element) given = element_patch_options(*element);
  PatchOptions resolved = resolve_patch_options(element ? &given : nullptr, is_drum != 0, program);
  std::vector<CacheNode>& bucket = loaded.patch_cache[cache_bucket(name)];
  for (CacheNode& node : bucket) {
    if (node.name == name && node.options == resolved) {
      show_patch_progress(name, description);
      ctl_message(MSG_INFO, LEVEL_DEBUG, " * Cached");
      return node.instrument.get();
    }
  }
  std::unique_ptr<Instrument> instrument = patch_load_function(name, resolved, description);
  // A failed load leaves no node, so the next request for this patch tries the file again.
  if (!instrument) return nullptr;
  Instrument* raw = instrument.get();
  bucket.push_back(CacheNode{name, resolved, std::move(instrument)});
  return raw;
}

int patch_cache_size() {
  int n = 0;
  for (const auto& bucket : loaded.patch_cache) n += static_cast<int>(bucket.size());
  return n;
}

// ---- Loading -----------------------------------------------------------------

Instrument* obtain_instrument(int is_drum, int bank, int program) {
  ToneBankElement* e = find_element(is_drum, bank, program);
  if (!e) return nullptr;

  // An element assigned to a SoundFont gets that font or nothing; there is no fall-through to the
  // other sources.
  if (e->is_soundfont) {
    if (!soundfont_builder.by_file) return nullptr;  // no SoundFont support yet
    std::unique_ptr<Instrument> built = soundfont_builder.by_file(
        e->patch_name.c_str(), e->sf_bank, e->sf_preset, e->fixed_note);
    // The percentage replaces the gain of each sample: 50 gives 0.5. A negative value keeps what
    // the builder set.
    if (built && e->amp_percent >= 0) {
      for (Sample& s : built->samples) s.gain = e->amp_percent * 0.01;
    }
    return adopt_font_instrument(std::move(built));
  }

  if (Instrument* found = font_by_order(0, is_drum, bank, program)) return found;

  // The SoundFont lookup may have created banks; the element itself stays put.
  e = find_element(is_drum, bank, program);
  if (e && e->has_name()) {
    char description[64];
    if (is_drum) {
      // progbase shifts the number that users see: the bank for drums, the program for melodic
      // banks. With a progbase of 1, program 0 is shown as 1.
      std::snprintf(description, sizeof description, "Drumset %ld %d(%s)",
                    static_cast<long>(bank) + settings.progbase, program,
                    NOTE_NAMES[program % 12]);
    } else {
      std::snprintf(description, sizeof description, "Tonebank %d %ld", bank,
                    static_cast<long>(program) + settings.progbase);
    }
    std::string name = e->patch_name;
    if (Instrument* ip = load_patch_cached(name.c_str(), e, is_drum, program, description))
      return ip;
  }

  return font_by_order(1, is_drum, bank, program);
}

namespace {

// Loads the marked elements of one bank; true when an end command stopped it.
bool preload_one_bank(int is_drum, int bank, PlayCommand* command, int* count) {
  if (!find_bank(is_drum, bank)) return false;
  for (int i = 0; i < TONEBANK_SIZE; ++i) {
    ToneBankElement* e = find_element(is_drum, bank, i);
    if (!e || e->loaded != LOAD_REQUESTED) continue;
    // The player is asked for commands before each named element, so a long preload can be
    // interrupted. The command is handed back through `command`, and the remaining elements keep
    // their LOAD_REQUESTED mark for fetch_instrument.
    if (e->has_name() && command && ctl->poll_command) {
      int32_t value = 0;
      int32_t code = ctl->poll_command(&value);
      if (is_end_command(code)) {
        command->code = code;
        command->value = value;
        return true;
      }
    }
    Instrument* ip = obtain_instrument(is_drum, bank, i);
    e = find_element(is_drum, bank, i);
    // This also overwrites the request mark, with null when nothing was found.
    e->loaded = ip;
    long shown_bank = is_drum ? static_cast<long>(bank) + settings.progbase : bank;
    long shown_program = is_drum ? i : static_cast<long>(i) + settings.progbase;
    const char* kind = is_drum ? "drum set" : "tone bank";
    if (!ip && e->has_name()) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "Couldn't load instrument %s (%s %ld, program %ld)",
                  e->patch_name.c_str(), kind, shown_bank, shown_program);
    } else if (!ip) {
      ctl_message(MSG_WARNING, bank != 0 ? LEVEL_VERBOSE : LEVEL_NORMAL,
                  "No instrument mapped to %s %ld, program %ld%s", kind, shown_bank,
                  shown_program, bank == 0 ? " - this instrument will not be heard" : "");
      // An unmapped program in another bank is passed on to bank 0 by marking its element there.
      // The null left here lets fetch_instrument borrow bank 0's instrument later; in bank 0
      // itself there is nowhere left to look, so NO_INSTRUMENT is final.
      if (bank != 0) {
        ToneBankElement* e0 = find_element(is_drum, 0, i);
        if (e0 && e0->loaded == nullptr) e0->loaded = LOAD_REQUESTED;
        e->loaded = nullptr;
      } else {
        e->loaded = NO_INSTRUMENT;
      }
    }
    // Counts attempts, failed ones included.
    ++*count;
  }
  return false;
}

}  // namespace

int preload_all_banks(PlayCommand* command) {
  int count = 0;
  // Banks go from high to low so that bank 0 comes last: the requests that higher banks pass down
  // to it are then still met in this same pass.
  for (int n = TONEBANK_SIZE - 1; n >= 0; --n) {
    if (preload_one_bank(0, n, command, &count)) break;
    if (preload_one_bank(1, n, command, &count)) break;
  }
  return count;
}

// Loads only what is marked LOAD_REQUESTED, and remembers a failure as NO_INSTRUMENT so that later
// notes do not search again. A bank that does not exist is treated as bank 0.
Instrument* fetch_instrument(int is_drum, int bank, int program) {
  if (program < 0 || program >= TONEBANK_SIZE) return nullptr;
  if (!find_bank(is_drum, bank)) bank = 0;
  bool loaded_now = false;
  ToneBankElement* e = find_element(is_drum, bank, program);
  if (e->loaded == LOAD_REQUESTED) {
    Instrument* ip = obtain_instrument(is_drum, bank, program);
    e = find_element(is_drum, bank, program);
    e->loaded = ip;
    loaded_now = true;
  }
  if (e->loaded == nullptr && bank != 0) {
    ToneBankElement* e0 = find_element(is_drum, 0, program);
    if (e0->loaded == LOAD_REQUESTED) {
      Instrument* ip = obtain_instrument(is_drum, 0, program);
      e0 = find_element(is_drum, 0, program);
      e0->loaded = ip;
      loaded_now = true;
    }
    e = find_element(is_drum, bank, program);
    // The pointer is shared, not copied, so the next call finds it directly in this bank's
    // element. Markers are not taken over.
    if (is_instrument(e0->loaded)) e->loaded = e0->loaded;
  }
  if (loaded_now && instrument_loaded_while_playing) instrument_loaded_while_playing();
  if (e->loaded == NO_INSTRUMENT) return nullptr;
  if (e->loaded == nullptr) {
    e->loaded = NO_INSTRUMENT;
    return nullptr;
  }
  return e->loaded;
}

// Gives the same bank-0 fallback as fetch_instrument but loads nothing and changes no element, so
// an instrument that is still only requested counts as absent.
const Instrument* loaded_instrument(int is_drum, int bank, int program) {
  if (program < 0 || program >= TONEBANK_SIZE) return nullptr;
  if (!find_bank(is_drum, bank)) bank = 0;
  const ToneBankElement* e = find_element(is_drum, bank, program);
  if (is_instrument(e->loaded)) return e->loaded;
  if (e->loaded == NO_INSTRUMENT || bank == 0) return nullptr;
  const ToneBankElement* e0 = find_element(is_drum, 0, program);
  return e0 && is_instrument(e0->loaded) ? e0->loaded : nullptr;
}

// Turns both markers back into null and keeps real instruments, so programs that failed before can
// be requested again.
void clear_markers() {
  for_each_element([](ToneBankElement& e) {
    if (e.loaded == LOAD_REQUESTED || e.loaded == NO_INSTRUMENT) e.loaded = nullptr;
  });
}

void release_instruments(int reload_default) {
  clear_markers();
  // Elements must drop their pointers before the owners below are emptied, or they would point at
  // freed instruments.
  for_each_element([](ToneBankElement& e) { e.loaded = nullptr; });
  loaded.font_instruments.clear();
  for (auto& bucket : loaded.patch_cache) bucket.clear();
  if (reload_default) {
    // Released here, so the pointer must not survive to be released again.
    loaded.default_instrument.reset();
    install_default_instrument(nullptr);
  }
}

// Offers only the SoundFont instruments to forget_sample_data; cached patches and the default
// instrument are not in the list. The instruments themselves stay, and so do the pointers to them.
size_t forget_layer_data(size_t budget) {
  std::vector<Instrument*> instruments;
  for (const auto& instrument : loaded.font_instruments) instruments.push_back(instrument.get());
  return forget_sample_data(instruments, budget);
}

// A negative id releases all special patches, and an id past the end does nothing.
void release_special_patch(int id) {
  if (id < 0) {
    for (auto& p : instrument_tables.special_patch) p.reset();
  } else if (id < SPECIAL_PATCH_COUNT) {
    instrument_tables.special_patch[id].reset();
  }
}

// A null name reloads the last default; with none remembered this does nothing and returns 0. The
// patch is loaded outside the cache, so the default has its own copy and survives
// release_instruments(0).
int install_default_instrument(const char* name) {
  std::string wanted = name ? name : loaded.default_name;
  if (wanted.empty()) return 0;
  PatchOptions options = resolve_patch_options(nullptr, false, 0);
  std::unique_ptr<Instrument> instrument = patch_load_function(wanted.c_str(), options, nullptr);
  // Nothing has been changed yet, so on failure the earlier default and its name stay in use.
  if (!instrument) return -1;
  loaded.default_instrument = std::move(instrument);
  for (int32_t& program : settings.default_program) program = -1;
  loaded.default_name = wanted;
  return 0;
}

Instrument* default_instrument() { return loaded.default_instrument.get(); }

// ---- Maps --------------------------------------------------------------------

void add_map_entry(int map, int from_bank, int from_program, int to_bank, int to_program) {
  if (map <= INST_NO_MAP || map >= NUM_INST_MAPS) return;
  if (from_bank < 0 || from_bank >= TONEBANK_SIZE) return;
  if (from_program < 0 || from_program >= TONEBANK_SIZE) return;
  std::unique_ptr<MapEntry[]>& row = instrument_tables.map_rows[map][from_bank];
  // A row is made whole at its first entry, and apply_map then uses it for every program of that
  // bank; programs never added keep MapEntry's default values.
  if (!row) row = std::make_unique<MapEntry[]>(TONEBANK_SIZE);
  row[from_program] = MapEntry{to_bank, to_program};
}

// Returns 1 when the bank has its own row and 2 when it has none and bank 0's row was tried
// instead. With 2, bank and program are unchanged if bank 0 has no row either. 0 means no mapping,
// or arguments out of range.
int apply_map(int map, int* bank, int* program) {
  if (map <= INST_NO_MAP || map >= NUM_INST_MAPS) return 0;
  if (*program < 0 || *program >= TONEBANK_SIZE) return 0;
  if (*bank < 0 || *bank >= TONEBANK_SIZE) return 0;
  auto& rows = instrument_tables.map_rows[map];
  if (rows[*bank]) {
    MapEntry entry = rows[*bank][*program];
    *bank = entry.bank;
    *program = entry.program;
    return 1;
  }
  if (*bank == 0) return 0;
  if (rows[0]) {
    MapEntry entry = rows[0][*program];
    *bank = entry.bank;
    *program = entry.program;
  }
  return 2;
}

// ---- Alternate assignment ------------------------------------------------------

AlternateAssignGroup* add_alternate_group(ToneBank* bank, const char* const* words, int count) {
  if (!bank) return nullptr;
  int first = 0;
  if (count > 0 && std::strcmp(words[0], "clear") == 0) {
    bank->alt = nullptr;
    bank->alt_storage.clear();
    first = 1;
    if (count == 1) return nullptr;
  }
  auto group = std::make_unique<AlternateAssignGroup>();
  for (int i = first; i < count; ++i) {
    const char* w = words[i];
    int low, high;
    if (w[0] == '-') {
      low = 0;
      high = parse_clamped(w + 1);
    } else {
      low = parse_clamped(w);
      const char* dash = std::strchr(w, '-');
      if (!dash) {
        high = low;
      } else if (dash[1] == '\0') {
        high = 127;
      } else {
        high = parse_clamped(dash + 1);
      }
    }
    // Reversed ends are swapped before clipping, so "40-36" means the same as "36-40".
    if (low > high) std::swap(low, high);
    if (low < 0) low = 0;
    if (high > 127) high = 127;
    // One bit per key, 32 to a word: key 42 is bit 10 of keys[1].
    for (int k = low; k <= high; ++k) group->keys[k >> 5] |= 1u << (k & 31);
  }
  // The new group goes to the head of the list, so find_alternate_group meets it before older
  // groups holding the same key. The list links are plain pointers; alt_storage owns the groups.
  group->next = bank->alt;
  bank->alt = group.get();
  bank->alt_storage.push_back(std::move(group));
  return bank->alt;
}

AlternateAssignGroup* find_alternate_group(AlternateAssignGroup* head, int key) {
  for (AlternateAssignGroup* g = head; g; g = g->next)
    if (g->has_key(key)) return g;
  return nullptr;
}

// ---- Frequency table -------------------------------------------------------------

int load_frequency_table(const char* file) {
  errno = 0;
  FILE* f = std::fopen(file, "r");
  if (!f) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't read %s %s\n", file,
                system_error_text(errno ? errno : ENOENT));
    return -1;
  }
  char line[1024];
  int n = 0;
  while (n < 128 && std::fgets(line, sizeof line, f)) {
    // A '#' anywhere skips the whole line, including numbers in front of it.
    if (std::strchr(line, '#')) continue;
    char* p = line;
    while (n < 128) {
      p += std::strspn(p, ", \n");
      if (!*p) break;
      size_t len = std::strcspn(p, ", \n");
      // The token is ended with a null for parse_clamped, then the separator is restored. If the
      // token ran to the end of the line buffer, the saved character is the terminator itself and
      // the loop stops there.
      char saved = p[len];
      p[len] = '\0';
      freq_table[n++] = parse_clamped(p);
      p[len] = saved;
      p += len;
    }
  }
  std::fclose(f);
  return 0;
}

void clear_instrument_tables() {
  // Runs first, while the banks still exist, to clear their pointers and free the shared
  // instruments. The assignment at the end then brings in new tables with an empty bank 0 of each
  // kind. freq_table is not reset.
  release_instruments(0);
  loaded.default_instrument.reset();
  loaded.default_name.clear();
  instrument_tables = InstrumentTables();
}
