/*
 * Answers the engine's questions about banks, drum sets and special patches by looking them up in
 * the shared instrument tables, and passes loading and releasing requests on to them. The name and
 * preset queries first correct the bank, then apply the instrument map, then search; the special
 * patch functions share one bounds-checked lookup.
 */
#include "engine/instrument_access.h"

#include "common/commands.h"
#include "instruments/tonebank.h"

namespace {

// The label wins over the patch name. The pointer belongs to the element's string, so it lasts no
// longer than that string stays unchanged.
const char* element_name(const ToneBankElement* e) {
  if (!e || !e->has_name()) return nullptr;
  return e->label.empty() ? e->patch_name.c_str() : e->label.c_str();
}

SpecialPatch* find_special(int number) {
  if (number < 0 || number >= SPECIAL_PATCH_COUNT) return nullptr;
  return instrument_tables.special_patch[number].get();
}

}  // namespace

AlternateAssignGroup* drum_set_alternates(int set) {
  ToneBank* bank = find_bank(1, set);
  if (bank && bank->alt) return bank->alt;
  ToneBank* standard = find_bank(1, 0);
  return standard ? standard->alt : nullptr;
}

const char* program_label(int map_id, int bank, int program) {
  if (program < 0 || program > 127) return "";
  if (bank < 0 || bank > 127) bank = 0;
  // Rewrites bank and program in place, so the fallback to bank 0 below also uses the mapped
  // program number.
  apply_map(map_id, &bank, &program);
  if (const char* name = element_name(find_element(0, bank, program))) return name;
  if (const char* name = element_name(find_element(0, 0, program))) return name;
  return "";
}

bool program_font_preset(int map_id, int bank, int program, int* font_bank, int* font_preset) {
  if (program < 0 || program > 127) return false;
  if (bank < 0 || bank > 127) bank = 0;
  apply_map(map_id, &bank, &program);
  const Instrument* ip = loaded_instrument(0, bank, program);
  // On failure the two results are left untouched; callers must test the return value first.
  if (!ip || ip->kind != KIND_SOUNDFONT || ip->font_preset < 0) return false;
  *font_bank = ip->font_bank;
  *font_preset = ip->font_preset;
  return true;
}

void set_instrument_output(const OutputFormat& output) { instrument_tables.output = output; }

const char* special_patch_name(int number) {
  SpecialPatch* patch = find_special(number);
  return patch && !patch->name.empty() ? patch->name.c_str() : nullptr;
}

void set_special_patch_offset(int number, int32_t offset) {
  // A number out of range or an empty slot is ignored without notice.
  if (SpecialPatch* patch = find_special(number)) patch->sample_offset = offset;
}

void preload_song_instruments(int32_t* command) {
  PlayCommand stored;
  preload_all_banks(&stored);
  *command = stored.code;
}

void unmark_instruments() { clear_markers(); }
void release_song_instruments(int reload_default) { release_instruments(reload_default); }

void forget_song_layer_data() {
  // Reading a layer again costs about what copying it costs; a small bank
  // keeps all of its layers below this.
  constexpr size_t KEPT_LAYER_BYTES = size_t{4} << 20;
  forget_layer_data(KEPT_LAYER_BYTES);
}
void release_special_patches() { release_special_patch(-1); }
void after_instrument_loads(void (*action)()) { instrument_loaded_while_playing = action; }
