#include "readers/song_loader.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "readers/event_list.h"
#include "readers/smf_reader.h"
#include "readers/song_hooks.h"
#include "readers/song_info.h"
#include "readers/system_mode.h"
#include "textconv/text_conversion.h"
#include "wrd/wrd_tracer.h"

namespace {

constexpr size_t MAC_BINARY_HEADER = 128;

bool real_manufacturer(uint8_t id) { return id >= 1 && id <= 125; }

// A Standard MIDI File or Recomposer file, maybe behind a MacBinary header:
// such a file is read as what it says, whatever a module reader's test
// would make of its bytes.
bool song_magic(std::span<const uint8_t> data) {
  for (size_t at : {size_t{0}, MAC_BINARY_HEADER}) {
    if (at > 0 && (data.empty() || data[0] != 0)) break;
    if (data.size() < at + 4) break;
    for (const char* magic : {"MThd", "RCM-", "COME"})
      if (std::memcmp(data.data() + at, magic, 4) == 0) return true;
  }
  return false;
}

void not_a_midi_file(const char* filename) {
  ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: Not a MIDI file!", filename);
}

// Reads the file as an SMF or Recomposer file into a new event list.
// 0 on success, -1 on failure (the list is then released).
int read_song_kind(ByteReader& file, const char* filename) {
  for (int attempt = 0;; ++attempt) {
    if (!file.can_read(4)) {
      not_a_midi_file(filename);
      return -1;
    }
    char magic[4];
    file.read(magic, 4);
    if (std::memcmp(magic, "MThd", 4) == 0) {
      event_list_prepare();
      return read_smf(file);
    }
    if (std::memcmp(magic, "RCM-", 4) == 0 || std::memcmp(magic, "COME", 4) == 0) {
      event_list_prepare();
      return song_hooks.read_recomposer(file, magic);
    }
    // A MacBinary header (128 bytes, the first of them 0) may precede the file.
    if (attempt == 0 && magic[0] == 0 && file.skip(MAC_BINARY_HEADER - 4)) continue;
    not_a_midi_file(filename);
    return -1;
  }
}

// A WRD script is looked for only when the output plays in real time and a
// tracer is open; the tracer may refuse it.  1 a script is present, 0 none,
// -1 the tracer refused (the song's WRD events are dropped).
int start_wrd(bool realtime) {
  WrdTracer* tracer = wrd_tracer;
  if (!tracer) return 0;
  if (!realtime) {
    if (tracer->begin_script) tracer->begin_script(0);
    return 0;
  }
  if (tracer->id == '-' || !tracer->opened) return 0;
  // The script's events are read before the tracer is asked, so a refusal has to be answered with
  // drop_wrd_events.
  const int present = song_hooks.read_wrd_script() > 0 ? 1 : 0;
  if (tracer->begin_script && tracer->begin_script(present) == -1) return -1;
  return present;
}

void drop_wrd_events() {
  EventList& list = song_reader.list;
  for (int32_t n = list.next(list.head()); n != -1; n = list.next(n))
    if (list.node(n).event.type == ME_WRD) list.node(n).event.type = ME_NONE;
}

// Nothing of a failed song is kept: no list, no texts.
void fail_song() {
  event_list_prepare();
  event_list_release();
}

}  // namespace

