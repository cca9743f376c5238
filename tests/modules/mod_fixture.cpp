#include "mod_fixture.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "readers/modules/track.h"
#include "support/test_paths.h"

Bytes make_mod(const std::string& json) {
  const std::string dir = temp_dir();
  static int serial = 0;
  const std::string base = dir + "/fixture" + std::to_string(++serial);
  {
    std::ofstream out(base + ".json");
    out << json;
  }
  const std::string command = "python3 '" + source_dir() + "/tools/make_mod.py' '" + base +
                              ".json' '" + base + ".mod'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(base + ".mod");
}

ModulePtr load_bytes(const Bytes& file, int max_channels, bool curious) {
  ByteReader in(file.data(), file.size());
  return module_load(in, max_channels, curious);
}

std::string row_text(const Module& m, int pattern, int channel, int row) {
  const ModuleTrack* track = m.track_of(pattern, channel);
  if (!track) return "none";
  const auto bytes = track_seek_row(*track, static_cast<uint32_t>(row));
  if (!bytes) return "none";
  RowReader reader;
  reader.row_open(bytes);
  std::string text;
  while (!reader.row_done()) {
    const int op = reader.row_byte();
    const int size = opcode_operand_size(op);
    const int value = size == 2 ? reader.row_word() : size == 1 ? reader.row_byte() : 0;
    if (!text.empty()) text += ' ';
    text += std::to_string(op);
    if (size) {
      text += ':';
      text += std::to_string(value);
    }
  }
  return text;
}
