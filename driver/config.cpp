/*
 * Reads configuration files and texts line by line and applies their statements to the tone banks,
 * the font list, the instrument maps, the search path and the settings. The read functions open
 * the input, read_opened feeds its lines to a Reader, and process_line splits a line into words
 * and picks the statement method. Order matters: a bank or drumset line chooses the bank that
 * later numbered lines fill, and progbase affects the lines after it. Nested files get a Reader of
 * their own but share the depth and stop flag in config_state. The result is 0 without errors, 1
 * with errors and 2 when nesting went too deep.
 */
#include "driver/config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "driver/options.h"
#include "instruments/font_list.h"
#include "instruments/tonebank.h"
#include "streams/files.h"
#include "streams/url_stream.h"

ConfigState config_state;

namespace {

// Words past this count on a line are ignored.
constexpr int MAX_WORDS = 130;
constexpr int LINE_SIZE = 1024;  // at most 1023 characters a line
constexpr size_t MAX_CONFIGURATION_BYTES = size_t{16} << 20;
constexpr size_t MAX_CONFIGURATION_LINES = 1000000;
constexpr int MAX_ERRORS = 9;    // the tenth error stops reading

bool is_word_separator(unsigned char c) {
  // The parameter is unsigned because a plain char may be negative and would then not equal 0xA0.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xA0;
}

bool starts_with_digit(const char* s) { return std::isdigit(static_cast<unsigned char>(s[0])); }

// a - b without overflow, clamped to the int range.
int minus(int a, int b) {
  long v = static_cast<long>(a) - b;
  return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// White space ends a word, so labels are written with commas: "Grand,Piano" becomes "Grand Piano".
std::string commas_to_spaces(const char* text) {
  std::string s = text;
  for (char& c : s)
    if (c == ',') c = ' ';
  return s;
}

// The reader of one file or text.
class Reader {
 public:
  explicit Reader(const char* name) : name_(name) {}

  // One line; false when reading must stop, with the result in *result.
  bool process_line(char* line, int* result);
  int errors() const { return errors_; }
  // Lets read_opened count failures that it reports itself, outside any statement.
  void count_error() { ++errors_; }
  const char* name() const { return name_.c_str(); }
  int line() const { return line_; }

 private:
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void syntax_error() { error("%s: line %d: syntax error", name(), line_); }

  // Null until a bank or drumset line with nothing but a number has chosen a bank.
  ToneBank* current_bank() const { return has_bank_ ? find_bank(bank_is_drum_, bank_number_) : nullptr; }
  // The current bank's element p (0..127), after the checks that every
  // element statement shares.  Null after an error.
  ToneBankElement* extension_element(const char* what, int count, bool enough_words);

  void statement_comm_or_timeout(bool comm);
  void statement_copy(bool from_drum);
  void statement_opt();
  void statement_undef();
  void statement_altassign();
  void statement_soundfont();
  void statement_font();
  void statement_map();
  int statement_source();  // 2 on a nesting stop
  void statement_default();
  void statement_drumset();
  void statement_bank();
  void statement_number();
  void patch_assignment(ToneBankElement& e, int first);
  bool patch_option(ToneBankElement& e, const char* word);

  std::string name_;
  int line_ = 0;
  int errors_ = 0;
  // The current bank belongs to this Reader: a sourced file begins without one and cannot change
  // the choice of the file that sourced it.
  bool has_bank_ = false;
  int bank_is_drum_ = 0;
  int bank_number_ = 0;
  // These point into the line buffer handed to process_line and hold good until the next line is
  // read, so statements must copy what they keep.
  const char* words_[MAX_WORDS] = {};
  int count_ = 0;
};

// Besides showing the message this adds to errors_, which turns the result into 1 and, past
// MAX_ERRORS, ends the reading.
void Reader::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ctl_vmessage(MSG_ERROR, LEVEL_NORMAL, format, args);
  va_end(args);
  ++errors_;
}

// Not counted, so a warning leaves the result as it is.
void Reader::warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ctl_vmessage(MSG_WARNING, LEVEL_NORMAL, format, args);
  va_end(args);
}

