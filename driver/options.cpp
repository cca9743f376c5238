/*
 * Turns command-line options into changes of the global settings and the driver state, and prints
 * the usage text from the same table. parse_options lets getopt_long split the arguments, using
 * short and long option lists built from OPTIONS, and passes what it finds to apply_option. That
 * looks up the letter, checks the number if the entry declares a range, and calls the entry's
 * handler, which returns 0 on success and nonzero on failure. Options take effect in the order
 * they are scanned, and the first failure ends the scan with the earlier changes kept. usage_lines
 * walks OPTIONS again, together with the lists of tracers, output modes and interfaces.
 */
#include "driver/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "driver/version.h"
#include "instruments/tonebank.h"
#include "interfaces/interface_list.h"
#include "output/play_mode.h"
#include "platform/signals.h"
#include "streams/files.h"
#include "wrd/wrd_tracer.h"

// Lenient decimal reading: leading digits count and the rest is ignored, so "8,10" gives 8 and
// "5/3" gives 5, which the handlers for two-part values rely on. Null, empty or non-numeric text
// gives 0, so a caller can't tell a missing number from a real 0.
int parse_int(const char* text) {
  if (!text) return 0;
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  // strtol saturates at the limits of long, which may be wider than int; clamping keeps a huge
  // number huge, so that a later range check still refuses it instead of seeing a wrapped value.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

namespace {

// "%s must be between %ld and %ld" when v is outside low..high.
bool in_range(const char* what, long v, long low, long high) {
  // Both bounds are inclusive. The message is issued here, so callers just return 1 and add no
  // text of their own.
  if (v >= low && v <= high) return true;
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s must be between %ld and %ld", what, low, high);
  return false;
}

// Like parse_int for fractions: trailing text such as a "k" suffix is ignored. strtod also accepts
// the word "nan", which would make later comparisons false, so it is turned into 0; an infinity
// passes through and has to be clamped by the caller.
double parse_real(const char* text) {
  double d = std::strtod(text, nullptr);
  return std::isnan(d) ? 0.0 : d;
}

// Real to integer by truncation, clamped to the int range.
long truncate_clamped(double d) {
  // The limits are tested before the cast because converting a double that doesn't fit the integer
  // type is undefined behaviour.
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<long>(d);
}

// -D and -Q: 0 empties the set, 1..32 adds, -1..-32 removes.
bool update_channel_set(const char* what, ChannelSet* set, int n) {
  // Zero has to be taken first: it has no channel bit of its own, and n - 1 would make a negative
  // shift.
  if (n == 0) {
    *set = 0;
    return true;
  }
  // Channels count from 1 and bits from 0, so channel 10 sets bit 9 (0x200) and channel 32 sets
  // bit 31, the last one an unsigned 32-bit shift can reach.
  if (n >= 1 && n <= 32) {
    *set |= 1u << (n - 1);
    return true;
  }
  // -10 clears bit 9 and leaves the other channels as they were. Clearing a bit that isn't set
  // changes nothing and still succeeds.
  if (n <= -1 && n >= -32) {
    *set &= ~(1u << (-n - 1));
    return true;
  }
  // The set is unchanged on this path, since the three accepted ranges have returned already.
  ctl_message(MSG_ERROR, LEVEL_NORMAL,
              "%s must be between 1 and %d, or between -1 and -%d, or 0\n", what, 32, 32);
  return false;
}

// A manufacturer ID of -Em / -EM: "gs", "xg", "gm" or two hexadecimal digits.
int manufacturer_id(const char* two) {
  // Copied into a terminated buffer so that strtol stops after two characters even when more mode
  // letters follow, as in "m41w". The caller must have checked that both characters exist.
  char text[3] = {two[0], two[1], '\0'};
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  char a = lower(text[0]), b = lower(text[1]);
  if (a == 'g' && b == 's') return 0x41;
  if (a == 'x' && b == 'g') return 0x43;
  if (a == 'g' && b == 'm') return 0x7E;
  // Text that doesn't start with a hexadecimal digit gives 0 here, and the caller takes 0 as an
  // illegal value.
  return static_cast<int>(std::strtol(text, nullptr, 16));
}

// The value of the digits at *p masked to 0..127 (computed without
// overflow); -1 when there are none.  Advances *p past them.
int masked_digits(const char** p) {
  // Masking at each digit gives the same result as masking the whole number, because 128 is a
  // power of two: "300" goes 3, 30, then 300 & 127 = 44. The running value stays small however
  // many digits are given.
  const char* s = *p;
  if (*s < '0' || *s > '9') return -1;
  int v = 0;
  while (*s >= '0' && *s <= '9') v = (v * 10 + (*s++ - '0')) & 0x7f;
  *p = s;
  // The caller's pointer now stands on the first character after the digits, where the scan for
  // mode letters goes on. Without digits it was not moved.
  return v;
}

// Reads ",level" after a reverb or chorus setting: a fixed level is negative.
int level_after(const char* p, int plain) {
  // The sign tells a fixed level from the plain on value: "1,100" stores -100, while "1" alone
  // stores the plain value 1. Levels are masked to 7 bits, so 200 becomes 72.
  if (*p == ',') return -(parse_int(p + 1) & 0x7f);
  return plain;
}

// -EF settings; false when refused.
bool apply_effect(const char* text) {
  // The text is what follows the F, such as "delay=l,300". The keywords are matched with their
  // equals sign, so the character after it is the setting, or the terminator when nothing was
  // given.
  if (!std::strncmp(text, "delay=", 6)) {
    const char* p = text + 6;
    int mode;
    switch (*p) {
      // Switching the delay off returns at once and leaves the stored time alone, so a later delay
      // option without a time uses it again.
      case '0': settings.delay_mode = -1; return true;
      case 'l': mode = 0; break;
      case 'r': mode = 1; break;
      case 'b': mode = 2; break;
      default: return true;  // an unknown delay letter changes nothing
    }
    // The time is optional. "l,300" stores 300 and then mode 0, while "l" changes the mode and
    // keeps the time already set. Reading p[1] is within the string because the switch has
    // returned for an empty setting.
    if (p[1] == ',') {
      int ms = parse_int(p + 2);
      // A negative time turns the delay off as well as failing, so neither the old time nor the
      // new mode stays in force.
      if (ms < 0) {
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "Invalid -EFdelay parameter.");
        settings.delay_time_ms = 0;
        settings.delay_mode = -1;
        return false;
      }
      settings.delay_time_ms = ms;
    }
    // The mode is stored last, after the time has been accepted.
    settings.delay_mode = mode;
    return true;
  }
  // Reverb 1 may carry a level, so "reverb=1,64" stores -64; settings 0 and 2 ignore what follows
  // the digit.
  if (!std::strncmp(text, "reverb=", 7)) {
    const char* p = text + 7;
    switch (*p) {
      case '0': settings.reverb_control = 0; return true;
      case '1': settings.reverb_control = level_after(p + 1, 1); return true;
      case '2': settings.reverb_control = 2; return true;
      default:
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "Invalid -EFreverb parameter.");
        return false;
    }
  }
  if (!std::strncmp(text, "chorus=", 7)) {
    const char* p = text + 7;
    switch (*p) {
      case '0':
        settings.chorus_control = 0;
        settings.surround_chorus = false;
        return true;
      // Chorus 1 and 2 share the level handling and differ in the surround flag. The flag is
      // written in both cases, so going from 2 back to 1 clears it.
      case '1':
      case '2':
        settings.surround_chorus = *p == '2';
        settings.chorus_control = level_after(p + 1, 1);
        return true;
      default:
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "Invalid -EFchorus parameter.");
        return false;
    }
  }
  // An empty or non-numeric value reads as 0 and is accepted as noise shaping 0.
  if (!std::strncmp(text, "ns=", 3)) {
    int n = parse_int(text + 3);
    if (n < 0 || n > 4) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "-EFns argument range is 0 to 4");
      return false;
    }
    settings.noise_shaping = n;
    return true;
  }
  // An unknown keyword gets no message here; the caller reports the whole text as an unsupported
  // effect.
  return false;
}

