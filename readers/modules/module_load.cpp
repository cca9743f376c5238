// The registry of readers, and loading a module or its title.
#include <array>

#include "readers/modules/module_formats.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/sample_data.h"

namespace {

// The order in which a file is offered to the readers: the signature tests
// first, the heuristic 15-instrument test last.
constexpr std::array<const ModuleLoader*, 18> kRegistry = {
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

// Offers the whole file to each reader in turn.  Every test reads from a
// fresh reader, so that a read past the end of a short file in one test
// leaves no mark on the next.
const ModuleLoader* recognise(std::span<const uint8_t> file, int* test_result) {
  for (const ModuleLoader* loader : kRegistry) {
    ByteReader view(file);
    ModuleLoad probe(view);
    if (loader->test(probe)) {
      *test_result = probe.test_result;
      return loader;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const ModuleLoader* const> module_registry() { return kRegistry; }

const ModuleLoader* module_recognise(ByteReader& in) {
  in.seek(0);
  int unused = 0;
  return recognise(in.rest(), &unused);
}

ModulePtr module_load(ByteReader& file, int max_channels, bool curious) {
  module_loader_state.module_error = MODULE_ERR_NONE;
  file.seek(0);
  ByteReader in(file.rest());

  ModuleLoad load(in);
  const ModuleLoader* loader = recognise(file.rest(), &load.test_result);
  if (!loader || !loader->load) {
    // Recognised formats whose reader is not there yet answer like unknown
    // ones: the caller may read the file as another kind.
    module_loader_state.module_error = MODULE_ERR_FORMAT;
    return nullptr;
  }

  bool loaded = !loader->init || loader->init(load);
  if (loaded) {
    in.seek(0);
    loaded = loader->load(load, curious);
  }
  if (loader->cleanup) loader->cleanup(load);
  load.reader_state.reset();
  if (!loaded) {
    if (module_loader_state.module_error == MODULE_ERR_NONE)
      module_loader_state.module_error = MODULE_ERR_HEADER;
    return nullptr;
  }

  Module& m = load.module;
  if (!consistent(m)) {
    module_loader_state.module_error = MODULE_ERR_HEADER;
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
    module_loader_state.module_error = error;
    return nullptr;
  }
  try {
    return std::make_unique<Module>(std::move(m));
  } catch (const std::bad_alloc&) {
    module_loader_state.module_error = MODULE_ERR_MEMORY;
    return nullptr;
  }
}

std::optional<std::string> module_read_title(ByteReader& file) {
  module_loader_state.module_error = MODULE_ERR_NONE;
  const ModuleLoader* loader = module_recognise(file);
  if (!loader) {
    module_loader_state.module_error = MODULE_ERR_FORMAT;
    return std::nullopt;
  }
  if (!loader->read_title) return std::nullopt;
  file.seek(0);
  ByteReader in(file.rest());
  ModuleLoad load(in);
  return loader->read_title(load);
}
