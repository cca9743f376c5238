// Impulse Tracker files for the tests, written by tools/make_it.py from a
// JSON description (see the script for its keys).
#pragma once

#include <string>
#include <vector>

#include "mod_fixture.h"

// The file that make_it.py writes for `json`; fails the test when it cannot.
Bytes make_it(const std::string& json);

// Several files from one run of make_it.py, in the order of `jsons`.
std::vector<Bytes> make_its(const std::vector<std::string>& jsons);

// Loads `file`, which must fail, and gives the module error it left.
int load_error(const Bytes& file);