// Reads the value as a run of mode letters, some with an argument attached: "wPb5" turns
// modulation on, portamento off and sets default bank 5. A bad letter is counted and the scan goes
// on, so several mistakes are reported in one pass and the good letters still take effect. The
// result is the number of failures, with 0 for success.
int apply_extension_modes(const char* value) {
  int failures = 0;
  for (const char* p = value; *p;) {
    char c = *p++;
    switch (c) {
      case 'w': settings.modulation_wheel_enabled = true; break;
      case 'W': settings.modulation_wheel_enabled = false; break;
      case 'p': settings.portamento_enabled = true; break;
      case 'P': settings.portamento_enabled = false; break;
      case 'v': settings.nrpn_vibrato_enabled = true; break;
      case 'V': settings.nrpn_vibrato_enabled = false; break;
      case 's': settings.channel_pressure_enabled = true; break;
      case 'S': settings.channel_pressure_enabled = false; break;
      case 't': settings.trace_text_meta_events = true; break;
      case 'T': settings.trace_text_meta_events = false; break;
      case 'o': settings.overlap_voices = true; break;
      case 'O': settings.overlap_voices = false; break;
      case 'm':
      case 'M': {
        // Two characters follow; a shorter value is illegal (never read past it).
        int id = 0;
        // The second character is looked at after the first is known not to be the terminator.
        if (p[0] && p[1]) {
          id = manufacturer_id(p);
          p += 2;
        } else {
          // Moves to the terminator, so the leftover single character isn't read as a mode letter
          // of its own.
          p += std::strlen(p);
        }
        // 0 covers both a value that is too short and text that isn't hexadecimal. The setting
        // then keeps its earlier value.
        if (id == 0) {
          ctl_message(MSG_ERROR, LEVEL_NORMAL, c == 'm' ? "-Em: Illegal value" : "-EM: Illegal value");
          ++failures;
        } else if (c == 'm') {
          settings.default_manufacturer_id = static_cast<uint8_t>(id);
        } else {
          settings.forced_manufacturer_id = static_cast<uint8_t>(id);
        }
        break;
      }
      case 'b': {
        int v = masked_digits(&p);
        // A bare "b" selects bank 0, while a bare "B" keeps the -1 that means no forced bank.
        settings.default_tone_bank = v < 0 ? 0 : v;
        break;
      }
      case 'B': {
        int v = masked_digits(&p);
        settings.forced_tone_bank = v;  // -1 without digits: off
        break;
      }
      case 'F':
        // Effect text runs to the end of the value, so nothing can follow it: in "wFns=2" the w is
        // applied first and the rest belongs to F. This is why the case returns rather than
        // breaking.
        if (!apply_effect(p)) {
          // p - 1 points back at the F, so the message shows the option as it was typed.
          ctl_message(MSG_ERROR, LEVEL_NORMAL, "-E%s: unsupported effect", p - 1);
          ++failures;
        }
        return failures;
      case 'R':
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "-ER option is obsoleted.  Please use -EFreverb=0");
        ++failures;
        break;
      case 'r':
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "-Er option is obsoleted.  Please use -EFreverb=2");
        ++failures;
        break;
      case 'C':
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "-EC option is obsoleted.  Please use -EFchorus=0");
        ++failures;
        break;
      case 'c':
        ctl_message(MSG_ERROR, LEVEL_NORMAL,
                    "-Ec option is obsoleted.  Please use -EFchorus (toggle on/off)");
        ++failures;
        break;
      default:
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "-E: Illegal mode `%c'", c);
        ++failures;
        break;
    }
  }
  return failures;
}

