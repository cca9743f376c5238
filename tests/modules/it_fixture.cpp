/*
 * Passes the tests' JSON to make_it.py; load_error records a non-fatal failure if a module loads,
 * then still returns the last error.
 */
#include "it_fixture.h"

#include <gtest/gtest.h>


Bytes make_it(const std::string& json) { return write_fixture("make_it.py", json); }

std::vector<Bytes> make_its(const std::vector<std::string>& jsons) {
  return write_fixtures("make_it.py", jsons);
}

int load_error(const Bytes& file) {
  ModulePtr m = load_bytes(file, 32);
  EXPECT_FALSE(m) << "loaded although it should not";
  return last_load_error();
}
