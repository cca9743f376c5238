// The render loop: time advanced from event to event, full buffers handed
// to the audio queue, seeks, and the end of a song with its tails.
#include "engine/playback.h"

#include <cstring>

#include "common/messages.h"
#include "common/plain_interface.h"
#include "common/process_state.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "common/trace_queue.h"
#include "engine/channel.h"
#include "engine/effects_reverb.h"
#include "engine/engine_state.h"
#include "engine/mixer.h"
#include "engine/playback_internal.h"
#include "engine/voice.h"
#include "output/audio_queue.h"
#include "output/play_mode.h"
#include "readers/midi_event.h"
#include "readers/song_loader.h"

namespace {

int frame_values() { return engine.output.channels; }

// The early end: with every voice silent, the song ends when only events
// that cannot sound remain before its end.
int early_end_scan() {
  if (voices_in_use(engine) != 0 || !engine.end_scan_armed || !engine.song.events) return 0;
  int32_t from = engine.song.index_of(engine.current_event);
  if (from < 0) return 0;
  // Looks at 32 events at most, the current one included; if no ME_EOT turns up there, the scan is
  // tried again after the next full buffer.
  for (int32_t d = 0; d < 32 && from + d < engine.song.count; ++d) {
    uint8_t type = engine.song.events[from + d].type;
    if (type == ME_NOTEON || type == ME_WRD || type == ME_SHERRY || type == ME_LAST) return 0;
    if (type == ME_EOT) {
      if (d > 0) ctl_message(MSG_INFO, LEVEL_VERBOSE, "Last %d MIDI events are ignored", d);
      return finish_song();
    }
  }
  return 0;
}

void adjust_quality() {
  if (!mode_has(MODE_REALTIME)) return;
  bool toggle = settings.no_4point_interpolation;
  int32_t capacity = audio_queue_capacity_samples();
  if ((audio_queue.filling != 0) || capacity <= 0) {
    engine.reduce_quality = toggle;
    return;
  }
  double fill = static_cast<double>(audio_queue_queued_samples() + audio_queue_soft_samples()) /
                capacity * 100.0;
  // Below 99 percent the cheaper linear interpolation is used whatever the setting; from there on
  // the setting decides.
  engine.reduce_quality = fill < 99.0 ? true : toggle;
}

}  // namespace

void wrd_signal(int32_t command, int32_t argument) {
  if (engine_hooks.wrd_command) engine_hooks.wrd_command(command, argument);
}

// Steps shared by the start of a song, every seek and a speed change.
void start_sequence(int64_t p) {
  // finish_song compares this count to notice a seek made while it was rendering.
  ++engine.sequence_starts;
  trace_flush();
  engine.current_event = nullptr;
  if (engine.current_sample > p) engine.current_sample = 0;
  select_default_system_mode();
  reset_channels(engine, false);
  // Frames mixed but not yet queued belong to the old place and are dropped.
  engine.buffered_count = 0;
  engine.write_pos = engine.mix_buffer;
  engine.song.next = 0;
  engine.current_event = engine.song.events;
  engine.tempo = 500000;
  // A forward seek also starts at the first event, because the channel state at p depends on the
  // events before it. For p = 0 nothing is applied.
  if (p != 0) skip_to(p);
  for (Channel& c : engine.channels) c.last_sound_time = engine.current_sample;
  ctl_notify(DISP_RESET);
  trace_set_offset(p);
}