// Cuts the line at its comment: a '#' that begins the line, follows white
// space or is followed by a space or tab.  Other '#' belong to words.
void cut_comment(char* p) {
  // In "piano#2.pat # grand" the first '#' stays in the name and the second cuts the line. The
  // test for the start of the line comes first, as there is no byte before it to look at.
  for (char* hash = std::strchr(p, '#'); hash; hash = std::strchr(hash + 1, '#')) {
    bool starts = hash == p || is_word_separator(static_cast<unsigned char>(hash[-1])) ||
                  hash[1] == ' ' || hash[1] == '\t';
    if (starts) {
      *hash = '\0';
      return;
    }
  }
}

bool Reader::process_line(char* line, int* result) {
  // Counted before anything can return, so that blank and comment lines keep the numbers in
  // messages right.
  ++line_;
  char* p = line;
  bool extension = false;
  // Taken off before cut_comment, which would treat the leading '#' as a comment and drop the
  // line. Unknown statements behind this prefix are passed over without an error.
  if (std::strncmp(p, "#extension", 10) == 0) {
    p += 10;
    extension = true;
  }
  cut_comment(p);

  count_ = 0;
  while (*p && count_ < MAX_WORDS) {
    while (*p && is_word_separator(static_cast<unsigned char>(*p))) ++p;
    if (!*p) break;
    words_[count_++] = p;
    while (*p && !is_word_separator(static_cast<unsigned char>(*p))) ++p;
    // Ends the word in place and steps past the separator; at the end of the line there is nothing
    // to step over.
    if (*p) *p++ = '\0';
  }
  if (count_ == 0) return true;

  const char* w = words_[0];
  if (!std::strcmp(w, "comm")) {
    statement_comm_or_timeout(true);
  } else if (!std::strcmp(w, "timeout")) {
    statement_comm_or_timeout(false);
  } else if (!std::strcmp(w, "copydrumset")) {
    statement_copy(true);
  } else if (!std::strcmp(w, "copybank")) {
    statement_copy(false);
  } else if (!std::strcmp(w, "HTTPproxy") || !std::strcmp(w, "FTPproxy")) {
    if (count_ < 2) error("%s: line %d: No proxy name given", name(), line_);
  } else if (!std::strcmp(w, "mailaddr")) {
    if (count_ < 2) {
      error("%s: line %d: No mail address given", name(), line_);
    } else if (!std::strchr(words_[1], '@')) {
      warning("%s: line %d: Warning: Mail address %s is not valid", name(), line_, words_[1]);
    }
  } else if (!std::strcmp(w, "opt")) {
    statement_opt();
    // An option may itself read configuration, so a nesting stop can surface here and has to be
    // passed up.
    if (config_state.nesting_stopped) {
      *result = 2;
      return false;
    }
  } else if (!std::strcmp(w, "undef")) {
    statement_undef();
  } else if (!std::strcmp(w, "altassign")) {
    statement_altassign();
  } else if (!std::strcmp(w, "soundfont")) {
    statement_soundfont();
  } else if (!std::strcmp(w, "font")) {
    statement_font();
  } else if (!std::strcmp(w, "progbase")) {
    if (count_ < 2 || !starts_with_digit(words_[1])) {
      syntax_error();
    } else {
      // Statements look progbase up when they run, so it affects the lines that follow. It is a
      // global setting and therefore also reaches into sourced files and outlasts them.
      settings.progbase = parse_int(words_[1]);
    }
  } else if (!std::strcmp(w, "map")) {
    statement_map();
  } else if (!std::strcmp(w, "dir")) {
    if (count_ < 2) {
      error("%s: line %d: No directory given", name(), line_);
    } else {
      for (int i = 1; i < count_; ++i) add_search_dir(words_[i]);
    }
  } else if (!std::strcmp(w, "source")) {
    if (statement_source() == 2) {
      *result = 2;
      return false;
    }
  } else if (!std::strcmp(w, "default")) {
    statement_default();
  } else if (!std::strcmp(w, "drumset")) {
    statement_drumset();
  } else if (!std::strcmp(w, "bank")) {
    statement_bank();
  } else if (starts_with_digit(w) && count_ >= 2) {
    // Needs a second word; a lone number falls through to the syntax error.
    statement_number();
  } else if (!extension) {
    syntax_error();
  }

  // The count runs over the whole file, not over one line.
  if (errors_ > MAX_ERRORS) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Too many errors... Give up read %s", name());
    *result = 1;
    return false;
  }
  return true;
}

