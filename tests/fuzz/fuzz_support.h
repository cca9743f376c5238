// Shared set-up for the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A silent interface (messages are formatted, so format bugs still show, but
// nothing is printed).  Every interface of the table is silenced too, so an
// input that selects one with -i stays quiet.
void fuzz_quiet_interface();

// A private empty directory, on the search path after fuzz_reset_state, and
// a stream module in front of all others that opens only plain files inside
// it (relative names are taken as inside it): names outside it, directory
// listings, pipes ("command |") and standard input never open, whatever the
// input names.  Returns the directory.
const std::string& fuzz_sandbox();
// Writes a file into the sandbox (name without separators).
void fuzz_write_sandbox_file(const char* name, const uint8_t* data, size_t size);
// A name safe to hand to readers that open files directly: the sandbox path
// joined to the letters and digits of `value` ("f" when there are none).
std::string fuzz_sandbox_path(const std::string& value);

// Back to the start-up state of everything options and configuration texts
// change: settings, driver record, tone banks, fonts, search path, frequency
// table, interface and output-mode records, WRD tracer.
void fuzz_reset_state();

// The engine's effects and load-time sample processing, installed as the
// driver does, except that pre-resampling stops after a budget of output
// values per input (reset by fuzz_reset_load_budget): a few kilobytes can
// name hundreds of samples that are each pre-resampled to the longest copy,
// a tenth of a second in a release build but past the time limit under the
// sanitizers' comparison tracing.  Samples past the budget stay as read.
void fuzz_load_hooks();
void fuzz_reset_load_budget();
