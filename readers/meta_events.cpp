// Meta events of Standard MIDI Files: texts, karaoke lyrics, markers, tempo,
// time signature and port.
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "readers/event_list.h"
#include "readers/smf_reader.h"
#include "readers/song_info.h"
#include "textconv/text_conversion.h"

namespace {

// Counts the label too: "Text: " leaves 8185 bytes for the text itself.
constexpr size_t MAX_SHOWN_TEXT = 8191;

// True for every track of format 0 and for track 0 of format 1, never for format 2. Without song
// information the file counts as format 0.
bool is_first_track() {
  const SongInfo* info = song_reader.info;
  int format = info ? info->format : 0;
  return format == 0 || (format == 1 && song_reader.current_track == 0);
}

void make_text_event(int type, const std::string& text, int32_t time) {
  MidiEvent e;
  // When the text cannot be added, no event is made and the caller is not told.
  if (!add_text_event(type, text.data(), text.size(), true, &e)) return;
  e.time = time;
  event_list_insert(e);
}

const char* text_label(int type) {
  switch (type) {
    case 1: return "Text: ";
    case 2: return "Copyright: ";
    case 3: return "Track name: ";
    case 4: return "Instrument: ";
    case 5: return "Lyric: ";
    case 6: return "Marker: ";
    case 7: return "Cue point: ";
    default: return "Text event: ";
  }
}

void show_text(const char* label, int type, const std::string& raw) {
  if (raw.empty()) {
    ctl_message(MSG_TEXT, LEVEL_VERBOSE, "%s", label);
  } else {
    std::string text = converted_text(raw);
    size_t room = MAX_SHOWN_TEXT - std::string_view(label).size();
    if (text.size() > room) text.resize(room);
    ctl_message(MSG_TEXT, LEVEL_VERBOSE, "%s%s", label, terminal_safe(text).c_str());
  }
  const SongInfo* info = song_reader.info;
  // Marks a karaoke file by a text in the second track of format 1. handle_text takes texts as
  // lyrics only at state 2, so setting 1 does not turn this text into one.
  if (type == 1 && song_reader.current_track == 1 && info && info->format == 1 &&
      raw.compare(0, 6, "@KMIDI") == 0)
    song_reader.karaoke_state = 1;
}

// The order of the tests decides where a text goes. Lyrics, traced or karaoke texts and
// first-track markers become timed events and return; what is left is only shown, after the first
// track has supplied the sequence name and first text.
void handle_text(int type, const std::string& raw, int32_t time) {
  SongInfo* info = song_reader.info;
  const bool first_track = is_first_track();
  if (type == 5) {
    make_text_event(ME_LYRIC, raw, time);
    return;
  }
  if (type == 1 && (settings.trace_text_meta_events || song_reader.karaoke_state == 2 ||
                    song_reader.chorus_text)) {
    if (song_reader.karaoke_state == 2) {
      // Several title texts are joined with a space: "@TSong" and "@TArtist" give "Song Artist". A
      // preset title is not touched. The text still goes out as a karaoke lyric, tag included.
      if (!song_reader.karaoke_title_preset && info && raw.compare(0, 2, "@T") == 0) {
        std::string title = raw.substr(2);
        if (info->karaoke_title)
          *info->karaoke_title += " " + title;
        else
          info->karaoke_title = title;
      }
      make_text_event(ME_KARAOKE_LYRIC, raw, time);
    } else {
      make_text_event(song_reader.chorus_text ? ME_CHORUS_TEXT : ME_TEXT, raw, time);
    }
    return;
  }
  if (type == 6 && first_track) {
    std::string marker = normalise_text("(" + raw + ")");
    // An empty marker leaves only the parentheses and is dropped.
    if (marker != "()") make_text_event(ME_MARKER, marker, time);
    return;
  }
  const char* label = text_label(type);
  if (type == 3 && first_track) {
    label = "Sequence: ";
    // The first name found stays; later ones are shown but not stored.
    if (info && !info->sequence_name) info->sequence_name = normalise_text(converted_text(raw));
  } else if (type == 1 && first_track && info && !info->first_text) {
    info->first_text = normalise_text(converted_text(raw));
  }
  show_text(label, type, raw);
}

// Returns -1 only when the file is too short. An invalid signature is reported, its bytes are
// consumed and 0 is returned, so reading goes on at the next event.
int time_signature(uint32_t length, ByteReader& file, int32_t time) {
  if (length != 4) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Invalid time signature");
    if (!file.skip(length)) return -1;
    return 0;
  }
  if (!file.can_read(4)) return -1;
  const int numerator = file.u8();
  const int exponent = file.u8();
  const int clocks = file.u8();
  const int notes32 = file.u8();
  // The denominator travels in one byte: 2^7 is the largest that fits.
  if (numerator == 0 || exponent > 7) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Invalid time signature");
    return 0;
  }
  // The file stores the denominator as a power of two, so exponent 3 means 8.
  const int denominator = 1 << exponent;
  MidiEvent e;
  e.time = time;
  e.type = ME_TIMESIG;
  e.channel = 0;
  e.a = static_cast<uint8_t>(numerator);
  e.b = static_cast<uint8_t>(denominator);
  event_list_insert(e);
  // One event has only two data bytes, so a signature takes two, told apart by channel. The bytes
  // 6, 3, 36, 8 become 6 and 8 on channel 0, then 36 and 8 on channel 1.
  e.channel = 1;
  e.a = static_cast<uint8_t>(clocks);
  e.b = static_cast<uint8_t>(notes32);
  event_list_insert(e);
  ctl_message(MSG_INFO, LEVEL_NOISY, "Time signature: %d/%d %d clock %d q.n.", numerator,
              denominator, clocks, notes32);
  SongInfo* info = song_reader.info;
  // -1 means none yet, so the song information keeps the first valid signature while later ones
  // only add events.
  if (info && info->timesig_numerator == -1) {
    info->timesig_numerator = numerator;
    info->timesig_denominator = denominator;
    info->timesig_clocks = clocks;
    info->timesig_32nds = notes32;
  }
  return 0;
}

}  // namespace