// Here count is no word count: a negative value chooses the plain syntax error, any other the
// message that a number is missing.
ToneBankElement* Reader::extension_element(const char* what, int count, bool enough_words) {
  if (!enough_words) {
    if (count < 0) {
      syntax_error();
    } else {
      error("%s: line %d: No %s number given", name(), line_, what);
    }
    return nullptr;
  }
  // The range is checked before the number is used as an index into the bank.
  int p = parse_int(words_[1]);
  if (p < 0 || p > 127) {
    error("%s: line %d: extension %s must be between 0 and 127", name(), line_, what);
    return nullptr;
  }
  ToneBank* bank = current_bank();
  if (!bank) {
    error("%s: line %d: Must specify tone bank or drum set before assignment", name(), line_);
    return nullptr;
  }
  return &bank->tone[p];
}

void Reader::statement_comm_or_timeout(bool comm) {
  // Exactly three words are needed, as in "comm 5 Grand,Piano".
  ToneBankElement* e = extension_element(comm ? "comm" : "timeout", -1, count_ == 3);
  if (!e) return;
  if (comm) {
    e->label = commas_to_spaces(words_[2]);
  } else {
    // Kept in a signed byte: clamp rather than wrap.
    int s = parse_int(words_[2]);
    // A value of 300 is stored as 127, where a bare cast would give 44.
    e->note_timeout = static_cast<int8_t>(s > 127 ? 127 : (s < -128 ? -128 : s));
  }
}

void Reader::statement_copy(bool from_drum) {
  const char* what = from_drum ? "copydrumset" : "copybank";
  // Called for its checks alone: the word is the number of the source bank, which must be 0..127,
  // and a current bank must exist to copy into.
  ToneBankElement* check = extension_element(what, 0, count_ >= 2);
  if (!check) return;
  ToneBank* target = current_bank();
  ToneBank* source = find_bank(from_drum, parse_int(words_[1]));
  // A source bank that does not exist is passed over without a message.
  if (!source || source == target) return;  // copying a bank onto itself changes nothing
  for (int i = 0; i < TONEBANK_SIZE; ++i) {
    const ToneBankElement& from = source->tone[i];
    // Source elements without a name are skipped, so the target keeps its own at those places.
    if (!from.has_name()) continue;
    target->tone[i] = from;
    // The copy must not refer to the instrument loaded for the source element.
    target->tone[i].loaded = nullptr;
  }
}

void Reader::statement_opt() {
  if (count_ != 2 && count_ != 3) {
    error("%s: line %d: Syntax error", name(), line_);
    return;
  }
  const char* option = words_[1];
  // The dash is optional.
  if (*option == '-') ++option;
  int letter = static_cast<unsigned char>(*option);
  if (!is_option_letter(letter)) {
    error("%s: line %d: Invalid command line option", name(), line_);
    return;
  }
  const char* value = "";
  // With two words the value is what follows the letter, with three it is the third word: for a
  // letter that takes a value, "opt -p64" and "opt p 64" both give "64". Other letters get an
  // empty value.
  if (option_takes_value(letter)) value = count_ == 2 ? option + 1 : words_[2];
  std::string value_copy = value;  // the handler may read more configuration
  int failure = apply_option(letter, value_copy.c_str());
  // A nesting stop has been reported where it happened, and process_line returns 2 for it, so it
  // is not counted again.
  if (failure && !config_state.nesting_stopped) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: line %d: Invalid command line option", name(),
                line_);
    errors_ += failure;
  }
}

void Reader::statement_undef() {
  ToneBankElement* e = extension_element("undef", 0, count_ >= 2);
  if (!e) return;
  // Clears the name, the label and the soundfont mark; the element's other fields keep their
  // values.
  e->patch_name.clear();
  e->label.clear();
  e->is_soundfont = 0;
}

void Reader::statement_altassign() {
  ToneBank* bank = current_bank();
  if (!bank) {
    error("%s: line %d: Must specify tone bank or drum set before altassign", name(), line_);
    return;
  }
  if (count_ < 2) {
    error("%s: line %d: No alternate assignment", name(), line_);
    return;
  }
  if (!bank_is_drum_) {
    // A melodic bank draws just a warning, so the file does not fail because of it.
    warning("%s: line %d: Warning: Not a drumset altassign (ignored)", name(), line_);
    return;
  }
  // Passes the words after the statement's name; they still point into the line buffer.
  add_alternate_group(bank, words_ + 1, count_ - 1);
}

