#include "readers/sysex.h"

#include <algorithm>
#include <cmath>

#include "common/messages.h"
#include "readers/event_list.h"
#include "readers/song_info.h"
#include "readers/system_mode.h"

namespace {

// Byte n of the message, counting the manufacturer ID as byte 1; 0 past the end.
struct Message {
  std::span<const uint8_t> bytes;
  int32_t length() const { return static_cast<int32_t>(bytes.size()); }
  uint8_t operator[](int32_t n) const {
    return n >= 1 && n <= length() ? bytes[static_cast<size_t>(n - 1)] : 0;
  }
};

// Roland (0x41) and Yamaha (0x43) messages address device 0x10 or every
// device (0x7F).
bool to_our_device(const Message& m) { return m[2] == 0x10 || m[2] == 0x7F; }

// GS data set (41 dd 42 12) and display (41 dd 45 12) messages.
bool gs_message(const Message& m, uint8_t model) {
  return m[1] == 0x41 && to_our_device(m) && m[3] == model && m[4] == 0x12;
}

// The first byte of the file's messages names the maker, unless a real
// maker (1..125) is already known.
void note_manufacturer(const Message& m) {
  SongInfo* info = song_reader.info;
  if (!info || m.length() < 1) return;
  // 126 and 127 are stored but can be replaced: a file that opens with 0x7E and then sends 0x41
  // ends with 65, which stays.
  if (info->manufacturer_id == 0 || info->manufacturer_id > 125) info->manufacturer_id = m[1];
}

int gs_part_channel(int part) {
  // Part 0 is channel 9, parts 1 to 9 are channels 0 to 8 and parts 10 to 15 keep their number; on
  // port 1, part 0 gives 25.
  int channel = part == 0 ? 9 : (part <= 9 ? part - 1 : part);
  return channel + 16 * song_reader.current_port;
}

MidiEvent channel_event(int type, int channel, int a) {
  MidiEvent e;
  e.type = static_cast<uint8_t>(type);
  e.channel = static_cast<uint8_t>(channel & 0xFF);
  e.a = static_cast<uint8_t>(a);
  return e;
}

// Called after a message for the chorus data; the flag goes up once, when entry 17 of the block
// and the third byte of every slot are nonzero.
void check_chorus_text() {
  if (song_reader.chorus_text) return;
  if (song_reader.chorus_block[17] == 0) return;
  for (const auto& slot : song_reader.chorus_slots)
    if (slot[2] == 0) return;
  song_reader.chorus_text = true;
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Chorus text start");
}

int gs_data_set(const Message& m, MidiEvent* event) {
  const uint32_t address = (uint32_t{m[5]} << 16) | (uint32_t{m[6]} << 8) | m[7];
  const int value = m[8] & 0x7F;
  const int channel = gs_part_channel(m[6] & 0x0F);
  const uint32_t part_address = address & 0xFFF0FF;

  switch (part_address) {
    case 0x401015: *event = channel_event(ME_DRUMPART, channel, value); return 1;
    case 0x401016: *event = channel_event(ME_KEYSHIFT, channel, value); return 1;
    default: break;
  }
  if (address == 0x400004) {
    int32_t volume = m[8] > 126 ? 65535 : static_cast<int32_t>(m[8] * 516.0236220472441);
    if (volume >= 65535) volume = 65535;
    *event = MidiEvent{};
    event->type = ME_MASTER_VOLUME;
    event->a = static_cast<uint8_t>(volume & 0xFF);
    event->b = static_cast<uint8_t>(volume >> 8);
    return 1;
  }
  if (part_address == 0x40101C) {
    *event = channel_event(ME_RANDOM_PAN, channel, 0);
    return 1;
  }
  if (part_address == 0x401019 || part_address == 0x401002 || part_address == 0x401003 ||
      part_address == 0x401040 || (address >= 0x402000 && address <= 0x402F5A))
    return 0;
  if (address >= 0x400130 && address <= 0x40013F) {
    if (address >= 0x400138) {
      uint8_t* slot = song_reader.chorus_slots[address - 0x400138];
      slot[0] = m[8];
      slot[1] = m[9];
      slot[2] = m[10];
    }
    check_chorus_text();
    return 0;
  }
  if (address == 0x400110) {
    if (m.length() >= 25)
      for (int i = 0; i < 18; ++i) song_reader.chorus_block[i] = m[8 + i];
    check_chorus_text();
    return 0;
  }
  if (address == 0x400000 && m.length() >= 13) {
    // Master tune: four nibbles, 0x400 = none, 0.1 cent a step; carried as
    // the 14-bit fine tuning (8192 = none, 8192 steps a semitone).
    const int value = ((m[8] & 15) << 12) | ((m[9] & 15) << 8) | ((m[10] & 15) << 4) | (m[11] & 15);
    int fine = 8192 + (value - 0x400) * 8192 / 1000;
    fine = fine < 0 ? 0 : (fine > 16383 ? 16383 : fine);
    *event = MidiEvent{};
    event->type = ME_MASTER_TUNING;
    event->channel = 0;
    event->a = static_cast<uint8_t>(fine & 0x7F);
    event->b = static_cast<uint8_t>(fine >> 7);
    return 1;
  }
  if (address == 0x40007F || address == 0x00007F) {
    *event = MidiEvent{};
    event->type = ME_RESET;
    event->a = SYSTEM_MODE_GS;
    return 1;
  }
  return 0;
}

// Universal messages: non-real-time (7E) and real-time (7F) share the
// frame but not the sub-IDs.  General MIDI on/off is non-real-time sub-ID 09
// (real-time 09 sets controller destinations); device control (volume,
// tunings) is real-time sub-ID 04 (non-real-time 04 is MIDI Time Code
// cueing).
int universal(const Message& m, MidiEvent* event) {
  const bool real_time = m[1] == 0x7F;
  const int device = m[2];
  const int sub_id = m[3];
  if (!real_time && sub_id == 9) {
    *event = MidiEvent{};
    event->type = ME_RESET;
    if (m[4] == 0) {
      ctl_message(MSG_INFO, LEVEL_DEBUG, "SysEx: GM System Disable");
      event->a = 0;
    } else {
      ctl_message(MSG_INFO, LEVEL_DEBUG, "SysEx: GM System Enable");
      event->a = 1;
    }
    return 1;
  }
  if (real_time && sub_id == 4 && (m[4] == 3 || m[4] == 4) && m.length() >= 6) {
    // Master fine tuning (14 bits, low byte first) and coarse tuning (the
    // second byte, semitones + 64), whatever the device.
    *event = MidiEvent{};
    event->type = ME_MASTER_TUNING;
    if (m[4] == 3) {
      event->channel = 0;
      event->a = m[5] & 0x7F;
      event->b = m[6] & 0x7F;
    } else {
      event->channel = 1;
      event->a = m[6] & 0x7F;
    }
    return 1;
  }
  if (real_time && sub_id == 4 && m[4] == 1 && m.length() >= 6) {
    const int v = ((m[5] & 0x7F) + 128 * (m[6] & 0x7F)) * 4;
    *event = MidiEvent{};
    if (device == 0x7F) {
      event->type = ME_MASTER_VOLUME;
      event->a = static_cast<uint8_t>((v & 0xFF) | 3);
      event->b = static_cast<uint8_t>(v >> 8);
    } else {
      // Channel volume is a 7-bit value: the top of the range saturates.
      int volume = (v >> 8) & 0xFF;
      *event = channel_event(ME_MAINVOLUME, device + 16 * song_reader.current_port,
                             volume > 127 ? 127 : volume);
    }
    return 1;
  }
  return 0;
}

void insert_part_event(int type, int channel, int value, int32_t time) {
  MidiEvent e = channel_event(type, channel, value & 0x7F);
  e.time = time;
  event_list_insert(e);
}

// One XG part parameter; returns 1 when it made an event.
int xg_part_parameter(int part, int parameter, int value, int32_t time) {
  int type;
  switch (parameter) {
    case 0x01: type = ME_TONE_BANK_MSB; break;
    case 0x02: type = ME_TONE_BANK_LSB; break;
    case 0x03: type = ME_PROGRAM; break;
    case 0x08: type = ME_KEYSHIFT; break;
    case 0x0B: type = ME_MAINVOLUME; break;
    case 0x0E:
      if (value == 0) {
        insert_part_event(ME_RANDOM_PAN, part, 0, time);
        return 1;
      }
      type = ME_PAN;
      break;
    case 0x12: type = ME_CHORUS_EFFECT; break;
    case 0x13: type = ME_REVERB_EFFECT; break;
    default: return 0;
  }
  insert_part_event(type, part, value, time);
  return 1;
}

}  // namespace

