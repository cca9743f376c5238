#include "engine/playback.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/messages.h"
#include "common/plain_interface.h"
#include "common/process_state.h"
#include "common/terminal_text.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/trace_queue.h"
#include "engine/channel.h"
#include "engine/effects_reverb.h"
#include "engine/engine_state.h"
#include "engine/instrument_access.h"
#include "engine/mixer.h"
#include "engine/playback_internal.h"
#include "engine/voice.h"
#include "output/audio_queue.h"
#include "output/list_mode.h"
#include "output/play_mode.h"
#include "readers/final_pass.h"
#include "readers/midi_event.h"
#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "readers/system_mode.h"
#include "streams/files.h"
#include "streams/url_stream.h"
#include "wrd/wrd_tracer.h"

Engine engine;
EngineHooks engine_hooks;
PlayMode* pending_play_mode = nullptr;

namespace {

bool is_module(const SongInfo* info) {
  return info && info->file_type >= 700 && info->file_type <= 799;
}

bool mode_has(int32_t flag) { return play_mode && (play_mode->flags & flag); }

int control_output(int request, void* argument) {
  if (!play_mode || !play_mode->control_output) return -1;
  return play_mode->control_output(request, argument);
}

int frame_values() { return engine.output.channels; }

void wrd_signal(int32_t command, int32_t argument) {
  if (engine_hooks.wrd_command) engine_hooks.wrd_command(command, argument);
}

int clamp_amplification(int64_t value) {
  if (value < 0) return 0;
  if (value > 800) return 800;
  return static_cast<int>(value);
}

void change_volume(int32_t delta) {
  engine.amplification = clamp_amplification(int64_t{engine.amplification} + delta);
  engine.master_gain = engine.master_volume * engine.amplification * 1.5259021896696422e-7;
}

void report_free_blocks() {
  int n = pool_free_spare_blocks();
  if (n > 0) ctl_message(MSG_INFO, LEVEL_VERBOSE, "%d memory blocks are free", n);
}

// Positions stay 2^24 frames (minutes of tail at any rate) below the top of
// a sample position, however far the speed has been lowered, so that a
// song's tail still fits: over nine hours at 65 kHz.  A song that reaches
// further is cut there, with a message, and counts as not played.
constexpr int64_t MAX_POSITION = INT32_MAX - (int64_t{1} << 24);
bool too_long_reported = false;  // for the song now playing

int32_t clamp_position(int64_t p) {
  if (p < 0) return 0;
  if (p > MAX_POSITION) return static_cast<int32_t>(MAX_POSITION);
  return static_cast<int32_t>(p);
}

int32_t clamp_position_of(double p) {
  if (!(p >= 0.0)) return 0;
  if (p >= static_cast<double>(MAX_POSITION)) return static_cast<int32_t>(MAX_POSITION);
  return static_cast<int32_t>(p);
}

// The position now heard.  When the output cannot say (a file), it is where
// the buffer not yet handed over begins: everything before it has been
// written, so a pause or reload resumes without losing or repeating audio.
int32_t heard_or_current() {
  int32_t heard = trace_now();
  if (heard >= 0) return heard;
  int32_t unsent = engine.current_sample - engine.buffered_count;
  return unsent > 0 ? unsent : 0;
}

// The early end: with every voice silent, the song ends when only events
// that cannot sound remain before its end.
int early_end_scan() {
  if (voices_in_use() != 0 || !engine.end_scan_armed || !engine.song.events) return 0;
  int32_t from = engine.song.index_of(engine.current_event);
  if (from < 0) return 0;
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
  engine.reduce_quality = fill < 99.0 ? true : toggle;
}

// The voice limit goes back to what the user last chose (the automatic
// polyphony control may have lowered it).
void restore_voice_limit() {
  if (engine.voice_limit_restore == -1) {
    engine.voice_limit_restore = engine.voice_limit;
  } else if (engine.voice_limit < engine.voice_limit_restore) {
    int target = engine.voice_limit_restore > MAX_VOICES ? MAX_VOICES : engine.voice_limit_restore;
    int before = engine.voice_limit;
    if (target > before) add_voice_slots(target - before);
    if (engine.voice_limit != before) send_display(DISP_MAX_VOICES, true, engine.voice_limit, 0);
  } else {
    lower_voice_limit(engine.voice_limit - engine.voice_limit_restore);
  }
}

// Steps shared by the start of a song, every seek and a speed change.
void start_sequence(int32_t p) {
  ++engine.sequence_starts;
  trace_flush();
  engine.current_event = nullptr;
  if (engine.current_sample > p) engine.current_sample = 0;
  select_default_system_mode();
  reset_channels(false);
  engine.buffered_count = 0;
  engine.write_pos = engine.mix_buffer;
  engine.song.next = 0;
  engine.current_event = engine.song.events;
  engine.tempo = 500000;
  if (p != 0) skip_to(p);
  for (Channel& c : engine.channels) c.last_sound_time = engine.current_sample;
  ctl_notify(DISP_RESET);
  trace_set_offset(p);
}

int change_speed(int32_t steps, bool up) {
  double f = 1.0;
  // Past 2^40 the song could not be heard in a lifetime either way.
  for (int32_t i = 0; i < steps && f < 1e12; ++i) f *= 1.0594630943592953;
  int32_t p = heard_or_current();
  audio_queue_flush(true);
  start_sequence(p);
  if (up) {
    engine.time_ratio /= f;
    engine.current_sample = clamp_position_of(engine.current_sample / f + 0.5);
  } else {
    engine.time_ratio *= f;
    engine.current_sample = clamp_position_of(engine.current_sample * f + 0.5);
  }
  trace_set_offset(engine.current_sample);
  return 0;
}

// A rate change: 1 when the song must be reloaded.
bool change_rate(int32_t rate, bool loading) {
  if (rate == engine.output.rate) return false;
  if (rate < 4000 || rate > 65000) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Out of sample rate: %d", rate);
    return false;
  }
  const int32_t old_rate = engine.output.rate;
  const int32_t heard = loading ? 0 : heard_or_current();
  if (!change_output_rate(rate)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't change sample rate to %d", rate);
    return false;
  }
  // The song is read again at the new rate: the same moment of it, counted
  // in the new rate's samples.
  engine.start_position =
      old_rate > 0 ? clamp_position(int64_t{heard} * rate / old_rate) : heard;
  set_engine_output(output_format_of(*play_mode));
  audio_queue_flush(true);
  audio_queue_setup();
  audio_queue_set_soft_buffer(-1.0, -1.0);
  release_song_instruments(1);
  return true;
}

