// Shared set-up for the fuzz targets: a silent interface (messages are
// formatted, so format bugs still show, but nothing is printed).
#pragma once

void fuzz_quiet_interface();