int sysex_to_event(std::span<const uint8_t> message, MidiEvent* event) {
  const Message m{message};
  note_manufacturer(m);
  const int32_t length = m.length();
  if (length >= 10 && gs_message(m, 0x42)) return gs_data_set(m, event);
  if (length >= 10 && gs_message(m, 0x45) && m[5] == 0x10 && m[6] == 0x00 && m[7] == 0x00) {
    // The text runs from byte 8 up to the checksum.
    std::span<const uint8_t> text = message.subspan(7, static_cast<size_t>(length - 9));
    return add_text_event(ME_INSERT_TEXT, reinterpret_cast<const char*>(text.data()), text.size(),
                          true, event)
               ? 1
               : 0;
  }
  if (length >= 10 && gs_message(m, 0x45) && m[5] == 0x10 && m[6] == 0x01 && m[7] == 0x00) {
    // 64 bytes of dots from byte 8; a shorter message carries no picture.
    if (length < 7 + 64) return 0;
    return add_hex_text_event(ME_GSLCD, message.subspan(7, 64).data(), event) ? 1 : 0;
  }
  if (length >= 8 && m[1] == 0x43 && to_our_device(m) && m[3] == 0x4C && m[4] == 0x00 &&
      m[5] == 0x00 && m[6] == 0x7E) {
    *event = MidiEvent{};
    event->type = ME_RESET;
    event->a = SYSTEM_MODE_XG;
    return 1;
  }
  if (length >= 5 && (m[1] == 0x7E || m[1] == 0x7F)) return universal(m, event);
  return 0;
}

