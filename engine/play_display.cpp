// The display side of playing: the time, notes, programs and channel
// states sent to the interface.
#include "engine/playback.h"

#include "common/messages.h"
#include "common/plain_interface.h"
#include "common/trace_queue.h"
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/instrument_access.h"
#include "engine/playback_internal.h"
#include "engine/voice.h"
#include "readers/song_info.h"

// Turns engine state into display events for the interface. Positions become whole seconds through
// position_seconds, and show_time sends them when the second or the voice count has changed.
// send_display, like the note and program senders, drops events while engine.skipping is set, so a
// seek that applies many events silently does not send them one by one. A caller that wants the
// screen complete afterwards runs send_all_channel_states, which sends one channel after another.
int32_t position_seconds(int64_t position) {
  double rate = engine.output.rate * engine.time_ratio;
  // A zero rate or ratio answers 0 here, before the division. At 44100 and a ratio of 2.0 the
  // divisor is 88200, so position 132300 gives 1.5, cut to 1.
  if (rate <= 0.0) return 0;
  return static_cast<int32_t>(position / rate);
}

void show_time() {
  int32_t seconds = position_seconds(engine.current_sample);
  int32_t in_use = voices_in_use(engine);
  // The render loop calls this after a full buffer, so an unchanged second and voice count send
  // nothing.
  if (seconds == engine.shown_seconds && in_use == engine.shown_voices) return;
  engine.shown_seconds = seconds;
  engine.shown_voices = in_use;
  send_display(engine, DISP_CURRENT_TIME, true, seconds, in_use);
}

// Passes by the skipping test and the trace queue, and leaves shown_seconds as it was.
void show_time_after_seek(int64_t position) {
  ctl_notify(DISP_CURRENT_TIME, position_seconds(position), 0);
  ctl_notify(DISP_REFRESH);
}

void show_pause(int paused, int64_t position) {
  ctl_notify(DISP_PAUSE, paused, position_seconds(position));
}

void send_display(const Engine& engine, int32_t type, bool traced, intptr_t value1,
                  intptr_t value2) {
  if (engine.skipping) return;
  DisplayEvent e{type, value1, value2, 0, 0};
  if (traced)
    display_event(e);
  else
    ctl_notify(e);
}

void send_note_display(const Engine& engine, int v) {
  if (engine.skipping || v < 0 || v >= MAX_VOICES) return;
  const Voice& voice = engine.voice_table.voices[v];
  display_event(DisplayEvent{DISP_NOTE, voice.status, voice.channel, voice.note, voice.velocity});
}

void send_program_display(const Engine& engine, int channel) {
  if (engine.skipping) return;
  // The mask keeps the index inside the 32 channels; the event still carries the number as given.
  const Channel& c = engine.channels[channel & 31];
  DisplayEvent e{DISP_PROGRAM, channel, c.program,
                 display_text_value(channel_instrument_name(engine, channel)), 0};
  if (is_module(current_song_info())) {
    e.value2 = c.special_sample;
    e.value4 = PROGRAM_TRACKER_SAMPLE;
  } else {
    // One byte each: bank 8, LSB 1 and MSB 121 pack to 0x790108. The font bits are or-ed in on top
    // when a melodic channel's program has a font preset.
    e.value4 = (c.bank & 0xFF) | ((c.bank_lsb & 0xFF) << 8) | ((c.bank_msb & 0xFF) << 16);
    int font_bank = 0, font_preset = 0;
    if (!is_drum_channel(channel) &&
        program_font_preset(c.map_id, c.bank, c.program, &font_bank, &font_preset))
      e.value4 |= program_font_bits(font_bank, font_preset);
  }
  display_event(e);
}

void send_channel_state(const Engine& engine, int channel) {
  const Channel& c = engine.channels[channel & 31];
  send_display(engine, DISP_DRUM_PART, true, channel, is_drum_channel(channel) ? 1 : 0);
  send_display(engine, DISP_VOLUME, true, channel, c.volume);
  send_display(engine, DISP_EXPRESSION, true, channel, c.expression);
  send_display(engine, DISP_PANNING, true, channel, c.panning);
  send_display(engine, DISP_SUSTAIN, true, channel, c.sustain);
  send_display(engine, DISP_MOD_WHEEL, true, channel, c.modulation);
  send_display(engine, DISP_PITCH_BEND, true, channel, c.pitch_bend);
  send_program_display(engine, channel);
  send_display(engine, DISP_CHORUS_LEVEL, true, channel, displayed_chorus(engine, channel));
  send_display(engine, DISP_REVERB_LEVEL, true, channel, displayed_reverb(engine, channel));
}

void send_all_channel_states(const Engine& engine) {
  // The upper 16 channels only for a song that uses them: a screen gives
  // them rows when it sees one of them.
  const SongInfo* info = current_song_info();
  const int last = info && info->max_channel >= 16 ? 31 : 15;
  for (int ch = 0; ch <= last; ++ch) send_channel_state(engine, ch);
}