std::unique_ptr<SongEvents> load_song_data(std::span<const uint8_t> data, const char* filename,
                                           const OutputFormat& output) {
  SongInfo* info = find_song_info(filename ? filename : "", true);
  set_current_song_info(info);
  song_reader.info = info;
  song_reader.filename = terminal_safe(info->filename);
  midi_system.drum_channel_set = info->drum_channels;
  midi_system.drum_fixed_set = info->drum_channel_mask;

  bool read = false;
  bool is_module = false;
  if (int kind = song_magic(data) ? 0 : song_hooks.module_kind(data, info->filename.c_str())) {
    // A module reader took the file: its answer is the file's, and a reader
    // that fails has said why (the file is not read as MIDI after it).
    event_list_prepare();
    if (song_hooks.load_module(data, kind, output) != 0) {
      fail_song();
      return nullptr;
    }
    info->format = 0;
    midi_system.drum_channel_set = 0;
    read = true;
    is_module = true;
  }

  if (!read) {
    // Port 1 channels follow the drum status of their port 0 twins unless
    // an option fixed them.
    for (int c = 16; c < 32; ++c) {
      if (channel_in(info->drum_channel_mask, c)) continue;
      const ChannelSet bit = 1u << c;
      if (channel_in(info->drum_channels, c - 16))
        info->drum_channels |= bit;
      else
        info->drum_channels &= ~bit;
    }
    midi_system.drum_channel_set = info->drum_channels;

    if (settings.default_manufacturer_id != 0 && !real_manufacturer(info->manufacturer_id))
      info->manufacturer_id = settings.default_manufacturer_id;

    ByteReader file(data);
    if (read_song_kind(file, song_reader.filename.c_str()) < 0) {
      fail_song();
      return nullptr;
    }

    const int wrd = start_wrd(output.realtime);
    song_reader.wrd_present = wrd > 0;
    if (wrd < 0) drop_wrd_events();
  }

  if (!is_module) event_texts_finish();

  auto song = std::make_unique<SongEvents>();
  insert_beat_markers(info->divisions);
  if (!final_pass(info->divisions, output.rate, song.get())) {
    fail_song();
    return nullptr;
  }
  info->total_samples = song->total_samples;
  if (!info->first_text) info->first_text = std::string();
  info->complete = 1;
  return song;
}

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Data bytes of a channel or system message (status byte given).
int data_length(uint8_t status) {
  // The shift and mask leave the message kind: 0xC5 gives 4 and one data byte, 0x93 gives 1 and
  // two. System messages give 7 and are told apart by the full status byte.
  switch ((status >> 4) & 7) {
    case 4: case 5: return 1;
    case 7: return status == 0xF2 ? 2 : (status == 0xF3 ? 1 : 0);
    default: return 2;
  }
}

