#include "platform/shell_pipe.h"

#include <cerrno>

// "e": the pipe's descriptor does not leak into later child processes.
FILE* shell_pipe_open(const char* command) {
  errno = 0;
  return popen(command, "re");
}

int shell_pipe_close(FILE* pipe) { return pipe ? pclose(pipe) : -1; }
