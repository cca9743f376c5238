/*
 * Connects the song loader to the module readers by placing three functions in song_hooks. A file
 * with bytes is classified by the registry's recognition, while an empty one is judged by matching
 * its name against the readers' extension lists. Both paths end in the same mapping from a reader
 * to its kind number. Titles take a separate path that recognises the file again, and no state is
 * kept between calls.
 */
#include "readers/modules/module_hooks.h"

#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>

#include "common/byte_reader.h"
#include "readers/modules/module_formats.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/player.h"
#include "readers/song_hooks.h"

namespace {

constexpr int KIND_MOD = 701;
constexpr int KIND_OTHER = 705;

int kind_of(const ModuleLoader* loader) {
  // Readers are told apart by address, so a copy of a MOD reader would count as another kind. Null
  // would also give 705, which is why module_kind tests for it first.
  return loader == &mod31_loader || loader == &mod15_loader ? KIND_MOD : KIND_OTHER;
}

// The extension (or Amiga-style prefix) of a name, without regard to case.
bool name_has(std::string_view name, std::string_view word) {
  if (const size_t slash = name.find_last_of("/#"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const size_t first_dot = name.find('.'), last_dot = name.rfind('.');
  if (first_dot == std::string_view::npos) return false;
  // "songs.lha#mod.intro" is cut to "mod.intro", which offers "intro" and "mod"; a middle part, as
  // in "a.mod.b", is not looked at.
  for (std::string_view part : {name.substr(last_dot + 1), name.substr(0, first_dot)})
    if (part.size() == word.size() && strncasecmp(part.data(), word.data(), word.size()) == 0)
      return true;
  return false;
}

int kind_by_name(std::string_view name) {
  // The MOD readers first, so that a ".mod" name is a MOD whatever else it says.
  for (const ModuleLoader* loader : {&mod31_loader, &mod15_loader, &xm_loader, &s3m_loader,
                                     &it_loader, &c669_loader, &amf_loader, &dsm_loader,
                                     &far_loader, &gdm_loader, &imf_loader, &med_loader,
                                     &mtm_loader, &okt_loader, &stm_loader, &stx_loader,
                                     &ult_loader, &uni_loader}) {
    std::string_view list = loader->extensions;
    while (!list.empty()) {
      const size_t space = list.find(' ');
      if (name_has(name, list.substr(0, space))) return kind_of(loader);
      // With "mod nst" the first pass tests "mod" and drops four characters; the second finds no
      // space, tests "nst" and empties the list, which ends the loop.
      list.remove_prefix(space == std::string_view::npos ? list.size() : space + 1);
    }
  }
  return 0;
}

bool module_title(std::span<const uint8_t> file, const char* filename, std::string* title) {
  ByteReader in(file);
  std::optional<std::string> text = module_read_title(in, filename ? filename : "");
  // On false the caller's title keeps its old value.
  if (!text) return false;
  *title = std::move(*text);
  return true;
}

}  // namespace

int module_kind(std::span<const uint8_t> file, const char* filename) {
  // A string_view must not be built from a null pointer, so a missing name becomes an empty one,
  // which matches no extension.
  const std::string_view name = filename ? filename : "";
  if (file.empty()) return kind_by_name(name);
  ByteReader in(file);
  const ModuleLoader* loader = module_recognise(in, name);
  return loader ? kind_of(loader) : 0;
}

void install_module_hooks() {
  song_hooks.module_kind = module_kind;
  song_hooks.load_module = load_module;
  song_hooks.module_title = module_title;
}
