/*
 * Turns the event list gathered by a song reader into the array the engine plays, changing tick
 * times into output samples. final_pass first has remap_channels fold the channels onto 0..31,
 * then walks the list once, simulating banks, programs and maps in Bookkeeping so that the
 * instruments used by notes are requested for loading. The same walk drops events, cuts the
 * silence before the first note and adds up sample time at the rate samples_per_tick gives,
 * renewed at tempo events. The steps share song_reader and midi_system, and insert_beat_markers
 * has to run before final_pass, which releases the list.
 */
#include "readers/final_pass.h"

#include <cmath>
#include <limits>

#include "common/messages.h"
#include "common/settings.h"
#include "instruments/tonebank.h"
#include "readers/event_list.h"
#include "readers/song_hooks.h"
#include "readers/song_info.h"
#include "readers/system_mode.h"
#include "wrd/wrd_tracer.h"

namespace {

// Bank, program and map tracking of one channel while the song is simulated.
struct ChannelTrack {
  uint8_t bank = 0;
  // Signed, because -1 marks a melodic channel whose notes request no instrument and whose program
  // changes are dropped.
  int32_t program = 0;
  uint8_t bank_msb = 0;
  uint8_t bank_lsb = 0;
  uint8_t map = INST_NO_MAP;
};

// Lives for one final_pass call, so the warned flags start clear and an undefined bank is reported
// once per song, separately for tones and drums.
struct Bookkeeping {
  ChannelTrack channels[32];
  bool tone_warned[128] = {};
  bool drum_warned[128] = {};
  // Collects across ME_WRD events until wrd meets one that ends the argument list.
  std::vector<int32_t> wrd_arguments;
  int32_t rate = 0;

  void warn_tone(int bank) {
    if (tone_warned[bank & 127]) return;
    tone_warned[bank & 127] = true;
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Tone bank %d is undefined", bank);
  }
  void warn_drum(int bank) {
    if (drum_warned[bank & 127]) return;
    drum_warned[bank & 127] = true;
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Drum set %d is undefined", bank);
  }

  // A forced bank wins over the default one, and a bank that find_bank does not know becomes 0.
  // Drum channels start at set 0 whatever the settings say.
  int initial_bank(int channel, bool warn) {
    if (is_drum_channel(channel)) return 0;
    int bank = settings.forced_tone_bank >= 0 ? settings.forced_tone_bank
                                              : settings.default_tone_bank;
    if (!find_bank(0, bank)) {
      if (warn) warn_tone(bank);
      bank = 0;
    }
    return bank;
  }

  // Leaves the map alone, so a caller has to set it as well: reset does so just before, final_pass
  // in a loop of its own.
  void reset_channel(int channel, bool warn) {
    ChannelTrack& t = channels[channel];
    t.bank = static_cast<uint8_t>(initial_bank(channel, warn));
    t.bank_msb = 0;
    t.bank_lsb = 0;
    if (midi_system.system_mode == SYSTEM_MODE_XG && (channel == 9 || channel == 25))
      t.bank_msb = 127;
    t.program = settings.default_program[channel];
  }

  // Finds the element a note will sound with and marks it for loading. On a drum channel the bank
  // is the drum set and the note takes the place of the program, so a program of -1 matters only
  // to melodic channels.
  void note_on(int channel, int note) {
    ChannelTrack& t = channels[channel];
    const bool drum = is_drum_channel(channel);
    if (!drum && t.program == -1) return;
    int bank = t.bank;
    int program = drum ? note : t.program;
    // The map may replace both numbers, so the bank is checked only after this call.
    apply_map(t.map, &bank, &program);
    if (!find_bank(drum, bank)) {
      if (drum)
        warn_drum(bank);
      else
        warn_tone(bank);
      bank = 0;
    }
    // The element is loaded before play unless it already holds something.
    ToneBankElement* element = find_element(drum, bank, program);
    // An element that already holds an instrument or a request is left as it is, so repeated notes
    // cost nothing more.
    if (element && element->loaded == nullptr) element->loaded = LOAD_REQUESTED;
  }

