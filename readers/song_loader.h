// Loading one song file into its finished event array, and the song title.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/output_format.h"
#include "readers/final_pass.h"
#include "readers/midi_event.h"
#include "streams/url_stream.h"

struct SongInfo;

// Reads a whole song file held in memory: recognises the kind (SMF, with or
// without a MacBinary header; Recomposer; tracker module by name), reads it,
// inserts the beat markers and runs the final pass.  The file's SongInfo
// becomes the current one.  Null after a message when the file cannot be read.
// Event times come out in samples at the output's rate; a real-time output
// lets the WRD tracer run.
std::unique_ptr<SongEvents> load_song_data(std::span<const uint8_t> file, const char* filename,
                                           const OutputFormat& output);

// The same for a stream, read to its end.
std::unique_ptr<SongEvents> load_song(UrlStream* stream, const char* filename,
                                      const OutputFormat& output);

// Opens the song: its cached copy when a title scan kept one, else the file
// through the search path.  Null when it cannot be opened.  `source` says
// whether the user typed the name (only then may it run a command).
UrlStream* open_song(const char* filename, int decompress, int noise_mode,
                     NameSource source = NAME_FROM_USER);

// The song's title for the play list (sequence name, karaoke title or first
// text), reading the file once when nothing is known yet; null when none.
// A null name means the current file.  The text lives as long as the SongInfo.
// A title is never worth running a command for unless the caller knows the
// user typed the name: names count as derived by default.  The copy read from
// a command or standard input is kept (compressed) for open_song.
const char* song_title(const char* filename, NameSource source = NAME_DERIVED);
// The title scan on a file held in memory (what song_title does after opening).
void scan_song_title(std::span<const uint8_t> file, SongInfo* info);
// The title from what is known, without reading anything.
const char* known_song_title(const SongInfo* info);