int64_t scaled_event_time(const MidiEvent& e) {
  // Adding 0.5 rounds to the nearest frame: time 1001 at ratio 1.5 is 1501.5, and with 0.5 more it
  // gives 1502.
  double t = e.time * engine.time_ratio + 0.5;
  // The flag limits the message and the failure count to one per song; play_song clears it at the
  // start.
  if (t >= static_cast<double>(MAX_POSITION) && !engine.position_limit_reported) {
    engine.position_limit_reported = true;
    process_state.songs_failed++;
    int64_t seconds = engine.output.rate > 0 ? MAX_POSITION / engine.output.rate : 0;
    ctl_message(MSG_ERROR, LEVEL_NORMAL,
                "%s: the song plays longer than %lld:%02d:%02d at this rate and speed; it stops there",
                escaped_name(engine.song.name ? engine.song.name : "").c_str(),
                static_cast<long long>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  }
  return clamp_position_of(t);
}

int play_event(MidiEvent* event) {
  // Events for a MIDI output are passed on without rendering up to their time.
  if (mode_has(MODE_MIDI)) return control_output(REQ_MIDI_EVENT, event);
  if (!mode_has(MODE_PCM)) return 0;
  engine.current_event = event;
  int64_t t = scaled_event_time(*event);
  if (ctl->verbosity > 3)
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Midi Event %lld: %s %d %d %d", static_cast<long long>(t),
                event_type_name(event->type), event->channel, event->a, event->b);
  if (engine.current_sample < t) {
    int r = render_samples(t - engine.current_sample);
    ctl_notify(DISP_REFRESH);
    // The seek has already set song.next, so this event is dropped and the loop in play_song goes
    // on from there.
    if (r == CMD_JUMP) {
      show_time();
      return 0;
    }
    if (r != 0) return r;
  }
  int r = dispatch_event(engine, *event);
  // The end of the song was sought away from: play on from there.
  if (r == CMD_JUMP) {
    show_time();
    return 0;
  }
  return r;
}

int render_samples(int64_t count) {
  if (count == 0) {
    if (engine.buffered_count > 0) {
      ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "output data (%d)", engine.buffered_count);
      if (audio_queue_add(engine.mix_buffer, engine.buffered_count) == -1) return CMD_ERROR;
    }
    engine.write_pos = engine.mix_buffer;
    engine.buffered_count = 0;
    return 0;
  }

  int bits = settings.buffer_bits < 0 ? 0 : (settings.buffer_bits > 12 ? 12 : settings.buffer_bits);
  const int32_t full = int32_t{1} << bits;
  // With 2048 frames per buffer, 500 buffered and 4000 asked for, the first pass renders 1548 and
  // the second 2048; the last 404 wait in the buffer for the next call.
  while (count + engine.buffered_count >= full) {
    int r = poll_commands();
    // A command ends the call before the asked frames are done, so a caller must not assume that
    // they were rendered.
    if (r != 0) return r;
    const int32_t n = full - engine.buffered_count;
    render_block(n);
    count -= n;
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "output data (%d)", full);
    adjust_quality();
    if (settings.reduce_voice_threshold != 0 && mode_has(MODE_REALTIME) && !(audio_queue.filling != 0) &&
        audio_queue_capacity_samples() > 0)
      control_polyphony(engine);
    if (audio_queue_add(engine.mix_buffer, full) == -1) return CMD_ERROR;
    engine.write_pos = engine.mix_buffer;
    engine.buffered_count = 0;
    // While ME_EOT is the current event and its tail plays out, the shown time stands still.
    if (!engine.current_event || engine.current_event->type != ME_EOT) show_time();
    if (process_state.break_count.load() != 0) return CMD_QUIT;
    r = early_end_scan();
    if (r != 0) return r;
  }
  if (count > 0) {
    // Less than a full buffer is left.
    const int32_t n = static_cast<int32_t>(count);
    render_block(n);
    engine.buffered_count += n;
    engine.write_pos += n * frame_values();
  }
  return 0;
}

void render_block(int32_t n) {
  if (engine.pcm_mode == 0) {
    mix_block(engine, n);
    return;
  }
  read_pcm_block(n);
}

void seek_to(int64_t position, int32_t command) {
  trace_flush();
  engine.current_event = nullptr;
  start_sequence(position);
  // The screens cleared their channel columns; the state reached by the
  // events passed over fills them again.
  send_all_channel_states(engine);
  if (command == CMD_FORWARD || command == CMD_BACKWARD || command == CMD_JUMP ||
      command == CMD_RESTART)
    show_time_after_seek(position);
}

