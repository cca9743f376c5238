// MOD files for the tests, written by tools/make_mod.py from a JSON
// description, the loading of bytes as a module, and what every loaded
// module must be.
#pragma once

#include <string>

#include "fixture_writer.h"
#include "readers/modules/module_loader.h"

// The file that make_mod.py writes for `json`; fails the test when it cannot.
Bytes make_mod(const std::string& json);

// module_load over `file` (with `name` for the readers that accept it alike).
ModulePtr load_bytes(const Bytes& file, int max_channels = 0, bool curious = false,
                     const std::string& name = "");
// What the last load_bytes reported: its error code, reader and warnings.
const ModuleLoadReport& last_load_report();
inline int last_load_error() { return last_load_report().error; }

// The opcodes of one row as text: "op:value ..." (values as the row holds
// them), "" for an empty row, "none" past the track's end.
std::string row_text(const Module& m, int pattern, int channel, int row);

// The promises a loaded module makes to the player: channels within the
// record's bound, positions on patterns, pattern tracks inside the track
// table (or, with `tracks_may_be_absent`, no track at all: empty rows),
// rows that parse, samples whose data and loops fit.  Reports what breaks
// them under `what`.
void expect_well_formed(const Module& m, const std::string& what,
                        bool tracks_may_be_absent = false);

// Loads every prefix of `whole` (every `step` bytes, and the last 64 one by
// one) and expects each either to load well formed or to fail with an
// error code; returns how many loaded.
int load_every_prefix(const Bytes& whole, size_t step = 1, const std::string& what = "");
