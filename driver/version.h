// --version: the program's version, how it was built and the configuration
// files it reads.
#pragma once

#include <cstdio>

// Written to `out`; the configuration paths are those of this run (the
// default files' places are known once the driver has looked for them).
void print_version(FILE* out);