// Reads a MIDI variable-length number, 7 bits a byte, where a set high bit means more follows:
// 0x81 0x48 gives 1 * 128 + 72 = 200. False at the end of the data or when a fourth byte still
// asks for more; the value is then left untouched.
bool scan_quantity(ByteReader& r, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (r.at_end()) return false;
    uint8_t c = r.u8();
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Walks the first tracks for the sequence name, the first text and a
// karaoke title.
void scan_tracks(ByteReader& r, SongInfo* info, int tracks) {
  bool karaoke = tracks >= 3;
  int state = 0;
  const int last_track = karaoke ? 2 : 0;
  for (int t = 0; t <= last_track; ++t) {
    if (t > 0 && !karaoke) return;
    // Chunks of other kinds between the tracks are passed over.
    while (r.can_read(8) && !r.starts_with("MTrk")) {
      r.skip(4);
      if (!r.skip(r.u32be())) return;
    }
    if (!r.can_read(8)) return;
    r.skip(4);
    const size_t end = r.position() + r.u32be();
    uint8_t running = 0x80;
    bool next_track = false;
    while (!next_track) {
      uint32_t delta;
      if (!scan_quantity(r, &delta) || r.at_end()) return;
      const uint8_t status = r.u8();
      if (status == 0xF0 || status == 0xF7) {
        uint32_t length;
        if (!scan_quantity(r, &length)) return;
        if (status == 0xF0 && length > 0 && !real_manufacturer(info->manufacturer_id))
          info->manufacturer_id = r.peek_u8();
        if (!r.skip(length)) return;
      } else if (status == 0xFF) {
        if (r.at_end()) return;
        const int type = r.u8();
        uint32_t length;
        if (!scan_quantity(r, &length)) return;
        if ((type == 1 || type == 3) && length >= 1 && !(t > 0 && !karaoke)) {
          if (!r.can_read(length)) return;
          std::span<const uint8_t> bytes = r.bytes(length);
          const std::string text =
              converted_text(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
          if (t == 0 && type == 3) {
            if (!info->sequence_name) info->sequence_name = normalise_text(text);
            if (!karaoke) return;
          }
          if (!info->first_text) info->first_text = normalise_text(text);
          if (karaoke) {
            if (t == 1 && starts_with(text, "@KMIDI")) state = 1;
            if (t == 2 && state == 1) state = 2;
            if (state == 2) {
              if (type == 1 && starts_with(text, "@T")) {
                if (info->karaoke_title)
                  *info->karaoke_title += " " + text.substr(2);
                else
                  info->karaoke_title = text.substr(2);
              }
              if (starts_with(text, "\\")) return;
            }
          }
        } else if (type == 0x2F) {
          r.skip(length);
          if (r.position() < end) r.seek(end < r.size() ? end : r.size());
          next_track = true;
        } else if (!r.skip(length)) {
          return;
        }
      } else {
        karaoke = false;
        if (t > 0) return;
        int skip = 0;
        if (status & 0x80) {
          running = status;
          skip = data_length(status);
        } else {
          skip = data_length(running) - 1;  // this byte was the first
        }
        if (skip > 0) r.skip(static_cast<size_t>(skip));
      }
    }
  }
}

}  // namespace

void scan_song_title(std::span<const uint8_t> data, SongInfo* info) {
  if (!song_magic(data) && song_hooks.module_kind(data, info->filename.c_str())) {
    std::string title;
    if (song_hooks.module_title(data, info->filename.c_str(), &title) && !title.empty())
      info->sequence_name = converted_text(title);
    info->format = 0;
    if (!info->first_text) info->first_text = std::string();
    return;
  }
  ByteReader r(data);
  for (int attempt = 0; r.can_read(4); ++attempt) {
    const size_t start = r.position();
    if (r.starts_with("RCM-") || r.starts_with("COME")) {
      info->format = 1;
      r.seek(start + 32);
      std::string title = r.fixed_string(64);
      if (r.ok()) {
        while (!title.empty() && (title.back() == ' ' || title.back() == '\0')) title.pop_back();
        info->sequence_name = converted_text(title);
      }
      break;
    }
    if (r.starts_with("M1")) {
      info->format = 1;
      break;
    }
    if (r.starts_with("MThd")) {
      r.skip(4);
      if (!r.can_read(8)) break;
      const uint32_t header_length = r.u32be();
      const int format = r.u16be();
      const int tracks = r.u16be();
      info->format = static_cast<int16_t>(format);
      info->track_count = tracks;
      if (format > 2) {
        info->format = -1;
        break;
      }
      r.skip(header_length > 4 ? header_length - 4 : 0);
      info->header_end = static_cast<int32_t>(r.position());
      if (format != 2) scan_tracks(r, info, tracks);
      break;
    }
    if (attempt == 0 && r.peek_u8() == 0 && r.skip(MAC_BINARY_HEADER)) continue;
    break;
  }
  if (!info->first_text) info->first_text = std::string();
}

// The first choice with something besides spaces wins, so the empty first_text used as a mark is
// passed over. The pointer reaches into the record and is good only while that string is
// unchanged.
const char* known_song_title(const SongInfo* info) {
  if (!info || (info->format != 0 && info->format != 1)) return nullptr;
  const std::optional<std::string>* choices[] = {&info->sequence_name, &info->karaoke_title,
                                                 &info->first_text};
  for (const auto* choice : choices) {
    if (!choice->has_value()) continue;
    const std::string& title = **choice;
    if (title.find_first_not_of(' ') == std::string::npos) continue;
    return title.c_str();
  }
  return nullptr;
}