void change_output(bool loading) {
  if (!pending_play_mode) return;
  play_mode = pending_play_mode;
  set_engine_output(output_format_of(*play_mode));
  engine.start_position = loading ? 0 : heard_or_current();
  audio_queue_flush(true);
  audio_queue_setup();
  audio_queue_set_soft_buffer(-1.0, -1.0);
  unmark_instruments();
  release_song_instruments(1);
  pending_play_mode = nullptr;
}

void toggle_drum_channel(int32_t channel) {
  engine.start_position = heard_or_current();
  if (channel >= 0 && channel < 32) {
    ChannelSet bit = ChannelSet{1} << channel;
    midi_system.drum_channel_set ^= bit;
    midi_system.drum_fixed_set |= bit;
    if (SongInfo* info = current_song_info()) {
      info->drum_channels ^= bit;
      info->drum_channel_mask |= bit;
    }
  }
  audio_queue_flush(true);
}

void change_voices(int32_t command, int32_t count) {
  const int before = engine.voice_limit;
  restore_voice_limit();
  if (command == CMD_VOICES_UP) {
    int room = MAX_VOICES - engine.voice_limit;
    int n = count < room ? count : room;
    if (n > 0) add_voice_slots(n);
    int32_t heard = trace_now();
    if (heard >= 0) {
      audio_queue_flush(true);
      seek_to(heard, command);
    }
  } else {
    int32_t heard = trace_now();
    if (heard >= 0) {
      audio_queue_flush(true);
      seek_to(heard, command);
      engine.voice_limit = engine.voice_limit > count ? engine.voice_limit - count : 0;
    } else if (count > 0) {
      lower_voice_limit(count);
    }
  }
  // Shown after the seek: the flush before it performs what was queued
  // without drawing it.
  if (engine.voice_limit != before) send_display(DISP_MAX_VOICES, true, engine.voice_limit, 0);
  engine.voice_limit_restore = engine.voice_limit;
}

