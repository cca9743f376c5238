// Running a shell command and reading its standard output.
#pragma once

#include <cstdio>

// The command runs under /bin/sh; null (errno set) when it cannot be started.
FILE* shell_pipe_open(const char* command);
// Waits for the command; its wait status, or -1.
int shell_pipe_close(FILE* pipe);