// -x: backslash escapes are rewritten in place.
std::string unescape(const char* text) {
  // The result is a counted string because "\0" in the text puts a real null character in it; code
  // that takes it as a C string would stop there. For example, a backslash followed by n becomes
  // one newline, and a backslash followed by q becomes plain q.
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      // Returning here also keeps the loop's own increment from stepping past the terminator.
      case '\0': return out;  // a backslash at the very end is dropped
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: out += *p; break;
    }
  }
  return out;
}

// Serves two forms: R followed by text adds that text to a list, so repeated options accumulate,
// and another letter selects a tracer and replaces the earlier choice together with its option
// text.
int apply_wrd(const char* value) {
  if (value[0] == 'R') {
    settings.wrd_options.push_back(std::string(value).substr(1));
    return 0;
  }
  // An empty value can't name a tracer, so the lookup is skipped and the error shows a space. The
  // cast keeps characters above 127 from turning into negative ids.
  WrdTracer* tracer = value[0] ? find_wrd_tracer(static_cast<unsigned char>(value[0])) : nullptr;
  if (!tracer) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "WRD Tracer `%c' is not compiled in.",
                value[0] ? value[0] : ' ');
    return 1;
  }
  select_wrd_tracer(tracer);
  // What follows the letter is kept unread, and is an empty string when the letter stands alone.
  // It is stored after the lookup succeeds, so a failed option leaves the previous tracer's text
  // in place.
  driver_state.wrd_tracer_options = value + 1;
  return 0;
}

// ---- The option table ---------------------------------------------------------

// Handlers: the value as given (never null) and, for an option with a range,
// its number, already checked.
int toggle(bool& flag) {
  // Flips the current value, so giving the option twice restores the first state, and the outcome
  // depends on what was set before. It returns 0 so that table entries can return its result
  // directly.
  flag = !flag;
  return 0;
}

// Returning 1 makes an outdated option end the scan, unlike -d below, which is accepted and
// ignored.
int obsolete(const char* text) {
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s", text);
  return 1;
}

// Accepts "n", "n,m" or ",m"; the part left out keeps its setting. With "8,10" the count becomes 8
// and the size exponent 10.
int apply_buffer_fragments(const char* value, long) {
  const char* comma = std::strchr(value, ',');
  int n = 0, m = 0;
  if (value[0] != ',') {
    n = parse_int(value);
    if (!in_range("Buffer fragments (num)", n, 0, 1000)) return 1;
  }
  if (comma) {
    m = parse_int(comma + 1);
    if (!in_range("Buffer fragments (bit)", m, 0, 12)) return 1;
  }
  // Stored after both parts have passed, so "8,99" changes neither setting.
  if (value[0] != ',') settings.requested_fragments = n;
  if (comma) settings.buffer_bits = m;
  return 0;
}

// Records two things: whether the channel is a drum channel, and that the user has decided about
// it. The lock bit is set for an addition and a removal alike, so -10 clears bit 9 in the drum set
// and sets bit 9 in the lock.
int apply_drum_channel(const char* value, long) {
  int n = parse_int(value);
  // This check must come first: it limits n to -32..32, which keeps the shift below within 0..31.
  if (!update_channel_set("Drum channel", &settings.default_drum_channels, n)) return 1;
  if (n == 0) {
    // An emptied set carries no decision about a single channel, so the locks go as well.
    settings.drum_channel_lock = 0;
  } else {
    int c = n < 0 ? -n : n;
    settings.drum_channel_lock |= 1u << (c - 1);
  }
  return 0;
}

// "5/10" stores program 5 for channel 10, at index 9; "5" alone stores it for the whole array,
// overwriting what earlier options set for single channels. The general form therefore has to come
// before the exceptions on the command line.
int apply_default_program(const char* value, long) {
  int n = parse_int(value);
  if (n < 0 || n > 127) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Default program must be between 0 and 127");
    return 1;
  }
  const char* slash = std::strchr(value, '/');
  if (slash) {
    // The slash with no number reads as channel 0 and is refused, so the index below can't go
    // negative.
    int c = parse_int(slash + 1);
    if (c < 1 || c > 32) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "Default program channel must be between 1 and %d", 32);
      return 1;
    }
    settings.default_program[c - 1] = n;
  } else {
    for (int32_t& p : settings.default_program) p = n;
  }
  return 0;
}

// The length limit is inclusive: a name of exactly MAX_PATCH_NAME characters is accepted.
int apply_patch_name(const char* value, long) {
  if (std::strlen(value) > static_cast<size_t>(MAX_PATCH_NAME)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "-P: Patch name is longer than %d characters",
                MAX_PATCH_NAME);
    return 1;
  }
  settings.default_instrument_name = value;
  return 0;
}