// Applies one command while playing; the result that ends the poll, or 0.
int apply_command(int32_t c, int32_t v, bool* changed) {
  const int32_t length = engine.song_length;
  switch (c) {
    case CMD_QUIT: case CMD_NEXT: case CMD_PREVIOUS_FILE: case CMD_LOAD_FILE:
    case CMD_TUNE_END: case CMD_RESERVED_30:
      audio_queue_flush(true);
      return c;
    case CMD_RESTART_OR_PREVIOUS:
      if (engine.current_sample < 2 * engine.output.rate) {
        audio_queue_flush(true);
        return CMD_PREVIOUS_FILE;
      }
      return apply_command(CMD_RESTART, 0, changed);
    case CMD_FORWARD:
      if (engine.paused) {
        int64_t p = int64_t{engine.start_position} + v;
        engine.start_position = clamp_position(p > length ? length : p);
        show_pause(1, engine.start_position);
      } else {
        int64_t p = int64_t{heard_or_current()} + v;
        audio_queue_flush(true);
        if (p >= length) return CMD_TUNE_END;
        seek_to(clamp_position(p), c);
        *changed = true;
      }
      return 0;
    case CMD_BACKWARD:
      if (engine.paused) {
        engine.start_position = clamp_position(int64_t{engine.start_position} - v);
        show_pause(1, engine.start_position);
      } else {
        int32_t p = clamp_position(int64_t{heard_or_current()} - v);
        audio_queue_flush(true);
        seek_to(p, c);
        *changed = true;
      }
      return 0;
    case CMD_JUMP:
      if (engine.paused) {
        engine.start_position = clamp_position(v);
        show_pause(1, engine.start_position);
      } else {
        audio_queue_flush(true);
        if (v >= length) return CMD_TUNE_END;
        seek_to(clamp_position(v), c);
        *changed = true;
      }
      return 0;
    case CMD_TOGGLE_PAUSE:
      if (!engine.paused) {
        engine.start_position = heard_or_current();
        audio_queue_flush(true);
        engine.paused = true;
        show_pause(1, engine.start_position);
      } else {
        engine.paused = false;
        seek_to(engine.start_position, c);
        show_pause(0, engine.start_position);
      }
      *changed = true;
      return 0;
    case CMD_RESTART:
      if (engine.paused) {
        engine.start_position = 0;
        show_pause(1, 0);
      } else {
        audio_queue_flush(true);
        seek_to(0, c);
        *changed = true;
      }
      return 0;
    case CMD_CHANGE_VOLUME:
      change_volume(v);
      for (int i = 0; i < engine.voice_table.upper_voice; ++i) {
        if (engine.voice_table.voices[i].status == VOICE_FREE) continue;
        refresh_levels(i);
      }
      ctl_notify(DISP_MASTER_VOLUME, engine.amplification);
      return 0;
    case CMD_KEY_UP:
    case CMD_KEY_DOWN: {
      engine.key_shift += v;
      int32_t heard = trace_now();
      if (heard >= 0) {
        audio_queue_flush(true);
        seek_to(heard, c);
        *changed = true;
      }
      return 0;
    }
    case CMD_SPEED_UP:
    case CMD_SPEED_DOWN:
      change_speed(v, c == CMD_SPEED_UP);
      *changed = true;
      return 0;
    case CMD_VOICES_UP:
    case CMD_VOICES_DOWN:
      change_voices(c, v);
      *changed = true;
      return 0;
    case CMD_TOGGLE_DRUM_CHANNEL:
      toggle_drum_channel(v);
      return CMD_RELOAD;
    case CMD_RELOAD:
      engine.start_position = heard_or_current();
      audio_queue_flush(true);
      return CMD_RELOAD;
    case CMD_RESERVED_24:
    case CMD_RESERVED_25: {
      int32_t p = heard_or_current();
      audio_queue_flush(true);
      seek_to(p, c);
      *changed = true;
      return 0;
    }
    case CMD_SYNC_RESTART: {
      int32_t heard = trace_now();
      if (heard >= 0) {
        audio_queue_flush(true);
        seek_to(heard, c);
      } else if (v == 0) {
        int32_t p = heard_or_current();
        audio_queue_flush(true);
        seek_to(p, c);
      }
      *changed = true;
      return 0;
    }
    case CMD_CHANGE_RATE:
      return change_rate(v, false) ? CMD_RELOAD : 0;
    case CMD_OUTPUT_CHANGED:
      change_output(false);
      return CMD_RELOAD;
    default:  // reserved codes are ignored
      return 0;
  }
}

