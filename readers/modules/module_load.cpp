// The registry of readers, and loading a module or its title.
#include <array>
#include <strings.h>

#include "readers/modules/module_formats.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/sample_data.h"

namespace {

// The order in which a file is offered to the readers: the signature tests
// first, the heuristic 15-instrument test last.
constexpr std::array<const ModuleLoader*, 18> REGISTRY = {
    &xm_loader,  &s3m_loader, &mod31_loader, &it_loader,  &c669_loader, &amf_loader,
    &dsm_loader, &far_loader, &gdm_loader,   &imf_loader, &med_loader,  &mtm_loader,
    &okt_loader, &stm_loader, &stx_loader,   &ult_loader, &uni_loader,  &mod15_loader,
};

// What the player relies on, whatever the reader: channels within the
// record's bound and tables as large as their counts say.
bool consistent(const Module& m) {
  if (m.channel_count < 1 || m.channel_count > MODULE_MAX_CHANNELS) return false;
  if (m.positions.size() < m.position_count || m.samples.size() != m.sample_count ||
      m.instruments.size() != (m.flags & MODULE_INSTRUMENTS ? m.instrument_count : 0u) ||
      m.tracks.size() != m.track_total)
    return false;
  const size_t patterns = size_t{m.pattern_count} + 1;
  return m.pattern_rows.size() >= patterns &&
         m.pattern_tracks.size() >= patterns * m.channel_count;
}

// True when the base name's extension, or its Amiga-style prefix ("mod.x"),
// is one of the reader's.
bool named_for(const ModuleLoader& loader, std::string_view name) {
  if (!loader.extensions || name.empty()) return false;
  // The base name of a path or of an archive member ("songs.lha#mod.x").
  if (const size_t slash = name.find_last_of("/#"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const size_t first_dot = name.find('.'), last_dot = name.rfind('.');
  if (first_dot == std::string_view::npos) return false;
  const std::string_view candidates[2] = {name.substr(last_dot + 1), name.substr(0, first_dot)};
  std::string_view list = loader.extensions;
  while (!list.empty()) {
    const size_t space = list.find(' ');
    const std::string_view word = list.substr(0, space);
    for (std::string_view c : candidates)
      if (c.size() == word.size() && strncasecmp(c.data(), word.data(), c.size()) == 0)
        return true;
    list.remove_prefix(space == std::string_view::npos ? list.size() : space + 1);
  }
  return false;
}

// Offers the file to one reader.  Every test reads from a fresh reader, so
// that a read past the end of a short file in one test leaves no mark on the
// next.
bool accepts(const ModuleLoader& loader, std::span<const uint8_t> file, int* test_result) {
  ByteReader view(file);
  ModuleLoad probe(view);
  if (!loader.test(probe)) return false;
  *test_result = probe.test_result;
  return true;
}

// The first reader in order that accepts the file; a later one that accepts
// it too wins when the name is its own and not the first one's.
const ModuleLoader* recognise(std::span<const uint8_t> file, std::string_view name,
                              int* test_result) {
  size_t first = 0;
  while (first < REGISTRY.size() && !accepts(*REGISTRY[first], file, test_result)) ++first;
  if (first == REGISTRY.size()) return nullptr;
  if (!named_for(*REGISTRY[first], name))
    for (size_t i = first + 1; i < REGISTRY.size(); ++i)
      if (named_for(*REGISTRY[i], name) && accepts(*REGISTRY[i], file, test_result))
        return REGISTRY[i];
  return REGISTRY[first];
}

}  // namespace

const ModuleLoader* module_recognise(ByteReader& in, std::string_view name) {
  in.seek(0);
  int unused = 0;
  return recognise(in.rest(), name, &unused);
}

ModulePtr module_load(ByteReader& file, int max_channels, bool curious, ModuleLoadReport* report,
                      std::string_view name) {
  ModuleLoadReport ignored;
  ModuleLoadReport& r = report ? *report : ignored;
  r = ModuleLoadReport{};
  file.seek(0);
  ByteReader in(file.rest());

  ModuleLoad load(in);
  const ModuleLoader* loader = recognise(file.rest(), name, &load.test_result);
  r.loader = loader;
  if (!loader) {
    r.error = MODULE_ERR_FORMAT;
    return nullptr;
  }

  bool loaded = !loader->init || loader->init(load);
  if (loaded) {
    in.seek(0);
    loaded = loader->load(load, curious);
  }
  if (loader->cleanup) loader->cleanup(load);
  load.reader_state.reset();
  r.warnings = std::move(load.warnings);
  if (!loaded) {
    r.error = load.error != MODULE_ERR_NONE ? load.error : MODULE_ERR_HEADER;
    return nullptr;
  }

  Module& m = load.module;
  if (!consistent(m)) {
    r.error = MODULE_ERR_HEADER;
    return nullptr;
  }
  for (ModuleSample& s : m.samples) normalise_sample_loops(s);

  if (max_channels > 0) {
    int limit = max_channels;
    if (!(m.flags & MODULE_NNA) && m.channel_count < limit)
      limit = m.channel_count;
    else if (m.voice_count != 0 && m.voice_count < limit)
      limit = m.voice_count;
    if (limit < m.channel_count) m.flags |= MODULE_NNA;
  }

  // The data follows where the reader stopped, unless a sample says where.
  if (const int error = load_all_sample_data(in, m)) {
    r.error = error;
    return nullptr;
  }
  try {
    return std::make_unique<Module>(std::move(m));
  } catch (const std::bad_alloc&) {
    r.error = MODULE_ERR_MEMORY;
    return nullptr;
  }
}

std::optional<std::string> module_read_title(ByteReader& file, std::string_view name) {
  const ModuleLoader* loader = module_recognise(file, name);
  if (!loader || !loader->read_title) return std::nullopt;
  file.seek(0);
  ByteReader in(file.rest());
  ModuleLoad load(in);
  return loader->read_title(load);
}
