/*
 * Gives the fuzz targets silent, contained and repeatable surroundings. fuzz_quiet_interface takes
 * the snapshot that fuzz_reset_state later copies back, so it must run before an input can change
 * those records. fuzz_sandbox creates its directory and registers its stream module on the first
 * call, and the file helpers call it themselves. fuzz_load_hooks wraps the engine's pre-resampling
 * in a budget that is used up across calls until fuzz_reset_load_budget refills it.
 */
#include "fuzz_support.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/messages.h"
#include "common/process_state.h"
#include "common/settings.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "engine/effects.h"
#include "instruments/font_list.h"
#include "instruments/instrument.h"
#include "instruments/tonebank.h"
#include "interfaces/interface_list.h"
#include "output/play_mode.h"
#include "streams/files.h"
#include "streams/url_stream.h"
#include "wrd/wrd_tracer.h"

namespace {

// The 0 tells the compiler that the arguments come as a va_list, so only the format string itself
// can be checked.
__attribute__((format(printf, 3, 0)))
int quiet_message(int, int, const char* format, va_list args) {
  char buffer[2048];
  // Text past 2047 characters is dropped, but every conversion is still carried out.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return 0;
}
int quiet_open(int, int) { return 0; }
void quiet_close() {}
int quiet_run(int, char**) { return 0; }
int32_t quiet_poll(int32_t* value) {
  if (value) *value = 0;
  return CMD_NONE;
}
void quiet_notify(const DisplayEvent&) {}

ControlInterface quiet = {"quiet", 'q', 4, 0, 1, 0, quiet_open, quiet_close,
                          quiet_run, quiet_poll, quiet_message, quiet_notify};

// The interface records as they were at start-up, with a silent message.
std::vector<ControlInterface> saved_interfaces;
// Kept in the order of play_mode_list, as the restore matches them by position.
std::vector<int32_t> saved_encodings;
PlayMode* saved_play_mode = nullptr;

std::string sandbox_dir;

// Slash, colon, '|', '#' and blanks are not in the set, so pipe commands, prefixed names and
// archive members are refused by this test.
bool safe_component_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// A relative path of plain components ("a", "sub/b.cfg"), none of them "."
// or "..".
bool safe_relative(const char* p) {
  if (!*p) return false;
  while (*p) {
    const char* end = p;
    while (*end && *end != '/') {
      if (!safe_component_char(*end)) return false;
      ++end;
    }
    size_t n = static_cast<size_t>(end - p);
    // An empty component comes from a leading or doubled slash.
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

// Every name is claimed so that none passes on to a later module; the refusing is done in
// sandbox_open.
int sandbox_accepts(const char*) { return 1; }

UrlStream* sandbox_open(const char* name) {
  if (strncasecmp(name, "file:", 5) == 0) name += 5;
  const std::string& dir = sandbox_dir;
  const char* rest = nullptr;
  // The slash after the prefix matters: with the directory "/tmp/x", the name "/tmp/xy/a" must not
  // count as inside it. An absolute path elsewhere leaves rest null and fails with ENOENT.
  if (std::strncmp(name, dir.c_str(), dir.size()) == 0 && name[dir.size()] == '/') {
    rest = name + dir.size() + 1;
  } else if (name[0] != '/') {
    rest = name;
  }
  if (!rest || !safe_relative(rest)) {
    errno = ENOENT;
    return nullptr;
  }
  std::string path = dir + "/" + rest;
  return file_stream_open(path.c_str(), true);
}

StreamModule sandbox_module = {STREAM_FILE, sandbox_accepts, nullptr, sandbox_open};

constexpr int64_t kPreResampleBudget = 1 << 20;  // output values per input
int64_t pre_resample_left = kPreResampleBudget;
void (*engine_pre_resample)(Sample&) = nullptr;

void bounded_pre_resample(Sample& s) {
  if (pre_resample_left <= 0 || !engine_pre_resample) return;
  engine_pre_resample(s);
  // The cost is known only afterwards, from the fixed-point length of the result, so the last
  // sample may overrun the budget. The added 1 makes even an empty result cost something.
  pre_resample_left -= static_cast<int64_t>(s.wave_length >> FRACTION_BITS) + 1;
}

void remove_sandbox() {
  // Taking an error code keeps remove_all from throwing while the process exits.
  std::error_code ignored;
  if (!sandbox_dir.empty()) std::filesystem::remove_all(sandbox_dir, ignored);
}

}  // namespace

void fuzz_quiet_interface() {
  ctl = &quiet;
  // The snapshot is taken once. A later call would otherwise save records that an input has
  // already changed.
  if (!saved_interfaces.empty()) return;
  for (ControlInterface* const* c = interface_list; *c; ++c) {
    (*c)->message = quiet_message;
    // Copied after the message function is replaced, so restoring a record keeps it silent.
    saved_interfaces.push_back(**c);
  }
  for (PlayMode* const* m = play_mode_list; *m; ++m) saved_encodings.push_back((*m)->encoding);
  saved_play_mode = play_mode;
}

const std::string& fuzz_sandbox() {
  if (!sandbox_dir.empty()) return sandbox_dir;
  // In memory where it can be: files rewritten for every input.
  char pattern[] = "/dev/shm/sonavyre-fuzz-XXXXXX";
  // 25 characters and the terminator; the shorter path fits in the array sized for the longer one.
  if (access("/dev/shm", W_OK) != 0) std::memcpy(pattern, "/tmp/sonavyre-fuzz-XXXXXX", 26);
  if (!mkdtemp(pattern)) std::abort();
  sandbox_dir = pattern;
  std::atexit(remove_sandbox);
  register_builtin_stream_kinds();
  stream_register(&sandbox_module);
  return sandbox_dir;
}

void fuzz_write_sandbox_file(const char* name, const uint8_t* data, size_t size) {
  std::string path = fuzz_sandbox() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

std::string fuzz_sandbox_path(const std::string& value) {
  std::string name;
  // "../a-b.c" becomes "abc", so different values can end up at the same file.
  for (char c : value)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  if (name.empty()) name = "f";
  return fuzz_sandbox() + "/" + name;
}

void fuzz_reset_state() {
  // Called first so that the snapshot exists before it is copied back below.
  fuzz_quiet_interface();
  settings = Settings{};
  driver_state = DriverState{};
  config_state = ConfigState{};
  clear_instrument_tables();
  clear_font_list();
  // The search path is emptied before the sandbox is added, or the directory would be lost again.
  reset_search_path();
  // Relative names are found in the sandbox, as a configured directory.
  if (!sandbox_dir.empty()) add_search_dir(sandbox_dir.c_str());
  reset_frequency_table();
  size_t i = 0;
  for (ControlInterface* const* c = interface_list; *c; ++c) **c = saved_interfaces[i++];
  i = 0;
  for (PlayMode* const* m = play_mode_list; *m; ++m) (*m)->encoding = saved_encodings[i++];
  play_mode = saved_play_mode;
  select_wrd_tracer(&null_wrd_tracer);
}

void fuzz_load_hooks() {
  install_output_effects();
  // Without this test a second call could store the wrapper as the engine's own function, and it
  // would then call itself without end.
  if (sample_load_hooks.pre_resample_sample != bounded_pre_resample) {
    engine_pre_resample = sample_load_hooks.pre_resample_sample;
    sample_load_hooks.pre_resample_sample = bounded_pre_resample;
  }
}

void fuzz_reset_load_budget() { pre_resample_left = kPreResampleBudget; }
