/*
 * Runs a function of the program in a forked process and gathers what it writes. start_child
 * connects the child to two pipes and keeps their read ends non-blocking; collect_children has to
 * be called repeatedly after that, since it reads the pipes, closes them at their end and then
 * reaps the process. A child is marked as ended only after both pipes are closed, so its texts are
 * complete by then.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void close_pipe(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
}

// Reads what a pipe holds now; false at its end (or on an error).
bool drain(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      // A short read means the pipe is empty for now; a full buffer may have left more behind, so
      // the loop reads again.
      if (static_cast<size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void reap(ChildProcess& c) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(c.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A child ended by signal 9 gets 128 + 9 = 137; if waiting itself fails, the status is 1.
  c.status = r < 0 ? 1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.ended = true;
}

}  // namespace

bool start_child(ChildProcess& child, int (*body)(void*), void* argument) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe(out) != 0) return false;
  if (::pipe(err) != 0) {
    close_pipe(out);
    return false;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    close_pipe(out);
    close_pipe(err);
    return false;
  }
  if (pid == 0) {
    int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing >= 0) {
      ::dup2(nothing, STDIN_FILENO);
      ::close(nothing);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The child keeps just the duplicates on its standard descriptors. With a read end of its own
    // open, it would not notice that the parent had gone.
    close_pipe(out);
    close_pipe(err);
    int status = body(argument);
    // _exit skips the exit handlers copied from the parent, and with them the flushing of buffered
    // output, so that is done here.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
  child = ChildProcess{};
  child.pid = pid;
  child.out = out[0];
  child.err = err[0];
  return true;
}

void collect_children(const std::vector<ChildProcess*>& children, int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<std::pair<ChildProcess*, bool>> owners;  // (child, its standard error)
  for (ChildProcess* c : children) {
    if (c->ended) continue;
    if (c->out >= 0) fds.push_back({c->out, POLLIN, 0}), owners.emplace_back(c, false);
    if (c->err >= 0) fds.push_back({c->err, POLLIN, 0}), owners.emplace_back(c, true);
  }
  if (!fds.empty() && ::poll(fds.data(), fds.size(), timeout_ms) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      // A closed pipe may report a hang-up without POLLIN, so any event leads to a read, which
      // then finds the end.
      if (!fds[i].revents) continue;
      ChildProcess& c = *owners[i].first;
      // A reference, so that the -1 below lands in the child's record.
      int& fd = owners[i].second ? c.err : c.out;
      if (!drain(fd, owners[i].second ? c.err_text : c.out_text)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  // reap blocks until the process exits, so it waits for both pipes to reach their end.
  for (ChildProcess* c : children)
    if (!c->ended && c->out < 0 && c->err < 0) reap(*c);
}

void signal_child(const ChildProcess& child, int number) {
  // After reaping, the system may give the same pid to another process, hence the test of ended.
  if (!child.ended && child.pid > 0) ::kill(child.pid, number);
}

void write_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
