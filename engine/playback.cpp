// The song session: the play list, one file from loading to its end, and
// the engine's set-up.
#include "engine/playback.h"

#include <cstring>

#include "common/memory.h"
#include "common/messages.h"
#include "common/plain_interface.h"
#include "common/process_state.h"
#include "common/settings.h"
#include "common/trace_queue.h"
#include "engine/engine_state.h"
#include "engine/instrument_access.h"
#include "engine/playback_internal.h"
#include "output/audio_queue.h"
#include "output/list_mode.h"
#include "output/play_mode.h"
#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "streams/files.h"
#include "wrd/wrd_tracer.h"

// Runs the play list and takes one file from loading to its release. play_list_default picks the
// next file from the command play_file returns. play_file resets the per-file settings, has
// load_song_file fill a SongEvents, hands its array to play_song and then releases what the song
// used, repeating this on CMD_RELOAD. play_song starts the sequence and feeds events to play_event
// until a nonzero result comes back. They share the global engine, whose event pointers hold only
// as long as the SongEvents of the current pass lives. engine_setup must come first, since it
// installs the hooks and copies the settings.
Engine engine;
EngineHooks engine_hooks;
PlayMode* pending_play_mode = nullptr;

namespace {

void report_free_blocks() {
  int n = pool_free_spare_blocks();
  if (n > 0) ctl_message(MSG_INFO, LEVEL_VERBOSE, "%d memory blocks are free", n);
}

}  // namespace

bool is_module(const SongInfo* info) {
  return info && info->file_type >= 700 && info->file_type <= 799;
}

bool mode_has(int32_t flag) { return play_mode && (play_mode->flags & flag); }

int control_output(int request, void* argument) {
  if (!play_mode || !play_mode->control_output) return -1;
  return play_mode->control_output(request, argument);
}

// Taking 64 bits lets a caller add to the amplification first and have the sum limited before it
// is narrowed. The value is a percentage: 800 becomes a master gain of 8.0 in engine_setup.
int clamp_amplification(int64_t value) {
  if (value < 0) return 0;
  if (value > 800) return 800;
  return static_cast<int>(value);
}

void select_default_system_mode() {
  select_system_mode(SYSTEM_MODE_DEFAULT);
  engine.system_mode = midi_system.system_mode;
}

int32_t PlaySong::index_of(const MidiEvent* e) const {
  // The position one past the last event is outside too; early_end_scan relies on -1 for a
  // current_event that is not in this song.
  if (!events || !e || e < events || e >= events + count) return -1;
  return static_cast<int32_t>(e - events);
}

void set_engine_output(const OutputFormat& output) {
  engine.output = output;
  set_instrument_output(output);
}

