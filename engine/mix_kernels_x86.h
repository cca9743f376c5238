// The x86 vector forms of the mixing kernels (SSE2, which every x86-64
// processor has, and AVX2 when the processor reports it); none elsewhere.
#pragma once

#include <array>

struct KernelTable;

// The tables this processor can run, in order of preference from the least;
// null entries where it cannot (and both null on other machines).
std::array<const KernelTable*, 2> x86_kernel_tables();