// "64a" sets 64 voices and flips automatic reduction, "64" just sets the voices, and "a" just
// flips. A leading a skips the number, which would otherwise read as 0 and fail the range.
int apply_polyphony(const char* value, long) {
  if (value[0] != 'a') {
    int n = parse_int(value);
    if (!in_range("Polyphony", n, 1, MAX_POLYPHONY)) return 1;
    settings.voice_limit = n;
  }
  if (std::strchr(value, 'a')) settings.auto_reduce_polyphony = !settings.auto_reduce_polyphony;
  return 0;
}

// "5/80" gives maximum "5" and fill "80", "5" changes the maximum and "/80" the fill. The parts
// are kept as text and not checked here, since a value may end in a percent sign.
int apply_audio_buffer(const char* value, long) {
  const char* slash = std::strchr(value, '/');
  if (!slash) {
    settings.audio_buffer_max = value;
  } else if (value[0] == '/') {
    settings.audio_buffer_fill = value + 1;
  } else {
    settings.audio_buffer_max.assign(value, static_cast<size_t>(slash - value));
    settings.audio_buffer_fill = slash + 1;
  }
  return 0;
}

int apply_release(const char* value, long) {
  int n = parse_int(value);
  // Tested ahead of the range, which starts at 0 and would refuse it. The stored 0 stands for off,
  // so a typed 0 has to be mapped to another number, 800, below.
  if (n == -1) {
    settings.modify_release_ms = 0;
    return 0;
  }
  if (!in_range("Modify Release", n, 0, 5000)) return 1;
  settings.modify_release_ms = n == 0 ? 800 : n;
  return 0;
}

// Accepts a plain byte count or a number with a k or m suffix in either case, where fractions are
// allowed: "1.5k" gives 1536 and "2m" gives 2097152. Negative sizes become 0, which means no
// cache. The handler has no failing case.
int apply_cache_size(const char* value, long) {
  size_t len = std::strlen(value);
  char last = len ? value[len - 1] : '\0';
  double d;
  if (last == 'k' || last == 'K') {
    d = parse_real(value) * 1024.0;
  } else if (last == 'm' || last == 'M') {
    d = parse_real(value) * 1048576.0;
  } else {
    errno = 0;
    // Whole numbers avoid the double, which can't hold large integers exactly. strtoll saturates
    // on overflow, so a huge size stays at the maximum.
    long long v = std::strtoll(value, nullptr, 10);
    settings.cache_size = v < 0 ? 0 : v;
    return 0;
  }
  if (!(d > 0)) {
    // 0 is stored for negative products as well as for a suffix without a number.
    settings.cache_size = 0;
  } else if (d >= 9.2e18) {
    // The bound is a little below 2^63, about 9.223e18, so the cast in the last branch stays in
    // range; an infinity ends up here too.
    settings.cache_size = INT64_MAX;
  } else {
    settings.cache_size = static_cast<int64_t>(d);
  }
  return 0;
}

// -s: Hz, or kHz for a value up to 99.
long sampling_rate(const char* value) {
  // "44100" is taken as it stands. "44.1" first reads as 44, so it is read again as a fraction:
  // 44.1 * 1000 + 0.5 truncates to 44100, the half giving rounding. A result that is still too low
  // is refused by the range check in apply_option.
  long v = parse_int(value);
  if (v <= 99) v = truncate_clamped(parse_real(value) * 1000.0 + 0.5);
  return v;
}

// Accepts no letter: each one is reported and counted, so a non-empty value fails and nothing is
// stored.
int apply_windows_modes(const char* value, long) {
  int failures = 0;
  for (const char* p = value; *p; ++p) {
    if (*p == 'r' || *p == 'R') {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "-w%c option is not supported", *p);
    } else {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "-w: Illegal mode `%c'", *p);
    }
    ++failures;
  }
  return failures;
}