// Ends the process or the file when a signal has been counted.
int check_signals() {
  if (process_state.terminate_signal.load() != 0) orderly_exit(1);
  return process_state.break_count.load() != 0 ? CMD_QUIT : 0;
}

}  // namespace

void select_default_system_mode() {
  select_system_mode(SYSTEM_MODE_DEFAULT);
  engine.system_mode = midi_system.system_mode;
}

int32_t PlaySong::index_of(const MidiEvent* e) const {
  if (!events || !e || e < events || e >= events + count) return -1;
  return static_cast<int32_t>(e - events);
}

int32_t scaled_event_time(const MidiEvent& e) {
  double t = e.time * engine.time_ratio + 0.5;
  if (t >= static_cast<double>(MAX_POSITION) && !too_long_reported) {
    too_long_reported = true;
    process_state.songs_failed++;
    int64_t seconds = engine.output.rate > 0 ? MAX_POSITION / engine.output.rate : 0;
    ctl_message(MSG_ERROR, LEVEL_NORMAL,
                "%s: the song plays longer than %d:%02d:%02d at this rate and speed; it stops there",
                escaped_name(engine.song.name ? engine.song.name : "").c_str(),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  }
  return clamp_position_of(t);
}

int32_t position_seconds(int64_t position) {
  double rate = engine.output.rate * engine.time_ratio;
  if (rate <= 0.0) return 0;
  return static_cast<int32_t>(position / rate);
}

void show_time() {
  int32_t seconds = position_seconds(engine.current_sample);
  int32_t in_use = voices_in_use();
  if (seconds == engine.shown_seconds && in_use == engine.shown_voices) return;
  engine.shown_seconds = seconds;
  engine.shown_voices = in_use;
  send_display(DISP_CURRENT_TIME, true, seconds, in_use);
}

void show_time_after_seek(int32_t position) {
  ctl_notify(DISP_CURRENT_TIME, position_seconds(position), 0);
  ctl_notify(DISP_REFRESH);
}

void show_pause(int paused, int32_t position) {
  ctl_notify(DISP_PAUSE, paused, position_seconds(position));
}

void send_display(int32_t type, bool traced, intptr_t value1, intptr_t value2) {
  if (engine.skipping) return;
  DisplayEvent e{type, value1, value2, 0, 0};
  if (traced)
    display_event(e);
  else
    ctl_notify(e);
}

void send_note_display(int v) {
  if (engine.skipping || v < 0 || v >= MAX_VOICES) return;
  const Voice& voice = engine.voice_table.voices[v];
  display_event(DisplayEvent{DISP_NOTE, voice.status, voice.channel, voice.note, voice.velocity});
}

void send_program_display(int channel) {
  if (engine.skipping) return;
  const Channel& c = engine.channels[channel & 31];
  DisplayEvent e{DISP_PROGRAM, channel, c.program,
                 display_text_value(channel_instrument_name(channel)), 0};
  if (is_module(current_song_info())) {
    e.value2 = c.special_sample;
    e.value4 = PROGRAM_TRACKER_SAMPLE;
  } else {
    e.value4 = (c.bank & 0xFF) | ((c.bank_lsb & 0xFF) << 8) | ((c.bank_msb & 0xFF) << 16);
    int font_bank = 0, font_preset = 0;
    if (!is_drum_channel(channel) &&
        program_font_preset(c.map_id, c.bank, c.program, &font_bank, &font_preset))
      e.value4 |= program_font_bits(font_bank, font_preset);
  }
  display_event(e);
}

void send_channel_state(int channel) {
  const Channel& c = engine.channels[channel & 31];
  send_display(DISP_DRUM_PART, true, channel, is_drum_channel(channel) ? 1 : 0);
  send_display(DISP_VOLUME, true, channel, c.volume);
  send_display(DISP_EXPRESSION, true, channel, c.expression);
  send_display(DISP_PANNING, true, channel, c.panning);
  send_display(DISP_SUSTAIN, true, channel, c.sustain);
  send_display(DISP_MOD_WHEEL, true, channel, c.modulation);
  send_display(DISP_PITCH_BEND, true, channel, c.pitch_bend);
  send_program_display(channel);
  send_display(DISP_CHORUS_LEVEL, true, channel, displayed_chorus(channel));
  send_display(DISP_REVERB_LEVEL, true, channel, displayed_reverb(channel));
}

void send_all_channel_states() {
  // The upper 16 channels only for a song that uses them: a screen gives
  // them rows when it sees one of them.
  const SongInfo* info = current_song_info();
  const int last = info && info->max_channel >= 16 ? 31 : 15;
  for (int ch = 0; ch <= last; ++ch) send_channel_state(ch);
}

void set_engine_output(const OutputFormat& output) {
  engine.output = output;
  set_instrument_output(output);
}

void engine_setup() {
  plain_play_list_runner = play_list_default;
  engine_hooks.wrd_command = [](int32_t command, int32_t argument) { wrd_hook(command, argument); };
  engine_hooks.wrd_update = [] {
    if (wrd_tracer && wrd_tracer->opened && wrd_tracer->update) wrd_tracer->update();
  };
  engine_hooks.wrd_end = [] {
    if (wrd_tracer && wrd_tracer->opened && wrd_tracer->end_song) wrd_tracer->end_song();
  };
  list_program_change = [](int channel, int program, ListChannel* record) {
    ProgramSelection s =
        select_program(channel, program, record->bank_msb, record->bank_lsb, record->map_id);
    record->bank = s.bank;
    record->program = s.program;
    record->map_id = s.map_id;
  };
  trace_sources.current_sample = [] { return engine.current_sample; };
  audio_queue_hooks.poll_commands = [] { return static_cast<int32_t>(poll_commands()); };
  engine.voice_limit = settings.voice_limit;
  engine.amplification = clamp_amplification(settings.amplification);
  engine.master_gain = engine.amplification * 0.01;
  engine.load_while_playing = settings.load_while_playing;
  engine.reduce_quality = settings.no_4point_interpolation;
}

int play_list_default(int count, char** names) {
  if (count <= 0 || !names) return 0;
  int i = 0;
  int failures_in_a_row = 0;
  for (;;) {
    int r = play_file(names[i]);
    if (r == CMD_QUIT) return 0;
    // A list in which no file can be played would loop for ever.
    failures_in_a_row = r == CMD_ERROR ? failures_in_a_row + 1 : 0;
    if (failures_in_a_row >= count) return 0;
    if (r == CMD_PREVIOUS_FILE) {
      if (i > 0)
        --i;
      else
        engine.last_result = 0;  // at the first file, stepping back replays it once
    } else if (i < count - 1) {
      ++i;
    } else {
      audio_queue_flush(false);
      if (!(ctl->option_flags & IFLAG_LOOP)) return 0;
      i = 0;
    }
  }
}

int play_file(const char* name) {
  SongInfo* info = find_song_info(name, true);
  int r = poll_commands_while_loading();
  if (is_end_command(r)) return r;

  engine.reduce_quality = settings.no_4point_interpolation;
  engine.key_shift = 0;
  engine.time_ratio = settings.time_ratio > 0.0 ? settings.time_ratio : 1.0;
  engine.start_position = 0;
  reset_polyphony_control();
  restore_voice_limit();

  int result;
  do {
    std::unique_ptr<SongEvents> song;
    result = load_song_file(name, &song);
    if (!is_end_command(result) && song) {
      MidiEvent* array = song->events.data();
      int32_t count = static_cast<int32_t>(song->events.size());
      int32_t length = song->total_samples;
      release_drum_params();
      engine.song.name = name;
      ctl_notify(DISP_PLAY_START, length);
      control_output(REQ_PLAY_START, const_cast<char*>(name));
      result = play_song(array, count, length);
      control_output(REQ_PLAY_END, const_cast<char*>(name));
      ctl_notify(DISP_PLAY_END);
      release_drum_params();
    }
    close_pcm_file();
    if (engine_hooks.wrd_end) engine_hooks.wrd_end();
    if (settings.unload_instruments) {
      release_song_instruments(0);
      report_free_blocks();
    }
    release_special_patches();
    engine.song = PlaySong{};
    engine.event_list = nullptr;
    engine.current_event = nullptr;
  } while (result == CMD_RELOAD);

  if (result == CMD_ERROR) {
    process_state.songs_failed++;
    if (info && info->file_type == 0) info->file_type = -1;
    if (engine.last_result == CMD_PREVIOUS_FILE) return CMD_PREVIOUS_FILE;
  }
  engine.last_result = result;
  return result;
}

int load_song_file(const char* name, std::unique_ptr<SongEvents>* song) {
  song->reset();
  engine.reading_stdin = std::strcmp(name, "-") == 0;
  ctl_notify(DISP_LOADING_START, display_text_value(name));
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "MIDI file: %s", name);

  int result = 0;
  // A song that cannot be found is reported: the run fails because of it.
  UrlStream* stream = open_song(name, 1, 2, play_list_name_source(name));
  if (!stream) {
    result = CMD_ERROR;
  } else {
    int command = poll_commands_while_loading();
    if (is_end_command(command)) {
      stream_close(stream);
      ctl_notify(DISP_LOADING_DONE, 1);
      return command;
    }
    *song = load_song(stream, name, engine.output);
    stream_close(stream);
    if (!*song || (*song)->events.empty()) result = CMD_ERROR;
  }

  if (result == 0) {
    int rate = engine.output.rate;
    int32_t length = (*song)->total_samples;
    int seconds = length / rate;
    ctl_message(MSG_INFO, LEVEL_NOISY, "%d supported events, %d samples, time %d:%02d",
                static_cast<int>((*song)->events.size()), length, seconds / 60, seconds % 60);

    SongInfo* info = current_song_info();
    engine.song.name = name;
    engine.pcm_mode = 0;
    if (info) info->pcm_mode = 0;
    const std::string& pcm = settings.pcm_file_name;
    if (!pcm.empty() && pcm != "none" && mode_has(MODE_PCM)) {
      if (open_pcm_wav() == -1) open_pcm_aiff();
    }

    if (is_module(info) || !mode_has(MODE_PCM)) {
      unmark_instruments();
    } else if (!engine.load_while_playing) {
      int32_t command = 0;
      preload_song_instruments(&command);
      if (is_end_command(command)) {
        ctl_notify(DISP_LOADING_DONE, 1);
        unmark_instruments();
        return command;
      }
    }
  }
  ctl_notify(DISP_LOADING_DONE, result == 0 ? 0 : -1);
  return result;
}