void Reader::statement_soundfont() {
  if (count_ < 2) {
    error("%s: line %d: No soundfont file given", name(), line_);
    return;
  }
  // -1 marks a value that the line does not give.
  int order = -1, cutoff = -1, resonance = -1, amp = -1;
  for (int i = 2; i < count_; ++i) {
    const char* w = words_[i];
    // Acts at once: options before it are discarded and those after it are not looked at.
    if (!std::strcmp(w, "remove")) {
      drop_font(words_[1]);
      return;
    }
    const char* eq = std::strchr(w, '=');
    if (!eq) {
      error("%s: line %d: bad patch option %s", name(), line_, w);
      // Ends the option list, yet the font is still declared below with the values read so far.
      break;
    }
    std::string key(w, static_cast<size_t>(eq - w));
    const char* value = eq + 1;
    int* target = nullptr;
    if (key == "order") target = &order;
    else if (key == "cutoff") target = &cutoff;
    else if (key == "reso") target = &resonance;
    if (target) {
      int v = parse_int(value);
      // The first character must be a digit, which also refuses an empty value.
      if (!starts_with_digit(value) || v < 0) {
        error("%s: line %d: %s must be a digit", name(), line_, key.c_str());
        break;
      }
      *target = v;
    } else if (key == "amp") {
      amp = parse_int(value);
    }
  }
  declare_font(words_[1], order, cutoff, resonance, amp);
}

void Reader::statement_font() {
  if (count_ < 2) {
    error("%s: line %d: no font command", name(), line_);
    return;
  }
  int progbase = settings.progbase;
  if (!std::strcmp(words_[1], "exclude")) {
    if (count_ < 3) {
      error("%s: line %d: No bank/preset/key is given", name(), line_);
      return;
    }
    int bank = parse_int(words_[2]);
    // Presets count from progbase, banks and keys do not: with progbase 1, "font exclude 0 5"
    // means bank 0, preset 4 and, with no key given, -1.
    int preset = count_ > 3 ? minus(parse_int(words_[3]), progbase) : -1;
    int key = count_ > 4 ? parse_int(words_[4]) : -1;
    // A nonzero result is reported as a missing soundfont.
    if (exclude_font_preset(bank, preset, key))
      error("%s: line %d: No soundfont is given", name(), line_);
  } else if (!std::strcmp(words_[1], "order")) {
    if (count_ < 4) {
      error("%s: line %d: No order/bank is given", name(), line_);
      return;
    }
    int order = parse_int(words_[2]);
    int bank = parse_int(words_[3]);
    int preset = count_ > 4 ? minus(parse_int(words_[4]), progbase) : -1;
    int key = count_ > 5 ? parse_int(words_[5]) : -1;
    // Follows the same pattern as exclude, with the order number in front of the bank.
    if (order_font_preset(order, bank, preset, key))
      error("%s: line %d: No soundfont is given", name(), line_);
  }
}

void Reader::statement_map() {
  // The statement's name, the map's name and four numbers make six words.
  if (count_ != 6) {
    syntax_error();
    return;
  }
  int map = instrument_map_by_name(words_[1]);
  if (map == INST_NO_MAP) {
    error("%s: line %d: Invalid map name: %s", name(), line_, words_[1]);
    return;
  }
  int v[4];
  for (int i = 0; i < 4; ++i) v[i] = parse_int(words_[2 + i]);
  // Drum maps count drum sets from progbase; tone maps count programs.
  int progbase = settings.progbase;
  // With progbase 1 the numbers 1 5 8 5 become 0 5 7 5 in a drum map and 1 4 8 4 in a tone map.
  if (instrument_map_is_drum(map)) {
    v[0] = minus(v[0], progbase);
    v[2] = minus(v[2], progbase);
  } else {
    v[1] = minus(v[1], progbase);
    v[3] = minus(v[3], progbase);
  }
  // Checked after the subtraction, so with progbase 1 a written 128 passes in a shifted place and
  // a written 0 does not.
  for (int x : v) {
    if (x < 0 || x > 127) {
      error("%s: line %d: Invalid parameter", name(), line_);
      return;
    }
  }
  add_map_entry(map, v[0], v[1], v[2], v[3]);
}