// In the order of the usage text.
const OptionSpec OPTIONS[] = {
    {'4', nullptr, false, nullptr, "Toggle 4-point interpolation (default on)", {},
     [](const char*, long) { return toggle(settings.no_4point_interpolation); }},
    {'A', "volume", true, "n", "Amplify volume by n percent (may cause clipping)",
     {"Amplification", 0, 800},
     [](const char*, long n) {
       settings.amplification = static_cast<int32_t>(n);
       return 0;
     }},
    {'a', "anti-alias", false, nullptr, "Enable the antialiasing filter", {},
     [](const char*, long) {
       settings.antialiasing = true;
       return 0;
     }},
    {'B', "buffer-fragments", true, "n,m",
     "Set number of buffer fragments(n), and buffer size(2^m)", {},
     apply_buffer_fragments},
    {'b', nullptr, true, nullptr, nullptr, {},
     [](const char*, long) { return obsolete("-b option is obsoleted.  Please use -EFdelay=b"); }},
    {'C', "control-ratio", true, "n", "Set ratio of sampling and control frequencies",
     {"Control ratio", 1, 255},
     [](const char*, long n) {
       settings.control_ratio = static_cast<int32_t>(n);
       return 0;
     }},
    {'c', "config", true, "file", "Read extra configuration file", {},
     [](const char* value, long) {
       // The file is read at once, so its effects fall between those of the options before and
       // after it. The flag is set after a successful read, since it records that a usable
       // configuration was loaded.
       if (read_nested_configuration(value) != 0) return 1;
       driver_state.config_loaded = true;
       return 0;
     }},
    {'D', "drum-channel", true, "n", "Play drums on channel n", {}, apply_drum_channel},
    {'d', nullptr, true, nullptr, nullptr, {},
     [](const char*, long) {
       // The value is consumed and dropped. Returning 0 lets command lines that still carry this
       // option go on, with a warning at a high verbosity level.
       ctl_message(MSG_WARNING, LEVEL_NOISY, "-d option is not supported");
       return 0;
     }},
    {'E', "ext", true, "mode",
     "Sonavyre sequencer extensional modes:\n"
     "            mode = w/W : Enable/Disable Modulation controller\n"
     "                   p/P : Enable/Disable Portamento controller\n"
     "                   v/V : Enable/Disable NRPN Vibrato\n"
     "                   s/S : Enable/Disable Channel pressure\n"
     "                   t/T : Enable/Disable tracing of text meta events while playing\n"
     "                   o/O : Enable/Disable overlapped voices\n"
     "                   mHH : Default manufacturer ID (HH: two hexadecimal digits,\n"
     "                         or GS, XG or GM)\n"
     "                   MHH : Force the manufacturer ID\n"
     "                   bn  : Use tone bank n as the default\n"
     "                   Bn  : Always use tone bank n\n"
     "                   F args : Effect options (see below)\n"
     "                   default: -E wpvSTo",
     {}, [](const char* value, long) { return apply_extension_modes(value); }},
    {'e', nullptr, false, nullptr, "Increase thread priority (evil) - be careful!", {},
     [](const char*, long) {
       settings.raise_priority = true;
       return 0;
     }},
    {'F', "fast-panning", false, nullptr,
     "Disable/Enable fast panning (toggle on/off, default is on)", {},
     [](const char*, long) { return toggle(settings.fast_panning); }},
    {'f', "fast-decay", false, nullptr, "Enable fast decay mode (toggle)", {},
     [](const char*, long) { return toggle(settings.fast_decay); }},
    {'g', nullptr, true, nullptr, nullptr, {},
     [](const char*, long) { return obsolete("-g option is not supported"); }},
    {'h', "help", false, nullptr, "Display this help message", {},
     [](const char*, long) -> int {
       // The program ends here, so options later on the line are not looked at, though those
       // before it have already been applied.
       print_usage();
       std::exit(0);
     }},
    {'I', "default-program", true, "n", "Use program n as the default", {}, apply_default_program},
    {'i', "interface", true, "mode", "Select user interface (see below for list)", {},
     [](const char* value, long) { return select_interface(value, interface_list); }},
    {'j', "realtime-load", false, nullptr, "Realtime load instrument (toggle on/off)", {},
     [](const char*, long) { return toggle(settings.load_while_playing); }},
    {'k', "reduce-voice", true, "msec", "Specify audio queue time limit to reduce voice", {},
     [](const char* value, long) {
       settings.reduce_voice_threshold = parse_int(value);
       return 0;
     }},
    {'L', "search-path", true, "dir", "Append dir to search path", {},
     [](const char* value, long) {
       add_search_dir(value);
       // A new directory may make a configuration readable that wasn't before, so the driver is
       // told to try the default path again.
       driver_state.retry_default_path = true;
       return 0;
     }},
    {'M', "pcm-file", true, "name",
     "Specify PCM filename (*.wav or *.aiff) to be played or:\n"
     "             auto: Play the song name with .wav or .aiff appended\n"
     "             none: Disable this feature (default)",
     {},
     [](const char* value, long) {
       settings.pcm_file_name = value;
       return 0;
     }},
    {'m', "min-sustain", true, "msec",
     "Minimum time for a full volume sustained note to decay, 0 disables", {},
     [](const char* value, long) {
       int n = parse_int(value);
       // Negative times are taken as 0, which disables the feature.
       settings.min_sustain_time = n < 0 ? 0 : n;
       return 0;
     }},
    {'n', nullptr, true, nullptr, nullptr, {},
     [](const char*, long) { return obsolete("-n option is obsoleted.  Please use -EFns=<n>"); }},
    {'O', "output-mode", true, "mode", "Select output mode and format (see below for list)", {},
     [](const char* value, long) { return select_output_mode(value); }},
    {'o', "output-file", true, "file",
     "Output to another file (or device/server)  (Use \"-\" for stdout)", {},
     [](const char* value, long) {
       settings.output_name = value;
       // Recorded apart from the text, so an explicitly given name can be told from the initial
       // state.
       settings.have_output_name = true;
       return 0;
     }},
    {'P', "patch-file", true, "file", "Use patch file for all programs", {}, apply_patch_name},
    {'p', "polyphony", true, "n(a)",
     "Allow n-voice polyphony.  Optional auto polyphony reduction toggle.\n"
     "  -p a    Toggle automatic polyphony reduction.  Enabled by default.",
     {}, apply_polyphony},
    {'Q', "quiet-channel", true, "n", "Ignore channel n", {},
     [](const char* value, long) {
       // Turns true for success into the handler convention of 0 for success.
       return update_channel_set("Quiet channel", &settings.quiet_channels, parse_int(value)) ? 0
                                                                                              : 1;
     }},
    {'q', "audio-buffer", true, "m/n",
     "Specify audio buffer in seconds\n"
     "            m: maximum buffer, n: filled before playing starts\n"
     "            (default 5.0/100%%; a value ending in %% is a share of the device queue)",
     {}, apply_audio_buffer},
    {'R', "release", true, "n",
     "Pseudo Reveb (set every instrument's release to n ms\n"
     "            if n=0, n is set to 800(default); -1 turns it off)",
     {}, apply_release},
    {'r', nullptr, false, nullptr, nullptr, {},
     [](const char*, long) { return obsolete("-r option is obsoleted.  Please use -EFreverb=1"); }},
    {'S', "cache-size", true, "n", "Cache size (0 means no cache)", {}, apply_cache_size},
    {'s', "rate", true, "f", "Set sampling frequency to f (Hz or kHz)",
     {"Resampling frequency", MIN_OUTPUT_RATE, MAX_OUTPUT_RATE, sampling_rate},
     [](const char*, long n) {
       // n is already in Hz here, since the entry's range uses sampling_rate to read the value.
       settings.requested_rate = static_cast<int32_t>(n);
       return 0;
     }},
    {'T', "tempo", true, "n", "Adjust tempo to n%%; 120=play MOD files with an NTSC Amiga's timing",
     {"Tempo adjust", 10, 400},
     [](const char*, long n) {
       // A faster tempo gives a smaller ratio: 200 percent stores 0.5 and 50 percent stores 2.0.
       // The range from 10 to 400 rules out a division by zero.
       settings.time_ratio = 100.0 / static_cast<double>(n);
       return 0;
     }},
    {'t', "text-code", true, "code",
     "Output text language code:\n"
     "              code=auto  : Auto conversion by the LANG environment variable\n"
     "                   ascii : Convert unreadable characters to periods (.)\n"
     "                   nocnv : No conversion\n"
     "                   1251  : Convert from windows-1251 to koi8-r\n"
     "                   euc   : EUC-JP\n"
     "                   jis   : JIS\n"
     "                   sjis  : shift JIS\n"
     "                   utf8  : UTF-8 (the default when the locale's character set is UTF-8)",
     {},
     [](const char* value, long) {
       settings.output_text_code = value;
       return 0;
     }},
    {'U', "unload", false, nullptr, "Unload instruments from memory between MIDI files", {},
     [](const char*, long) {
       settings.unload_instruments = true;
       return 0;
     }},
    {'W', "wrd", true, "mode", "Select WRD interface (see below for list)", {},
     [](const char* value, long) { return apply_wrd(value); }},
    {'w', nullptr, true, "mode",
     "Windows extensional modes:\n"
     "              mode=r/R : Enable/Disable rcpcv dll",
     {}, apply_windows_modes},
    {'x', "config-string", true, "\"configuration-string\"",
     "Read configuration from command line argument", {},
     [](const char* value, long) {
       // Queued rather than read now, unlike -c, so these texts take effect later than the options
       // that follow them.
       driver_state.config_strings.push_back(unescape(value));
       return 0;
     }},
    {'Z', "freq-table", true, "file", "Load frequency table", {},
     [](const char* value, long) { return load_frequency_table(value) == 0 ? 0 : 1; }},
};

}  // namespace

