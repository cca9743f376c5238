// XM files for the tests, written by tools/make_xm.py from a JSON
// description, and the opcodes of a single track as text.
#pragma once

#include <string>

#include "mod_fixture.h"

// The file that make_xm.py writes for `json`; fails the test when it cannot.
Bytes make_xm(const std::string& json);

// The opcodes of row `row` of a track, as row_text (mod_fixture.h) gives them.
std::string track_row_text(const ModuleTrack& track, int row);
