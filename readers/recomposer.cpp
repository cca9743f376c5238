/*
 * Turns Recomposer songs, stored with 4-byte or 6-byte events, into timed MIDI events in the
 * shared event list. The header comes first, because every track relies on its tempo, play bias,
 * time base, SysEx templates and read budget; the tracks then follow in file order, each leaving
 * the stream at the start of the next. Within a track the stream position works as a program
 * counter: events are decoded one by one and dispatched, and loops or repeated measures simply
 * move the stream. A small stack of return points, shared by both kinds of repeat, tells where to
 * go back to. The dispatcher also reports whether an event's step counts as time, since some
 * commands use that field for something else.
 */
#include "readers/recomposer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "readers/event_list.h"
#include "readers/recomposer_notes.h"
#include "readers/smf_reader.h"
#include "readers/song_info.h"
#include "readers/sysex.h"
#include "textconv/text_conversion.h"

namespace {

constexpr char RCP_ID[] = "RCM-PC98V2.0(C)COME ON MUSIC";     // 28 bytes
constexpr char G36_ID[] = "COME ON MUSIC RECOMPOSER RCP3.0";  // 31 bytes
// Both header sizes count from the start of the file, so they include the 32 identification bytes
// and the 64-byte title.
constexpr size_t RCP_HEADER_SIZE = 1414;
constexpr size_t G36_HEADER_SIZE = 3224;
constexpr int LOOP_ENTRIES = 16;
constexpr size_t TEMPLATE_LIMIT = 1024;
constexpr size_t EXCLUSIVE_LIMIT = 1023;  // collected template bytes + 6
constexpr size_t COMMENT_LIMIT = 63;
// Events read per file, repeats included: 2^20, and 64 more for every event
// the file holds.  Loops and repeated measures can make a small file read the
// same events over and over without making any; this bounds the work by the
// size of the file (a real song stays far below it: most of what it reads
// makes events, and those are bounded too).
constexpr int64_t BASE_READS = int64_t{1} << 20;
constexpr int64_t READS_PER_EVENT = 64;
constexpr int MAX_REPORTS = 1000;
// Tempo events hold 24 bits of microseconds per quarter note.
constexpr int64_t MAX_TEMPO = 0xFFFFFF;

const char* file_name() { return song_reader.filename.c_str(); }

bool tracing() { return ctl && ctl->verbosity > 3; }

// A text field as C code sees it: cut at its first zero byte, trailing
// spaces removed.
std::string stripped(const uint8_t* bytes, size_t size) {
  size_t n = 0;
  while (n < size && bytes[n] != 0) ++n;
  while (n > 0 && bytes[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// The whole field is taken from the stream however short its text is, so that the next read starts
// at the following field.
std::string field(ByteReader& file, size_t size) {
  std::span<const uint8_t> b = file.bytes(size);
  return stripped(b.data(), b.size());
}

// Track time is kept in 64 bits but events hold 32. Clamping keeps a very late event late, where a
// plain cast could wrap it to a negative time.
int32_t event_time(int64_t t) {
  if (t > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (t < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

// The casts keep just the low 8 bits, so callers mask data bytes to 7 bits themselves and test
// channel_on() first: a channel of -1 would become 255 here.
void insert_event(int64_t time, int type, int channel, int a, int b) {
  MidiEvent e;
  e.time = event_time(time);
  e.type = static_cast<uint8_t>(type);
  e.channel = static_cast<uint8_t>(channel);
  e.a = static_cast<uint8_t>(a);
  e.b = static_cast<uint8_t>(b);
  event_list_insert(e);
}

// The 24-bit tempo is spread over three byte fields, the lowest byte in the channel. For example
// 500000 is 0x07A120, giving a = 0x07, b = 0xA1 and channel = 0x20. Larger values would lose their
// top bits, so callers stay within MAX_TEMPO.
void insert_tempo(int64_t time, int64_t tempo) {
  MidiEvent e;
  e.time = event_time(time);
  e.type = ME_TEMPO;
  e.channel = static_cast<uint8_t>(tempo & 0xFF);
  e.a = static_cast<uint8_t>((tempo >> 16) & 0xFF);
  e.b = static_cast<uint8_t>((tempo >> 8) & 0xFF);
  event_list_insert(e);
}

// A SysEx message goes through the same interpretation as in MIDI files.
void send_exclusive(std::span<const uint8_t> message, int64_t time) {
  MidiEvent e;
  if (sysex_to_event(message, &e)) {
    // The time is set after the conversion, which is what fills in the event.
    e.time = event_time(time);
    event_list_insert(e);
  }
  sysex_to_part_events(message, event_time(time));
}

// The result points either into `buffer` (notes and numbered exclusives) or at a string constant,
// so the caller must keep the buffer alive as long as it uses the name.
const char* command_name(int command, char* buffer, size_t size) {
  if (command < 0x80) {
    std::snprintf(buffer, size, "NoteOn %d", command);
    return buffer;
  }
  if (command >= 0x90 && command <= 0x97) {
    std::snprintf(buffer, size, "UserExclusive%d", command - 0x90);
    return buffer;
  }
  switch (command) {
    case 0x98: return "ChannelExclusive";
    case 0xC0: return "DX7 function";
    case 0xC1: return "DX parameter";
    case 0xC2: return "DX RERF";
    case 0xC3: return "TX function";
    case 0xC5: return "FB-01 P parameter";
    case 0xC6: return "FB-01 S System";
    case 0xC7: return "TX81Z V VCED";
    case 0xC8: return "TX81Z A ACED";
    case 0xC9: return "TX81Z P PCED";
    case 0xCA: return "TX81Z S System";
    case 0xCB: return "TX81Z E EFFECT";
    case 0xCC: return "DX7-2 R REMOTE SW";
    case 0xCD: return "DX7-2 A ACED";
    case 0xCE: return "DX7-2 P PCED";
    case 0xCF: return "TX802 P PCED";
    case 0xD0: return "YamahaBase";
    case 0xD1: return "YamahaPara";
    case 0xD2: return "YamahaDevice";
    case 0xD3: return "XGPara";
    case 0xDC: return "MKS-7";
    case 0xDD: return "RolandBase";
    case 0xDE: return "RolandPara";
    case 0xDF: return "RolandDevice";
    case 0xE1: return "BnkLPrg";
    case 0xE2: return "Bank&ProgCng";
    case 0xE5: return "KeyScan";
    case 0xE6: return "ChChange";
    case 0xE7: return "TempoChange";
    case 0xEA: return "ChannelAfterTouch";
    case 0xEB: return "ControlChange";
    case 0xEC: return "ProgChange";
    case 0xED: return "AfterTouch";
    case 0xEE: return "PitchBend";
    case 0xF5: return "KeyChange";
    case 0xF6: return "Comment";
    case 0xF7: return "2ndEvent";
    case 0xF8: return "LoopEnd";
    case 0xF9: return "LoopStart";
    case 0xFC: return "SameMeasure";
    case 0xFD: return "MeasureEnd";
    case 0xFE: return "EndOfTrack";
    default: return "Unknown";
  }
}

// These commands make no events, but their step still counts as time. 0xC4 is not among them: it
// ends up with the unknown commands, which take no time.
bool unsupported_command(int command) {
  return (command >= 0xC0 && command <= 0xC3) || (command >= 0xC5 && command <= 0xCF) ||
         command == 0xDC;
}

// One event as stored: 4 bytes (command, step, a = gate, b = velocity) or 6
// (command, b = velocity, 16-bit step, 16-bit gate whose low byte is a).
struct Event {
  // The raw bytes are kept because comments and "2ndEvent" data use them as plain data, across the
  // borders of the decoded fields.
  uint8_t bytes[6] = {};
  int command = 0;
  // Ticks until the next event, except in a loop end, where it is the number of passes.
  int step = 0;
  int gate = 0;
  int a = 0;
  int b = 0;
};

// A point to return to, used both for loops and for the one same-measure jump that can be active.
struct LoopEntry {
  int64_t start_time = 0;
  size_t position = 0;  // after the loop start (or the same-measure command)
  // Passes begun so far: 1 as soon as a loop opens. A same-measure entry stores 0 and does not use
  // it.
  int count = 0;
};

// A device address for the Yamaha and Roland parameter commands.
struct Device {
  // The base and id bytes go into each message even when the track has not set them; the flags
  // below just decide whether a warning is due, and that it is given once per track.
  uint8_t base[2] = {0, 0};
  uint8_t id[2] = {0x10, 0x16};
  bool base_set = false;
  bool id_set = false;
  bool base_warned = false;
  bool id_warned = false;
};

// One object reads one file: read_header() once, then read_track() for each track in order. The
// read and report counters run on across tracks, while the fields after "The track being read" are
// set anew by each track that is played.
class RecomposerReader {
 public:
  RecomposerReader(ByteReader& file, bool six_byte) : file_(file), six_(six_byte) {}

  // After the 32-byte identification.
  int read_header();
  int read_track(int index);
  int track_count() const { return tracks_; }

 private:
  // What the reading loop does after an event: add its step to the time, leave the time alone, or
  // finish the track.
  enum class Next { advance, stay, end_track };

  size_t event_size() const { return six_ ? 6 : 4; }
  bool read_event(Event* e);
  Next handle(const Event& e, size_t position);
  void trace(const Event& e, size_t position);
  bool channel_on() const { return channel_ >= 0; }
  int64_t now() const { return notes_.time(); }

  void exclusive(const Event& e, std::span<const uint8_t> pattern);
  void channel_exclusive(const Event& e);
  void comment(const Event& e);
  size_t collect(std::vector<uint8_t>* data, size_t limit);
  void parameter(const Event& e, uint8_t maker, Device& device, bool warn, const char* base_warning,
                 const char* device_warning);
  void tempo_change(const Event& e);
  // The reader's warnings about the file.  A file that repeats a faulty
  // section could give the same warnings a million times: after
  // MAX_REPORTS the rest of the file's are dropped, with one message.
  void report(int type, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void loop_start(const Event& e);
  void loop_end(const Event& e);
  void same_measure(const Event& e, size_t position);
  bool measure_target(const Event& e, int64_t* target);
  void return_from_measure();

  ByteReader& file_;
  const bool six_;
  int32_t file_type_ = FILE_TYPE_RCP;
  int header_tempo_ = 120;
  int play_bias_ = 0;
  int tracks_ = 18;
  uint8_t templates_[8][24] = {};
  int64_t reads_ = 0;  // events read, repeats included
  int reports_ = 0;
  int64_t read_budget_ = BASE_READS;
  RcpNotes notes_;

  // The track being read.
  size_t track_start_ = 0;
  // Together with first_event_ this bounds where a jump may land; the reading loop also stops here
  // when the track has no end command.
  size_t track_end_ = 0;
  size_t first_event_ = 0;
  int channel_ = 0;  // -1: the channel is off
  int key_offset_ = 0;
  // Microseconds per quarter note, kept so that loop_end() can estimate how long a loop has been
  // playing.
  int64_t tempo_ = 500000;
  LoopEntry loops_[LOOP_ENTRIES];
  // Open loops and same-measure jumps. It may exceed LOOP_ENTRIES: loops too deep to store are
  // still counted so that their ends pair up, and then the top levels have no entry in loops_.
  int depth_ = 0;
  int same_measure_ = -1;  // the loop entry that holds the return, or -1
  Device yamaha_;
  Device roland_;
};

// `suffix` must be in lower case, since just the letters of `name` are folded.
bool ends_with_ignoring_case(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Fills in the song information and the state the tracks need. Returns -1 when the header is cut
// short or the time base is zero.
int RecomposerReader::read_header() {
  SongInfo* info = song_reader.info;
  const std::string& name = info->filename;
  // The identification tells 4-byte from 6-byte events but no more, so the file name's ending
  // picks the variant. For 6-byte files this matters later: measure_target() computes jumps
  // differently for G36 and G18.
  if (!six_) {
    file_type_ = ends_with_ignoring_case(name, ".r36") ? FILE_TYPE_R36 : FILE_TYPE_RCP;
  } else {
    file_type_ = ends_with_ignoring_case(name, ".g18") ? FILE_TYPE_G18 : FILE_TYPE_G36;
  }
  info->file_type = file_type_;

  if (!file_.can_read(64)) {
    file_.skip(file_.remaining());
    report_short_file();
    return -1;
  }
  std::string title = field(file_, 64);
  // A name that is already set is kept.
  if (!info->sequence_name) info->sequence_name = converted_text(title);
  info->format = 1;

  // The 96 bytes already read are the identification (32) and the title (64). Checking the
  // remaining 1318 or 3128 bytes at once lets the field reads below go without checks of their
  // own. The reads and skips of each branch, plus 8 times 48 bytes of templates, must add up to
  // exactly this size, or the first track would be read from the wrong place.
  const size_t rest = (six_ ? G36_HEADER_SIZE : RCP_HEADER_SIZE) - 96;
  if (!file_.can_read(rest)) {
    file_.skip(file_.remaining());
    report_short_file();
    return -1;
  }
  std::string memo;
  int base_low, base_high, tempo, numerator, denominator, key, tracks;
  int8_t bias;
  if (!six_) {
    memo = field(file_, 336);
    file_.skip(16);
    base_low = file_.u8();
    tempo = file_.u8();
    numerator = file_.u8();
    denominator = file_.u8();
    key = file_.u8();
    bias = file_.s8();
    file_.skip(32);
    tracks = file_.u8();
    base_high = file_.u8();
    file_.skip(30 + 512);
  } else {
    file_.skip(64);
    memo = field(file_, 360);
    tracks = file_.u8();
    file_.skip(1);
    base_low = file_.u8();
    base_high = file_.u8();
    tempo = file_.u8();
    file_.skip(1);
    numerator = file_.u8();
    denominator = file_.u8();
    key = file_.u8();
    bias = file_.s8();
    file_.skip(262 + 2048);
  }
  for (auto& t : templates_) {
    file_.skip(24);  // the definition's memo
    file_.read(t, 24);
    // The first template that starts with a byte from 1 to 125 supplies the manufacturer, unless a
    // valid one is known already.
    if (t[0] >= 1 && t[0] <= 125 && !(info->manufacturer_id >= 1 && info->manufacturer_id <= 125))
      info->manufacturer_id = t[0];
  }

  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Memo: %s", terminal_safe(converted_text(memo)).c_str());
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Tempo %d", tempo);
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Time signature(n) %d", numerator);
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Time signature(d) %d", denominator);
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Key signature %d", key);
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Play bias %d", bias);
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Number of tracks %d", tracks);
  // The time base is stored as two bytes, which in 4-byte files are not adjacent. A high byte of 1
  // and a low byte of 224 give 480 ticks per quarter note.
  const int divisions = base_high * 256 + base_low;
  ctl_message(MSG_INFO, LEVEL_DEBUG, "divisions %d", divisions);

  // Values out of range fall back to defaults: tempo 120, no bias, 18 tracks. The tempo is a
  // divisor here and in tempo_change(), so it must not be zero.
  header_tempo_ = tempo < 8 || tempo > 250 ? 120 : tempo;
  play_bias_ = bias < -36 || bias > 36 ? 0 : bias;
  tracks_ = tracks == 18 || tracks == 36 ? tracks : 18;
  info->timesig_numerator = numerator;
  info->timesig_denominator = denominator;
  if (divisions == 0) {
    // No tick length: no event could be given a time.
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: Corrupt Recomposer file header (time base %d).",
                file_name(), divisions);
    return -1;
  }
  info->divisions = divisions;
  info->format = 1;
  info->track_count = tracks_;

  // This has to wait until the header is consumed, so that remaining() covers the track data
  // alone. With 60000 bytes of 4-byte events left, the budget is 1048576 + 64 * 15000 = 2008576
  // reads.
  read_budget_ = BASE_READS + READS_PER_EVENT * static_cast<int64_t>(file_.remaining() / event_size());

  // The song's tempo, whichever of its tracks are played.
  const int64_t header_tempo = 60000000 / header_tempo_;
  // 500000 microseconds per quarter note (120 beats per minute) is MIDI's default tempo and needs
  // no event.
  if (header_tempo != 500000) {
    begin_track(0, true);
    insert_tempo(0, header_tempo);
  }
  return 0;
}

// The first 1000 reports pass through, the 1001st is replaced by the closing message, and later
// ones return at once. The counter stops at 1001, so it cannot overflow.
void RecomposerReader::report(int type, int level, const char* format, ...) {
  if (reports_ > MAX_REPORTS) return;
  if (++reports_ > MAX_REPORTS) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "%s: RCP: Too many warnings; the rest are not shown",
                file_name());
    return;
  }
  va_list args;
  va_start(args, format);
  ctl_vmessage(type, level, format, args);
  va_end(args);
}

// Brings both layouts to the same fields. The six bytes 3C 64 E0 01 2C 01 give command 0x3C, b =
// 100, step = 0x01E0 = 480, gate = 0x012C = 300 and a = 0x2C, the gate's low byte. In the 4-byte
// form gate and a are the same byte.
bool RecomposerReader::read_event(Event* e) {
  const size_t n = event_size();
  if (!file_.read(e->bytes, n)) return false;
  e->command = e->bytes[0];
  if (!six_) {
    e->step = e->bytes[1];
    e->gate = e->a = e->bytes[2];
    e->b = e->bytes[3];
  } else {
    e->b = e->bytes[1];
    e->step = e->bytes[2] | (e->bytes[3] << 8);
    e->gate = e->bytes[4] | (e->bytes[5] << 8);
    e->a = e->bytes[4];
  }
  return true;
}

void RecomposerReader::trace(const Event& e, size_t position) {
  char buffer[32];
  const char* name = command_name(e.command, buffer, sizeof buffer);
  const int at = static_cast<int>(position - track_start_);
  if (!six_)
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "[%d] %d %s: ch=%d step=%d a=%d b=%d sp=%d", at,
                event_time(now()), name, channel_, e.step, e.a, e.b, depth_);
  else
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "[%d] %d %s: ch=%d step=%d gate=%d a=%d b=%d sp=%d",
                at, event_time(now()), name, channel_, e.step, e.gate, e.a, e.b, depth_);
}

// Reads the track at the stream's position. Returns 0 when the next track can follow, also for a
// track that is skipped, and -1 when reading the file must stop.
int RecomposerReader::read_track(int index) {
  track_start_ = file_.position();
  uint32_t size = six_ ? (file_.u32le() & 0xFFFF) : file_.u16le();
  // The stored size counts from the size field itself, so it is added to the position before that
  // field.
  track_end_ = track_start_ + size;
  ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Track top: %d", static_cast<int>(track_start_));
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Track size %d", static_cast<int>(size));
  // Moves to the next track without calling begin_track(), so a skipped track leaves nothing in
  // the event list.
  auto skip_track = [&]() {
    file_.seek(track_end_);
    return 0;
  };

  const int number = file_.u8();
  file_.skip(1);  // rhythm
  const int channel = file_.u8();
  if (file_.ran_out()) {
    report_short_file();
    return -1;
  }
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Track number %d", number);
  if (channel == 0xFF) return skip_track();
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Track channel %d", channel);
  if (channel > 31) report(MSG_WARNING, LEVEL_VERBOSE, "RCP: Invalid channel: %d", channel);
  channel_ = channel;

  const int key = file_.u8();
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Key offset %d", key);
  // Values above 64 stand for negative offsets: 125 means -3, and with a play bias of 2 the track
  // is transposed by -1.
  key_offset_ = (key > 64 ? key - 128 : key) + play_bias_;
  int time_offset = file_.s8();
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Time offset %d", time_offset);
  if (time_offset < -99 || time_offset > 99) {
    report(MSG_WARNING, LEVEL_VERBOSE, "RCP: Invalid time offset: %d", time_offset);
    time_offset = time_offset < 0 ? -99 : 99;
  }
  const int mode = file_.u8();
  if (file_.ran_out()) {
    report_short_file();
    return -1;
  }
  if (mode == 1) return skip_track();
  const std::string name = field(file_, 36);
  if (file_.ran_out()) {
    report_short_file();
    return -1;
  }
  if (!name.empty())
    ctl_message(MSG_INFO, LEVEL_VERBOSE, "RCP Track name: %s",
                terminal_safe(converted_text(name)).c_str());

  // State left from the previous track must not leak into this one: an open loop would hold a
  // position in the wrong track, and a changed tempo would distort the loop times.
  notes_.reset(begin_track(index, true));
  tempo_ = 60000000 / header_tempo_;
  depth_ = 0;
  same_measure_ = -1;
  yamaha_ = Device{};
  roland_ = Device{};
  // The offset is applied before the first event, so it shifts the whole track; a negative one
  // starts the track before time 0.
  notes_.advance(time_offset);
  first_event_ = file_.position();

  int result = 0;
  const size_t n = event_size();
  // An incomplete event at the end of the track is not read. handle() may move the stream back, so
  // this test alone does not guarantee an end; the read budget does.
  while (file_.position() + n <= track_end_) {
    if (song_reader.list.overflow()) {
      result = -1;
      break;
    }
    if (++reads_ > read_budget_) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL,
                  "%s: Too many Recomposer events to read (endless repeats?)", file_name());
      result = -1;
      break;
    }
    const size_t position = file_.position();
    Event e;
    if (!read_event(&e)) {
      report_short_file();
      result = -1;
      break;
    }
    if (tracing()) trace(e, position);
    const Next next = handle(e, position);
    if (next == Next::end_track) break;
    if (next == Next::advance) {
      notes_.advance(e.step);
      // Time moves forward here and nowhere else in the loop, so this one test keeps later events
      // within 32-bit time.
      if (now() > std::numeric_limits<int32_t>::max()) {
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "Overflow the sample counter");
        result = -1;
        break;
      }
    }
  }
  notes_.flush();
  // After a jump or an early end command the stream can be anywhere in the track; the next track
  // must start from here.
  file_.seek(track_end_);
  return result;
}

// Carries out one event and says whether its step is time. Channel messages are dropped while the
// channel is off, but their steps still count, so the rest of the track stays in time.
RecomposerReader::Next RecomposerReader::handle(const Event& e, size_t position) {
  const int c = e.command;
  const int ch = channel_;
  if (c < 0x80) {
    // A gate of 0 makes a rest: no note, but the step still passes. The transposed key wraps
    // within 0..127, so key 126 with an offset of 5 becomes 3.
    if (e.gate > 0 && channel_on())
      notes_.note_on(ch, (c + key_offset_) & 0x7F, e.b & 0x7F, e.gate);
    return Next::advance;
  }
  if (c >= 0x90 && c <= 0x97) {
    // A template may fill all 24 bytes without an end mark; the extra byte ensures that the
    // pattern ends.
    uint8_t pattern[25];
    std::memcpy(pattern, templates_[c - 0x90], 24);
    pattern[24] = 0xF7;
    exclusive(e, pattern);
    return Next::advance;
  }
  if (unsupported_command(c)) {
    char buffer[32];
    const char* name = command_name(c, buffer, sizeof buffer);
    if (!six_)
      report(MSG_WARNING, LEVEL_VERBOSE,
                  "RCP %s is not unsupported: 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)", name, c,
                  e.step, e.a, e.b, ch);
    else
      report(MSG_WARNING, LEVEL_VERBOSE,
                  "RCP %s is not unsupported: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)", name,
                  e.bytes[0], e.bytes[1], e.bytes[2], e.bytes[3], e.bytes[4], ch);
    return Next::advance;
  }
  switch (c) {
    case 0x98:
      channel_exclusive(e);
      return Next::advance;
    case 0xD0:
      yamaha_.base[0] = static_cast<uint8_t>(e.a & 0x7F);
      yamaha_.base[1] = static_cast<uint8_t>(e.b & 0x7F);
      yamaha_.base_set = true;
      return Next::advance;
    case 0xD1:
      parameter(e, 0x43, yamaha_, true, "YamPara used before initializing YamBase",
                "YamPara used before initializing YamDev#");
      return Next::advance;
    case 0xD2:
      yamaha_.id[0] = static_cast<uint8_t>(e.a & 0x7F);
      yamaha_.id[1] = static_cast<uint8_t>(e.b & 0x7F);
      yamaha_.id_set = true;
      return Next::advance;
    case 0xD3:
      // The same message as 0xD1, with the same base and id, but without warnings about unset
      // ones.
      parameter(e, 0x43, yamaha_, false, nullptr, nullptr);
      return Next::advance;
    case 0xDD:
      roland_.base[0] = static_cast<uint8_t>(e.a & 0x7F);
      roland_.base[1] = static_cast<uint8_t>(e.b & 0x7F);
      roland_.base_set = true;
      return Next::advance;
    case 0xDE:
      parameter(e, 0x41, roland_, true, "RolPara used before initializing RolBase",
                "RolPara used before initializing RolDev#");
      return Next::advance;
    case 0xDF:
      roland_.id[0] = static_cast<uint8_t>(e.a & 0x7F);
      roland_.id[1] = static_cast<uint8_t>(e.b & 0x7F);
      roland_.id_set = true;
      return Next::advance;
    case 0xE1:
      report(MSG_WARNING, LEVEL_VERBOSE, "BnkLPrg is not supported: 0x%02x 0x%02x", e.a,
                  e.b);
      return Next::advance;
    case 0xE2:
      // The bank goes in before the program at the same time, because in MIDI a bank selection
      // takes effect with the next program change.
      if (channel_on()) {
        add_controller_event(event_time(now()), ch, 0, e.b);
        insert_event(now(), ME_PROGRAM, ch, e.a & 0x7F, 0);
      }
      return Next::advance;
    case 0xE5:
      report(MSG_WARNING, LEVEL_VERBOSE, "Key scan 0x%02x 0x%02x is not supported", e.a,
                  e.b);
      return Next::advance;
    case 0xE6:
      // 0 turns the channel off: the track's channel messages are dropped
      // until the next change.
      channel_ = e.a - 1;
      if (e.a == 0) report(MSG_INFO, LEVEL_VERBOSE, "MIDI channel off");
      if (channel_ > 31) report(MSG_WARNING, LEVEL_VERBOSE, "RCP: Invalid channel: %d", channel_);
      return Next::advance;
    case 0xE7:
      tempo_change(e);
      return Next::advance;
    case 0xEA:
      if (channel_on()) insert_event(now(), ME_CHANNEL_PRESSURE, ch, e.a & 0x7F, 0);
      return Next::advance;
    case 0xEB:
      if (channel_on()) add_controller_event(event_time(now()), ch, e.a, e.b);
      return Next::advance;
    case 0xEC:
      if (channel_on()) insert_event(now(), ME_PROGRAM, ch, e.a & 0x7F, 0);
      return Next::advance;
    case 0xED:
      if (channel_on()) insert_event(now(), ME_KEYPRESSURE, ch, e.a & 0x7F, e.b & 0x7F);
      return Next::advance;
    case 0xEE:
      if (channel_on()) insert_event(now(), ME_PITCHWHEEL, ch, e.a & 0x7F, e.b & 0x7F);
      return Next::advance;
    case 0xF5:
      return Next::stay;
    case 0xF6:
      comment(e);
      return Next::stay;
    case 0xF7:
      // collect() takes these events together with the exclusive or comment they belong to. One
      // that arrives here follows some other command, or data that had already reached its limit.
      report(MSG_WARNING, LEVEL_VERBOSE, "Something's wrong: 2nd Event is appeared");
      return Next::stay;
    case 0xF8:
      loop_end(e);
      return Next::stay;
    case 0xF9:
      loop_start(e);
      return Next::stay;
    case 0xFC:
      same_measure(e, position);
      return Next::stay;
    case 0xFD:
      // Outside a repeated measure this is a bar line and does nothing. Inside one it ends the
      // section, and reading goes on after the command that jumped there.
      if (same_measure_ >= 0) return_from_measure();
      return Next::stay;
    case 0xFE:
      return Next::end_track;
    default:
      break;
  }
  if (!six_) {
    report(MSG_WARNING, LEVEL_VERBOSE,
                "RCP Unknown Command: 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)", c, e.step, e.a, e.b,
                ch);
    if (c == 0xE9 && e.step == 0xF0 && e.a == 0xE0 && e.b == 0x80) {
      ctl_message(MSG_ERROR, LEVEL_VERBOSE, "RCP e9 f0 e0 80 is end of track ??");
      return Next::end_track;
    }
  } else {
    report(MSG_WARNING, LEVEL_VERBOSE,
                "RCP Unknown Command: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)",
                e.bytes[0], e.bytes[1], e.bytes[2], e.bytes[3], e.bytes[4], e.bytes[5], ch);
  }
  return Next::stay;
}

void RecomposerReader::exclusive(const Event& e, std::span<const uint8_t> pattern) {
  const std::vector<uint8_t> message = rcp_exclusive_message(pattern, e.a, e.b, channel_);
  send_exclusive(message, now());
}

// Appends the data of the "2ndEvent" events that follow (command 0xF7), as
// long as the collected length plus 6 stays within `limit`.  The first other
// event is left to be read next.
size_t RecomposerReader::collect(std::vector<uint8_t>* data, size_t limit) {
  const size_t n = event_size();
  size_t taken = 0;
  // The length is tested before an event is taken, so the last one may pass the mark. For an
  // exclusive of 4-byte events, 1016 bytes still pass (1022 <= 1023) and become 1018, which then
  // stops. The track and stream bounds are tested before the peek.
  while (data->size() + 6 <= limit && file_.position() + n <= track_end_ && file_.can_read(n) &&
         file_.peek_u8() == 0xF7) {
    Event next;
    read_event(&next);
    // Events taken here bypass the reading loop, so they are charged to the read budget by hand.
    ++reads_;
    // The 4-byte form carries two data bytes after the command and step; the 6-byte form uses all
    // five bytes after the command.
    if (!six_)
      data->insert(data->end(), next.bytes + 2, next.bytes + 4);
    else
      data->insert(data->end(), next.bytes + 1, next.bytes + 6);
    ++taken;
  }
  return taken;
}

// The pattern comes from the events that follow instead of a header template, while this event's
// own a and b fill its placeholders. Just this event's step counts as time; those of the collected
// events are dropped.
void RecomposerReader::channel_exclusive(const Event& e) {
  std::vector<uint8_t> pattern;
  collect(&pattern, EXCLUSIVE_LIMIT);
  pattern.push_back(0xF7);
  exclusive(e, pattern);
}

void RecomposerReader::comment(const Event& e) {
  std::vector<uint8_t> text;
  if (!six_)
    text.assign(e.bytes + 2, e.bytes + 4);
  else
    text.assign(e.bytes + 1, e.bytes + 6);
  // The following events are collected even when the text is not wanted. Left in the stream, each
  // would reach handle() and be reported as misplaced.
  collect(&text, COMMENT_LIMIT);
  if (!(ctl && ctl->verbosity > 0) && !settings.trace_text_meta_events) return;
  const std::string s = stripped(text.data(), text.size());
  if (settings.trace_text_meta_events) {
    MidiEvent event;
    if (add_text_event(ME_TEXT, s.data(), s.size(), true, &event)) {
      event.time = event_time(now());
      event_list_insert(event);
    }
  } else {
    ctl_message(MSG_INFO, LEVEL_VERBOSE, "Comment: %s", terminal_safe(converted_text(s)).c_str());
  }
}

// Builds a complete address-and-data message for one parameter and sends it. Unset base or id
// bytes lead to a warning at most; the message still goes out with the defaults of Device.
void RecomposerReader::parameter(const Event& e, uint8_t maker, Device& device, bool warn,
                                 const char* base_warning, const char* device_warning) {
  if (warn && !device.base_set && !device.base_warned) {
    report(MSG_WARNING, LEVEL_VERBOSE, "%s", base_warning);
    device.base_warned = true;
  }
  if (warn && !device.id_set && !device.id_warned) {
    report(MSG_WARNING, LEVEL_VERBOSE, "%s", device_warning);
    device.id_warned = true;
  }
  const uint8_t a = static_cast<uint8_t>(e.a & 0x7F);
  const uint8_t b = static_cast<uint8_t>(e.b & 0x7F);
  const int sum = device.base[0] + device.base[1] + a + b;
  // The checksum makes the summed bytes a multiple of 128; it is a data byte.
  const uint8_t checksum = static_cast<uint8_t>((0x80 - (sum & 0x7F)) & 0x7F);
  const uint8_t message[10] = {maker, device.id[0], device.id[1], 0x12, device.base[0],
                               device.base[1], a, b, checksum, 0xF7};
  send_exclusive(message, now());
}

void RecomposerReader::tempo_change(const Event& e) {
  if (e.b != 0) {
    report(MSG_WARNING, LEVEL_VERBOSE, "tempo graduation is not supported: (%d,%d)", e.a,
                e.b);
    return;
  }
  int a = e.a;
  // Zero would divide by zero below; 64 stands for the song's own tempo.
  if (a == 0) {
    report(MSG_WARNING, LEVEL_VERBOSE, "Invalid tempo change\n");
    a = 64;
  }
  // a/64 times the song's tempo in beats per minute.
  int64_t tempo = int64_t{3840000000} / (int64_t{a} * header_tempo_);
  if (tempo > MAX_TEMPO) tempo = MAX_TEMPO;
  tempo_ = tempo;
  insert_tempo(now(), tempo);
}

void RecomposerReader::loop_start(const Event& e) {
  if (!six_ && e.step == 0xFF) return;
  if (tracing())
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Loop start at %d", event_time(now()));
  if (depth_ < LOOP_ENTRIES) {
    // The stream is already past the loop start, so jumping back does not open the loop again.
    loops_[depth_] = LoopEntry{now(), file_.position(), 1};
  } else {
    report(MSG_WARNING, LEVEL_VERBOSE, "Too deeply nested %d (ch=%d, Ignored this loop)",
                depth_, channel_);
  }
  ++depth_;
}

void RecomposerReader::loop_end(const Event& e) {
  if (tracing()) ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Loop end at %d", event_time(now()));
  if (depth_ == 0) {
    report(MSG_WARNING, LEVEL_VERBOSE, "Misplaced loop end (ch=%d)", channel_);
    return;
  }
  // This loop was too deep to get an entry, so there is nowhere to jump: it plays once and just
  // its level is removed.
  if (depth_ > LOOP_ENTRIES) {
    --depth_;
    return;
  }
  const int i = depth_ - 1;
  // The innermost open entry is the same-measure return, so the loop end belongs to a loop opened
  // outside the repeated section. It ends the section instead of repeating that outer loop.
  if (i == same_measure_) {
    return_from_measure();
    return;
  }
  LoopEntry& loop = loops_[i];
  const int forever = six_ ? 0xFFFF : 0xFF;
  // With a step of 3 the loop end is met with count 1, 2 and 3: it jumps back twice and leaves the
  // third time, after three passes. Steps 0 and 1 play the loop once, and so does the "forever"
  // value, since an endless loop could not be turned into a finite list.
  if (e.step == forever || e.step <= loop.count) {
    depth_ = i;
    return;
  }
  // The time from the loop's first start to now, all passes so far included, taking the current
  // tempo for the whole span. With 48 ticks per quarter note, 1920 ticks at 500000 make 20
  // seconds. The division relies on read_header() having refused a zero time base.
  const double seconds = static_cast<double>(now() - loop.start_time) * 0.000001 *
                         static_cast<double>(tempo_) / song_reader.info->divisions;
  if (seconds >= 600) {
    report(MSG_WARNING, LEVEL_VERBOSE, "Loop time exceeded (ch=%d)", channel_);
    depth_ = i;
    return;
  }
  ++loop.count;
  if (tracing())
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Jump to %d (cnt=%d)",
                static_cast<int>(loop.position - track_start_), loop.count);
  file_.seek(loop.position);
}