void engine_setup() {
  plain_play_list_runner = play_list_default;
  engine_hooks.wrd_command = [](int32_t command, int32_t argument) { wrd_hook(command, argument); };
  engine_hooks.wrd_update = [] {
    // The tracer is looked up at each call, so it may be chosen or opened after this set-up.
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
  // A load while playing (-j) held the engine up while the device played on:
  // the queue feeds it what it holds at once, not at the next full buffer.
  after_instrument_loads([] { audio_queue_add(nullptr, 0); });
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
      // play_file turns a failure into CMD_PREVIOUS_FILE while last_result is that command, which
      // steps back over unplayable files. Clearing it at index 0 stops this: if the first file
      // fails again, it returns CMD_ERROR and the list moves forward.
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
  // An end command given this early leaves before the engine's per-file settings and last_result
  // are touched.
  if (is_end_command(r)) return r;

  engine.reduce_quality = settings.no_4point_interpolation;
  engine.key_shift = 0;
  engine.time_ratio = settings.time_ratio > 0.0 ? settings.time_ratio : 1.0;
  // Set before the loop, not inside it, so a position stored for a CMD_RELOAD survives into the
  // next pass, where play_song starts from it.
  engine.start_position = 0;
  reset_polyphony_control(engine);
  restore_voice_limit();

  int result;
  do {
    // Owned by one pass: the events are freed at the end of the loop body, after the engine's
    // pointers to them have been cleared below.
    std::unique_ptr<SongEvents> song;
    result = load_song_file(name, &song);
    if (!is_end_command(result) && song) {
      MidiEvent* array = song->events.data();
      int32_t count = static_cast<int32_t>(song->events.size());
      const int64_t length = song->total_samples;
      release_drum_params(engine);
      engine.song.name = name;
      ctl_notify(DISP_PLAY_START, length);
      control_output(REQ_PLAY_START, const_cast<char*>(name));
      result = play_song(array, count, length);
      control_output(REQ_PLAY_END, const_cast<char*>(name));
      ctl_notify(DISP_PLAY_END);
      release_drum_params(engine);
    }
    // The release steps from here on run on each pass, also when loading failed or was
    // interrupted, because a PCM file or instruments may have been loaded by then.
    close_pcm_file();
    if (engine_hooks.wrd_end) engine_hooks.wrd_end();
    if (settings.unload_instruments) {
      release_song_instruments(0);
      report_free_blocks();
    } else {
      forget_song_layer_data();
    }
    release_special_patches();
    engine.song = PlaySong{};
    engine.event_list = nullptr;
    engine.current_event = nullptr;
  } while (result == CMD_RELOAD);

  if (result == CMD_ERROR) {
    process_state.songs_failed++;
    if (info && info->file_type == 0) info->file_type = -1;
    // last_result is not updated on this path, so a second unplayable file in a row is stepped
    // over backwards as well.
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
      // DISP_LOADING_DONE answers DISP_LOADING_START on every way out: 1 for a command, 0 for
      // success, -1 for failure.
      ctl_notify(DISP_LOADING_DONE, 1);
      return command;
    }
    *song = load_song(stream, name, engine.output);
    stream_close(stream);
    if (!*song || (*song)->events.empty()) result = CMD_ERROR;
  }

  if (result == 0) {
    int rate = engine.output.rate;
    const int64_t length = (*song)->total_samples;
    // At 44100 frames a second, 5512500 samples are 125 seconds, printed as 2:05.
    const int64_t seconds = length / rate;
    ctl_message(MSG_INFO, LEVEL_NOISY, "%d supported events, %lld samples, time %lld:%02d",
                static_cast<int>((*song)->events.size()), static_cast<long long>(length),
                static_cast<long long>(seconds / 60), static_cast<int>(seconds % 60));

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

int play_song(MidiEvent* events, int32_t event_count, int64_t length) {
  engine.position_limit_reported = false;
  engine.notes_cut = engine.notes_lost = 0;
  engine.voice_samples = 0;
  engine.song_length = length;
  engine.event_list = events;
  engine.song.events = events;
  engine.song.count = event_count;
  engine.end_scan_armed = true;
  wrd_signal(-1, -1);

  if (!events || event_count <= 0) return CMD_ERROR;

  reset_channels(engine, false);
  if (!engine.load_while_playing && settings.cache_size > 0 &&
      !is_module(current_song_info()) && mode_has(MODE_PCM) &&
      engine_hooks.build_resample_cache) {
    engine_hooks.build_resample_cache(events);
    // The cache pass walks the same song, so the channels are put back to their starting state
    // before the real one.
    reset_channels(engine, false);
  }

  int r = audio_queue_flush(false);
  if (is_end_command(r)) return r;

  const int64_t p = engine.start_position;
  start_sequence(p);
  // skip_to sends no channel display events, so a start inside the song has to show the reached
  // state here.
  if (p > 0) send_all_channel_states(engine);

  r = 0;
  while (r == 0) {
    int32_t index = engine.song.next;
    if (index < 0 || index >= event_count) {
      r = CMD_TUNE_END;  // only a mode that neither renders nor lists gets here
      break;
    }
    // Moved on before the event is played: a seek inside play_event sets next itself, and
    // advancing afterwards would skip an event.
    engine.song.next = index + 1;
    r = play_event(&events[index]);
  }

  if (++engine.statistics_calls > 4) {
    engine.statistics_calls = 0;
    report_free_blocks();
  }
  return r;
}
