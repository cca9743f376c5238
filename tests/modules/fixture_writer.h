// Module files for the tests from the JSON-driven writers in tools/
// (make_mod.py, make_xm.py, make_s3m.py, make_it.py, make_669.py, ...): the
// one place that runs them.
#pragma once

#include <string>
#include <vector>

#include "support/song_dump.h"

// The file that tools/`tool` writes for `json`; fails the test when the
// writer fails.
Bytes write_fixture(const std::string& tool, const std::string& json);

// Several files from one run of tools/`tool`, in the order of `jsons`.
std::vector<Bytes> write_fixtures(const std::string& tool, const std::vector<std::string>& jsons);
