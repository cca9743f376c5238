/*
 * Writes a plain-text report of the program: version, build facts, the compiled-in output modes,
 * interfaces and tracers, and the configuration files in reading order. print_version gathers it
 * from the registry lists, the libraries' own version calls and the paths in driver_state, and
 * sends it to the stream it is given. The helpers above it name the machine and test each
 * configuration path, so that one that cannot be opened is marked in the list.
 */
#include "driver/version.h"

#include <alsa/asoundlib.h>
#include <curses.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "common/settings.h"
#include "driver/driver.h"
#include "engine/mix_kernels.h"
#include "interfaces/interface_list.h"
#include "output/play_mode.h"
#include "wrd/wrd_tracer.h"

#ifndef SONAVYRE_BUILD_TYPE
#define SONAVYRE_BUILD_TYPE "unknown"
#endif

namespace {

// Tests by opening, so a file that exists but denies reading counts as not found too.
bool readable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

const char* mark(const std::string& path) { return readable(path) ? "" : "  (not found)"; }

const char* machine() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i386";
#else
  return "other";
#endif
}

}  // namespace

void print_version(FILE* out) {
  std::fprintf(out, "%s (Sonavyre) %s\n", driver_state.invocation_name.c_str(), SONAVYRE_VERSION);
  std::fprintf(out,
               "This is free software; there is NO warranty, not even for MERCHANTABILITY\n"
               "or FITNESS FOR A PARTICULAR PURPOSE.\n\n");

  std::fprintf(out, "Build options:\n");
  // Stays empty unless the compiler defines the macro below, and then adds nothing to the build
  // line.
  std::string sanitizers;
#if defined(__SANITIZE_ADDRESS__)
  sanitizers = ", AddressSanitizer";
#endif
  std::fprintf(out, "  %s build for %s, compiler %s%s\n", SONAVYRE_BUILD_TYPE, machine(),
               __VERSION__, sanitizers.c_str());
  std::fprintf(out, "  libraries: zlib %s, %s, ALSA %s\n", zlibVersion(), curses_version(),
               snd_asoundlib_version());
  std::fprintf(out, "  mixing kernels: %s\n", kernels().name);
  // Each registry list ends with a null pointer, which stops its loop; an entry without one would
  // run past the array.
  std::string modes, interfaces, tracers;
  for (PlayMode* const* m = play_mode_list; *m; ++m) modes += std::string(" -O") + (*m)->letter;
  for (ControlInterface* const* c = interface_list; *c; ++c)
    interfaces += std::string(" -i") + (*c)->letter;
  for (WrdTracer* const* t = wrd_tracer_list; *t; ++t)
    tracers += std::string(" -W") + static_cast<char>((*t)->id);
  std::fprintf(out, "  output modes:%s\n  interfaces:%s\n  WRD tracers:%s\n", modes.c_str(),
               interfaces.c_str(), tracers.c_str());
  std::fprintf(out, "  voices: %d at most (%d by default); sample rates %d to %d Hz\n\n", MAX_POLYPHONY,
               DEFAULT_POLYPHONY, MIN_OUTPUT_RATE, MAX_OUTPUT_RATE);

  std::fprintf(out, "Configuration files, read in this order:\n");
  // An empty path means there is no such file for this run, and its line is left out.
  const std::string& system = driver_state.system_config_path;
  const std::string& program = driver_state.program_config_path;
  if (!system.empty()) std::fprintf(out, "  %s%s\n", system.c_str(), mark(system));
  if (!program.empty()) std::fprintf(out, "  %s%s\n", program.c_str(), mark(program));
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("home");
  if (home) {
    // Keeps the first name that opens; once it is set, the later names are not tried.
    std::string found;
    for (const char* name : HOME_CONFIG_NAMES) {
      std::string path = std::string(home) + "/" + name;
      if (found.empty() && readable(path)) found = path;
    }
    // The format spells out three names, so it must be changed along with HOME_CONFIG_NAMES, which
    // the loop above walks at any length.
    std::fprintf(out, "  the first of %s/{%s,%s,%s}%s%s\n", home, HOME_CONFIG_NAMES[0],
                 HOME_CONFIG_NAMES[1], HOME_CONFIG_NAMES[2], found.empty() ? "  (none found)" : ": ",
                 found.c_str());
  }
  std::fprintf(out, "  the files of -c and the texts of -x, in command-line order\n");
  std::fprintf(out, "  %s, with -L when no other configuration was read%s\n",
               DEFAULT_CONFIG_PATH, mark(DEFAULT_CONFIG_PATH));
}
