/*
 * Collects keys into a line and translates a finished line into a play command, a channel movement
 * or a drum toggle. The key collector knows nothing of commands except the quit keys; the
 * translation keeps no state, so the caller applies the result.
 */
#include "interfaces/vt100_commands.h"

#include <algorithm>
#include <cctype>

namespace {

// Keeps n times the largest step (10 percent, a second of samples) in range.
constexpr int MAX_REPEAT = 10000;

}  // namespace

CommandLine::Outcome CommandLine::key(int c) {
  // These keys act at any point in a line, so a typed command can't contain a q.
  if (c == 3 || c == 4 || c == 'q') {
    text_.clear();
    done_.assign(1, 'q');
    return QUIT_NOW;
  }
  if (c == '\r') c = '\n';
  if (c == '\n') {
    done_ = text_;
    text_.clear();
    return LINE_DONE;
  }
  if (c >= 0 && text_.size() < MAX_LENGTH) text_ += static_cast<char>(c);
  return TYPING;
}

// Examples: "ff3" counts 2 letters and adds 3 - 1, giving 4; "f0" stays at 1 because a zero adds
// nothing.
int repeat_count(const std::string& line) {
  if (line.empty()) return 0;
  size_t i = 0;
  while (i < line.size() && line[i] == line[0]) ++i;
  long n = static_cast<long>(i);
  if (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
    long k = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
      // Capping at every digit keeps a long number from overflowing.
      k = std::min<long>(k * 10 + (line[i] - '0'), MAX_REPEAT);
      ++i;
    }
    if (k >= 1) n += k - 1;
  }
  return static_cast<int>(std::min<long>(n, MAX_REPEAT));
}

LineCommand interpret_line(const std::string& line, int32_t rate) {
  LineCommand out;
  if (line.empty()) return out;
  // An arrow key arrives as three bytes collected like typed text, so it too takes effect at
  // Enter.
  if (line == "\33[A") out.command = {CMD_CHANGE_VOLUME, 10};
  else if (line == "\33[B") out.command = {CMD_CHANGE_VOLUME, -10};
  else if (line == "\33[C") out.command = {CMD_FORWARD, rate};
  else if (line == "\33[D") out.command = {CMD_BACKWARD, rate};
  if (out.command.code != CMD_NONE) return out;

  const int n = repeat_count(line);
  // The product is formed in 64 bits, as 10000 repeats exceed 32 bits at rates above 214748.
  const int32_t samples = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(rate) * n, 2147483647));
  switch (line[0]) {
    case '+': out.command = {CMD_KEY_UP, n}; break;
    // Key down carries a negative amount, while speed down and voices down carry a positive count.
    case '-': out.command = {CMD_KEY_DOWN, -n}; break;
    case '>': out.command = {CMD_SPEED_UP, n}; break;
    case '<': out.command = {CMD_SPEED_DOWN, n}; break;
    case 'O': out.command = {CMD_VOICES_UP, n}; break;
    case 'o': out.command = {CMD_VOICES_DOWN, n}; break;
    case 'V': out.command = {CMD_CHANGE_VOLUME, 10 * n}; break;
    case 'v': out.command = {CMD_CHANGE_VOLUME, -10 * n}; break;
    case 'f': out.command = {CMD_FORWARD, samples}; break;
    case 'b': out.command = {CMD_BACKWARD, samples}; break;
    case 'c': out.channel_move = n; break;
    case 'C': out.channel_move = -n; break;
    case 'd': out.toggle_drum = true; break;
    case 'n': out.command = {CMD_NEXT, 0}; break;
    case 'p': out.command = {CMD_PREVIOUS_FILE, 0}; break;
    case 'r': out.command = {CMD_RESTART, 0}; break;
    case 's': out.command = {CMD_TOGGLE_PAUSE, 0}; break;
    case 'g': out.command = {CMD_RESERVED_23, 0}; break;
    case 'q': out.command = {CMD_QUIT, 0}; break;
    default: break;
  }
  return out;
}
