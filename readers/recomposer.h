// The Recomposer song reader: RCP and R36 files ("RCM-PC98V2.0(C)COME ON
// MUSIC", 4-byte events) and G18 and G36 files ("COME ON MUSIC RECOMPOSER
// RCP3.0", 6-byte events) into the prepared event list (song_reader), for the
// same final pass as Standard MIDI Files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_reader.h"

// Reads what follows the 4-byte magic ("RCM-" or "COME") that `file` has
// just passed.  Fills the file's SongInfo (kind, title, divisions, time
// signature) and reads every track.  0 when the file is accepted (a failing
// track keeps what was read), -1 after a message when the header is refused.
// Installed as song_hooks.read_recomposer.
int read_recomposer(ByteReader& file, const char magic[4]);

// The SysEx message (the bytes after 0xF0, ending in 0xF7) that an exclusive
// template makes.  The template ends at its first 0xF7 (at most 1024 bytes
// are looked at).  Codes: 0x80 value a, 0x81 value b, 0x82 the channel, 0x83
// starts the checksum sum anew, 0x84 the checksum of the bytes summed since.
std::vector<uint8_t> rcp_exclusive_message(std::span<const uint8_t> pattern, int a, int b,
                                           int channel);
