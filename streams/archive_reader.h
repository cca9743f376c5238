// How the member decoders fetch compressed bytes.
#pragma once

// Reads up to n compressed bytes into buffer; 0 or less at the end.
using CompressedReader = long (*)(void* source, void* buffer, long n);