int play_song(MidiEvent* events, int32_t event_count, int32_t length) {
  static int statistics_calls = 0;
  too_long_reported = false;
  engine.notes_cut = engine.notes_lost = 0;
  engine.voice_samples = 0;
  engine.song_length = length;
  engine.event_list = events;
  engine.song.events = events;
  engine.song.count = event_count;
  engine.end_scan_armed = true;
  wrd_signal(-1, -1);

  if (!events || event_count <= 0) return CMD_ERROR;

  reset_channels(false);
  if (!engine.load_while_playing && settings.cache_size > 0 &&
      !is_module(current_song_info()) && mode_has(MODE_PCM) &&
      engine_hooks.build_resample_cache) {
    engine_hooks.build_resample_cache(events);
    reset_channels(false);
  }

  int r = audio_queue_flush(false);
  if (is_end_command(r)) return r;

  const int32_t p = engine.start_position;
  start_sequence(p);
  if (p > 0) send_all_channel_states();

  r = 0;
  while (r == 0) {
    int32_t index = engine.song.next;
    if (index < 0 || index >= event_count) {
      r = CMD_TUNE_END;  // only a mode that neither renders nor lists gets here
      break;
    }
    engine.song.next = index + 1;
    r = play_event(&events[index]);
  }

  if (++statistics_calls > 4) {
    statistics_calls = 0;
    report_free_blocks();
  }
  return r;
}

