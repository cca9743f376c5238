#include "fixture_writer.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace {

// Writes `json` beside a new base name and runs the tool over it; returns
// the name of what it wrote (a list of descriptions: NAME.0, NAME.1, ...).
std::string run_tool(const std::string& tool, const std::string& json) {
  static int serial = 0;
  const std::string base = temp_dir() + "/fixture" + std::to_string(++serial);
  {
    std::ofstream out(base + ".json");
    out << json;
  }
  const std::string command = "python3 '" + source_dir() + "/tools/" + tool + "' '" + base +
                              ".json' '" + base + ".bin'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return base + ".bin";
}

}  // namespace

Bytes write_fixture(const std::string& tool, const std::string& json) {
  return read_file(run_tool(tool, json));
}

std::vector<Bytes> write_fixtures(const std::string& tool, const std::vector<std::string>& jsons) {
  std::string list = "[";
  for (size_t i = 0; i < jsons.size(); ++i) list += (i ? ",\n" : "") + jsons[i];
  const std::string name = run_tool(tool, list + "]");
  std::vector<Bytes> files;
  for (size_t i = 0; i < jsons.size(); ++i) files.push_back(read_file(name + "." + std::to_string(i)));
  return files;
}
