// What is known about one song file: kind, title, texts, drum channels,
// length and a cached copy.  One record per file name, kept for the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

struct UrlStream;

enum SongFileType : int32_t {
  FILE_TYPE_UNKNOWN = 0,
  FILE_TYPE_SMF = 101,
  FILE_TYPE_RCP = 202,
  FILE_TYPE_R36 = 203,
  FILE_TYPE_G18 = 204,
  FILE_TYPE_G36 = 205,
  FILE_TYPE_MOD = 701,
  FILE_TYPE_MODULE = 705,
};

struct SongInfo {
  int complete = 0;
  std::string filename;
  std::optional<std::string> sequence_name;
  std::optional<std::string> karaoke_title;
  std::optional<std::string> first_text;
  uint8_t manufacturer_id = 0;
  int32_t header_end = -1;
  int16_t format = -1;
  int32_t track_count = -1;  // the header's 16-bit count, never wrapped
  int32_t divisions = -1;
  int32_t timesig_numerator = -1;
  int32_t timesig_denominator = -1;
  int32_t timesig_clocks = 0;
  int32_t timesig_32nds = 0;
  ChannelSet drum_channels = 0;
  ChannelSet drum_channel_mask = 0;
  int64_t total_samples = -1;
  int32_t max_channel = -1;
  int cache_compressed = 0;
  std::vector<uint8_t> cache_data;  // empty: none
  int32_t file_type = FILE_TYPE_UNKNOWN;
  // Owned by the playback loop (a PCM file played instead of synthesis).
  int32_t pcm_mode = 0;
  std::string pcm_filename;
  UrlStream* pcm_stream = nullptr;
};

// The record of this name; with create, a new one (drum channels from the
// options) when none exists.  Records live until song_info_reset.
SongInfo* find_song_info(const char* filename, bool create);
// The record of the file being read or played last (null before any).
SongInfo* current_song_info();
void set_current_song_info(SongInfo* info);
// Forgets every record (tests, and the end of the run).
void song_info_reset();

// Leading blanks skipped, tabs and line ends made spaces, runs of spaces made
// one, one trailing space removed.
std::string normalise_text(std::string_view text);