// Where a same-measure command sends reading, as a stream position.
bool RecomposerReader::measure_target(const Event& e, int64_t* target) {
  int64_t offset;
  if (!six_) {
    const int raw = e.b * 256 + e.a;
    // The 4-byte track header is 44 bytes long, so events lie at multiples of 4. A raw value of
    // 302 is taken as 300.
    offset = raw & ~3;
    if (offset != raw)
      report(MSG_WARNING, LEVEL_DEBUG, "Jump %d is changed to %d", raw,
                  static_cast<int>(offset));
  } else if (file_type_ == FILE_TYPE_G36) {
    // Here the gate numbers events instead of bytes. The 6-byte track header is 46 bytes long, so
    // 48 is the first event (48 * 6 - 242 = 46) and 49 the next, at 52.
    offset = int64_t{e.gate} * 6 - 242;
  } else {
    // Here the gate is a byte offset, rounded down to the start of an event: 46 stays 46, and 50
    // becomes 50 - 52 % 6 = 46.
    offset = e.gate - (e.gate + 2) % 6;
  }
  const int64_t at = static_cast<int64_t>(track_start_) + offset;
  // A target inside the track header would read header bytes as events, and one past the end would
  // leave the track.
  if (at < static_cast<int64_t>(first_event_) || at >= static_cast<int64_t>(track_end_)) {
    report(MSG_WARNING, LEVEL_NOISY, "RCP Invalid same measure: %d (ch=%d)",
                static_cast<int>(offset), channel_);
    return false;
  }
  *target = at;
  return true;
}