// A file that exists under this name (as given or along the search path)
// but is no regular file: a device could be read for ever, a FIFO blocks
// its opening until someone writes to it.
bool names_special_file(const char* file) {
  // A "file:" prefix in any letter case is removed, because stat needs the bare path.
  const char* path = strncasecmp(file, "file:", 5) == 0 ? file + 5 : file;
  auto special = [](const std::string& p) {
    struct stat st;
    // A name that cannot be examined does not count as special; reporting a missing file is left
    // to the opening.
    return ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  };
  if (special(path)) return true;
  // An absolute path is not combined with the search directories.
  if (path[0] == '/') return false;
  for (const std::string& dir : search_path_dirs())
    if (special(dir + "/" + path)) return true;
  return false;
}

int Reader::statement_source() {
  if (count_ < 2) {
    error("%s: line %d: No file name given", name(), line_);
    return 0;
  }
  for (int i = 1; i < count_; ++i) {
    // A refused name counts as an error, but the other names on the line are still read.
    if (names_special_file(words_[i])) {
      error("%s: line %d: %s is not a regular file", name(), line_,
            escaped_name(words_[i]).c_str());
      continue;
    }
    int r = read_nested_configuration(words_[i]);
    // A nesting stop goes straight up through all the files being read, leaving the remaining
    // names unread.
    if (r == 2) return 2;
    // A failed nested file adds one error here, however many it had itself.
    if (r == 1) ++errors_;
  }
  return 0;
}

void Reader::statement_default() {
  if (count_ != 2) {
    error("%s: line %d: Must specify exactly one patch name", name(), line_);
    return;
  }
  // A name of exactly MAX_PATCH_NAME characters is still accepted.
  if (std::strlen(words_[1]) > static_cast<size_t>(MAX_PATCH_NAME)) {
    error("%s: line %d: Patch name is longer than %d characters", name(), line_,
          MAX_PATCH_NAME);
    return;
  }
  settings.default_instrument_name = words_[1];
}

void Reader::statement_drumset() {
  if (count_ < 2) {
    error("%s: line %d: No drum set number given", name(), line_);
    return;
  }
  int progbase = settings.progbase;
  // With progbase 1, "drumset 1" means set 0. The subtraction is done in long, and the range check
  // comes before the narrowing to int.
  long n = static_cast<long>(parse_int(words_[1])) - progbase;
  if (n < 0 || n > 127) {
    error("%s: line %d: Drum set must be between %d and %ld", name(), line_, progbase,
          progbase + 127L);
    return;
  }
  ToneBank* bank = alloc_bank(1, static_cast<int>(n));
  // A lone number makes this set the current one. The longer form, such as "drumset 0 35 kick",
  // fills a single key and leaves the current bank as it was.
  if (count_ == 2) {
    has_bank_ = true;
    bank_is_drum_ = 1;
    bank_number_ = static_cast<int>(n);
    return;
  }
  if (count_ < 4 || !starts_with_digit(words_[2])) {
    syntax_error();
    return;
  }
  int key = parse_int(words_[2]);
  if (key < 0 || key > 127) {
    error("%s: line %d: Drum number must be between 0 and 127", name(), line_);
    return;
  }
  // Word 3 is the patch name, after the statement, the set and the key.
  patch_assignment(bank->tone[key], 3);
}

void Reader::statement_bank() {
  if (count_ < 2) {
    error("%s: line %d: No bank number given", name(), line_);
    return;
  }
  // Unlike drum set numbers, tone bank numbers are taken as written, without progbase.
  int n = parse_int(words_[1]);
  if (n < 0 || n > 127) {
    error("%s: line %d: Tone bank must be between 0 and 127", name(), line_);
    return;
  }
  ToneBank* bank = alloc_bank(0, n);
  // As with drumset, the short form selects the bank and the long form assigns one program without
  // selecting.
  if (count_ == 2) {
    has_bank_ = true;
    bank_is_drum_ = 0;
    bank_number_ = n;
    return;
  }
  if (count_ < 4 || !starts_with_digit(words_[2])) {
    syntax_error();
    return;
  }
  int progbase = settings.progbase;
  // With progbase 1, "bank 0 1 piano" fills element 0 of bank 0.
  long p = static_cast<long>(parse_int(words_[2])) - progbase;
  if (p < 0 || p > 127) {
    error("%s: line %d: Program must be between %d and %ld", name(), line_, progbase,
          progbase + 127L);
    return;
  }
  patch_assignment(bank->tone[p], 3);
}

