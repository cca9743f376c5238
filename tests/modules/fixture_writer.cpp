#include "fixture_writer.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "readers/modules/module_error.h"
#include "support/test_paths.h"

Bytes write_fixture(const std::string& script, const std::string& json) {
  static int serial = 0;
  const std::string base = temp_dir() + "/written" + std::to_string(++serial);
  {
    std::ofstream out(base + ".json");
    out << json;
  }
  const std::string command = "python3 '" + source_dir() + "/tools/" + script + "' '" + base +
                              ".json' '" + base + ".bin'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(base + ".bin");
}

int load_every_prefix(const Bytes& file, size_t step, const std::string& what) {
  int loaded = 0;
  for (size_t n = 0; n <= file.size(); n += step) {
    const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
    const std::string label = what + " cut at " + std::to_string(n);
    if (ModulePtr m = load_bytes(cut, 32)) {
      ++loaded;
      expect_well_formed(*m, label);
    } else {
      EXPECT_NE(last_load_error(), MODULE_ERR_NONE) << label;
    }
  }
  return loaded;
}
