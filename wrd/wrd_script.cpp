// The WRD command language: lines of text and lines of commands, read into
// timed ME_WRD events.
//
// A script line holds at most 254 bytes; a longer line is read as several
// lines of 254 bytes (counted as one line in messages).  Every line is
// handled as if it ended in a line feed, the last one too.  The byte 0x1A
// ends the script; a NUL ends its line.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "readers/event_list.h"
#include "wrd/wrd_clock.h"
#include "wrd/wrd_commands.h"
#include "wrd/wrd_reader.h"

namespace {

constexpr size_t LINE_BYTES = 254;
constexpr size_t ARGUMENT_BYTES = 254;
constexpr size_t WORD_LETTERS = 254;
// Limits the values of one @MIDI; further items are dropped.
constexpr int MAX_ITEMS = 32;
constexpr uint8_t END_OF_SCRIPT = 0x1A;
// Events may fall this many bars after the song's last event; a script that
// waits longer is damaged, and what it would place later is dropped (such
// times would overflow the song's sample counter and lose the whole song).
constexpr int64_t TAIL_BARS = 1000;

const char QUIRK_MESSAGE[] = "WRD: Try to emulate bug of MIMPI at line %d";

bool is_blank(int c) { return c == ' ' || c == '\t'; }
// The first byte of a two-byte Shift-JIS character. The second byte may equal '\' or '|', so
// text_line must step over both bytes together.
bool is_sjis_lead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Digits from `i` in `base`, saturating (the C library's conversions).
int64_t digits_value(std::string_view s, size_t* i, int base) {
  int64_t v = 0;
  for (; *i < s.size(); ++*i) {
    const int c = static_cast<unsigned char>(s[*i]);
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Past 2^40 the value stops growing but the digits are still consumed. It is then far above
    // the 32-bit range, so saturate gives the right limit, and neither the multiplication nor a
    // later negation can overflow.
    if (v < (int64_t{1} << 40)) v = v * base + d;
  }
  return v;
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Leading spaces, a sign, then digits: 0 when there are none.
int32_t number_in_base(std::string_view s, int base) {
  size_t i = skip_space(s, 0);
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // The "0x" is skipped only when a hexadecimal digit follows; "0xg" therefore reads as the single
  // digit 0. "-0x1F" gives -31.
  if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2])))
    i += 2;
  const int64_t v = digits_value(s, &i, base);
  return saturate(negative ? -v : v);
}

int32_t decimal(std::string_view s) { return number_in_base(s, 10); }

bool is_empty_item(std::string_view s) { return skip_space(s, 0) >= s.size(); }