  // Returns false when the event is dropped.
  bool program_change(int channel, int program) {
    // In GS mode the bank LSB selects the map and the MSB is the bank; in XG mode the MSB selects
    // the kind of voice and the LSB is the bank. For example, XG with MSB 0, LSB 5 and program 10
    // gives the normal map, bank 5, program 10, while MSB 127 with program 16 gives drum set 16.
    ChannelTrack& t = channels[channel];
    int new_bank = t.bank_msb;
    switch (midi_system.system_mode) {
      case SYSTEM_MODE_GS: {
        const bool drum = is_drum_channel(channel);
        switch (t.bank_lsb) {
          // LSB 0 keeps the map chosen earlier.
          case 0: break;
          case 1:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(GS ch=%d SC-55 MAP)", channel);
            t.map = drum ? SC_55_DRUM_MAP : SC_55_TONE_MAP;
            break;
          case 2:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(GS ch=%d SC-88 MAP)", channel);
            t.map = drum ? SC_88_DRUM_MAP : SC_88_TONE_MAP;
            break;
          case 3:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(GS ch=%d SC-88Pro MAP)", channel);
            t.map = drum ? SC_88PRO_DRUM_MAP : SC_88PRO_TONE_MAP;
            break;
          default:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(GS: ch=%d Strange bank LSB %d)", channel,
                        t.bank_lsb);
            break;
        }
        new_bank = t.bank_msb;
        break;
      }
      case SYSTEM_MODE_XG:
        switch (t.bank_msb) {
          case 64:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(XG ch=%d SFX voice)", channel);
            set_channel_drum(channel, 0);
            t.map = XG_SFX64_MAP;
            break;
          case 0:
            // Here the channel stays a drum part with its drum map; any other MSB 0 makes it
            // melodic.
            if (channel == 9 && t.bank_lsb == 127 && t.map == XG_DRUM_MAP) {
              ctl_message(MSG_WARNING, LEVEL_NORMAL,
                          "Warning: XG bank 0/127 is found. It may be not correctly played.");
            } else {
              ctl_message(MSG_INFO, LEVEL_DEBUG, "(XG ch=%d Normal voice)", channel);
              set_channel_drum(channel, 0);
              t.map = XG_NORMAL_MAP;
            }
            break;
          case 126:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(XG ch=%d SFX kit)", channel);
            set_channel_drum(channel, 1);
            t.map = XG_SFX126_MAP;
            break;
          case 127:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(XG ch=%d Drum kit)", channel);
            set_channel_drum(channel, 1);
            t.map = XG_DRUM_MAP;
            break;
          default:
            ctl_message(MSG_INFO, LEVEL_DEBUG, "(XG: ch=%d Strange bank MSB %d)", channel,
                        t.bank_msb);
            break;
        }
        new_bank = t.bank_lsb;
        break;
      default:
        new_bank = t.bank_msb;
        break;
    }
    program &= 0x7F;
    // Asked only after the switch, because the XG cases may just have changed the channel between
    // drum and melodic.
    if (!is_drum_channel(channel)) {
      if (settings.forced_tone_bank >= 0) new_bank = settings.forced_tone_bank & 0x7F;
      // A channel whose default program is -1 ignores program changes.
      if (t.program == -1) return false;
      t.bank = static_cast<uint8_t>(new_bank & 0x7F);
    } else {
      t.bank = static_cast<uint8_t>(program);  // the program names the drum set
    }
    t.program = program;
    return true;
  }

  void reset(int mode, int64_t sample_time) {
    // Has to come first: the maps below and reset_channel both depend on the new system mode.
    select_system_mode(mode);
    // Rounded to the nearest second, halves upward: 66150 samples at 44100 Hz show as 2.
    const long seconds = rate > 0 ? std::lround(static_cast<double>(sample_time) / rate) : 0;
    ctl_message(MSG_INFO, LEVEL_NOISY, "MIDI reset at %d sec", static_cast<int>(seconds));
    for (int ch = 0; ch < 32; ++ch) {
      ChannelTrack& t = channels[ch];
      if (midi_system.system_mode == SYSTEM_MODE_XG)
        t.map = (ch == 9 || ch == 25 || is_drum_channel(ch)) ? XG_DRUM_MAP : XG_NORMAL_MAP;
      else
        t.map = INST_NO_MAP;
      reset_channel(ch, false);
    }
  }

  // Each event brings one 16-bit argument, low byte in a. Channel 55 only adds its argument; any
  // other channel ends the list, and the three known ones pass it on. Two events on 55 followed by
  // one on 21 call apply with command 59 and three arguments.
  void wrd(const MidiEvent& e) {
    if (!song_reader.wrd_present) return;
    wrd_arguments.push_back(e.a | (e.b << 8));
    if (e.channel == 55) return;
    int command = -1;
    switch (e.channel) {
      case 21: command = 59; break;
      case 28: command = 60; break;
      case 27: command = 27; break;
      default: break;
    }
    if (command >= 0 && wrd_tracer && wrd_tracer->opened && wrd_tracer->apply)
      wrd_tracer->apply(command, static_cast<int>(wrd_arguments.size()), wrd_arguments.data());
    // Cleared even when nothing was called, so arguments never leak into the next command.
    wrd_arguments.clear();
  }
};

bool is_dropped_when_empty(int type) { return is_text_event(type) && type != ME_GSLCD; }

}  // namespace

