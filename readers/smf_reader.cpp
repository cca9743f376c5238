/*
 * Turns the bytes of a Standard MIDI File into events in the shared song_reader list. read_smf
 * checks the header, stores its values in the SongInfo and calls read_track for each track to be
 * read. read_track finds the track chunk, adds up delta times and sends each message to an insert
 * helper, the SysEx converters or interpret_meta_event. The ByteReader position carries over from
 * header to track to track, so each step must leave it where the next one starts.
 */
#include "readers/smf_reader.h"

#include <cstdint>
#include <limits>

#include "common/messages.h"
#include "readers/event_list.h"
#include "readers/song_info.h"
#include "readers/sysex.h"

namespace {

const char* file_name() { return song_reader.filename.c_str(); }

// A variable-length quantity of at most four bytes.  false (after a message)
// when it is malformed or cut off.
bool read_quantity(ByteReader& file, uint32_t* value) {
  // Seven bits per byte, highest group first, and a clear top bit ends it: 0x81 0x48 gives (1 <<
  // 7) | 0x48 = 200. Four bytes reach at most 0x0FFFFFFF.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (file.at_end()) {
      report_short_file();
      return false;
    }
    uint8_t c = file.u8();
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) {
      *value = v;
      return true;
    }
  }
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: Illigal Variable-length quantity format.",
              file_name());
  return false;
}

// Four printable ASCII characters, as chunk identifiers are.
bool is_chunk_id(std::span<const uint8_t> id) {
  for (uint8_t c : id)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// A data byte of a channel message: 7 bits, 127 when the data has ended.
uint8_t data_byte(ByteReader& file) { return file.at_end() ? 127 : (file.u8() & 0x7F); }

void insert(int32_t time, int type, int channel, int a, int b) {
  MidiEvent e;
  e.time = time;
  e.type = static_cast<uint8_t>(type);
  e.channel = static_cast<uint8_t>(channel);
  e.a = static_cast<uint8_t>(a);
  e.b = static_cast<uint8_t>(b);
  event_list_insert(e);
}

// Inserts no event: the data bytes are only consumed, so that the next delta time is read from the
// right place.
void system_message(ByteReader& file, int nibble, int channel, bool running) {
  // Under running status the byte already taken is the first data byte.
  const size_t taken = running ? 1 : 0;
  switch (nibble) {
    case 2:
      ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys Com Song Position Pntr)");
      file.skip(2 - taken);
      break;
    case 3:
      ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys Com Song Select(Song #))");
      file.skip(1 - taken);
      break;
    case 6: ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys Com tune request)"); break;
    case 8: ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys real time timing clock)"); break;
    case 10: ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys real time start)"); break;
    case 11: ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys real time continue)"); break;
    case 12: ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys real time stop)"); break;
    case 14: ctl_message(MSG_INFO, LEVEL_DEBUG, "(Sys real time active sensing)"); break;
    default:
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "*** Can't happen: status 0x%02X channel 0x%02X",
                  0xF0 | nibble, channel);
      break;
  }
}

