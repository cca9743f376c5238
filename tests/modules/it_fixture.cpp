#include "it_fixture.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace {

// Runs make_it.py over `json`; returns the base name of what it wrote.
std::string run_make_it(const std::string& json) {
  static int serial = 0;
  const std::string base = temp_dir() + "/it_fixture" + std::to_string(++serial);
  {
    std::ofstream out(base + ".json");
    out << json;
  }
  const std::string command = "python3 '" + source_dir() + "/tools/make_it.py' '" + base +
                              ".json' '" + base + ".it'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return base + ".it";
}

}  // namespace

Bytes make_it(const std::string& json) { return read_file(run_make_it(json)); }

std::vector<Bytes> make_its(const std::vector<std::string>& jsons) {
  std::string list = "[";
  for (size_t i = 0; i < jsons.size(); ++i) list += (i ? ",\n" : "") + jsons[i];
  const std::string base = run_make_it(list + "]");
  std::vector<Bytes> files;
  for (size_t i = 0; i < jsons.size(); ++i) files.push_back(read_file(base + "." + std::to_string(i)));
  return files;
}

int load_error(const Bytes& file) {
  ModulePtr m = load_bytes(file, 32);
  EXPECT_FALSE(m) << "loaded although it should not";
  return last_load_error();
}