void insert_beat_markers(int32_t divisions) {
  EventList& list = song_reader.list;
  // Read before any marker goes in, so the song's own last event sets the limit. With 480
  // divisions and a last event at 1000, markers fall at 0, 480 and 960.
  const int64_t last = list.last_time();
  begin_track(0, true);
  if (last <= 0 || list.overflow() || divisions <= 0) return;
  for (int64_t k = 0; k * divisions < last || k == 0; ++k) {
    MidiEvent e;
    e.time = k * divisions;
    e.type = ME_NOTE_STEP;
    // The beat number is split over two bytes, so beat 300 is a = 44, b = 1, and the count wraps
    // after 65535.
    e.a = static_cast<uint8_t>(k & 0xFF);
    e.b = static_cast<uint8_t>((k >> 8) & 0xFF);
    if (!list.insert(e)) break;
  }
}

int remap_channels(int16_t map[256]) {
  EventList& list = song_reader.list;
  for (int i = 0; i < 256; ++i) map[i] = -1;
  int highest = -1;
  for (int32_t n = list.next(list.head()); n != -1; n = list.next(n)) {
    const EventList::TickEvent& e = list.node(n).event;
    // Other events keep data in the channel byte, which must not be renumbered.
    if (!is_channel_event(e.type)) continue;
    if (e.channel > highest) highest = e.channel;
    // Channels below 16 are claimed in this first walk, so no higher channel can take one that is
    // used only later in the song.
    if (e.channel < 16) map[e.channel] = e.channel;
  }
  if (highest > 15) {
    highest = -1;
    for (int32_t n = list.next(list.head()); n != -1; n = list.next(n)) {
      EventList::TickEvent& e = list.node(n).event;
      if (!is_channel_event(e.type)) continue;
      const int c = e.channel;
      if (map[c] < 0) {
        // Tries the same channel on port 0, then on port 1, stopping below the channel itself.
        // Channel 16 moves to 0 if that is unused and otherwise stays; channel 34 tries 2, then
        // 18, and shares 2 when both are taken.
        for (int candidate = c & 15; candidate < c && candidate <= 31; candidate += 16) {
          if (map[candidate] < 0) {
            ctl_message(MSG_INFO, LEVEL_VERBOSE, "channel %d => %d", c, candidate);
            map[c] = static_cast<int16_t>(candidate);
            // Marks the target as taken for the channels that follow.
            map[candidate] = static_cast<int16_t>(candidate);
            break;
          }
        }
      }
      if (map[c] < 0) {
        if (c < 32) {
          map[c] = static_cast<int16_t>(c);
        } else {
          map[c] = static_cast<int16_t>(c & 31);
          ctl_message(MSG_WARNING, LEVEL_VERBOSE, "channel %d => %d (mixed)", c, c & 31);
        }
      }
      e.channel = static_cast<uint8_t>(map[c]);
      if (e.channel > highest) highest = e.channel;
    }
  }
  if (highest < 0) highest = 0;
  if (song_reader.info) song_reader.info->max_channel = highest;
  return highest;
}

// The tempo is in microseconds per quarter note. At 44100 Hz, tempo 500000 and 480 divisions a
// tick is 45.9375 samples, returned as 3010560. Arguments that are zero or negative give 0, and
// huge results are capped to fit 64 bits.
int64_t samples_per_tick(int32_t rate, int64_t tempo, int32_t divisions) {
  if (divisions <= 0 || rate <= 0 || tempo <= 0) return 0;
  // rate x tempo x 0.065536 / divisions, exactly, truncated.
  __int128 product = static_cast<__int128>(rate) * tempo * 65536;
  __int128 st = product / (static_cast<__int128>(1000000) * divisions);
  const __int128 limit = std::numeric_limits<int64_t>::max() / 2;
  return static_cast<int64_t>(st > limit ? limit : st);
}

namespace {
void report_samples_per_tick(int64_t st) {
  const int64_t whole = st >> 16;
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Samples per delta-t: %d (correction %d)",
              static_cast<int>(whole > std::numeric_limits<int>::max()
                                   ? std::numeric_limits<int>::max()
                                   : whole),
              static_cast<int>(st & 0xFFFF));
}
}  // namespace