void Reader::statement_number() {
  ToneBank* bank = current_bank();
  if (!bank) {
    error("%s: line %d: Must specify tone bank or drum set before assignment", name(), line_);
    return;
  }
  long i = parse_int(words_[0]);
  // Drum keys are taken as written, while programs count from progbase: with progbase 1, 128 fills
  // element 127 and 0 is an error.
  if (bank_is_drum_) {
    if (i < 0 || i > 127) {
      error("%s: line %d: Drum number must be between 0 and 127", name(), line_);
      return;
    }
  } else {
    int progbase = settings.progbase;
    i -= progbase;
    if (i < 0 || i > 127) {
      error("%s: line %d: Program must be between %d and %ld", name(), line_, progbase,
            progbase + 127L);
      return;
    }
  }
  // Here the patch name is word 1, right after the number.
  patch_assignment(bank->tone[i], 1);
}

void Reader::patch_assignment(ToneBankElement& e, int first) {
  // Resetting first keeps options of an earlier assignment from lingering; it also happens when
  // the line then proves wrong.
  e.reset_assignment();
  int next;
  if (!std::strcmp(words_[first], "%font")) {
    // Counts the words after "%font": file, bank, preset and, where given, a key.
    int after = count_ - first - 1;
    int font_bank = after >= 2 ? parse_int(words_[first + 2]) : 0;
    // Bank 128 must name a key as well, so it needs four words; other banks manage with three.
    if (after < 3 || (font_bank == 128 && after < 4)) {
      error("%s: line %d: Syntax error", name(), line_);
      return;
    }
    e.patch_name = words_[first + 1];
    e.is_soundfont = 1;
    e.sf_bank = static_cast<uint8_t>(font_bank);
    e.sf_preset = static_cast<uint8_t>(parse_int(words_[first + 3]));
    next = first + 4;
    // For other banks a fourth word counts as a key when it starts with a digit. In "%font a.sf2 0
    // 5 amp=80" it does not, so next points at "amp=80" and it is read as an option.
    if (font_bank == 128 || (after >= 4 && starts_with_digit(words_[first + 4]))) {
      e.fixed_note = static_cast<int8_t>(parse_int(words_[first + 4]));
      next = first + 5;
    }
  } else {
    e.patch_name = words_[first];
    e.is_soundfont = 0;
    next = first + 1;
  }
  for (int i = next; i < count_; ++i) {
    // The first bad option ends the list; those before it stay applied.
    if (!patch_option(e, words_[i])) break;
  }
  // Done after the options, since "comm=" may have set a label.
  if (e.label.empty()) e.label = e.patch_name;
}

bool Reader::patch_option(ToneBankElement& e, const char* word) {
  const char* eq = std::strchr(word, '=');
  if (!eq) {
    error("%s: line %d: bad patch option %s", name(), line_, word);
    return false;
  }
  // The key ends at the first '='; any later one belongs to the value.
  std::string key(word, static_cast<size_t>(eq - word));
  const char* v = eq + 1;
  if (key == "amp") {
    int a = parse_int(v);
    // The digit test refuses an empty value as well as a signed one.
    if (!starts_with_digit(v) || a < 0 || a > 800) {
      error("%s: line %d: amplification must be between 0 and %d", name(), line_, 800);
      return false;
    }
    e.amp_percent = static_cast<int16_t>(a);
  } else if (key == "note") {
    int n = parse_int(v);
    if (!starts_with_digit(v) || n < 0 || n > 127) {
      error("%s: line %d: note must be between 0 and 127", name(), line_);
      return false;
    }
    e.fixed_note = static_cast<int8_t>(n);
  } else if (key == "pan") {
    long long k;
    if (!std::strcmp(v, "center")) {
      k = 64;
    } else if (!std::strcmp(v, "left")) {
      k = 0;
    } else if (!std::strcmp(v, "right")) {
      k = 127;
    } else {
      long long n = parse_int(v);
      // Maps -100..100 onto 0..127 in whole numbers: -100 gives 0, 0 gives 10000 / 157 = 63, and
      // 100 gives 20000 / 157 = 127. The long long type keeps large input from overflowing the
      // product.
      k = (n + 100) * 100 / 157;
      bool numeric = v[0] == '-' || starts_with_digit(v);
      // Text that is no number becomes -1, so the range check below reports it.
      if (!numeric) k = -1;
    }
    if (k < 0 || k > 127) {
      error("%s: line %d: panning must be left, right, center, or between -100 and 100",
            name(), line_);
      return false;
    }
    e.pan = static_cast<int8_t>(k);
  } else if (key == "keep") {
    if (!std::strcmp(v, "env")) {
      // "keep" stores 0 and "strip" stores 1 in the same field, so the later of the two on a line
      // wins.
      e.envelope_choice = 0;
    } else if (!std::strcmp(v, "loop")) {
      e.loop_choice = 0;
    } else {
      error("%s: line %d: keep must be env or loop", name(), line_);
      return false;
    }
  } else if (key == "strip") {
    if (!std::strcmp(v, "env")) {
      e.envelope_choice = 1;
    } else if (!std::strcmp(v, "loop")) {
      e.loop_choice = 1;
    } else if (!std::strcmp(v, "tail")) {
      // There is no matching "keep=tail".
      e.tail_choice = 1;
    } else {
      error("%s: line %d: strip must be env, loop, or tail", name(), line_);
      return false;
    }
  } else if (key == "comm") {
    e.label = commas_to_spaces(v);
  } else {
    error("%s: line %d: bad patch option %s", name(), line_, key.c_str());
    return false;
  }
  return true;
}

