/*
 * Builds Scream Tracker test files from JSON and reports the error of a failed load.
 */
#include "scream_fixture.h"

#include <gtest/gtest.h>


Bytes make_scream(const std::string& json) { return write_fixture("make_s3m.py", json); }

int load_error(const Bytes& file, bool curious) {
  ModulePtr m = load_bytes(file, 32, curious);
  EXPECT_FALSE(m) << "loaded";
  return last_load_error();
}
