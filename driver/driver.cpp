#include "driver/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "common/memory.h"
#include "common/messages.h"
#include "common/plain_interface.h"
#include "common/process_state.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/trace_queue.h"
#include "driver/config.h"
#include "driver/jobs.h"
#include "driver/options.h"
#include "driver/playlist.h"
#include "engine/effects.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "engine/resample_cache.h"
#include "instruments/font_list.h"
#include "instruments/tonebank.h"
#include "interfaces/curses_services.h"
#include "interfaces/interface_list.h"
#include "output/audio_queue.h"
#include "output/play_mode.h"
#include "platform/error_text.h"
#include "platform/locale.h"
#include "platform/signals.h"
#include "readers/event_list.h"
#include "readers/modules/module_hooks.h"
#include "streams/archive.h"
#include "streams/files.h"
#include "streams/mime.h"
#include "streams/url_stream.h"
#include "textconv/text_conversion.h"
#include "wrd/wrd_reader.h"
#include "wrd/wrd_tracer.h"

DriverState driver_state;

namespace {

constexpr const char* SYSTEM_CONFIG_DIR = "/etc";
constexpr const char* DEFAULT_OUTPUT_LETTER = "d";

void print_banner() {
  std::printf("\n");
  std::printf(" Sonavyre version %s -- MIDI to WAVE converter and player\n", SONAVYRE_VERSION);
  std::printf(" This is free software; there is NO warranty, not even for\n"
              " MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n");
  std::printf("\n");
}

// The zero test is needed because strchr also finds the terminator, so a zero letter would
// otherwise count as a member of every set.
bool letter_in(char letter, const char* set) {
  return letter != '\0' && std::strchr(set, letter) != nullptr;
}

// The shutdown of orderly_exit: the output mode, the interface, the tracer.
void shutdown_for_exit() {
  // An fd of -1 means the output is not open, so an exit before open_output skips both calls. The
  // discard request has to precede the close, while the device is still there to take it.
  if (play_mode && play_mode->fd != -1) {
    if (play_mode->control_output) play_mode->control_output(REQ_DISCARD, nullptr);
    if (play_mode->close_output) play_mode->close_output();
  }
  if (ctl && ctl->close_interface) ctl->close_interface();
  if (wrd_tracer && wrd_tracer->close_tracer) wrd_tracer->close_tracer();
}

// Step 1: the name, and the front-end names that ask for other interfaces.
void derive_invocation_name(const char* argv0) {
  const char* name = argv0 ? argv0 : "";
  if (const char* sep = last_path_separator(name)) name = sep + 1;
  driver_state.invocation_name = name;
  if (std::strncmp(name, "sonavyre", 8) == 0) return;
  static const struct {
    const char* prefix;
    const char* letter;
  } FRONT_ENDS[] = {{"qsonavyre", "q"}, {"ksonavyre", "k"}, {"gsonavyre", "g"},
                    {"msonavyre", "m"}, {"asonavyre", "a"}, {"isonavyre", "i"}};
  for (const auto& f : FRONT_ENDS) {
    if (std::strncmp(name, f.prefix, std::strlen(f.prefix)) == 0) {
      select_interface(f.letter, interface_list);  // not in this build: reported, ignored
      return;
    }
  }
}

void initialise() {
  if (driver_state.initialised) return;
  driver_state.initialised = true;

  settings.quiet_channels = 0;
  // The default drum channel list {10}, mirrored onto the second port.
  const int default_drums[] = {10, 0};
  ChannelSet drums = 0;
  for (const int* c = default_drums; *c > 0; ++c) drums |= 1u << (*c - 1);
  for (int c = 17; c <= 32; ++c)
    if (drums & (1u << (c - 17))) drums |= 1u << (c - 1);
  settings.default_drum_channels = drums;

  if (driver_state.invocation_name.empty()) driver_state.invocation_name = "Sonavyre";
  mime_options.uudecode_html_escapes = true;
  for (int32_t& p : settings.default_program) p = 0;
  archive_report = archive_warning;
  archive_member_opener = archive_member_open;

  // Output mode: the first of the table, then the one the environment names.
  if (!play_mode) play_mode = play_mode_list[0];
  const char* id = std::getenv("SONAVYRE_OUTPUT_ID");
  if (!id) id = DEFAULT_OUTPUT_LETTER;
  if (PlayMode* m = find_play_mode(id[0])) play_mode = m;

  driver_state.config_loaded = false;
  register_builtin_stream_kinds();
  driver_state.config_strings.clear();
  release_special_patch(-1);
  trace_reset();
  random_int(-1);
  random_int(42);
  install_output_effects();
  install_resample_cache();
  install_wrd_reader();
  install_module_hooks();
}

// Opens and closes the file as a test; true when it can be read.
bool can_open(const char* path) {
  errno = 0;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void read_default_files() {
  driver_state.system_config_path = std::string(SYSTEM_CONFIG_DIR) + "/SONAVYRE.CFG";
  if (can_open(driver_state.system_config_path.c_str()) &&
      read_configuration(driver_state.system_config_path.c_str(), 0) == 0)
    driver_state.config_loaded = true;

  std::string program = program_file_path();
  if (const char* sep = last_path_separator(program.c_str())) {
    size_t dir_length = static_cast<size_t>(sep - program.c_str()) + 1;
    driver_state.program_config_path = program.substr(0, dir_length) + "SONAVYRE.CFG";
    if (can_open(driver_state.program_config_path.c_str()) &&
        read_configuration(driver_state.program_config_path.c_str(), 0) == 0)
      driver_state.config_loaded = true;
  }

  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("home");
  if (!home) {
    ctl_message(MSG_INFO, LEVEL_NOISY, "Warning: HOME environment is not defined.");
    return;
  }
  std::string tried;
  for (const char* n : HOME_CONFIG_NAMES) {
    tried = std::string(home) + "/" + n;
    if (!can_open(tried.c_str())) continue;
    // A home configuration alone never counts as a loaded configuration.
    if (read_configuration(tried.c_str(), 0) != 0)
      ctl_message(MSG_INFO, LEVEL_NOISY, "Warning: Can't read ~/.sonavyre.cfg correctly");
    return;
  }
  ctl_message(MSG_INFO, LEVEL_NOISY, "%s: %s", tried.c_str(),
              system_error_text(errno ? errno : ENOENT));
}

// The -x texts; texts that "opt x" lines add while they are read are read
// after them, in turn.
int read_config_strings() {
  int failures = 0;
  while (!driver_state.config_strings.empty()) {
    std::vector<std::string> round;
    // Reading a text may append to config_strings, so the loop walks a private copy. If A and C
    // are waiting and A adds B, the order is A, C, then B in the next round.
    round.swap(driver_state.config_strings);
    for (const std::string& text : round) {
      // The size is passed along because a \0 escape in -x can put zero bytes into the text.
      if (read_configuration_text(text.data(), text.size()) == 0) {
        driver_state.config_loaded = true;
      } else {
        // Reading goes on after a bad text. One good text is enough to set config_loaded, but
        // driver_start refuses to go on if any failed.
        ++failures;
      }
    }
  }
  return failures;
}

// Closes what the opening steps opened, in order.  A close that fails (a
// header that cannot be finished, a device that stopped before it had
// played everything) is an output failure for the exit status.
void close_output_mode() {
  if (play_mode->fd != -1 && play_mode->close_output && play_mode->close_output() == -1)
    process_state.output_failed = true;
}

// The -q texts: seconds, or with '%' a share of the device queue time (the
// soft buffer as the part above 100%).
void set_soft_buffer() {
  // A rate of 0 gives a queue time of 0, which avoids the division and turns percentages of the
  // queue into 0 or less.
  double device_seconds =
      play_mode->rate > 0 ? static_cast<double>(audio_queue_capacity_samples()) / play_mode->rate
                          : 0.0;
  const std::string& max_text = settings.audio_buffer_max;
  const std::string& fill_text = settings.audio_buffer_fill;
  double m = std::atof(max_text.c_str());
  if (max_text.find('%') != std::string::npos) {
    // With a device queue of 2 seconds, "150%" gives 2 * 50 * 0.01 = 1 second of soft buffer;
    // "80%" would be negative and becomes 0. The fill text is a plain share: "100%" gives 2
    // seconds. atof stops at the percent sign.
    m = device_seconds * (m - 100) * 0.01;
    if (m < 0) m = 0;
  }
  double n = std::atof(fill_text.c_str());
  if (fill_text.find('%') != std::string::npos) n = device_seconds * n * 0.01;
  audio_queue_set_soft_buffer(m, n);
}

// The end of a run: what is still queued for the device discarded after a
// break, the output mode, the interface and the WRD tracer closed; the exit
// status.
int close_everything() {
  if (process_state.break_count.load() != 0) audio_queue_flush(true);
  close_output_mode();
  ctl->close_interface();
  if (wrd_tracer->close_tracer) wrd_tracer->close_tracer();
  audio_queue_release();
  // Songs that could not be written are not played: the same status as an
  // output that cannot be opened.  Any song that could not be played at
  // all fails the run too.
  if (process_state.output_failed) return 2;
  return process_state.songs_failed > 0 ? 1 : 0;
}

// Plays the list with the interface's runner, then closes everything.
int play_and_close(int count, char** names) {
  ctl->run_play_list(count, names);
  if (process_state.terminate_signal.load() != 0) orderly_exit(1);
  return close_everything();
}

int open_and_play(int count, char** names) {
  // Nothing left to play: a success only when nothing named was lost.
  if (count == 0 && !letter_in(ctl->letter, NO_FILE_INTERFACES))
    return process_state.songs_failed > 0 ? 1 : 0;

  bool uses_stdout = false;
  if (settings.have_output_name) {
    set_output_name(play_mode, settings.output_name.c_str());
    uses_stdout = settings.output_name == "-";
  }
  bool uses_stdin = false;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(names[i], "-") == 0) uses_stdin = true;

  if (ctl->open_interface(uses_stdin, uses_stdout) != 0) {
    std::fprintf(stderr, "Couldn't open %s (`%c')\n", ctl->title, ctl->letter);
    close_output_mode();
    return 3;
  }
  if (wrd_tracer->open_tracer(driver_state.wrd_tracer_options.c_str()) != 0) {
    std::fprintf(stderr, "Couldn't open WRD Tracer: %s (`%c')\n", wrd_tracer->name,
                 static_cast<char>(wrd_tracer->id));
    close_output_mode();
    ctl->close_interface();
    return 1;
  }

  install_termination_handler(&process_state.terminate_signal);
  // Not a byte of text into audio on standard output.
  install_break_handler(&process_state.break_count, uses_stdout ? STDERR_FILENO : STDOUT_FILENO);

  // The device's lock is created with the device itself.
  ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Initialize for Critical Section");

  if (settings.raise_priority && raise_thread_priority() != 0)
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Error raising process priority");

  ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Open output: %c, %s", play_mode->letter,
              play_mode->long_name);
  if (play_mode->flags & MODE_PCM) {
    play_mode->extra_params[1] = audio_queue_fragment_size();
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "requesting fragment size: %d",
                play_mode->extra_params[1]);
  }
  if (play_mode->open_output() < 0) {
    ctl_message(MSG_FATAL, LEVEL_NORMAL, "Couldn't open %s (`%c')", play_mode->long_name,
                play_mode->letter);
    ctl->close_interface();
    return 2;
  }

  if (settings.control_ratio == 0) settings.control_ratio = default_control_ratio(play_mode->rate);
  set_engine_output(output_format_of(*play_mode));
  if (soundfont_builder.prepare_all_fonts) soundfont_builder.prepare_all_fonts();
  audio_queue_setup();
  if ((play_mode->flags & MODE_PCM) && (play_mode->flags & MODE_REALTIME)) set_soft_buffer();
  if (settings.cache_size > 0) reset_resample_cache();

  if (!settings.default_instrument_name.empty())
    install_default_instrument(settings.default_instrument_name.c_str());

  if (ctl->option_flags & IFLAG_RANDOM) {
    shuffle_names(names, count);
  } else if (ctl->option_flags & IFLAG_SORT) {
    sort_names(names, count);
  }

  ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "pass_playing_list() nfiles=%d", count);
  if (jobs_apply(driver_state.jobs, count, names)) {
    int status = play_in_jobs(driver_state.jobs, count, names, play_and_close);
    if (process_state.terminate_signal.load() != 0) orderly_exit(1);
    int own = close_everything();
    return status != 0 ? status : own;
  }
  return play_and_close(count, names);
}

}  // namespace