int read_opened(OpenedFile* file, const char* name) {
  // Takes over the opened file, so that it is closed on each of the returns below.
  std::unique_ptr<OpenedFile, OpenedFileCloser> owner(file);
  Reader reader(name);
  char line[LINE_SIZE];
  size_t total = 0;
  size_t lines = 0;
  while (true) {
    // No configuration is this long: what is (a device, a runaway pipe)
    // is not read to its end.  Lines count too: a line of zero bytes
    // shows no length.
    if (total > MAX_CONFIGURATION_BYTES || lines > MAX_CONFIGURATION_LINES) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL,
                  "%s: too long for a configuration (past 16 MiB or a million lines); "
                  "the rest is not read",
                  escaped_name(name).c_str());
      reader.count_error();
      break;
    }
    char* got = stream_gets(file->stream, line, sizeof line);
    if (got) {
      // The length stops at the first zero byte; the added 1 makes such a line count too.
      total += std::strlen(got) + 1;
      ++lines;
    }
    if (!got) {
      // A read failure, told apart from the end by the stream's own state.
      if (stream_error != STREAM_ERR_NONE) {
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't read %s: %s", name,
                    stream_error_text(stream_error));
        reader.count_error();
      }
      break;
    }
    int result = 0;
    // Stops at once with 1 after too many errors or 2 on a nesting stop, without reading the rest.
    if (!reader.process_line(line, &result)) return result;
  }
  return reader.errors() ? 1 : 0;
}

}  // namespace

int read_configuration(const char* source, int text_mode) {
  // In text mode source is the configuration itself, not a file name; null counts as length 0.
  if (text_mode) return read_configuration_text(source, source ? std::strlen(source) : 0);
  // Depth 0 means the outermost read, which clears a stop left over from an earlier one.
  if (config_state.source_depth == 0) config_state.nesting_stopped = false;
  // A file that sources itself raises the depth at each round until it is refused here.
  if (config_state.source_depth > CONFIG_MAX_SOURCE_DEPTH) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Probable source loop in configuration files");
    // The flag carries the stop through apply_option, whose result statement_opt would otherwise
    // count as ordinary errors.
    config_state.nesting_stopped = true;
    return 2;
  }
  OpenedFile* file = open_stream_file(source, 1, 2);
  if (!file) return 1;
  return read_opened(file, source);
}

int read_configuration_text(const char* text, size_t length) {
  if (config_state.source_depth == 0) config_state.nesting_stopped = false;
  // Has a depth check of its own because it can be called directly, not just through
  // read_configuration.
  if (config_state.source_depth > CONFIG_MAX_SOURCE_DEPTH) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Probable source loop in configuration files");
    config_state.nesting_stopped = true;
    return 2;
  }
  // Null text is read as an empty configuration.
  OpenedFile* file = open_memory_file(text ? text : "", text ? length : 0, 2);
  if (!file) return 1;
  return read_opened(file, "(configuration)");
}

int read_nested_configuration(const char* file) {
  // Must happen here: once the depth is raised, read_configuration no longer sees 0 and would
  // leave an old stop in place.
  if (config_state.source_depth == 0) config_state.nesting_stopped = false;
  ++config_state.source_depth;
  int r = read_configuration(file, 0);
  // Lowered whatever the result was; the two steps must stay paired, or later files would be
  // refused as a loop.
  --config_state.source_depth;
  return r;
}
