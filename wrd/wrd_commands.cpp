/*
 * Turns the command words of a script into the codes of wrd_commands.h and turns '^' codes back
 * into names. Classification tests a few letter positions instead of comparing whole words, so a
 * misspelt word still selects a command when its deciding letters agree. Positions past the end
 * read as '\0', which lets short words drop through to a group's last choice. The caller must
 * still check the code against the prefix it saw, since most words give the same code after '@'
 * and '^'.
 */
#include "wrd/wrd_commands.h"

namespace {

// The n-th letter (1-based), '\0' past the end.
char letter(std::string_view word, size_t n) { return n <= word.size() ? word[n - 1] : '\0'; }

}  // namespace

int classify_wrd_word(std::string_view word, bool caret) {
  switch (letter(word, 1)) {
    case 'C':
      return WRD_COLOR;
    case 'E':
      if (letter(word, 2) == 'N') return WRD_END;
      if (letter(word, 2) == 'S') return WRD_ESC;
      return WRD_EXEC;
    case 'F':
      if (letter(word, 2) == 'A') return WRD_FADE;
      if (letter(word, 5) == 'M') return WRD_FONTM;
      if (letter(word, 5) == 'P') return WRD_FONTP;
      return WRD_FONTR;
    case 'G':
      if (letter(word, 2) == 'O') return WRD_GON;
      // "GSCREEN" has 'R' as its fourth letter; "GSC" has no fourth letter, reads '\0' and takes
      // the other branch.
      if (letter(word, 2) == 'S') return letter(word, 4) == 'R' ? WRD_GSCREEN : WRD_GSC;
      switch (letter(word, 4)) {
        case 'R': return WRD_GCIRCLE;
        case 'S': return WRD_GCLS;
        case 'I': return WRD_GINIT;
        case 'N': return WRD_GLINE;
        case 'D': return WRD_GMODE;
        default: return WRD_GMOVE;
      }
    case 'I':
      return WRD_INKEY;
    case 'L':
      if (letter(word, 3) == 'C') return WRD_LOCATE;
      if (letter(word, 3) == 'N') return WRD_LINE;
      return WRD_LOOP;
    case 'M':
      return letter(word, 2) == 'A' ? WRD_MAG : WRD_MIDI;
    case 'O':
      return WRD_OFFSET;
    case 'P':
      // The length test has to come first: "PAL" has no fourth letter and would otherwise end up
      // as WRD_PALREV.
      if (word.size() == 3) return caret ? WRD_CARET_PAL : WRD_PAL;
      if (letter(word, 2) == 'L') return WRD_PLOAD;
      if (letter(word, 3) == 'T') return WRD_PATH;
      if (letter(word, 4) == 'C') return WRD_PALCHG;
      return WRD_PALREV;
    case 'R':
      if (letter(word, 3) == 'G') return WRD_REGSAVE;
      if (letter(word, 3) == 'S') return WRD_REST;
      if (letter(word, 4) == 'A') return WRD_REMARK;
      return WRD_REM;
    case 'S':
      switch (letter(word, 4)) {
        case 'E': return WRD_SCREEN;
        case 'O': return caret ? WRD_CARET_SCROLL : WRD_SCROLL;
        case 'R': return WRD_STARTUP;
        default: return WRD_STOP;
      }
    case 'T':
      switch (letter(word, 2)) {
        case 'C': return WRD_TCLS;
        case 'O': return WRD_TON;
        case 'E': return WRD_TEXTDOT;
        case 'M': return WRD_TMODE;
        default: return WRD_TSCRL;
      }
    case 'V':
      if (letter(word, 3) == 'O') return WRD_VCOPY;
      if (letter(word, 3) == 'G') return WRD_VSGE;
      return WRD_VSRES;
    case 'W':
      return letter(word, 2) == 'A' ? WRD_WAIT : WRD_WMODE;
    case 'X':
      return WRD_XCOPY;
    default:
      return -1;
  }
}

const char* wrd_caret_name(int code) {
  static const char* const NAMES[] = {
      "FONTM", "FONTP", "FONTR",   "GSC",  "LINE",  "PAL",  "REGSAVE", "SCROLL",
      "TEXTDOT", "TMODE", "TSCRL", "VCOPY", "VSGE", "VSRES", "XCOPY",
  };
  if (code < WRD_FONTM || code > WRD_XCOPY) return nullptr;
  // NAMES must stay in the order of codes 40 to 54: code 45 gives index 5, "PAL".
  return NAMES[code - WRD_FONTM];
}