int play_event(MidiEvent* event) {
  if (mode_has(MODE_MIDI)) return control_output(REQ_MIDI_EVENT, event);
  if (!mode_has(MODE_PCM)) return 0;
  engine.current_event = event;
  int32_t t = scaled_event_time(*event);
  if (ctl->verbosity > 3)
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Midi Event %d: %s %d %d %d", t,
                event_type_name(event->type), event->channel, event->a, event->b);
  if (engine.current_sample < t) {
    int r = render_samples(t - engine.current_sample);
    ctl_notify(DISP_REFRESH);
    if (r == CMD_JUMP) {
      show_time();
      return 0;
    }
    if (r != 0) return r;
  }
  int r = dispatch_event(*event);
  // The end of the song was sought away from: play on from there.
  if (r == CMD_JUMP) {
    show_time();
    return 0;
  }
  return r;
}

int render_samples(int32_t count) {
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
  while (count + engine.buffered_count >= full) {
    int r = poll_commands();
    if (r != 0) return r;
    int32_t n = full - engine.buffered_count;
    render_block(n);
    count -= n;
    ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "output data (%d)", full);
    adjust_quality();
    if (settings.reduce_voice_threshold != 0 && mode_has(MODE_REALTIME) && !(audio_queue.filling != 0) &&
        audio_queue_capacity_samples() > 0)
      control_polyphony();
    if (audio_queue_add(engine.mix_buffer, full) == -1) return CMD_ERROR;
    engine.write_pos = engine.mix_buffer;
    engine.buffered_count = 0;
    if (!engine.current_event || engine.current_event->type != ME_EOT) show_time();
    if (process_state.break_count.load() != 0) return CMD_QUIT;
    r = early_end_scan();
    if (r != 0) return r;
  }
  if (count > 0) {
    render_block(count);
    engine.buffered_count += count;
    engine.write_pos += count * frame_values();
  }
  return 0;
}

