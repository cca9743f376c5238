// Module files for the tests from the JSON-driven writers in tools/
// (make_669.py, make_mtm.py, ...), and checks shared by the tests of the
// loaders that use them.
#pragma once

#include <string>

#include "mod_fixture.h"

// The file that tools/`script` writes for `json`; fails the test when the
// writer fails.
Bytes write_fixture(const std::string& script, const std::string& json);

// Loads every prefix of `file` (every byte when `step` is 1) and expects
// each either to load well formed or to fail with an error code; returns
// how many loaded.
int load_every_prefix(const Bytes& file, size_t step, const std::string& what);