void skip_to(int64_t p) {
  engine.skipping = true;
  wrd_signal(61, 32767);
  for (int32_t i = engine.song.next; i < engine.song.count; ++i) {
    const MidiEvent& e = engine.song.events[i];
    const int64_t t = scaled_event_time(e);
    // An event exactly at p is not applied here but left as the next one to play, so a note
    // starting there is heard.
    if (p <= t) {
      wrd_signal(62, 32767);
      engine.song.next = i;
      engine.current_event = &engine.song.events[i];
      engine.current_sample = p;
      engine.skipping = false;
      return;
    }
    // A target beyond the end lands on ME_EOT at that event's own time, not at p.
    if (e.type == ME_EOT) {
      engine.song.next = i;
      engine.current_event = &engine.song.events[i];
      engine.current_sample = t;
      engine.skipping = false;
      return;
    }
    apply_event_silently(engine, e);
  }
  engine.skipping = false;
  engine.current_sample = p;
}

int finish_song() {
  // The tail renders through render_samples, which runs early_end_scan; disarming the scan keeps
  // this function from being entered again from there.
  engine.end_scan_armed = false;
  const int32_t rate = engine.output.rate;
  // A seek while the end plays out (the tail, the drain or the flush) has
  // discarded the rest and moved the song: it plays on from there.
  const uint32_t starts = engine.sequence_starts;
  auto sought = [starts] { return engine.sequence_starts != starts; };
  // A reload asked for during the tail must reach play_file like an end code.
  auto stops = [&](int r) { return is_end_command(r) || r == CMD_RELOAD || sought(); };
  int r = 0;

  if (voices_in_use(engine) > 0) {
    // One second for held notes to sound on; then they are released and up to six half seconds
    // follow, ending as soon as no voice is in use. At 44100 that is 44100 frames plus at most
    // 132300.
    r = render_samples(rate);
    if (!stops(r)) {
      for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
        uint8_t status = engine.voice_table.voices[v].status;
        if (status == VOICE_ON || status == VOICE_SUSTAINED) {
          release_voice(engine, v);
          send_note_display(engine, v);
        }
      }
      for (int i = 0; i < 6 && voices_in_use(engine) > 0 && !stops(r); ++i)
        r = render_samples(rate / 2);
    }
    if (!stops(r)) {
      for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
        if (engine.voice_table.voices[v].status == VOICE_FREE) continue;
        kill_voice(engine, v);
        if (!engine.building_cache) send_note_display(engine, v);
      }
      std::memset(engine.voice_table.note_on_count, 0, sizeof engine.voice_table.note_on_count);
      std::memset(engine.voice_table.note_off_count, 0, sizeof engine.voice_table.note_off_count);
      // upper_voice still covers the killed voices while these 20 frames are rendered; it goes to
      // 0 only afterwards.
      r = render_samples(20);
      if (!stops(r)) engine.voice_table.upper_voice = 0;
    }
  }

  if (!stops(r)) {
    reverb_reset(rate);
    for (Channel& c : engine.channels) {
      c.reverb_level = -1;
      c.reverb_group = -1;
    }
    engine.reverb_groups_valid = true;
    r = render_samples(rate);
    if (!stops(r)) {
      // Hands over the partly filled buffer, which otherwise would not reach the queue before the
      // drain or flush.
      r = render_samples(0);
      if (r == 0) {
        // Without tracing the next song may render while this one plays
        // out, unless the clock or lyrics still wait to be shown in time.
        if (!ctl->tracing && !trace_pending()) {
          r = audio_queue_drain();
        } else {
          r = audio_queue_flush(false);
        }
      }
    }
    if (r == CMD_QUIT) audio_queue_flush(true);
  }

  if (sought() && !is_end_command(r) && r != CMD_RELOAD) {
    // The song goes on after a seek, so the scan is armed again for its next end.
    engine.end_scan_armed = true;
    return CMD_JUMP;
  }
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Playing time: ~%lld seconds",
              static_cast<long long>(engine.current_sample / (rate > 0 ? rate : 1) + 2));
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Notes cut: %d", engine.notes_cut);
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Notes lost totally: %d", engine.notes_lost);
  if (std::getenv("SONAVYRE_VOICE_STATS"))
    ctl_message(MSG_INFO, LEVEL_NORMAL, "Voice-samples: %lld in %lld frames",
                static_cast<long long>(engine.voice_samples),
                static_cast<long long>(engine.current_sample));
  engine.voice_samples = 0;
  // A stop code goes up as it is, so play_file can act on a reload; other results become the
  // normal end of the song.
  return stops(r) ? r : CMD_TUNE_END;
}