void RecomposerReader::same_measure(const Event& e, size_t position) {
  (void)position;
  if (tracing())
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Same measure at %d", event_time(now()));
  if (depth_ >= LOOP_ENTRIES) {
    report(MSG_WARNING, LEVEL_VERBOSE, "Too deeply nested %d (ch=%d)", depth_, channel_);
    return;
  }
  // Jumps do not nest. Meeting this command inside a repeated section ends the section, as a
  // measure end would.
  if (same_measure_ >= 0) {
    return_from_measure();
    return;
  }
  int64_t target;
  if (!measure_target(e, &target)) return;
  // The entry is stored before the first seek, while the stream still stands just after this
  // command, where reading is to resume.
  loops_[depth_] = LoopEntry{now(), file_.position(), 0};
  same_measure_ = depth_;
  ++depth_;
  // A same-measure command at the target refers on; a chain longer than the
  // track has events is a cycle and stops where it is (that command then
  // ends the section).
  const size_t n = event_size();
  // A track with room for 10 events allows 11 links; a longer chain must have visited some command
  // twice.
  size_t links = (track_end_ - first_event_) / n + 1;
  for (;;) {
    file_.seek(static_cast<size_t>(target));
    if (tracing())
      ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Jump to %d",
                  static_cast<int>(target - static_cast<int64_t>(track_start_)));
    if (file_.position() + n > track_end_ || !file_.can_read(n) || file_.peek_u8() != 0xFC) return;
    if (links-- == 0) {
      report(MSG_WARNING, LEVEL_NOISY, "RCP Invalid same measure: %d (ch=%d)",
                  static_cast<int>(target - static_cast<int64_t>(track_start_)), channel_);
      return;
    }
    // Following counts as reading: a long chain entered again and again by
    // repeats would otherwise read without bound.
    if (++reads_ > read_budget_) return;
    Event next;
    read_event(&next);
    int64_t further;
    if (!measure_target(next, &further)) {
      // Reading the command moved the stream past it. Going back lets the main loop meet it again,
      // and as a jump is now active, it ends the section.
      file_.seek(static_cast<size_t>(target));
      return;
    }
    target = further;
  }
}