// The first number written in the item (digits, with a '-' just before
// them), or `fallback` when it holds no digits.
int32_t first_number(std::string_view s, int32_t fallback) {
  size_t i = 0;
  while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size()) return fallback;
  // Only a '-' directly before the digits counts: "x=-12" gives -12, "- 5" gives 5. Unlike
  // decimal, which gives 0 for "x5", this skips any text in front.
  const bool negative = i > 0 && s[i - 1] == '-';
  const int64_t v = digits_value(s, &i, 10);
  return saturate(negative ? -v : v);
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Numbers of '^' commands: decimal, or hexadecimal after "$" (a '-' after
// the "$" negates); an empty item is "not given".
int32_t caret_number(std::string_view s) {
  size_t i = skip_space(s, 0);
  if (i >= s.size()) return WRD_NO_ARG;
  // "$1F" gives 31 and "$-1F" gives -31. The sign must follow the '$': "-$1F" goes to decimal,
  // which finds no digit after the '-' and gives 0.
  if (s[i] != '$') return decimal(s);
  ++i;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  const int64_t v = digits_value(s, &i, 16);
  return saturate(negative ? -v : v);
}

// Items split at ',' and ';' (and '.' when asked); at least one.
std::vector<std::string_view> split_items(std::string_view text, bool dot_separates) {
  // Empty items are kept, so "1,,3" has three and an empty text has one; the commands' count
  // checks rely on this. The items are views into `text` and must not outlive it.
  std::vector<std::string_view> items;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ';' || (dot_separates && text[i] == '.')) {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

// A missing item reads like an empty one, so decimal gives 0 for it and first_number its fallback.
std::string_view item(const std::vector<std::string_view>& items, size_t i) {
  return i < items.size() ? items[i] : std::string_view();
}

// An event waiting for merge. The tick stays 64 bits wide until put has checked it against
// last_tick_.
struct Placed {
  int64_t tick;
  MidiEvent event;
};

// Reads one script in a single pass. read cuts the lines, command_line and text_line turn them
// into events at the clock's current tick, and waits move the clock. Events gather in out_, and
// merge moves them into the song's list at the end, so the list stays unchanged while lines are
// read. The state is not reset between scripts: use one object per script.
class ScriptReader {
 public:
  ScriptReader(int32_t divisions, int quirk_level)
      : divisions_(divisions < 1 ? 1 : divisions), quirk_(quirk_level) {
    TimeSignature signatures[WRD_MAX_TIME_SIGNATURES];
    const int count = collect_time_signatures(signatures, WRD_MAX_TIME_SIGNATURES);
    clock_.setup(signatures, count, divisions_);
    song_end_ = song_reader.list.last_time();
    // Until a @WMODE changes it, a line lasts one bar of the first time signature.
    line_wait_ = clock_.first_bar_length();
    // With 480 divisions in 4/4 a bar has 1920 ticks, so a song ending at tick 100000 accepts
    // events up to tick 2020000.
    last_tick_ = std::min(WRD_MAX_TICK, song_end_ + TAIL_BARS * clock_.first_bar_length());
    const int32_t used = song_reader.list.count();
    // What the song's list can still take; a list already full leaves 0 instead of a negative
    // count wrapping round in size_t.
    room_ = used < MAX_SONG_EVENTS ? static_cast<size_t>(MAX_SONG_EVENTS - used) : 0;
  }

  void read(std::span<const uint8_t> script) {
    const uint8_t* data = script.data();
    size_t size = script.size();
    if (const void* end = size ? std::memchr(data, END_OF_SCRIPT, size) : nullptr)
      size = static_cast<size_t>(static_cast<const uint8_t*>(end) - data);
    size_t pos = 0;
    while (pos < size && !full()) {
      const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(data + pos, '\n', size - pos));
      size_t end = lf ? static_cast<size_t>(lf - data) : size;
      std::string_view line(reinterpret_cast<const char*>(data + pos), end - pos);
      pos = lf ? end + 1 : size;
      if (lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
      ++line_number_;
      size_t off = 0;
      // The body runs at least once because an empty line still has its newline and wait. A line
      // of 500 bytes becomes pieces of 254 and 246, and handle_line judges each piece anew by its
      // first byte.
      do {
        handle_line(line.substr(off, LINE_BYTES));
        off += LINE_BYTES;
      } while (off < line.size() && !full());
    }
    std::vector<WrdPlacement> due;
    // Fade steps and key wait ends may lie beyond the last line; they have to join out_ before
    // merge sorts it.
    clock_.place_all_pending(&due);
    place(due);
    merge();
  }

 private:
  // Pending events are counted as well, since each takes a place in out_ once it falls due.
  bool full() const { return beyond_ || out_.size() + clock_.pending_count() > room_; }

  // --- placing events ---------------------------------------------------

  int64_t placement_tick(int64_t tick) {
    if (quirk_ > 0) {
      // With quirks on, placed ticks do not go back: after an event at tick 960, one meant for
      // tick 480 is placed at 960 too. The clock itself is not changed.
      if (tick < latest_tick_) {
        ctl_message(MSG_WARNING, LEVEL_NOISY, QUIRK_MESSAGE, line_number_);
        tick = latest_tick_;
      }
      latest_tick_ = tick;
    }
    return tick;
  }

  // The one way into out_. beyond_ makes full() true, which stops the reading loops, and it also
  // limits the warning to one per script.
  void put(int64_t tick, MidiEvent e) {
    tick = placement_tick(tick);
    if (tick > last_tick_) {
      if (!beyond_)
        ctl_message(MSG_WARNING, LEVEL_NORMAL,
                    "WRD: line %d waits too far beyond the end of the song; the rest of the "
                    "script is ignored",
                    line_number_);
      beyond_ = true;
      return;
    }
    out_.push_back(Placed{tick, e});
  }

  static MidiEvent wrd_event(int command, int32_t value) {
    MidiEvent e;
    e.type = ME_WRD;
    e.channel = static_cast<uint8_t>(command);
    // The argument travels as its low 16 bits, low byte first: 300 is 0x12C, so a is 0x2C and b is
    // 0x01.
    e.a = static_cast<uint8_t>(value & 0xFF);
    e.b = static_cast<uint8_t>((value >> 8) & 0xFF);
    return e;
  }

  void emit_at(int64_t tick, int command, int32_t value) { put(tick, wrd_event(command, value)); }
  void emit(int command, int32_t value) { emit_at(clock_.now(), command, value); }

  // A text argument: the event carries the text's index.  False when the
  // text table is full (the event is dropped).
  bool emit_text(int command, std::string_view text) {
    MidiEvent e;
    // add_text_event fills in the event with the text's index, so the command code can be set only
    // afterwards.
    if (!add_text_event(ME_WRD, text.data(), text.size(), false, &e)) return false;
    e.channel = static_cast<uint8_t>(command);
    put(clock_.now(), e);
    return true;
  }

  // One WRD_ARG per leading value, then the command with the last.
  void emit_with_args(int command, const std::vector<int32_t>& values) {
    // The values {3, 7} become WRD_ARG 3 followed by the command with 7. They share one tick and
    // must stay next to each other, in this order.
    for (size_t i = 0; i + 1 < values.size(); ++i) emit(WRD_ARG, values[i]);
    emit(command, values.empty() ? WRD_NO_ARG : values.back());
  }

  void place(const std::vector<WrdPlacement>& due) {
    for (const WrdPlacement& p : due) emit_at(p.tick, p.command, p.argument);
  }

  void advance(int64_t d) {
    // Pending events passed on the way go into out_ before anything the caller emits at the new
    // tick, so they come first at equal ticks.
    std::vector<WrdPlacement> due;
    clock_.advance(d, &due);
    place(due);
  }
  void move_to(int64_t tick) { advance(tick - clock_.now()); }

  // Into the song's list, in time order: one forward walk over the list.
  void merge() {
    // The clock can move backwards, so out_ may be out of order. The sort has to be stable: a
    // command's WRD_ARG events have its tick and must stay in front of it.
    std::stable_sort(out_.begin(), out_.end(),
                     [](const Placed& a, const Placed& b) { return a.tick < b.tick; });
    EventList& list = song_reader.list;
    list.set_cursor(list.head());
    for (Placed& p : out_) {
      // The narrowing loses nothing, as put accepts no tick above last_tick_, which is at most
      // INT32_MAX.
      p.event.time = static_cast<int32_t>(p.tick);
      if (!list.insert(p.event)) break;
    }
    list.set_cursor(list.head());
  }

  // --- tokens -------------------------------------------------------------

  void before_token(bool is_startup) {
    // Called ahead of a line's or command's own events, so that a script not opening with @STARTUP
    // gets one at tick 0. The value -1 means none was seen yet; setting 0 keeps this from
    // happening twice.
    if (startup_ != -1 || is_startup) return;
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "WRD: No @STARTUP");
    startup_ = 0;
    emit_at(0, WRD_STARTUP, 0);
  }

  void handle_line(std::string_view line) {
    if (!line.empty() && (line[0] == '@' || line[0] == '^'))
      command_line(line);
    else
      text_line(line);
  }

  void line_end_wait() {
    int64_t wait = line_wait_;
    if (kept_wait_) {
      const int64_t first = clock_.first_bar_length();
      if (*kept_wait_ != line_wait_ && *kept_wait_ != first && line_wait_ != first) {
        ctl_message(MSG_WARNING, LEVEL_NOISY, QUIRK_MESSAGE, line_number_);
        wait = *kept_wait_;
      }
      kept_wait_.reset();
    }
    advance(wait);
  }

  // Where a remark or an unparenthesised argument ends: at a ';' that ends
  // the line, else at the line end.
  static size_t rest_end(std::string_view line, size_t start) {
    // The closing ';' is left out of the text so that command_line still meets it and ends the
    // line without a wait.
    if (!line.empty() && line.back() == ';' && line.size() - 1 >= start) return line.size() - 1;
    return line.size();
  }

  void remark(std::string_view line, size_t start, size_t* i) {
    const size_t end = rest_end(line, start);
    before_token(false);
    emit_text(WRD_REM, line.substr(start, std::min(end - start, ARGUMENT_BYTES)));
    *i = end;
  }

  void command_line(std::string_view line) {
    kept_wait_.reset();
    const size_t n = line.size();
    // Reading past the end gives a line feed, which lets the tests below look ahead without bounds
    // checks of their own.
    auto at = [&](size_t k) -> int { return k < n ? static_cast<unsigned char>(line[k]) : '\n'; };
    size_t i = 0;
    while (!full()) {
      // The bytes 0x81 0x40 are the full-width space of Shift-JIS and count as one blank.
      while (i < n && (is_blank(at(i)) || (at(i) == 0x81 && at(i + 1) == 0x40)))
        i += at(i) == 0x81 ? 2 : 1;
      if (i >= n) {
        before_token(false);
        line_end_wait();
        return;
      }
      const int c = at(i);
      if (c == ';') {
        // A ';' elsewhere in the line merely separates commands.
        if (i + 1 >= n) {
          before_token(false);
          kept_wait_.reset();
          return;  // the line ends without its wait
        }
        ++i;
        continue;
      }
      if (c == ':' && quirk_ > 0) {
        ctl_message(MSG_WARNING, LEVEL_NOISY, QUIRK_MESSAGE, line_number_);
        ++i;
        continue;
      }
      // Anything that does not start a command makes the rest of the line a remark: in "@COLOR(3)
      // hello" the "hello" becomes a WRD_REM. A leading ':' is left out of it.
      if (c != '@' && c != '^') {
        remark(line, c == ':' ? i + 1 : i, &i);
        continue;
      }
      const bool caret = c == '^';
      const int next = at(i + 1);
      if (i + 1 >= n || is_blank(next) || next == ';') {
        ++i;
        continue;
      }
      if (next == 0x81 && at(i + 2) == 0x40) {
        i += 3;
        continue;
      }
      std::string word;
      size_t j = i + 1;
      while (j < n && std::isalpha(at(j))) {
        if (word.size() < WORD_LETTERS) word += static_cast<char>(std::toupper(at(j)));
        ++j;
      }
      const int code = classify_wrd_word(word, caret);
      // An unknown '@' word is kept as a remark, word included. An unknown '^' word goes on, so
      // that its arguments are consumed before caret_command reports it.
      if (code < 0 && !caret) {
        remark(line, i + 1, &i);
        continue;
      }
      std::string_view arguments;
      // The '(' must follow the word directly. A missing ')' takes the rest of the line as
      // arguments; after a ')' further commands may follow on the same line.
      if (at(j) == '(') {
        const size_t start = j + 1;
        size_t close = line.find(')', start);
        if (close == std::string_view::npos) close = n;
        arguments = line.substr(start, close - start);
        i = close < n ? close + 1 : n;
      } else {
        while (j < n && is_blank(at(j))) ++j;
        size_t end = rest_end(line, j);
        // Without parentheses the arguments run to the line's end, but those of @STARTUP stop at a
        // space or '@': "@STARTUP 1 @COLOR 3" passes "1" and goes on with @COLOR.
        if (code == WRD_STARTUP) {
          for (size_t k = j; k < end; ++k) {
            if (line[k] == ' ' || line[k] == '@') {
              end = k;
              break;
            }
          }
        }
        arguments = line.substr(j, end - j);
        i = end;
      }
      if (arguments.size() > ARGUMENT_BYTES) arguments = arguments.substr(0, ARGUMENT_BYTES);
      before_token(code == WRD_STARTUP && !caret);
      if (caret)
        caret_command(code, arguments);
      else
        at_command(code, arguments);
    }
  }

  void text_line(std::string_view line) {
    before_token(false);
    // In mode 0 the line is shown at once and then waits. A ';' at its end leaves out both the
    // newline and the wait, so the next line continues at the same tick.
    if (text_mode_ == 0) {
      if (!line.empty() && line.back() == ';') {
        emit_text(WRD_TEXT, line.substr(0, line.size() - 1));
        return;
      }
      emit_text(WRD_TEXT, line);
      emit(WRD_NEWLINE, WRD_NO_ARG);
      advance(line_wait_);
      return;
    }
    const size_t n = line.size();
    // In the other modes the line appears piece by piece, with a wait after each. With a wait of
    // 240, "AB" started at tick 0 shows A at 0, B at 240 and the newline at 480; the next line
    // starts at 720.
    size_t i = 0;
    while (i < n) {
      const uint8_t c = static_cast<uint8_t>(line[i]);
      if (c == ';' && i + 1 == n) return;  // stops the line without a newline
      std::string_view piece;
      if (c == '\\') {
        // The character after '\' is taken literally, so "\|" shows '|'; a '\' that ends the line
        // shows itself.
        const size_t start = i + 1 < n ? i + 1 : i;
        size_t len = 1;
        if (start + 1 < n && is_sjis_lead(static_cast<uint8_t>(line[start]))) len = 2;
        piece = line.substr(start, len);
        i = start + len;
      } else if (c == '|') {
        // Text between two '|' is shown as one piece with a single wait; without a closing '|' it
        // runs to the end of the line.
        size_t close = line.find('|', i + 1);
        if (close == std::string_view::npos) close = n;
        piece = line.substr(i + 1, close - i - 1);
        i = close < n ? close + 1 : n;
      } else if (c == '_') {
        // A '_' waits one step and shows nothing.
        ++i;
        advance(line_wait_);
        continue;
      } else {
        const size_t len = (is_sjis_lead(c) && i + 1 < n) ? 2 : 1;
        piece = line.substr(i, len);
        i += len;
      }
      emit_text(WRD_TEXT, piece);
      advance(line_wait_);
      if (full()) return;
    }
    emit(WRD_NEWLINE, WRD_NO_ARG);
    advance(line_wait_);
  }

  // --- commands -----------------------------------------------------------

  std::vector<int32_t> decimals(const std::vector<std::string_view>& items, size_t count) {
    std::vector<int32_t> values;
    for (size_t k = 0; k < count; ++k) values.push_back(decimal(item(items, k)));
    return values;
  }

  std::vector<int32_t> first_numbers(const std::vector<std::string_view>& items,
                                     std::initializer_list<int32_t> defaults) {
    std::vector<int32_t> values;
    size_t k = 0;
    for (int32_t d : defaults) values.push_back(first_number(item(items, k++), d));
    return values;
  }

  // The tick `steps` (in 1/48 quarter notes) into the current bar, within it.
  int64_t step_tick(int64_t steps) {
    const int64_t start = clock_.bar_start(clock_.bar());
    // With 480 divisions, 96 steps are 960 ticks. In a 1920-tick bar 300 steps would be 3000 and
    // are held at 1920, the start of the next bar; negative steps give the bar's own start.
    const int64_t ticks = std::clamp<int64_t>(steps * divisions_ / 48, 0, clock_.bar_length());
    return start + ticks;
  }

  void absolute_wait(int32_t bar, int32_t steps) {
    // Scripts count bars from 1 and the clock from 0, so with no @OFFSET, @WAIT(5,0) aims at clock
    // bar 4. The sum is formed in 64 bits because both numbers come from the script.
    int64_t target = int64_t{bar} + bar_offset_ - 1;
    if (target < 0) target = 0;
    // A target in an earlier bar moves the clock back, but from quirk level 2 on the whole wait is
    // skipped.
    if (target < clock_.bar()) {
      if (quirk_ >= 2) {
        ctl_message(MSG_WARNING, LEVEL_NOISY, QUIRK_MESSAGE, line_number_);
        return;
      }
      move_to(clock_.bar_start(target));
    }
    if (target > clock_.bar()) move_to(clock_.bar_start(target));
    move_to(step_tick(steps));
  }

  void relative_wait(int32_t bars, int32_t steps) {
    if (quirk_ > 8 && bars == 5 && wmode_n_ == 1) {
      ctl_message(MSG_WARNING, LEVEL_NOISY, QUIRK_MESSAGE, line_number_);
      bars = 4;
    }
    // The clock must reach the new bar first, because step_tick counts from the start of whichever
    // bar the clock is in.
    if (bars > 0) move_to(clock_.bar_start(clock_.bar() + bars));
    move_to(step_tick(steps));
  }

  void line_wait_mode(const std::vector<std::string_view>& items) {
    const bool one_item = items.size() == 1;
    // An item without digits keeps the value of an earlier @WMODE, so either number can be changed
    // alone.
    if (has_digit(item(items, 0))) wmode_n_ = first_number(item(items, 0), wmode_n_);
    if (has_digit(item(items, 1))) wmode_m_ = first_number(item(items, 1), wmode_m_);
    text_mode_ = wmode_m_;
    const int64_t previous = line_wait_;
    if (one_item && wmode_n_ == 0) {
      line_wait_ = clock_.first_bar_length();
    } else if (wmode_n_ >= 1 && wmode_n_ <= 255) {
      // With 480 divisions @WMODE(11) gives 12 * 480 / 24 = 240 ticks per line or piece.
      line_wait_ = int64_t{wmode_n_ + 1} * divisions_ / 24;
    } else {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "WRD: Out of value range: @WMODE(%d,%d) at line %d",
                  wmode_n_, wmode_m_, line_number_);
      line_wait_ = clock_.first_bar_length();
    }
    // Remembers the wait for line_end_wait; of several @WMODE on a line, the first one's previous
    // wait is kept.
    if (quirk_ > 0 && (startup_ < 1 || startup_ == 400) && !kept_wait_) kept_wait_ = previous;
  }

  void fade(const std::vector<std::string_view>& items) {
    const int32_t steps_time = first_number(item(items, 2), 1);
    emit_with_args(WRD_FADE, {decimal(item(items, 0)), decimal(item(items, 1)), steps_time});
    if (steps_time < 1) return;
    // With 480 divisions and a third item of 11, v is 240, and the twelve steps fall 20, 40 and so
    // on up to 240 ticks from now. They are left pending because lines read later may place events
    // between them.
    const int64_t v = (int64_t{steps_time} + 1) * divisions_ / 24;
    for (int i = 1; i <= 12; ++i) {
      const int64_t delay = v * i / 12;
      clock_.add_pending(delay, WRD_ARG, i);
      clock_.add_pending(delay, WRD_FADESTEP, 12);
    }
  }

  void key_wait(int32_t bar) {
    const int64_t current = clock_.bar();
    if (bar < current) return;
    emit(WRD_INKEY, WRD_NO_ARG);
    const int64_t bars = bar - current;
    const int64_t length = clock_.first_bar_length();
    // The division tests for a product above WRD_MAX_TICK before multiplying. From bar 2,
    // @INKEY(6) with a first bar of 1920 ticks ends the wait 7680 ticks later.
    const int64_t delay = bars > WRD_MAX_TICK / length ? WRD_MAX_TICK : bars * length;
    clock_.add_pending(delay, WRD_INKEY_END, WRD_NO_ARG);
  }

  void mag(const std::vector<std::string_view>& items) {
    const std::string_view name = item(items, 0);
    if (name.empty()) return;
    // The name must be the first argument; when the text table refuses it, the numbers are dropped
    // too, as they would be read in the wrong places.
    if (!emit_text(WRD_ARG, name)) return;
    emit(WRD_ARG, first_number(item(items, 1), WRD_NO_ARG));
    emit(WRD_ARG, first_number(item(items, 2), WRD_NO_ARG));
    emit(WRD_ARG, first_number(item(items, 3), 1));
    emit(WRD_MAG, decimal(item(items, 4)));
  }

  void palette(const std::vector<std::string_view>& items) {
    // Sixteen colours alone go to palette 0; with seventeen items the first is the palette number,
    // with or without a '#'. The colours are hexadecimal, the number is decimal.
    if (items.size() != 16 && items.size() != 17) return;
    std::vector<int32_t> values;
    size_t first_colour = 0;
    if (items.size() == 17) {
      std::string_view number = items[0];
      size_t k = skip_space(number, 0);
      if (k < number.size() && number[k] == '#') number = number.substr(k + 1);
      values.push_back(decimal(number));
      first_colour = 1;
    } else {
      values.push_back(0);
    }
    for (size_t k = first_colour; k < items.size(); ++k) values.push_back(number_in_base(items[k], 16));
    emit_with_args(WRD_PAL, values);
  }

  void midi_values(const std::vector<std::string_view>& items) {
    const size_t count = std::min<size_t>(items.size(), MAX_ITEMS);
    // All values travel as WRD_ARG, unlike in emit_with_args, and the closing WRD_MIDI carries a
    // plain 0.
    for (size_t k = 0; k < count; ++k)
      emit(WRD_ARG, is_empty_item(items[k]) ? WRD_NO_ARG : number_in_base(items[k], 16));
    emit(WRD_MIDI, 0);
  }

  void at_command(int code, std::string_view text) {
    const auto items = split_items(text, code == WRD_GSCREEN && quirk_ > 0);
    if (code == WRD_GSCREEN && quirk_ > 0 && text.find('.') != std::string_view::npos)
      ctl_message(MSG_WARNING, LEVEL_NOISY, QUIRK_MESSAGE, line_number_);
    switch (code) {
      case WRD_COLOR:
      case WRD_GCLS:
      case WRD_GMODE:
      case WRD_GON:
      case WRD_PALREV:
      case WRD_TON:
        emit(code, decimal(item(items, 0)));
        break;
      case WRD_END:
        // Moves to the first bar start at or after the song's end: with 1920-tick bars and an end
        // at 5000, bar 2 starts at 3840, too early, so the clock goes to 5760. Reading continues
        // from there.
        if (clock_.now() < song_end_) {
          int64_t end = clock_.bar_start(clock_.bar_of(song_end_));
          if (end < song_end_) end = clock_.bar_start(clock_.bar_of(song_end_) + 1);
          move_to(end);
        }
        break;
      case WRD_ESC:
      case WRD_EXEC:
      case WRD_PALCHG:
      case WRD_PATH:
      case WRD_PLOAD:
      case WRD_REM:
      case WRD_REMARK:
        emit_text(code, text);
        break;
      case WRD_FADE:
        fade(items);
        break;
      case WRD_GCIRCLE:
        // Five items are enough; decimals fills the sixth with 0. The commands below pad their
        // shorter forms in the same way.
        if (items.size() >= 5) emit_with_args(code, decimals(items, 6));
        break;
      case WRD_GINIT:
        emit(code, 0);
        break;
      case WRD_GLINE:
        if (items.size() >= 4) emit_with_args(code, decimals(items, 7));
        break;
      case WRD_GMOVE:
        if (items.size() >= 6) emit_with_args(code, decimals(items, 9));
        break;
      case WRD_GSCREEN:
        if (items.size() == 2) emit_with_args(code, decimals(items, 2));
        break;
      case WRD_INKEY:
        key_wait(decimal(item(items, 0)));
        break;
      case WRD_LOCATE:
        if (items.size() == 2) {
          const int32_t x = decimal(items[0]), y = decimal(items[1]);
          // A ';' reverses the order to row first, as in a terminal's cursor sequence: "5;10" is
          // sent as 10, 5, column before row.
          if (text.find(';') != std::string_view::npos)
            emit_with_args(code, {y, x});
          else
            emit_with_args(code, {x, y});
        }
        break;
      case WRD_MAG:
        mag(items);
        break;
      case WRD_MIDI:
        midi_values(items);
        break;
      case WRD_OFFSET:
        bar_offset_ = decimal(item(items, 0));
        break;
      case WRD_PAL:
        palette(items);
        break;
      case WRD_REST:
        relative_wait(decimal(item(items, 0)), decimal(item(items, 1)));
        break;
      case WRD_SCROLL:
        emit_with_args(code, first_numbers(items, {1, 1, 80, 25, 0, 0, 32}));
        break;
      case WRD_STARTUP: {
        const int32_t value = decimal(item(items, 0));
        emit(code, value);
        // Set after the event is out; line_wait_mode looks at this value when deciding whether to
        // keep the old wait.
        startup_ = value;
        break;
      }
      case WRD_STOP: {
        MidiEvent e;
        e.type = ME_EOT;
        put(clock_.now(), e);
        break;
      }
      case WRD_TCLS: {
        std::vector<int32_t> values = first_numbers(items, {1, 1, 80, 25, 0, 32});
        // The last value is the fill character; 0 is replaced by a space.
        if (values[5] == 0) values[5] = 32;
        emit_with_args(code, values);
        break;
      }
      case WRD_WAIT:
        absolute_wait(decimal(item(items, 0)), decimal(item(items, 1)));
        break;
      case WRD_WMODE:
        line_wait_mode(items);
        break;
      default:  // codes of '^' commands, and the ignored words
        break;
    }
  }

  void caret_command(int code, std::string_view text) {
    // Catches -1 as well as the codes of '@' commands, which classify_wrd_word also returns for
    // words after '^'.
    if (code < WRD_FONTM || code > WRD_XCOPY) {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "WRD: Unknown WRD command at line %d (Ignored)",
                  line_number_);
      return;
    }
    if (code == WRD_VSRES) {
      emit(code, WRD_NO_ARG);
      return;
    }
    const auto items = split_items(text, false);
    size_t least = 1, most = 1;
    switch (code) {
      case WRD_FONTP: least = most = 4; break;
      case WRD_FONTR: least = most = 17; break;
      case WRD_CARET_PAL:
      case WRD_CARET_SCROLL: least = most = 2; break;
      case WRD_REGSAVE: least = 2; most = 17; break;
      case WRD_VCOPY: least = most = 9; break;
      case WRD_VSGE: least = 1; most = 4; break;
      case WRD_XCOPY: least = 9; most = 14; break;
      default: break;
    }
    // A wrong number of items drops the command without a message. An empty text still counts as
    // one item, so a one-argument command without arguments is sent with WRD_NO_ARG.
    if (items.size() < least || items.size() > most) return;
    std::vector<int32_t> values;
    for (std::string_view s : items) values.push_back(caret_number(s));
    emit_with_args(code, values);
  }

  const int64_t divisions_;
  const int quirk_;
  WrdClock clock_;
  int64_t song_end_ = 0;
  int64_t line_wait_ = 0;
  std::optional<int64_t> kept_wait_;
  int32_t text_mode_ = 0;
  int32_t wmode_n_ = 0;
  int32_t wmode_m_ = 0;
  // Set by @OFFSET and added to the bar of later @WAIT commands; bars of @REST are relative and do
  // not use it.
  int64_t bar_offset_ = 0;
  int32_t startup_ = -1;
  int64_t latest_tick_ = 0;
  int line_number_ = 0;
  size_t room_ = 0;
  int64_t last_tick_ = 0;
  bool beyond_ = false;
  std::vector<Placed> out_;
};

}  // namespace

void read_wrd_script_data(std::span<const uint8_t> script, int32_t divisions) {
  // An empty list is reset before the reader is built, because the constructor already asks it for
  // its signatures, last time and count.
  if (song_reader.list.head() < 0) song_reader.list.reset();
  ScriptReader reader(divisions, wrd_reader.quirk_level);
  reader.read(script);
}
