// The decoder of LHA archive members: the stored methods ("-lh0-", "-lz4-"),
// the sliding-dictionary methods of LArc ("-lzs-", "-lz5-"), the adaptive
// Huffman methods ("-lh1-", "-lh2-") and the static Huffman block methods
// ("-lh3-" to "-lh7-").  Compressed bytes are fetched on demand through a
// reader, never beyond the member's compressed size; decoded bytes are
// delivered in whatever amounts the caller asks for until the member's size
// is reached.
#pragma once

#include <cstdint>

#include "streams/archive_reader.h"

struct LhaDecoder;

// The log2 of the method's dictionary size, or -1 for a method text this
// decoder does not know (those of other archivers, PMarc's among them).
int lha_method_dicbit(const char* method);

// Null when the method text is unknown.  "-lhd-" (a directory entry) opens
// and delivers nothing.
LhaDecoder* lha_decoder_open(CompressedReader reader, const char* method, long compressed_size,
                             long uncompressed_size, void* source);
// Bytes delivered; 0 once the uncompressed size is reached; -1 when the
// compressed data is corrupt or ends before the member does (the bytes good
// up to that point have been delivered by earlier calls).
long lha_decoder_read(LhaDecoder* decoder, void* buffer, long n);
void lha_decoder_close(LhaDecoder* decoder);
