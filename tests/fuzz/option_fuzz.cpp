// Command-line options from arbitrary bytes.  The input is a list of lines;
// in the first form each line is one option (its first byte is or picks the
// letter, the rest is the value) applied with apply_option, in the second
// the lines are the arguments of one parse_options scan.
//
// Nothing may end the process or open a name the input gives: -h is never
// applied (it prints the usage and exits), the names of -c and -Z are
// turned into sandbox paths, and the sandbox stream module keeps -c and the
// configuration it reads inside the sandbox; --version, --help and
// --freq-table are never reached either.  The input itself, with 'h' and
// 'Z' changed into 'H' and 'z' (so nested "opt" lines cannot reach them
// either), is the sandbox file "f" that -c and -Z read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"
#include "fuzz_support.h"

namespace {

std::string defuse(std::string text) {
  for (char& c : text) {
    if (c == 'h') c = 'H';
    if (c == 'Z') c = 'z';
  }
  return text;
}

// Long spellings that would end the process (--version, --help) or open a
// name the input gives (--freq-table), and every abbreviation of them,
// become unknown ones.
std::string defuse_long(std::string arg) {
  if (arg.rfind("--", 0) != 0) return arg;
  const std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos
                                                                            : arg.find('=') - 2);
  for (const char* risky : {"version", "help", "freq-table"})
    if (!name.empty() && std::string(risky).rfind(name, 0) == 0) return "--x" + arg.substr(2);
  return arg;
}

std::vector<std::string> split_lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  lines.push_back(line);
  return lines;
}

// Every letter of the option string but 'h'.
const std::string& letters() {
  static const std::string all = [] {
    std::string s;
    for (const char* p = option_string(); *p; ++p)
      if (*p != ':' && *p != 'h') s += *p;
    return s;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzz_quiet_interface(), fuzz_sandbox(), true);
  (void)ready;
  if (size < 1) return 0;
  std::string file = defuse(std::string(reinterpret_cast<const char*>(data), size));
  fuzz_write_sandbox_file("f", reinterpret_cast<const uint8_t*>(file.data()), file.size());
  fuzz_reset_state();
  bool scan = data[0] & 1;
  std::vector<std::string> lines = split_lines(data + 1, size - 1);
  if (!scan) {
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      // A letter stands for itself; other bytes pick one.
      char first = line[0];
      int letter = letters().find(first) != std::string::npos
                       ? first
                       : letters()[static_cast<unsigned char>(first) % letters().size()];
      std::string value = line.substr(1);
      if (letter == 'c' || letter == 'Z') value = fuzz_sandbox_path(value);
      apply_option(letter, option_takes_value(letter) ? value.c_str() : nullptr);
    }
  } else {
    std::vector<std::string> args{"sonavyre"};
    for (const std::string& line : lines) args.push_back(defuse_long(defuse(line)));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int first_file = 0;
    parse_options(static_cast<int>(args.size()), argv.data(), &first_file);
    if (first_file < 0 || first_file > static_cast<int>(args.size())) __builtin_trap();
  }
  fuzz_reset_state();
  return 0;
}
