/*
 * Turns key codes into play commands along one of two paths. While no prompt is open, a key goes
 * to the command map, which moves in the list, changes the view, opens a prompt or returns a
 * command; while one is open, the key edits the line until it is accepted or cancelled. `input_`
 * selects the path, and accepting a prompt may return a command as well. A chosen list entry is
 * not carried in the command but left in `chosen_` for the caller to collect.
 */
#include "interfaces/curses_keys.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/settings.h"
#include "interfaces/curses_save_as.h"
#include "interfaces/curses_services.h"

namespace {

constexpr int MAX_REPEAT = 256;
constexpr int ESCAPE = 27;
constexpr int TAB = 9;

bool is_accept(int key) { return key == '\n' || key == '\r' || key == SKEY_ENTER; }

// A whole decimal number (surrounding blanks allowed), within int range.
bool parse_number(const std::string& text, long* out) {
  const char* p = text.c_str();
  while (*p == ' ') ++p;
  // A digit must come first, so empty text and signed numbers such as "-3" are refused before
  // strtol, which would accept a sign.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  // A long may be wider than an int, so the int limit is tested apart from ERANGE.
  if (errno == ERANGE || v > 2147483647L) return false;
  while (*end == ' ') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// The settings an -E text changes that only take effect when the song is
// read again.
struct LoadSettings {
  uint8_t default_manufacturer;
  uint8_t forced_manufacturer;
  int32_t default_bank;
  int32_t forced_bank;
  bool trace_text;
  static LoadSettings now() {
    return {settings.default_manufacturer_id, settings.forced_manufacturer_id,
            settings.default_tone_bank, settings.forced_tone_bank,
            settings.trace_text_meta_events};
  }
  bool operator==(const LoadSettings&) const = default;
};

}  // namespace

CursesKeys::CursesKeys(CursesScreen* screen, FileList* list) : screen_(screen), list_(list) {}

// Converts seconds to samples at the output rate. The product is formed in 64 bits and capped at
// the int32 maximum: 44100 * 256 gives 11289600, which fits, while a very high rate ends at the
// cap.
int32_t CursesKeys::seconds(int n) const {
  int64_t samples = static_cast<int64_t>(screen_services.output_rate()) * n;
  return static_cast<int32_t>(std::min<int64_t>(samples, 2147483647));
}

// Ctrl-U doubles the count for the next command, from 1 to 2 to 4 and up to 256; the next command
// key uses it and sets it back to 1. A resize leaves the count as it is. With a prompt open,
// Ctrl-U belongs to the editor, so the prompt test must come first.
PlayCommand CursesKeys::key(int k) {
  screen_->clear_note();
  if (k == SKEY_RESIZE) {
    screen_->resized();
    return {};
  }
  if (input_ != INPUT_NONE) return prompt_key(k);
  if (k == ctrl_key('U')) {
    repeat_ = std::min(repeat_ * 2, MAX_REPEAT);
    return {};
  }
  PlayCommand c = command_key(k);
  repeat_ = 1;
  return c;
}

// A case that leaves the switch with break rings the bell; one that handled its key returns, with
// an empty command if the player has nothing to do.
PlayCommand CursesKeys::command_key(int k) {
  const int n = repeat_;
  // Help takes all keys: those not listed here do nothing and do not ring the bell.
  if (screen_->mode() == DISPLAY_HELP) {
    if (k == 'h' || k == '?' || k == SKEY_F1) {
      screen_->set_mode(before_help_);
    } else if (k == 'q') {
      if (flush_trace) flush_trace();
      return {CMD_QUIT, 0};
    }
    return {};
  }
  switch (k) {
    case 'V': return {CMD_CHANGE_VOLUME, 10 * n};
    case 'v': return {CMD_CHANGE_VOLUME, -10 * n};
    case SKEY_UP: case ctrl_key('P'): case 'P':
      if (in_list()) {
        if (list_->cursor_up()) screen_->draw_body();
        return {};
      }
      return {CMD_CHANGE_VOLUME, 10 * n};
    case SKEY_DOWN: case ctrl_key('N'): case 'N':
      if (in_list()) {
        if (list_->cursor_down()) screen_->draw_body();
        return {};
      }
      return {CMD_CHANGE_VOLUME, -10 * n};
    case 'b': case ctrl_key('B'): case SKEY_LEFT: return {CMD_BACKWARD, seconds(n)};
    case 'f': case ctrl_key('F'): case SKEY_RIGHT: return {CMD_FORWARD, seconds(n)};
    case 'n': return {CMD_NEXT, 0};
    case SKEY_PAGE_DOWN: case ctrl_key('V'):
      if (in_list()) {
        list_->page_down(screen_->list_page_size());
        screen_->draw_body();
        return {};
      }
      return {CMD_NEXT, 0};
    case 'p': return {CMD_PREVIOUS_FILE, 0};
    case SKEY_PAGE_UP:
      if (in_list()) {
        list_->page_up(screen_->list_page_size());
        screen_->draw_body();
        return {};
      }
      return {CMD_PREVIOUS_FILE, 0};
    case 'r': case SKEY_HOME: return {CMD_RESTART, 0};
    case 's': return {CMD_TOGGLE_PAUSE, 0};
    case 'q': case ctrl_key('C'): case SKEY_END:
      if (flush_trace) flush_trace();
      return {CMD_QUIT, 0};
    case 'h': case '?': case SKEY_F1:
      before_help_ = screen_->mode();
      screen_->set_mode(DISPLAY_HELP);
      return {};
    case '+': return {CMD_KEY_UP, n};
    // The key step is signed here, while speed and voices pass a positive count for both
    // directions and leave the direction to the code.
    case '-': return {CMD_KEY_DOWN, -n};
    case '>': return {CMD_SPEED_UP, n};
    case '<': return {CMD_SPEED_DOWN, n};
    case 'O': return {CMD_VOICES_UP, n};
    case 'o': return {CMD_VOICES_DOWN, n};
    case 'c': case 'C': {
      if (screen_->mode() != DISPLAY_CHANNELS) break;
      ChannelView& view = screen_->channels();
      int64_t moved = static_cast<int64_t>(view.selected()) + (k == 'c' ? n : -n);
      // Both limits, -1 and MAX_CHANNEL_ROWS, lie just outside the valid rows, and 'd' refuses
      // them.
      view.select(static_cast<int>(std::clamp<int64_t>(moved, -1, MAX_CHANNEL_ROWS)));
      return {};
    }
    case 'd': {
      int selected = screen_->channels().selected();
      if (screen_->mode() != DISPLAY_CHANNELS || selected < 0 || selected >= MAX_CHANNEL_ROWS) break;
      return {CMD_TOGGLE_DRUM_CHANNEL, selected};
    }
    case 'g': return {CMD_RESERVED_23, 0};
    case 'G': return {CMD_RESERVED_27, 0};
    case 't': return toggle_tracing();
    case '%': {
      ChannelView& view = screen_->channels();
      view.set_show_velocity(!view.show_velocity());
      return {};
    }
    case 'l':
      if (in_list()) {
        screen_->set_mode(before_list_);
      } else {
        before_list_ = screen_->mode();
        // The view opens on the current entry, not where the cursor was last left.
        list_->set_cursor(list_->current());
        screen_->set_mode(DISPLAY_LIST);
      }
      return {};
    case '/':
      if (!in_list()) break;
      open_prompt(INPUT_SEARCH, "/", std::string());
      return {};
    case 'J': open_prompt(INPUT_JUMP, "Jump:", std::string()); return {};
    case 'L':
      open_prompt(INPUT_MIDI_FILE, "MIDI File:", directory_part(screen_->file_name_raw()));
      history_.start_walk();
      return {};
    case 'D': open_prompt(INPUT_DRUM_CHANNEL, "DrumCh>", std::string()); return {};
    case 'E': open_prompt(INPUT_EXT_MODE, "ExtMode>", std::string()); return {};
    case 'S':
      open_prompt(INPUT_SAVE_AS, "SaveAs>", directory_part(screen_->file_name_raw()));
      return {};
    case 'R':
      open_prompt(INPUT_SAMPLE_RATE, "Sample rate>", std::to_string(screen_services.output_rate()));
      return {};
    case '\n': case '\r': case ' ': case SKEY_ENTER:
      if (!in_list() || list_->empty()) break;
      chosen_ = list_->cursor();
      return {CMD_LOAD_FILE, 0};
    case ctrl_key('L'):
      screen_->repaint();
      return {};
    default:
      break;
  }
  bell();
  return {};
}

// The order matters: the queue is flushed while tracing is still on, since the rebuild drops the
// trace hook once the flag is off, and the flag is changed before `reopen`, which reads it to pick
// the screen mode. A failed reopen quits. Only switching on asks for a sync restart.
PlayCommand CursesKeys::toggle_tracing() {
  bool was = tracing && tracing();
  if (was && flush_trace) flush_trace();
  if (set_tracing) set_tracing(!was);
  if (reopen && reopen() != 0) return {CMD_QUIT, 0};
  if (!was) return {CMD_SYNC_RESTART, 0};
  return {};
}

// The screen is given a pointer to `editor_`, so later edits need only draw_prompt() to be shown;
// close_prompt() takes the pointer back.
void CursesKeys::open_prompt(InputKind kind, const char* prompt, std::string text) {
  input_ = kind;
  editor_.open(prompt, std::move(text));
  screen_->set_prompt(&editor_);
}

void CursesKeys::close_prompt() {
  input_ = INPUT_NONE;
  screen_->leave_completions();
  screen_->set_prompt(nullptr);
}

PlayCommand CursesKeys::prompt_key(int k) {
  // Names may hold spaces; a space accepts only the short prompts.
  bool space_accepts = input_ == INPUT_JUMP || input_ == INPUT_DRUM_CHANNEL ||
                       input_ == INPUT_SAMPLE_RATE || input_ == INPUT_EXT_MODE;
  if (is_accept(k) || (k == ' ' && space_accepts)) return accept_prompt();
  bool ok = true;
  switch (k) {
    case ctrl_key('A'): editor_.home(); break;
    case ctrl_key('E'): editor_.end(); break;
    case ctrl_key('B'): case SKEY_LEFT: ok = editor_.left(); break;
    case ctrl_key('F'): case SKEY_RIGHT: ok = editor_.right(); break;
    case ctrl_key('D'): ok = editor_.delete_under(); break;
    case ctrl_key('H'): case SKEY_DELETE: case SKEY_BACKSPACE: case 127:
      ok = editor_.delete_before();
      break;
    case ctrl_key('K'): editor_.kill_to_end(); break;
    case ctrl_key('U'): editor_.kill_to_start(); break;
    case ctrl_key('G'): case ESCAPE: close_prompt(); return {};
    case TAB:
      if (input_ == INPUT_MIDI_FILE || input_ == INPUT_SAVE_AS) complete();
      else ok = false;
      break;
    case SKEY_UP: case SKEY_DOWN:
      if (input_ == INPUT_JUMP) {
        long v = 0;
        // Text that is no number counts as 0, so Up in an empty prompt gives 1 and Down stays at
        // 0.
        if (!parse_number(editor_.text(), &v)) v = 0;
        v += k == SKEY_UP ? 1 : -1;
        v = std::clamp<long>(v, 0, list_->size());
        editor_.set_text(std::to_string(v));
      } else if (input_ == INPUT_MIDI_FILE) {
        std::string entry;
        ok = k == SKEY_UP ? history_.older(editor_.text(), &entry) : history_.newer(&entry);
        if (ok) editor_.set_text(entry);
      } else {
        ok = false;
      }
      break;
    default:
      // Bytes above 127 are let in so that names in UTF-8 or an 8-bit character set can be typed,
      // one byte per key; 127 itself was taken as a delete above.
      if (k >= 32 && k <= 255) ok = editor_.insert(static_cast<char>(k));
      else ok = false;
      break;
  }
  if (!ok) bell();
  screen_->draw_prompt();
  return {};
}

void CursesKeys::complete() {
  Completion c = complete_file_name(editor_.text());
  switch (c.kind) {
    case Completion::NONE:
      bell();
      screen_->note("No match");
      break;
    case Completion::UNIQUE:
      editor_.set_text(c.text);
      screen_->leave_completions();
      break;
    case Completion::SEVERAL:
      editor_.set_text(c.text);
      bell();
      screen_->show_completions(std::move(c.candidates));
      break;
  }
}

// In the jump, file, mode and drum prompts a refused text rings the bell and leaves the prompt
// open for correction; save, rate and search close it first, whatever the outcome.
PlayCommand CursesKeys::accept_prompt() {
  std::string text = editor_.text();
  InputKind kind = input_;
  switch (kind) {
    case INPUT_JUMP: {
      long k = 0;
      if (!parse_number(text, &k) || k > list_->size() || list_->empty()) {
        bell();
        return {};
      }
      close_prompt();
      // Entries are typed from 1 but stored from 0, and 0 counts as the first: 0 and 1 both give
      // 0, and 5 gives 4.
      chosen_ = static_cast<int>(std::max(k, 1L) - 1);
      list_->set_cursor(chosen_);
      if (in_list()) screen_->draw_body();
      return {CMD_LOAD_FILE, 0};
    }
    case INPUT_MIDI_FILE: return accept_midi_file(text);
    case INPUT_EXT_MODE: return accept_ext_mode(text);
    case INPUT_DRUM_CHANNEL: {
      char sign = 0;
      std::string digits = text;
      // "+10" gives the sign '+' and channel index 9; without a sign the channel is toggled
      // whatever it is now. 0 closes the prompt and changes nothing.
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        sign = digits[0];
        digits.erase(0, 1);
      }
      long k = 0;
      if (!parse_number(digits, &k) || k > MAX_CHANNEL_ROWS) {
        bell();
        return {};
      }
      close_prompt();
      if (k < 1) return {};
      int channel = static_cast<int>(k - 1);
      // "+k" makes the channel a drum channel, "-k" a tone channel; either
      // does nothing when it already is one.
      bool drum = screen_->channels().row(channel).drum;
      if ((sign == '+' && drum) || (sign == '-' && !drum)) return {};
      return {CMD_TOGGLE_DRUM_CHANNEL, channel};
    }
    case INPUT_SAVE_AS: return accept_save_as(text);
    case INPUT_SAMPLE_RATE: {
      close_prompt();
      if (text.empty()) return {};
      return {CMD_CHANGE_RATE, std::atoi(text.c_str())};
    }
    case INPUT_SEARCH: accept_search(text); return {};
    case INPUT_NONE: break;
  }
  return {};
}