// A view of the static table, not a copy, so it stays valid for the whole run.
std::span<const OptionSpec> option_table() { return OPTIONS; }

const OptionSpec* find_option(int letter) {
  // Scanner results such as -1 can't match a letter; the caller gets null for these as for an
  // unknown letter.
  if (letter <= 0) return nullptr;
  for (const OptionSpec& o : OPTIONS)
    if (o.letter == letter) return &o;
  return nullptr;
}

// Builds the short option text for getopt_long, a colon marking a letter that takes a value; the
// table's start gives "4A:aB:b:". Being static, it is built on the first call and the returned
// pointer stays valid.
const char* option_string() {
  static const std::string text = [] {
    std::string s;
    for (const OptionSpec& o : OPTIONS) {
      s += o.letter;
      if (o.takes_value) s += ':';
    }
    return s;
  }();
  return text.c_str();
}

bool is_option_letter(int letter) { return find_option(letter) != nullptr; }

bool option_takes_value(int letter) {
  const OptionSpec* o = find_option(letter);
  // An unknown letter gives false, the same as a known one without a value.
  return o && o->takes_value;
}

// The single way into the handlers. It relies on the table for the rest: lookup, then range, then
// the handler, with no setting touched until the checks here have passed.
int apply_option(int letter, const char* value) {
  const OptionSpec* o = find_option(letter);
  if (!o) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Invalid command line option");
    return 1;
  }
  // Handlers read value[0] and call string functions without a null test, and getopt_long leaves
  // the value null for an option that takes none.
  if (!value) value = "";
  long number = 0;
  // A null name marks an entry without a range: its handler gets 0 as the number and reads the
  // text itself. With a range, "-T 120" passes 120 after checking it against 10 and 400.
  if (o->range.what) {
    number = o->range.parse ? o->range.parse(value) : parse_int(value);
    if (!in_range(o->range.what, number, o->range.low, o->range.high)) return 1;
  }
  return o->apply(value, number);
}

