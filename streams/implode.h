// The decoder of zip members stored with the imploding method (zip method
// 6): Shannon-Fano coded literals, lengths and distances over a 4 KB or 8 KB
// sliding dictionary.
#pragma once

#include "streams/archive_reader.h"

struct ImplodeDecoder;

// variant 0..3: bit 0 clear means an 8 KB dictionary (zip flag bit 1 set),
// set means 4 KB; bit 1 clear means three trees with a literal tree (zip flag
// bit 2 set), set means two.
ImplodeDecoder* implode_decoder_open(CompressedReader reader, int variant, long compressed_size,
                                     long uncompressed_size, void* source);
// Bytes delivered; 0 once the uncompressed size is reached; -1 when the trees
// are broken or the data is corrupt or ends before the member does.
long implode_decoder_read(ImplodeDecoder* decoder, void* buffer, long n);
void implode_decoder_close(ImplodeDecoder* decoder);