int sysex_to_part_events(std::span<const uint8_t> message, int32_t time) {
  const Message m{message};
  note_manufacturer(m);
  const int32_t length = m.length();
  int count = 0;
  if (length >= 10 && m[1] == 0x43 && m[3] == 0x4C && m[5] == 0x29 && m[6] == 0x08) {
    const int part = m[7];
    // Parameters 0, 1, 2 ... run from byte 9 to the byte before the checksum.
    for (int32_t n = 9; n <= length - 2; ++n)
      count += xg_part_parameter(part, n - 9, m[n], time);
    return count;
  }
  if (length == 8 && m[1] == 0x43 && m[3] == 0x4C && m[4] == 0x08)
    return xg_part_parameter(m[5], m[6], m[7], time);
  if (length >= 10 && gs_message(m, 0x42) && m[5] == 0x40 && (m[6] & 0xF0) == 0x10 &&
      m[7] >= 0x40 && m[7] <= 0x4B) {
    // Scale tuning: from the addressed note class on, one byte a note
    // (cents + 64) up to the checksum.
    const int channel = gs_part_channel(m[6] & 0x0F);
    for (int32_t n = 8, note = m[7] - 0x40; n <= length - 2 && note < 12; ++n, ++note) {
      MidiEvent e = channel_event(ME_SCALE_TUNING, channel, note);
      e.b = m[n] & 0x7F;
      e.time = time;
      event_list_insert(e);
      ++count;
    }
    return count;
  }
  if ((m[1] == 0x7E || m[1] == 0x7F) && m[3] == 0x08 && (m[4] == 0x08 || m[4] == 0x09)) {
    // Scale/octave tuning of the MIDI tuning standard: a channel bitmap
    // (ff gg hh: channels 14-15, 7-13, 0-6), then 12 note classes of one
    // byte (cents + 64) or of two (14 bits, 8192 = none, 100 cents a side).
    const bool two = m[4] == 0x09;
    if (length < 8 + (two ? 24 : 12)) return 0;
    const uint32_t map = (uint32_t{m[5] & 3u} << 14) | (uint32_t{m[6] & 0x7Fu} << 7) | (m[7] & 0x7Fu);
    for (int ch = 0; ch < 16; ++ch) {
      if (!(map & (1u << ch))) continue;
      for (int note = 0; note < 12; ++note) {
        int cents;
        if (two) {
          const int v = ((m[8 + 2 * note] & 0x7F) << 7) | (m[9 + 2 * note] & 0x7F);
          cents = static_cast<int>(std::lround((v - 8192) * 100.0 / 8192.0));
        } else {
          cents = (m[8 + note] & 0x7F) - 64;
        }
        MidiEvent e = channel_event(ME_SCALE_TUNING, ch + 16 * song_reader.current_port, note);
        e.b = static_cast<uint8_t>(std::clamp(cents, -64, 63) + 64);
        e.time = time;
        event_list_insert(e);
        ++count;
      }
    }
    return count;
  }
  if (length == 11 && gs_message(m, 0x42) && m[5] == 0x40 && m[6] >= 0x10 && m[6] <= 0x1F) {
    const int channel = gs_part_channel(m[6] & 0x0F);
    insert_part_event(ME_TONE_BANK_MSB, channel, m[8], time);
    insert_part_event(ME_TONE_BANK_LSB, channel, 1, time);
    insert_part_event(ME_PROGRAM, channel, m[9], time);
    return 3;
  }
  return 0;
}