// Names each file in a warning and returns 0. The signal is checked after each name, so a
// termination request stops a long list early.
int run_play_list_without_engine(int count, char** names) {
  // Until the synthesis engine is built in, songs cannot be played.
  for (int i = 0; i < count; ++i) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: not playable yet (no synthesis engine)",
                names[i]);
    if (process_state.terminate_signal.load() != 0) break;
  }
  return 0;
}

int driver_start(int argc, char** argv, int* first_file) {
  initialise();
  read_default_files();

  int option_error = parse_options(argc, argv, first_file);

  if (!driver_state.config_loaded && driver_state.retry_default_path &&
      read_configuration(DEFAULT_CONFIG_PATH, 0) == 0)
    driver_state.config_loaded = true;

  int failures = read_config_strings();

  bool no_files = *first_file >= argc;
  if (option_error || failures || !driver_state.config_loaded ||
      (no_files && !letter_in(ctl->letter, NO_FILE_INTERFACES))) {
    if (driver_state.config_loaded) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "Try %s -h for help",
                  driver_state.invocation_name.c_str());
    } else {
      const std::string& program = driver_state.program_config_path;
      ctl_message(MSG_FATAL, LEVEL_NORMAL,
                  "%s: Can't read any configuration file.\nPlease check %s or %s",
                  driver_state.invocation_name.c_str(), driver_state.system_config_path.c_str(),
                  program.empty() ? "SONAVYRE.CFG in the program's directory" : program.c_str());
    }
    return 1;
  }
  return 0;
}

