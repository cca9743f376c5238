// The Standard MIDI File reader: the header, the tracks and their meta
// events, into the prepared event list (song_reader).
#pragma once

#include <cstdint>

#include "common/byte_reader.h"

// Reads what follows "MThd".  0 when the file is accepted (a failing track
// keeps what was read), -1 when the header is refused.
int read_smf(ByteReader& file);

// One meta event after its type and length: consumes exactly its data.
// Events take `track_time`.  0, or -1 when the track fails.
int interpret_meta_event(int type, uint32_t length, ByteReader& file, int32_t track_time);

// "Warning: %s: Too shorten midi file." for the file being read.
void report_short_file();