void render_block(int32_t n) {
  if (engine.pcm_mode == 0) {
    mix_block(n);
    return;
  }
  read_pcm_block(n);
}

int poll_commands() {
  bool changed = false;
  for (;;) {
    int32_t value = 0;
    int32_t c = ctl->poll_command ? ctl->poll_command(&value) : CMD_NONE;
    if (c < 1 || c > 30) {
      int s = check_signals();
      if (s != 0) return s;
      if (engine.paused) sleep_microseconds(300000);
    } else {
      int r = apply_command(c, value, &changed);
      if (r != 0) return r;
    }
    if (c == CMD_NONE && !engine.paused) return changed ? CMD_JUMP : 0;
  }
}

int poll_commands_while_loading() {
  if (engine.reading_stdin) return 0;
  int32_t value = 0;
  int32_t c = ctl->poll_command ? ctl->poll_command(&value) : CMD_NONE;
  switch (c) {
    case CMD_NONE:
      return check_signals();
    case CMD_TOGGLE_PAUSE:
      engine.paused = !engine.paused;
      show_pause(engine.paused ? 1 : 0, 0);
      return 0;
    case CMD_CHANGE_VOLUME:
      change_volume(value);
      ctl_notify(DISP_MASTER_VOLUME, engine.amplification);
      return CMD_CHANGE_VOLUME;
    case CMD_CHANGE_RATE:
      return change_rate(value, true) ? CMD_RELOAD : 0;
    case CMD_SYNC_RESTART:
      audio_queue_flush(true);
      return CMD_SYNC_RESTART;
    case CMD_OUTPUT_CHANGED:
      change_output(true);
      return CMD_RELOAD;
    default:
      return c;
  }
}