namespace {

// What the scanner returns for --version and --jobs, which have no letter.
constexpr int VERSION_OPTION = 0x100;
// These codes lie above 255, the highest value a letter can have as an unsigned char, so they
// can't be mistaken for a table option.
constexpr int JOBS_OPTION = 0x101;
constexpr long MAX_JOBS = 1024;

// The long spellings of the table's options, then --version; zero-ended.
const option* long_options() {
  // A long name returns its letter, so both spellings reach the same handler. The null flag field
  // is what makes getopt_long return that value instead of storing it. The list is static because
  // the scanner reads it through a bare pointer after this function has returned.
  static const std::vector<option> list = [] {
    std::vector<option> v;
    for (const OptionSpec& o : OPTIONS)
      if (o.long_name)
        v.push_back({o.long_name, o.takes_value ? required_argument : no_argument, nullptr,
                     static_cast<unsigned char>(o.letter)});
    v.push_back({"version", no_argument, nullptr, VERSION_OPTION});
    v.push_back({"jobs", required_argument, nullptr, JOBS_OPTION});
    // getopt_long gets no length and stops at this zero entry, so it has to stay last.
    v.push_back({nullptr, 0, nullptr, 0});
    return v;
  }();
  return list.data();
}

// --jobs n: how many songs may play at once, each in a process of its own.
int apply_jobs(const char* value) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(value, &end, 10);
  // Stricter than parse_int: the whole text must be a number. An empty value, "4x" or an overflow
  // is turned into 0, which the range check then refuses with its usual message.
  if (end == value || *end != '\0' || errno != 0) n = 0;
  if (!in_range("Jobs", n, 1, MAX_JOBS)) return 1;
  driver_state.jobs = static_cast<int>(n);
  return 0;
}

}  // namespace

// Applies options until they run out or one fails, and returns 0 or the failing handler's result,
// which can be above 1 when -E or -w counts several mistakes. Values given through *first_file are
// an index into argv.
int parse_options(int argc, char** argv, int* first_file) {
  optind = 0;  // a full restart of the scanner, also for a second pass
  opterr = 1;
  int failure = 0;
  int c;
  while ((c = getopt_long(argc, argv, option_string(), long_options(), nullptr)) != -1) {
    // The scanner has already printed its own message, as opterr is on, so nothing is added for an
    // unknown option or a missing value.
    if (c == '?' || c == ':') {
      failure = 1;
      break;
    }
    if (c == VERSION_OPTION) {
      print_version(stdout);
      // Flushed before leaving so the text is handed over at this point. Like the help option,
      // this ends the run with status 0.
      std::fflush(stdout);
      std::exit(0);
    }
    // Table options go through apply_option, while jobs has no letter and therefore no entry
    // there.
    failure = c == JOBS_OPTION ? apply_jobs(optarg) : apply_option(c, optarg);
    if (failure) break;
  }
  *first_file = optind;
  return failure;
}

// ---- Usage text ---------------------------------------------------------------

namespace {

// The order of the two %s matters: expand hands out the version first and the program name second,
// whatever the text around them says.
const char* const USAGE_HEAD[] = {
    " Sonavyre version %s -- MIDI to WAVE converter and player",
    " This is free software; there is NO warranty, not even for MERCHANTABILITY",
    " or FITNESS FOR A PARTICULAR PURPOSE.",
    "",
    "Usage:",
    "  %s [options] filename [...]",
    "",
    "Options:",
};

// This block and the two after it also pass through expand, so a percent sign added to them has to
// be doubled.
const char* const FORMAT_HELP[] = {
    "Output format options (append to -O? option):",
    "   `8'    8-bit sample width",
    "   `1'    16-bit sample width",
    "   `U'    U-Law encoding",
    "   `A'    A-Law encoding",
    "   `l'    linear encoding",
    "   `M'    monophonic",
    "   `S'    stereo",
    "   `s'    signed output",
    "   `u'    unsigned output",
    "   `x'    byte-swapped output",
    "",
};

const char* const INTERFACE_HELP[] = {
    "Interface options (append to -i? option):",
    "   `v'    more verbose (cumulative)",
    "   `q'    quieter (cumulative)",
    "   `t'    trace playing",
    "   `l'    loop playing",
    "   `r'    randomize file list arguments before playing",
    "   `s'    sort file list arguments before playing",
    "",
};

const char* const EFFECT_HELP[] = {
    "Effect options:",
    "  -EFdelay=l[,msec]  Left delay",
    "  -EFdelay=r[,msec]  Right delay",
    "  -EFdelay=b[,msec]  Rotate left and right",
    "  -EFdelay=0         Disable delay effect",
    "  -EFreverb=0        Disable reverb",
    "  -EFreverb=1[,level]  Enable reverb (with a fixed level 0..127)",
    "  -EFreverb=2        Global reverb",
    "  -EFchorus=0        Disable chorus",
    "  -EFchorus=1[,level]  Enable chorus (with a fixed level 0..127)",
    "  -EFchorus=2[,level]  Surround chorus",
    "  -EFns=n            Noise shaping degree n (0..4)",
};

// Fixed lines: %s takes the next of version and program name, %% is one %.
std::string expand(const char* line, int* next_value) {
  // The counter belongs to the caller and carries over from line to line, which is how a
  // placeholder several lines down still gets the second value.
  const char* values[2] = {SONAVYRE_VERSION, driver_state.invocation_name.c_str()};
  std::string out;
  for (const char* p = line; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      // Once both values are used, a further %s yields nothing instead of reading past the array.
      out += *next_value < 2 ? values[(*next_value)++] : "";
      ++p;
    } else {
      // A percent sign followed by something else is copied as it is, so "100%%" becomes "100%"
      // and "5% x" stays unchanged.
      out += *p;
    }
  }
  return out;
}

void emit_block(const char* const* lines, size_t count, int* next_value,
                void (*emit)(const char*, void*), void* context) {
  // The expanded string lives until the end of this statement, so emit must use or copy the line
  // before it returns.
  for (size_t i = 0; i < count; ++i) emit(expand(lines[i], next_value).c_str(), context);
}

