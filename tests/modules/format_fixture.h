// Module fixtures written by the tools/make_<format>.py writers from JSON
// descriptions, and the checks every loaded module of those formats must pass.
#pragma once

#include <string>

#include "mod_fixture.h"

// The file that tools/`tool` writes for `json`; fails the test when it cannot.
Bytes make_fixture(const std::string& tool, const std::string& json);

// What the player relies on: channels within the bound, positions on a
// pattern or on the empty pattern behind the last, tracks that parse, and
// samples whose data and loops fit.  Reports what breaks under `what`.
void expect_playable(const Module& m, const std::string& what);

// Loads every prefix of `whole` (every `step` bytes, and the last 64 one by
// one) and checks that each either loads playable or fails with an error.
// Returns how many prefixes loaded.
int load_every_prefix(const Bytes& whole, size_t step = 1);