void seek_to(int32_t position, int32_t command) {
  trace_flush();
  engine.current_event = nullptr;
  start_sequence(position);
  // The screens cleared their channel columns; the state reached by the
  // events passed over fills them again.
  send_all_channel_states();
  if (command == CMD_FORWARD || command == CMD_BACKWARD || command == CMD_JUMP ||
      command == CMD_RESTART)
    show_time_after_seek(position);
}

void skip_to(int32_t p) {
  engine.skipping = true;
  wrd_signal(61, 32767);
  for (int32_t i = engine.song.next; i < engine.song.count; ++i) {
    const MidiEvent& e = engine.song.events[i];
    int32_t t = scaled_event_time(e);
    if (p <= t) {
      wrd_signal(62, 32767);
      engine.song.next = i;
      engine.current_event = &engine.song.events[i];
      engine.current_sample = p;
      engine.skipping = false;
      return;
    }
    if (e.type == ME_EOT) {
      engine.song.next = i;
      engine.current_event = &engine.song.events[i];
      engine.current_sample = t;
      engine.skipping = false;
      return;
    }
    apply_event_silently(e);
  }
  engine.skipping = false;
  engine.current_sample = p;
}

int finish_song() {
  engine.end_scan_armed = false;
  const int32_t rate = engine.output.rate;
  // A seek while the end plays out (the tail, the drain or the flush) has
  // discarded the rest and moved the song: it plays on from there.
  const uint32_t starts = engine.sequence_starts;
  auto sought = [starts] { return engine.sequence_starts != starts; };
  // A reload asked for during the tail must reach play_file like an end code.
  auto stops = [&](int r) { return is_end_command(r) || r == CMD_RELOAD || sought(); };
  int r = 0;

  if (voices_in_use() > 0) {
    r = render_samples(rate);
    if (!stops(r)) {
      for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
        uint8_t status = engine.voice_table.voices[v].status;
        if (status == VOICE_ON || status == VOICE_SUSTAINED) {
          release_voice(v);
          send_note_display(v);
        }
      }
      for (int i = 0; i < 6 && voices_in_use() > 0 && !stops(r); ++i) r = render_samples(rate / 2);
    }
    if (!stops(r)) {
      for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
        if (engine.voice_table.voices[v].status == VOICE_FREE) continue;
        kill_voice(v);
        if (!engine.building_cache) send_note_display(v);
      }
      std::memset(engine.voice_table.note_on_count, 0, sizeof engine.voice_table.note_on_count);
      std::memset(engine.voice_table.note_off_count, 0, sizeof engine.voice_table.note_off_count);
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
    engine.end_scan_armed = true;
    return CMD_JUMP;
  }
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Playing time: ~%d seconds",
              engine.current_sample / (rate > 0 ? rate : 1) + 2);
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Notes cut: %d", engine.notes_cut);
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "Notes lost totally: %d", engine.notes_lost);
  if (std::getenv("SONAVYRE_VOICE_STATS"))
    ctl_message(MSG_INFO, LEVEL_NORMAL, "Voice-samples: %lld in %d frames",
                static_cast<long long>(engine.voice_samples), engine.current_sample);
  engine.voice_samples = 0;
  return stops(r) ? r : CMD_TUNE_END;
}
