// S3M, STM and STX files for the tests, written by tools/make_s3m.py from a
// JSON description.
#pragma once

#include <string>

#include "mod_fixture.h"

// The file that make_s3m.py writes for `json`; fails the test when it cannot.
Bytes make_scream(const std::string& json);

// Loads `file`, which must fail; returns the module error.
int load_error(const Bytes& file, bool curious = false);