// The text enters the history even when nothing matches, so Up can bring it back for correction.
// Names that are not song files are dropped; the rest go in after the current entry, which lets a
// plain CMD_NEXT reach them.
PlayCommand CursesKeys::accept_midi_file(const std::string& text) {
  history_.add(text);
  std::vector<std::string> found;
  if (!text.empty()) {
    for (std::string& name : screen_services.expand_name(text.c_str())) {
      if (screen_services.is_song_file(name.c_str())) found.push_back(std::move(name));
    }
  }
  if (found.empty()) {
    bell();
    history_.start_walk();
    return {};
  }
  close_prompt();
  list_->insert_after_current(found);
  if (in_list()) screen_->draw_body();
  return {CMD_NEXT, 0};
}

PlayCommand CursesKeys::accept_ext_mode(const std::string& text) {
  // Taken before the option is applied, since applying it may change the global settings. If the
  // snapshot still matches, a resync is enough; a difference means the song must be read again.
  LoadSettings before = LoadSettings::now();
  if (text.empty() || screen_services.apply_extension_option(text.c_str()) != 0) {
    bell();
    return {};
  }
  close_prompt();
  if (LoadSettings::now() == before) return {CMD_SYNC_RESTART, 0};
  return {CMD_RELOAD, 0};
}

PlayCommand CursesKeys::accept_save_as(const std::string& text) {
  close_prompt();
  if (text.empty() || screen_->file_name_raw().empty()) {
    bell();
    return {};
  }
  if (save_song_copy(screen_->file_name_raw(), text) != 0) bell();
  return {};
}

void CursesKeys::accept_search(const std::string& text) {
  close_prompt();
  // An empty text repeats the last search. The stars added below let the text match anywhere in a
  // name: "foo" becomes "*foo*".
  std::string wanted = text.empty() ? last_search_ : text;
  if (wanted.empty()) return;
  last_search_ = wanted;
  int found = list_->find("*" + wanted + "*", list_->cursor());
  if (found < 0) {
    screen_->note("Pattern not found");
    return;
  }
  list_->set_cursor(found);
  screen_->draw_body();
}