// One track.  0 when it ended with its end-of-track event, -1 when it failed.
int read_track(ByteReader& file, int track, bool from_start) {
  int64_t time = begin_track(track, from_start);
  uint32_t length = 0;
  // Chunks of other kinds may stand between the tracks: they are passed
  // over.  Four bytes that cannot name a chunk are damage.
  for (;;) {
    if (!file.can_read(8)) {
      file.skip(file.remaining());
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: Can't read track header.", file_name());
      return -1;
    }
    // Tested before bytes(4) moves the position past the identifier.
    const bool is_track = file.starts_with("MTrk");
    const std::span<const uint8_t> id = file.bytes(4);
    length = file.u32be();
    if (is_track) break;
    if (!is_chunk_id(id)) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: Corrupt MIDI file.", file_name());
      return -1;
    }
    ctl_message(MSG_INFO, LEVEL_VERBOSE, "%s: chunk %.4s of %lu bytes passed over", file_name(),
                reinterpret_cast<const char*>(id.data()), static_cast<unsigned long>(length));
    file.skip(length);
  }
  // Used only at the end-of-track event; the event loop itself does not stop here.
  const size_t track_end = file.position() + length;  // may lie past the data

  // These three outlive SysEx and meta events, which continue the loop without touching them, so a
  // data byte after such an event still uses the last status.
  int kind = 0;     // running status: a note-off on channel 0
  int nibble = 0;   // low nibble of the status byte
  int channel = 0;  // nibble + 16 x port when the status came
  for (;;) {
    if (song_reader.list.overflow()) return -1;
    uint32_t delta;
    if (!read_quantity(file, &delta)) return -1;
    time += delta;
    // The sum is kept in 64 bits because event times are 32-bit: a delta is below 2^28, so the
    // excess is seen here before the cast could wrap.
    if (time > std::numeric_limits<int32_t>::max()) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "Overflow the sample counter");
      return -1;
    }
    const int32_t now = static_cast<int32_t>(time);
    if (file.at_end()) {
      report_short_file();
      return -1;
    }
    const uint8_t status = file.u8();

    if (status == 0xF0 || status == 0xF7) {
      uint32_t size;
      if (!read_quantity(file, &size)) return -1;
      if (!file.can_read(size)) {
        file.skip(size);
        report_short_file();
        return -1;
      }
      std::span<const uint8_t> message = file.bytes(size);
      // Only 0xF0 messages are interpreted; the bytes of a 0xF7 event are consumed and dropped.
      // One message may yield both a single event and part events.
      if (status == 0xF0 && size > 0) {
        MidiEvent e;
        if (sysex_to_event(message, &e)) {
          e.time = now;
          event_list_insert(e);
        }
        sysex_to_part_events(message, now);
      }
      continue;
    }

    if (status == 0xFF) {
      if (file.at_end()) {
        report_short_file();
        return -1;
      }
      const int type = file.u8();
      uint32_t size;
      if (!read_quantity(file, &size)) return -1;
      if (interpret_meta_event(type, size, file, now) < 0) return -1;
      if (type == 0x2F) {
        // An end-of-track event before the declared end moves on to that end, clamped to the file
        // size, so the next track header is looked for there. A position already past it is left
        // alone.
        if (file.position() < track_end) file.seek(track_end < file.size() ? track_end : file.size());
        return 0;
      }
      continue;
    }

    uint8_t a;
    bool running = false;
    if (status & 0x80) {
      // For example, 0x93 gives kind 1 and nibble 3; with current_port 1 the channel is 19. Under
      // running status the channel stays 19 even if the port changes meanwhile.
      kind = (status >> 4) & 7;
      nibble = status & 0x0F;
      channel = nibble + 16 * song_reader.current_port;
      // Kind 7 takes no data byte here, since system_message skips its own.
      a = kind == 7 ? 0 : data_byte(file);
    } else {
      running = true;
      a = status;
    }
    switch (kind) {
      case 0: insert(now, ME_NOTEOFF, channel, a, data_byte(file)); break;
      case 1: {
        uint8_t velocity = data_byte(file);
        // A note-on with velocity 0 counts as a note-off.
        insert(now, velocity ? ME_NOTEON : ME_NOTEOFF, channel, a, velocity);
        break;
      }
      case 2: insert(now, ME_KEYPRESSURE, channel, a, data_byte(file)); break;
      case 3: {
        int value = file.at_end() ? 127 : file.u8();  // taken whole; clamped later
        add_controller_event(now, channel, a, value);
        break;
      }
      case 4: insert(now, ME_PROGRAM, channel, a, 0); break;
      case 5: insert(now, ME_CHANNEL_PRESSURE, channel, a, 0); break;
      case 6: insert(now, ME_PITCHWHEEL, channel, a, data_byte(file)); break;
      default: system_message(file, nibble, channel, running); break;
    }
  }
}

}  // namespace

int read_smf(ByteReader& file) {
  SongInfo* info = song_reader.info;
  if (info->file_type == FILE_TYPE_UNKNOWN) info->file_type = FILE_TYPE_SMF;
  // Noted before any track is read, so it tells a title known beforehand from one found during
  // this read.
  song_reader.karaoke_title_preset = info->karaoke_title.has_value();

  if (!file.can_read(10)) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: Not a MIDI file!", file_name());
    return -1;
  }
  const uint32_t header_length = file.u32be();
  const int format = file.u16be();
  const int tracks = file.u16be();
  const uint16_t division = file.u16be();
  int32_t divisions;
  if (division & 0x8000) {
    // SMPTE: frames per second (negated in the upper byte) x ticks per frame.
    divisions = -static_cast<int8_t>(division >> 8) * (division & 0xFF);
  } else {
    divisions = division;
  }
  if (header_length > 6) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: MIDI file header size %ld bytes", file_name(),
                static_cast<long>(header_length));
    // Six header bytes are already read, so a length of 8 skips 2 more.
    file.skip(header_length - 6);
  }
  if (format > 2) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: Unknown MIDI file format %d", file_name(), format);
    return -1;
  }
  if (divisions <= 0) {
    // No tick length: no event could be given a time.
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: Corrupt MIDI file header (division %d).",
                file_name(), static_cast<int>(divisions));
    return -1;
  }
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Format: %d  Tracks: %d  Divisions: %d", format, tracks,
              divisions);
  info->format = static_cast<int16_t>(format);
  info->track_count = tracks;
  info->divisions = divisions;
  info->header_end = static_cast<int32_t>(file.position());

  if (format == 0) {
    // Format 0 reads a single track, whatever count the header gives.
    read_track(file, 0, true);
  } else {
    // Only format 1 passes from_start as true. The first failing track ends the loop, as the
    // position can no longer be relied on for the next one.
    for (int t = 0; t < tracks; ++t)
      if (read_track(file, t, format == 1) < 0) break;
  }
  return 0;
}