int sonavyre_main(int argc, char** argv) {
  orderly_exit_shutdown = shutdown_for_exit;
  if (!plain_play_list_runner) plain_play_list_runner = run_play_list_without_engine;
  if (!plain_output_rate) plain_output_rate = [] { return static_cast<int>(engine.output.rate); };
  if (!plain_song_text) plain_song_text = event_text;
  ignore_broken_pipes();

  derive_invocation_name(argc > 0 ? argv[0] : nullptr);
  if (argc <= 1 && !letter_in(ctl->letter, NO_FILE_INTERFACES)) {
    print_banner();
    return 0;
  }

  int first_file = argc;
  int status = driver_start(argc, argv, &first_file);
  if (status != 0) return status;

  // Song texts for the terminal: UTF-8 when it shows UTF-8, unless -t chose
  // a code ("auto" chooses by the locale too).
  const std::string& code = settings.output_text_code;
  if ((code.empty() || strcasecmp(code.c_str(), "auto") == 0) && locale_uses_utf8()) {
    settings.output_text_code = "UTF-8";
    reset_output_text_code();
  }

  if (settings.requested_rate > 0) {
    play_mode->rate = settings.requested_rate;
  } else if (play_mode->rate == 0) {
    play_mode->rate = 32000;
  }
  // The engine takes the default drum channels and the drum-channel lock
  // set from the settings when it resets its channels.
  engine_setup();
  screen_services.play_file = [](const char* name) -> int32_t { return play_file(name); };
  screen_services.play_list_default = play_list_default;
  screen_services.output_rate = [] { return engine.output.rate; };
  screen_services.amplification = [] { return engine.amplification; };
  screen_services.voice_limit = [] { return engine.voice_limit; };
  screen_services.expand_name = expand_typed_play_name;
  screen_services.apply_extension_option = [](const char* text) { return apply_option('E', text); };
  screen_services.wildcard_match = archive_name_match;

  if (settings.requested_fragments >= 0) {
    if (play_mode->flags & MODE_FRAGMENTS) {
      play_mode->extra_params[0] = settings.requested_fragments;
    } else {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: -B option is ignored", play_mode->long_name);
    }
  }

  int count = argc - first_file;
  char** files = argv + first_file;
  char** expanded = nullptr;
  if (count > 0 && ctl->letter != 'r' && ctl->letter != 'A') {
    expanded = expand_play_list(files, &count);
    files = expanded;
    if (!files) count = 0;
    if (count > 0) {
      char** members = expand_archive_names(files, &count);
      string_array_free(expanded);
      expanded = members;
      files = members;
      if (!files) count = 0;
    }
  }

  if (process_state.problem_count) sleep_microseconds(1000);

  status = open_and_play(count, files);
  settings.derived_names.clear();
  string_array_free(expanded);
  archive_release_all();
  return status;
}
