// The services of ModuleLoad: tables with their defaults, song messages,
// names and storing tracks.
#include <cstdarg>
#include <cstdio>
#include <new>

#include "readers/modules/module_loader.h"

namespace {

constexpr uint16_t DEFAULT_ROWS = 64;

// Table sizes come from checked counts, but a failed allocation still only
// fails the one load.
template <typename Vector>
bool sized(Vector& v, size_t n, const typename Vector::value_type& value = {}) {
  // On failure the table is left empty, so its size never claims entries that are not there.
  try {
    v.assign(n, value);
    return true;
  } catch (const std::bad_alloc&) {
    v.clear();
    return false;
  }
}

}  // namespace

bool ModuleLoad::fail(int code) {
  error = code;
  return false;
}

// The text is cut to 255 characters before it is compared, so two long warnings that differ only
// after that count as one. Running out of memory here drops the warning and lets the load go on.
void ModuleLoad::warn(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  for (const std::string& w : warnings)
    if (w == text) return;
  try {
    warnings.emplace_back(text);
  } catch (const std::bad_alloc&) {
  }
}

// True means failure here, the reverse of the other services: a reader writes `if
// (load.ran_out(code)) return false;`.
bool ModuleLoad::ran_out(int code) {
  if (!in.ran_out()) return false;
  fail(code);
  return true;
}

bool ModuleLoad::make_position_list(uint32_t n) {
  if (n == 0) return fail(MODULE_ERR_FORMAT);
  // The limit is tested before anything is allocated; position_count has 16 bits, and 65536 would
  // be stored as 0.
  if (n > 0xFFFF || !sized(module.positions, n)) return fail(MODULE_ERR_MEMORY);
  module.position_count = static_cast<uint16_t>(n);
  return true;
}

bool ModuleLoad::make_pattern_tables() {
  Module& m = module;
  if (m.pattern_count == 0 || m.channel_count == 0) return fail(MODULE_ERR_FORMAT);
  if (m.channel_count > MODULE_MAX_CHANNELS) return fail(MODULE_ERR_HEADER);
  // One pattern more than the count: 10 patterns of 4 channels get 11 row counts and 44 track
  // entries.
  const size_t patterns = size_t{m.pattern_count} + 1;
  if (!sized(m.pattern_tracks, patterns * m.channel_count) ||
      !sized(m.pattern_rows, patterns, DEFAULT_ROWS))
    return fail(MODULE_ERR_MEMORY);
  // With 4 channels, channel 3 of pattern 2 gets track 11. A reader that stores its tracks in
  // another order has to overwrite these entries.
  for (size_t i = 0; i < m.pattern_tracks.size(); ++i)
    m.pattern_tracks[i] = static_cast<uint16_t>(i);  // track p * channels + c
  return true;
}

bool ModuleLoad::make_track_table() {
  if (module.track_total == 0) return fail(MODULE_ERR_FORMAT);
  if (!sized(module.tracks, module.track_total)) return fail(MODULE_ERR_MEMORY);
  return true;
}

bool ModuleLoad::make_samples() {
  if (module.sample_count == 0) return fail(MODULE_ERR_FORMAT);
  if (!sized(module.samples, module.sample_count)) return fail(MODULE_ERR_MEMORY);
  return true;
}

bool ModuleLoad::make_instruments() {
  if (module.instrument_count == 0) return fail(MODULE_ERR_FORMAT);
  try {
    // The entries differ by index, so they are built one at a time instead of being filled with
    // one value.
    module.instruments.clear();
    module.instruments.reserve(module.instrument_count);
    for (uint16_t i = 0; i < module.instrument_count; ++i)
      module.instruments.push_back(default_instrument(i));
  } catch (const std::bad_alloc&) {
    module.instruments.clear();
    return fail(MODULE_ERR_MEMORY);
  }
  return true;
}

bool ModuleLoad::load_comment_text(uint32_t n) {
  if (n == 0) return true;
  const std::span<const uint8_t> bytes = in.bytes(n);
  // A message that is absent or cannot be read is no error: comment_text stays unset and the load
  // continues.
  if (bytes.empty() || bytes[0] == 0) return true;
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (char& c : text)
    if (c == '\r') c = '\n';
  module.comment_text = std::move(text);
  return true;
}

bool ModuleLoad::load_comment_lines(uint32_t lines, uint32_t width) {
  if (lines == 0 || width == 0) return true;
  std::string text;
  bool any = false;
  // The test for the end of the file keeps a large line count from looping on after the data is
  // gone.
  for (uint32_t l = 0; l < lines && !in.ran_out(); ++l) {
    const std::span<const uint8_t> line = in.bytes(width);
    size_t length = line.size();
    while (length > 0 && line[length - 1] == ' ') --length;
    // Trailing spaces went first, so spaces in front of a zero byte stay: "Hi", two spaces, a zero
    // and "x" give "Hi" with both spaces.
    for (size_t i = 0; i < length; ++i)
      if (line[i] == 0) {
        length = i;
        break;
      }
    if (length > 0) any = true;
    text.append(reinterpret_cast<const char*>(line.data()), length);
    // Empty lines add their line break too, which keeps the layout of the lines around them.
    text.push_back('\r');
  }
  if (any) module.comment_text = std::move(text);
  return true;
}

bool ModuleLoad::store_track(uint32_t index) {
  // The bound is the table's real size, so every index fails until make_track_table has run.
  if (index >= module.tracks.size()) return fail(MODULE_ERR_TRACKS);
  module.tracks[index] = track.finish();
  return true;
}

std::string copy_name(std::span<const uint8_t> bytes, bool stop_at_nul) {
  // The end is trimmed before the zero byte is looked for. The bytes "A", 0, "B", space give "A"
  // with stop_at_nul and "A.B" without it; a byte of 0xE4 reads as -28, so it is dropped at the
  // end and becomes '.' inside the name.
  size_t length = bytes.size();
  while (length > 0 && static_cast<int8_t>(bytes[length - 1]) <= 32) --length;
  if (stop_at_nul)
    for (size_t i = 0; i < length; ++i)
      if (bytes[i] == 0) {
        length = i;
        break;
      }
  std::string name(reinterpret_cast<const char*>(bytes.data()), length);
  for (char& c : name)
    if (static_cast<int8_t>(c) < 32) c = '.';
  return name;
}

bool magic_at(const ByteReader& in, size_t offset, std::string_view magic) {
  // The seek moves only this copy of the reader; an offset that cannot be reached gives false
  // without comparing.
  ByteReader at = in;
  return at.seek(offset) && at.starts_with(magic);
}