void report_short_file() {
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "Warning: %s: Too shorten midi file.",
              song_reader.filename.c_str());
}

// Returns 0 once the whole payload is consumed, even if it was ignored, and -1 after reporting a
// file that ends too early. Each successful path has to move the reader by exactly length bytes,
// or the next event would be read from the wrong place.
int interpret_meta_event(int type, uint32_t length, ByteReader& file, int32_t track_time) {
  // Every length comes from the file: nothing is read or allocated past what is there.
  auto skip = [&]() {
    // Sees the current value of length, which the tempo case lowers after reading its three bytes.
    if (file.skip(length)) return 0;
    report_short_file();
    return -1;
  };
  if (type >= 0x01 && type <= 0x0F) {
    if (!file.can_read(length)) {
      file.skip(length);
      report_short_file();
      return -1;
    }
    std::span<const uint8_t> bytes = file.bytes(length);
    handle_text(type, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                track_time);
    return 0;
  }
  switch (type) {
    case 0x00:
      // With the right length but too few bytes left, control falls through to skip, which reports
      // the short file.
      if (length == 2 && file.can_read(2)) {
        int hi = file.u8();
        int lo = file.u8();
        ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sequence Number %02x %02x)", hi, lo);
        return 0;
      }
      if (length != 2)
        ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sequence Number len=%d)", static_cast<int>(length));
      return skip();
    case 0x20:
      if (length == 1 && file.can_read(1)) {
        ctl_message(MSG_INFO, LEVEL_DEBUG, "(MIDI channel prefix %d)", file.u8());
        return 0;
      }
      return skip();
    case 0x21:
      if (length == 1) {
        if (!file.can_read(1)) {
          report_short_file();
          return -1;
        }
        // Only the low four bits count, so port 18 becomes 2.
        song_reader.current_port = file.u8() & 0x0F;
        ctl_message(MSG_INFO, LEVEL_DEBUG, "(MIDI port number %d)", song_reader.current_port);
        return 0;
      }
      return skip();
    case 0x2F:
      return skip();
    case 0x51: {
      if (length < 3) return skip();  // too short to hold a tempo: ignored
      if (!file.can_read(3)) return skip();
      MidiEvent e;
      e.time = track_time;
      e.type = ME_TEMPO;
      // The tempo comes high byte first and its low byte goes into channel, where event_tempo
      // expects it. The bytes 07 A1 20 give 500000.
      e.a = file.u8();
      e.b = file.u8();
      e.channel = file.u8();
      event_list_insert(e);
      // Bytes beyond the tempo are passed over: a length of 5 leaves 2 to skip.
      length -= 3;
      return skip();
    }
    case 0x54:
      ctl_message(MSG_INFO, LEVEL_DEBUG, "(SMPTE Offset meta event)");
      return skip();
    case 0x58:
      if (time_signature(length, file, track_time) < 0) {
        report_short_file();
        return -1;
      }
      return 0;
    case 0x59:
      ctl_message(MSG_INFO, LEVEL_DEBUG, "(Key Signature meta event)");
      return skip();
    case 0x7F:
      ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sequencer-Specific meta event, length %ld)",
                  static_cast<long>(length));
      return skip();
    // Unknown types are harmless to the song, since their length tells how much to pass over.
    default:
      ctl_message(MSG_INFO, LEVEL_DEBUG, "(Meta event type 0x%02x, length %ld)", type,
                  static_cast<long>(length));
      return skip();
  }
}