bool final_pass(int32_t divisions, int32_t rate, SongEvents* song) {
  EventList& list = song_reader.list;
  SongInfo* info = song_reader.info;
  song->events.clear();
  song->total_samples = 0;
  // A list without a head is set up first, so an empty song still yields its ME_EOT.
  if (list.head() < 0) list.reset();

  int16_t map[256];
  remap_channels(map);

  if (info) {
    midi_system.drum_channel_set = info->drum_channels;
    midi_system.drum_fixed_set = info->drum_channel_mask;
  }
  // A channel moved down from port 1 takes its drum or melodic state along, as when 25 becomes 9,
  // unless the target is in the fixed set.
  for (int c = 16; c < 32; ++c) {
    const int m = map[c];
    if (m < 0 || m == c) continue;
    if (channel_in(midi_system.drum_fixed_set, m)) continue;
    if (is_drum_channel(c))
      midi_system.drum_channel_set |= 1u << m;
    else
      midi_system.drum_channel_set &= ~(1u << m);
  }

  Bookkeeping books;
  books.rate = rate;
  for (int ch = 0; ch < 32; ++ch) books.reset_channel(ch, true);

  // 500000 microseconds per quarter, 120 beats a minute, holds until the first ME_TEMPO.
  int64_t st = samples_per_tick(rate, 500000, divisions);
  report_samples_per_tick(st);

  song->events.reserve(static_cast<size_t>(list.count()) + 1);

  select_system_mode(SYSTEM_MODE_DEFAULT);
  for (int ch = 0; ch < 32; ++ch) books.channels[ch].map = static_cast<uint8_t>(xg_default_map(ch));

  int64_t sample_time = 0;
  int64_t previous_tick = 0;
  uint64_t fraction = 0;
  // 2 while nothing audible or shown has come, 1 when the current event ends the lead-in, 0 once
  // time runs. Until it is 0, events pass at sample 0.
  int lead_in = 2;
  const bool tracing = ctl && ctl->tracing;

  for (int32_t n = list.head(); n != -1; n = list.next(n)) {
    EventList::TickEvent& node = list.node(n).event;
    // Only channel events may be folded or silenced. Tempo 500000 has 32 in its channel byte, and
    // masking that would turn it into 499968.
    if (is_channel_event(node.type)) {
      if (node.channel > 31) node.channel &= 31;
      if (channel_in(settings.quiet_channels, node.channel)) continue;
    }
    MidiEvent e = node;
    if (e.type == ME_NONE) continue;
    switch (e.type) {
      case ME_NOTEON: books.note_on(e.channel, e.a); break;
      case ME_PROGRAM:
        if (!books.program_change(e.channel, e.a)) continue;
        break;
      case ME_TONE_BANK_MSB: books.channels[e.channel].bank_msb = e.a & 0x7F; break;
      case ME_TONE_BANK_LSB: books.channels[e.channel].bank_lsb = e.a & 0x7F; break;
      case ME_DRUMPART: set_channel_drum(e.channel, e.a != 0); break;
      case ME_WRD: books.wrd(e); break;
      default: break;
    }
    if (is_dropped_when_empty(e.type) && event_text_index(e) == 0) continue;

    // A song that starts at a given time keeps the silence before its
    // first note from there on.
    if (lead_in != 0 && song_reader.start_time >= 0 && e.time >= song_reader.start_time) {
      lead_in = 0;
      previous_tick = song_reader.start_time;
    }
    if (e.type == ME_NOTEON && lead_in != 0) lead_in = 1;
    if (tracing && is_dropped_when_empty(e.type) && lead_in != 0) lead_in = 1;
    if (e.type == ME_WRD && song_reader.wrd_present && lead_in == 2) lead_in = 1;
    if (e.type == ME_SHERRY && lead_in == 2) lead_in = 1;
    if (e.type == ME_NOTE_STEP && lead_in == 2) continue;

    // Skipped events leave previous_tick alone, so this delta also covers the time they stood for.
    const int64_t delta = e.time - previous_tick;
    if (delta == 0 || lead_in != 0) {
      if (lead_in == 1) lead_in = 0;
    } else {
      // Whole samples and 65536ths are summed apart so that nothing is lost to rounding. At
      // 45.9375 samples a tick, the first tick gives 45 and leaves 61440; the second adds 45 plus
      // a carry of 1, reaching 91.
      __int128 t = static_cast<__int128>(sample_time) + static_cast<__int128>(delta) * (st >> 16);
      fraction += static_cast<uint64_t>(delta) * static_cast<uint64_t>(st & 0xFFFF);
      if (fraction >= 65536) {
        t += fraction >> 16;
        fraction &= 0xFFFF;
      }
      if (t > MAX_EVENT_TIME) {
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "Overflow the sample counter");
        song->events.clear();
        list.release();
        return false;
      }
      sample_time = static_cast<int64_t>(t);
    }

    // Applied after the event's own time is known, so the ticks leading up to it still count at
    // the old tempo.
    if (e.type == ME_TEMPO) {
      st = samples_per_tick(rate, event_tempo(e), divisions);
      report_samples_per_tick(st);
    } else if (e.type == ME_RESET) {
      books.reset(e.a, sample_time);
    }

    previous_tick = e.time;
    e.time = sample_time;
    song->events.push_back(e);
  }

  // The end falls at the time of the last event kept.
  MidiEvent end;
  end.time = sample_time;
  end.type = ME_EOT;
  song->events.push_back(end);
  song->total_samples = sample_time;
  list.release();
  return true;
}
