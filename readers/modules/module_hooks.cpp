/*
 * Connects the song loader to the module readers through function pointers in song_hooks. The kind
 * is judged by the file name alone, while the title goes through the registry's tests on the
 * content.
 */
#include "readers/modules/module_hooks.h"

#include <cstring>
#include <strings.h>

#include "common/byte_reader.h"
#include "common/messages.h"
#include "readers/event_list.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/player.h"
#include "readers/song_hooks.h"

namespace {

constexpr int kKindMod = 701;
constexpr int kKindOther = 705;

// Every format the registry reads, Oktalyzer's ".okt" among them.
const char* const kOtherExtensions[] = {".xm",  ".s3m", ".it",  ".669", ".amf", ".dsm",
                                        ".far", ".gdm", ".imf", ".med", ".mtm", ".okt",
                                        ".stm", ".stx", ".ult", ".uni"};

bool module_title(std::span<const uint8_t> file, int, std::string* title) {
  ByteReader in(file);
  std::optional<std::string> text = module_read_title(in);
  // On failure the caller's title is left untouched.
  if (!text) return false;
  *title = std::move(*text);
  return true;
}

}  // namespace

int module_kind(const char* filename) {
  if (!filename) return 0;
  // Only the last dot counts: "a.mod.xm" is judged as ".xm" and gives 705.
  const char* dot = std::strrchr(filename, '.');
  if (!dot) return 0;
  if (strcasecmp(dot, ".mod") == 0) return kKindMod;
  for (const char* extension : kOtherExtensions)
    if (strcasecmp(dot, extension) == 0) return kKindOther;
  return 0;
}

void install_module_hooks() {
  song_hooks.module_kind = module_kind;
  song_hooks.load_module = load_module;
  song_hooks.module_title = module_title;
}
