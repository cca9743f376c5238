// The x86 vector forms of the mixing kernels (SSE2, which every x86-64
// processor has, AVX2 and AVX-512 when the processor reports them); none
// elsewhere.
#pragma once

#include <array>

struct KernelTable;

// The tables this processor can run, in order of preference from the least;
// null entries where it cannot (and both null on other machines).
std::array<const KernelTable*, 3> x86_kernel_tables();
