/*
 * Tallies which programs and drum notes a song uses and prints the list as text when it ends.
 * Everything arrives through list_control: a play start clears the tables, each MIDI event updates
 * its channel's record or counts a note under that record's current bank and program, and a play
 * end prints the result. The tables are shared static state, so they describe one song at a time,
 * and a program change affects only the notes that follow it.
 */
#include "output/list_mode.h"

#include <cstdio>

#include "common/messages.h"
#include "common/commands.h"
#include "output/play_mode.h"
#include "readers/midi_event.h"
#include "readers/song_info.h"
#include "readers/system_mode.h"

// When set, this replaces the plain store of the program number, so the callee must write the
// program into the record itself.
void (*list_program_change)(int channel, int program, ListChannel* record) = nullptr;

namespace {

ListUsage usage;
bool song_started = false;  // nothing to report before the first song

bool in_table(int32_t i) { return i >= 0 && i <= 127; }

void clear_channels() {
  for (ListChannel& c : usage.channels) c = ListChannel{};
}

void start_song() {
  for (int b = 0; b < 128; ++b)
    for (int p = 0; p < 128; ++p) {
      // -1 marks an entry as unused, since 0 is a valid time for a first note.
      usage.tone_first[b][p] = usage.drum_first[b][p] = -1;
      usage.tone_count[b][p] = usage.drum_count[b][p] = 0;
    }
  clear_channels();
  select_system_mode(SYSTEM_MODE_DEFAULT);
  song_started = true;
}

void count_note(int64_t first[128][128], int32_t count[128][128], int32_t bank, int32_t index,
                int64_t time) {
  // A channel without a program (the default instrument's -1) is not listed.
  if (!in_table(bank) || !in_table(index)) return;
  // Later notes leave the time alone, so it stays that of the first note counted.
  if (first[bank][index] == -1) first[bank][index] = time;
  count[bank][index]++;
}

int handle_event(const MidiEvent& e) {
  // The mask keeps the index within 32 channels; channel 33 shares the record of channel 1.
  int ch = e.channel & 31;
  ListChannel& c = usage.channels[ch];
  switch (e.type) {
    case ME_NOTEON:
      // A note-on with velocity 0 is a note-off in MIDI and must not be counted.
      if (e.b == 0) break;
      // Drum channels are counted by the note's key, the others by the channel's program.
      if (is_drum_channel(ch))
        count_note(usage.drum_first, usage.drum_count, c.bank, e.a & 127, e.time);
      else
        count_note(usage.tone_first, usage.tone_count, c.bank, c.program, e.time);
      break;
    case ME_PROGRAM:
      if (list_program_change)
        list_program_change(ch, e.a & 127, &c);
      else
        c.program = e.a & 127;
      break;
    case ME_TONE_BANK_MSB:
      c.bank_msb = e.a & 127;
      break;
    case ME_TONE_BANK_LSB:
      c.bank_lsb = e.a & 127;
      break;
    case ME_RESET:
      // Only the channel records start over here; notes counted before the reset stay in the
      // report.
      select_system_mode(e.a);
      clear_channels();
      break;
    case ME_EOT:
      return CMD_TUNE_END;
    default:
      break;
  }
  return 0;
}

void time_text(char* out, size_t size, int64_t sample) {
  // A rate that is not positive is replaced by 1, which avoids a division by zero.
  int rate = list_play_mode.rate > 0 ? list_play_mode.rate : 1;
  // Rounds to the nearest second: at 32000, sample 48000 is 1.5 seconds and prints as 0:02.
  const int64_t seconds = static_cast<int64_t>(static_cast<double>(sample) / rate + 0.5);
  std::snprintf(out, size, "%lld:%02d", static_cast<long long>(seconds / 60),
                static_cast<int>(seconds % 60));
}

void report(const char* name) {
  if (!song_started) return;
  // Without a name the current song's file name is used, or an empty one if there is no current
  // song.
  if (!name) {
    const SongInfo* info = current_song_info();
    name = info ? info->filename.c_str() : "";
  }
  ctl_message(MSG_TEXT, LEVEL_NORMAL, "==== %s ====", name);
  char when[32];
  for (int b = 0; b < 128; ++b)
    for (int p = 0; p < 128; ++p) {
      if (usage.tone_first[b][p] == -1) continue;
      time_text(when, sizeof when, usage.tone_first[b][p]);
      ctl_message(MSG_TEXT, LEVEL_NORMAL, "Tonebank %d %d (start at %s, %d times note on)", b, p,
                  when, usage.tone_count[b][p]);
    }
  for (int b = 0; b < 128; ++b)
    for (int n = 0; n < 128; ++n) {
      if (usage.drum_first[b][n] == -1) continue;
      time_text(when, sizeof when, usage.drum_first[b][n]);
      ctl_message(MSG_TEXT, LEVEL_NORMAL, "Drumset %d %d (start at %s, %d times note on)", b, n,
                  when, usage.drum_count[b][n]);
    }
}

int list_open() {
  // No descriptor is opened; the number is only stored, which is why list_close resets it without
  // closing anything.
  list_play_mode.fd = 0;
  return 0;
}

int list_close() {
  list_play_mode.fd = -1;
  return 0;
}

int list_control(int request, void* argument) {
  switch (request) {
    case REQ_MIDI_EVENT:
      // The result is passed on, so the caller sees CMD_TUNE_END at the end of the track; a null
      // event counts as handled.
      return argument ? handle_event(*static_cast<const MidiEvent*>(argument)) : 0;
    case REQ_PLAY_START:
      start_song();
      return 0;
    case REQ_DISCARD:
      return 0;
    case REQ_PLAY_END:
      report(static_cast<const char*>(argument));
      return 0;
    default:
      return -1;
  }
}

}  // namespace

// The reference is to the live tables, whose contents are wiped at the next play start.
const ListUsage& list_mode_usage() { return usage; }

PlayMode list_play_mode{32000,
                        0,
                        MODE_MIDI,
                        -1,
                        {0, 0, 0, 0, 0},
                        "List MIDI event",
                        'l',
                        "-",
                        list_open,
                        list_close,
                        nullptr,
                        list_control,
                        {}};
