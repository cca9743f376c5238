#include "scream_fixture.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_paths.h"

Bytes make_scream(const std::string& json) {
  static int serial = 0;
  const std::string base = temp_dir() + "/scream" + std::to_string(++serial);
  {
    std::ofstream out(base + ".json");
    out << json;
  }
  const std::string command = "python3 '" + source_dir() + "/tools/make_s3m.py' '" + base +
                              ".json' '" + base + ".bin'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(base + ".bin");
}

int load_error(const Bytes& file, bool curious) {
  ModulePtr m = load_bytes(file, 32, curious);
  EXPECT_FALSE(m) << "loaded";
  return last_load_error();
}
