// Program entry: start-up, configuration, options, play list, exit status.
#pragma once

#include <string>
#include <vector>

// The interface letters that run without file arguments.
constexpr const char* NO_FILE_INTERFACES = "kmqagrwA";

// The fixed configuration path tried after -L when nothing else was read,
// and the names tried in the home directory, in order.
constexpr const char* DEFAULT_CONFIG_PATH = "/usr/local/share/sonavyre/sonavyre.cfg";
constexpr const char* HOME_CONFIG_NAMES[] = {"sonavyre.cfg", "_sonavyre.cfg", ".sonavyre.cfg"};

struct DriverState {
  // The last path component of the name the program was invoked as.
  std::string invocation_name;
  // A configuration that counts was read without error.
  bool config_loaded = false;
  // Set by -L: try the default configuration path once more after the options.
  bool retry_default_path = false;
  // -x texts, in command-line order (escapes already rewritten).
  std::vector<std::string> config_strings;
  // Option text of the selected WRD tracer (-W letter followed by it).
  std::string wrd_tracer_options;
  // The two default configuration files of the system and the program
  // directory, for the "Can't read any configuration file" report.
  std::string system_config_path;
  std::string program_config_path;
  // --jobs: how many songs may play at once (one process each).
  int jobs = 1;
  bool initialised = false;
};
extern DriverState driver_state;

int sonavyre_main(int argc, char** argv);

// Start-up up to the decision (defaults, configuration files, options):
// 0 to go on with the remaining arguments from `*first_file`, else the exit
// status.  Apart so that tests can check the steps without playing.
int driver_start(int argc, char** argv, int* first_file);

// Shows the fixed text of a play-list runner that has no engine to play
// with yet (used until the engine installs the real runner).
int run_play_list_without_engine(int count, char** names);