// Needs an active jump (same_measure_ >= 0), since that is the index used. Restoring depth_ to
// that entry's level also drops loops that were opened inside the section and not closed.
void RecomposerReader::return_from_measure() {
  const LoopEntry& entry = loops_[same_measure_];
  file_.seek(entry.position);
  depth_ = same_measure_;
  same_measure_ = -1;
}

}  // namespace

// Fills in a template: 0x80, 0x81 and 0x82 are replaced by a, b and the channel, 0x83 starts the
// checksum and 0x84 writes it. With a = 5 and b = 10, the pattern 83 40 01 80 81 84 F7 (hex) sums
// 64 + 1 + 5 + 10 = 80, so the checksum is 48 and the message is 40 01 05 0A 30 F7.
std::vector<uint8_t> rcp_exclusive_message(std::span<const uint8_t> pattern, int a, int b,
                                           int channel) {
  std::vector<uint8_t> out;
  int sum = 0;
  for (size_t i = 0; i < pattern.size() && i < TEMPLATE_LIMIT; ++i) {
    const uint8_t c = pattern[i];
    if (c == 0xF7) break;
    int value;
    switch (c) {
      case 0x80: value = a; break;
      case 0x81: value = b; break;
      case 0x82: value = channel; break;
      case 0x83:
        // Bytes before this mark, such as the maker and device, are sent but do not count in the
        // checksum. The mark itself writes nothing.
        sum = 0;
        continue;
      case 0x84:
        // Roland's checksum: what makes the summed bytes a multiple of 128.
        out.push_back(static_cast<uint8_t>((0x80 - (sum & 0x7F)) & 0x7F));
        continue;
      default: value = c; break;
    }
    out.push_back(static_cast<uint8_t>(value));
    sum += value & 0xFF;
  }
  // The loop stops before copying an end mark, so exactly one is added here, also for a pattern
  // that had none.
  out.push_back(0xF7);
  return out;
}

// The caller has already taken the first four bytes to recognise the file and passes them in
// `magic`; they are put back in front of the next 28 to compare the whole identification.
int read_recomposer(ByteReader& file, const char magic[4]) {
  uint8_t id[32] = {};
  std::memcpy(id, magic, 4);
  if (!file.read(id + 4, 28)) {
    report_short_file();
    return -1;
  }
  bool six_byte;
  // Just the first 28 of the 32 bytes are compared here, and 31 for the other format; the bytes
  // after them may hold anything.
  if (std::memcmp(id, RCP_ID, 28) == 0) {
    six_byte = false;
  } else if (std::memcmp(id, G36_ID, 31) == 0) {
    six_byte = true;
  } else {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: Not a MIDI file!", file_name());
    return -1;
  }
  RecomposerReader reader(file, six_byte);
  if (reader.read_header() < 0) return -1;
  // A track that fails ends the reading, but the result is still 0, so the events gathered up to
  // there are kept and the song can be played.
  for (int i = 0; i < reader.track_count(); ++i)
    if (reader.read_track(i) < 0) break;
  return 0;
}
