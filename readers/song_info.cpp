/*
 * Owns the song records in a registry built on first use, and remembers which one is current.
 * Lookups compare exact names and walk back from the latest addition. Each record is held by its
 * own pointer, so an address handed out survives growth of the vector and is good until
 * song_info_reset. The text helper keeps no state.
 */
#include "readers/song_info.h"

#include <memory>

namespace {
struct SongInfoRegistry {
  // Newest first, as records are put at the front of the list.
  std::vector<std::unique_ptr<SongInfo>> records;
  SongInfo* current = nullptr;
};
SongInfoRegistry& registry() {
  static SongInfoRegistry r;
  return r;
}
}  // namespace

SongInfo* find_song_info(const char* filename, bool create) {
  if (!filename) return nullptr;
  auto& r = registry();
  for (auto it = r.records.rbegin(); it != r.records.rend(); ++it)
    if ((*it)->filename == filename) return it->get();
  if (!create) return nullptr;
  auto info = std::make_unique<SongInfo>();
  info->filename = filename;
  info->drum_channels = settings.default_drum_channels;
  info->drum_channel_mask = settings.drum_channel_lock;
  r.records.push_back(std::move(info));
  return r.records.back().get();
}

SongInfo* current_song_info() { return registry().current; }
void set_current_song_info(SongInfo* info) { registry().current = info; }

void song_info_reset() {
  auto& r = registry();
  // Cleared before the records go, so that no pointer to a freed one stays behind.
  r.current = nullptr;
  r.records.clear();
}

std::string normalise_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  std::string out;
  out.reserve(text.size() - i);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}