// The emit function for files. Lines arrive without a newline and it is added here; the context
// must be an open FILE.
void emit_to_file(const char* line, void* context) {
  FILE* f = static_cast<FILE*>(context);
  std::fputs(line, f);
  std::fputc('\n', f);
}

// One option's usage lines: "  -X value  text", the value padded to five
// places (a longer one puts the text on the next line), then the text's
// further lines as they are.
void emit_option_usage(const OptionSpec& o, int* next_value, void (*emit)(const char*, void*),
                       void* context) {
  const std::string text = o.help;
  const std::string value = o.value_name ? o.value_name : "";
  // When the help is a single line this is npos: substr then takes the whole text and the loop
  // below doesn't run.
  size_t end = text.find('\n');
  const std::string first = std::string("  -") + o.letter + ' ' + value;
  if (value.size() <= 5) {
    // With value "n", four spaces follow, so the text starts in column 10, counted from 0; the ten
    // spaces of the other branch put it in the same column.
    const std::string line = first + std::string(5 - value.size(), ' ') + text.substr(0, end);
    emit(expand(line.c_str(), next_value).c_str(), context);
  } else {
    emit(expand(first.c_str(), next_value).c_str(), context);
    const std::string line = "          " + text.substr(0, end);
    emit(expand(line.c_str(), next_value).c_str(), context);
  }
  while (end != std::string::npos) {
    // Takes the text between two newlines, or up to the end after the last one. Moving end to the
    // next newline, or to npos, ends the loop.
    const size_t next = text.find('\n', end + 1);
    const std::string line =
        text.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
    emit(expand(line.c_str(), next_value).c_str(), context);
    end = next;
  }
}

}  // namespace

// Produces the usage text line by line through a callback, so the destination is the caller's
// choice. The options, tracers, output modes and interfaces come from their tables, so an entry
// added there shows up here without further work.
void usage_lines(void (*emit)(const char* line, void* context), void* context) {
  // One counter serves the whole text, so the version and program name are used up by the head
  // block.
  int next_value = 0;
  // Reused for the formatted lines; snprintf cuts a longer line to fit.
  char line[512];
  emit_block(USAGE_HEAD, std::size(USAGE_HEAD), &next_value, emit, context);
  for (const OptionSpec& o : option_table())
    if (o.help) emit_option_usage(o, &next_value, emit, context);
  emit("", context);
  emit("Long options (each the same as its letter; a value follows = or comes next):", context);
  for (const OptionSpec& o : option_table()) {
    // Entries without help text are the outdated or ignored letters, which are accepted by the
    // scanner but left out of the listing.
    if (!o.long_name || !o.help) continue;
    std::string spelling = std::string("--") + o.long_name;
    // A quoted value name ("configuration-string") is written as "text".
    const char* value = o.value_name && o.value_name[0] != '"' ? o.value_name : "text";
    // Gives "--volume=n", for example, which is then padded to 24 places so that the letters line
    // up.
    if (o.takes_value) spelling += std::string("=") + value;
    std::snprintf(line, sizeof line, "  %-24s -%c", spelling.c_str(), o.letter);
    emit(line, context);
  }
  std::snprintf(line, sizeof line, "  %-24s %s", "--version",
                "Show the version, build options and configuration files, and exit");
  emit(line, context);
  std::snprintf(line, sizeof line, "  %-24s %s", "--jobs=n",
                "Make up to n per-song output files at once, one process each");
  emit(line, context);
  emit("", context);
  emit("Available WRD interfaces (-W option):", context);
  // This list, like those of the output modes and interfaces below, ends with a null pointer,
  // which is what stops the loop.
  for (WrdTracer* const* t = wrd_tracer_list; *t; ++t) {
    std::snprintf(line, sizeof line, "  -W%c     %s", static_cast<char>((*t)->id), (*t)->name);
    emit(line, context);
  }
  emit("", context);
  emit("Available output modes (-O option):", context);
  for (PlayMode* const* m = play_mode_list; *m; ++m) {
    std::snprintf(line, sizeof line, "  -O%c     %s", (*m)->letter, (*m)->long_name);
    emit(line, context);
  }
  emit("", context);
  emit_block(FORMAT_HELP, std::size(FORMAT_HELP), &next_value, emit, context);
  emit("Available interfaces (-i option):", context);
  for (ControlInterface* const* c = interface_list; *c; ++c) {
    std::snprintf(line, sizeof line, "  -i%c     %s", (*c)->letter, (*c)->title);
    emit(line, context);
  }
  emit("", context);
  emit_block(INTERFACE_HELP, std::size(INTERFACE_HELP), &next_value, emit, context);
  emit_block(EFFECT_HELP, std::size(EFFECT_HELP), &next_value, emit, context);
}

void print_usage() {
  const char* pager = std::getenv("PAGER");
  FILE* out = nullptr;
  // A pager is used when standard output is a terminal and PAGER is set and not empty, so
  // redirected help stays plain text.
  if (isatty(STDOUT_FILENO) && pager && *pager) {
    // Text still buffered has to appear before the pager starts writing to the same terminal.
    std::fflush(stdout);
    out = open_pager(pager);
  }
  // If the pager couldn't be opened, out is still null and the text goes to standard output
  // instead.
  usage_lines(emit_to_file, out ? out : stdout);
  if (out) {
    // Closed here because the caller exits right afterwards and has no handle on the pager.
    close_pager(out);
  } else {
    std::fflush(stdout);
  }
}
