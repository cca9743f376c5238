/*
 * Builds XM files for tests by running a Python script on a JSON description, and renders one row
 * of a packed track as text so that tests can compare opcodes as plain strings.
 */
#include "xm_fixture.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "readers/modules/track.h"
#include "support/test_paths.h"

Bytes make_xm(const std::string& json) {
  static int serial = 0;
  // The counter gives each call its own pair of files, so a later fixture does not overwrite an
  // earlier one.
  const std::string base = temp_dir() + "/xm_fixture" + std::to_string(++serial);
  {
    // The inner scope closes the stream, so the JSON is on disk before the script reads it.
    std::ofstream out(base + ".json");
    out << json;
  }
  const std::string command = "python3 '" + source_dir() + "/tools/make_xm.py' '" + base +
                              ".json' '" + base + ".xm'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(base + ".xm");
}

std::string track_row_text(const ModuleTrack& track, int row) {
  const auto bytes = track_seek_row(track, static_cast<uint32_t>(row));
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
    if (size) text += ':' + std::to_string(value);
  }
  return text;
}
