#include "driver/jobs.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/process_state.h"
#include "common/settings.h"
#include "output/file_writer.h"
#include "output/play_mode.h"
#include "platform/child_process.h"
#include "platform/error_text.h"
#include "wrd/wrd_tracer.h"

namespace {

// Songs that play in one process, in list order.
struct Share {
  std::vector<char*> names;
  int (*play)(int count, char** names) = nullptr;
};

int play_share(void* argument) {
  Share& s = *static_cast<Share*>(argument);
  return s.play(static_cast<int>(s.names.size()), s.names.data());
}

// A serial run stops at the first status other than "a song could not be
// played" (1); songs that failed make it 1.
struct Outcome {
  int fatal = 0;
  bool failed = false;
  void add(int status) {
    if (status == 1) {
      failed = true;
    } else if (status != 0 && fatal == 0) {
      fatal = status;
    }
  }
  int status() const { return fatal != 0 ? fatal : (failed ? 1 : 0); }
};

}  // namespace

bool jobs_apply(int jobs, int count, char* const* names) {
  if (jobs <= 1 || count <= 1) return false;
  bool fits = (play_mode->flags & MODE_AUTO_NAME) && !(play_mode->flags & MODE_REALTIME) &&
              ctl->letter == 'd' && wrd_tracer->id == '-' && settings.delay_mode != 2;
  for (int i = 0; fits && i < count; ++i) fits = std::strcmp(names[i], "-") != 0;
  if (!fits)
    ctl_message(MSG_INFO, LEVEL_VERBOSE,
                "--jobs: the songs play one after the other (only per-song files of the plain "
                "interface, without WRD trace or rotating delay, are made at once)");
  return fits;
}

int play_in_jobs(int jobs, int count, char** names, int (*play)(int count, char** names)) {
  // Songs that write the same file play in one process, so that the last
  // of them writes it, as in a serial run.
  std::vector<Share> shares;
  std::map<std::string, size_t> by_file;
  for (int i = 0; i < count; ++i) {
    bool upper = false;
    std::string file = song_output_stem(names[i], &upper);
    file += upper ? '\1' : '\0';
    auto [at, fresh] = by_file.emplace(file, shares.size());
    if (fresh) shares.emplace_back();
    shares[at->second].names.push_back(names[i]);
    shares[at->second].play = play;
  }

  std::vector<ChildProcess> children(shares.size());
  std::vector<bool> started(shares.size(), false);
  size_t next = 0, shown = 0;
  bool stopping = false;
  Outcome outcome;
  while (shown < shares.size()) {
    // A termination signal ends the children too; a break (which they
    // have had as well) starts no more of them.
    if (process_state.terminate_signal.load() != 0 && !stopping) {
      for (size_t i = shown; i < next; ++i) signal_child(children[i], SIGTERM);
    }
    if (process_state.terminate_signal.load() != 0 || process_state.break_count.load() != 0)
      stopping = true;
    std::vector<ChildProcess*> running;
    for (size_t i = shown; i < next; ++i)
      if (started[i] && !children[i].ended) running.push_back(&children[i]);
    while (!stopping && running.size() < static_cast<size_t>(jobs) && next < shares.size()) {
      if (start_child(children[next], play_share, &shares[next])) {
        started[next] = true;
        running.push_back(&children[next]);
      } else {
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: can't start a process: %s", shares[next].names[0],
                    system_error_text(errno));
        children[next].ended = true;
        children[next].status = 1;
      }
      ++next;
    }
    if (!running.empty()) collect_children(running, 200);
    // Each share's messages whole, in list order.
    while (shown < next && children[shown].ended) {
      const ChildProcess& c = children[shown++];
      write_text(STDOUT_FILENO, c.out_text);
      write_text(STDERR_FILENO, c.err_text);
      outcome.add(c.status);
    }
    // Stopped with only songs never started left.
    if (stopping && shown == next) break;
  }
  return outcome.status();
}
