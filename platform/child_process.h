// Processes forked from this one to run a part of its work: each runs a
// function of the program and exits with its result, its standard output and
// standard error caught in pipes (its standard input reads nothing).
#pragma once

#include <string>
#include <vector>

struct ChildProcess {
  int pid = -1;
  int out = -1, err = -1;  // read ends of the pipes, -1 once at their end
  std::string out_text, err_text;
  bool ended = false;
  // The exit status once ended; 128 + n when signal n ended it.
  int status = -1;
};

// Starts body(argument) in a new child.  The caller's buffered output is
// written out first, so that the child does not write it again.  False when
// no child could be started (errno says why).
bool start_child(ChildProcess& child, int (*body)(void*), void* argument);

// Waits up to timeout_ms for output of the children that have not ended,
// adds what they wrote to their texts and marks those that have ended (both
// pipes at their end and the process reaped).
void collect_children(const std::vector<ChildProcess*>& children, int timeout_ms);

// Sends signal `number` to a child that has not ended.
void signal_child(const ChildProcess& child, int number);

// Writes a text whole to a descriptor, retrying short and interrupted writes.
void write_text(int fd, const std::string& text);
