// Play commands: what each command the interface sends does to the song
// being played, polled once per full buffer and while a file loads.
#include "engine/playback.h"

#include "common/memory.h"
#include "common/messages.h"
#include "common/plain_interface.h"
#include "common/process_state.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/trace_queue.h"
#include "engine/engine_state.h"
#include "engine/instrument_access.h"
#include "engine/playback_internal.h"
#include "engine/voice.h"
#include "output/audio_queue.h"
#include "output/play_mode.h"
#include "readers/song_info.h"

namespace {

// Each step is one twelfth of an octave: 12 steps up make f 2, so time_ratio is halved and sample
// 441000 becomes 220500. Position and ratio must be scaled together to keep meaning the same
// moment of the song.
int change_speed(int32_t steps, bool up) {
  double f = 1.0;
  // Past 2^40 the song could not be heard in a lifetime either way.
  for (int32_t i = 0; i < steps && f < 1e12; ++i) f *= 1.0594630943592953;
  // Taken before the flush, while the queue can still tell what is being heard.
  const int64_t p = heard_or_current();
  audio_queue_flush(true);
  start_sequence(p);
  if (up) {
    engine.time_ratio /= f;
    engine.current_sample = clamp_position_of(engine.current_sample / f + 0.5);
  } else {
    engine.time_ratio *= f;
    engine.current_sample = clamp_position_of(engine.current_sample * f + 0.5);
  }
  // The trace offset follows the rescaled position, so it has to be set after it.
  trace_set_offset(engine.current_sample);
  return 0;
}

// A rate change: 1 when the song must be reloaded.
bool change_rate(int32_t rate, bool loading) {
  if (rate == engine.output.rate) return false;
  // A rate out of range leaves through here before anything has been touched, and the song plays
  // on.
  if (rate < MIN_OUTPUT_RATE || rate > MAX_OUTPUT_RATE) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Out of sample rate: %d", rate);
    return false;
  }
  // Both are read before the rate changes, because the heard position counts samples of the old
  // rate: 441000 at 44100 becomes 480000 at 48000. While loading nothing has been heard yet, so
  // the start is 0.
  const int32_t old_rate = engine.output.rate;
  const int64_t heard = loading ? 0 : heard_or_current();
  if (!change_output_rate(rate)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't change sample rate to %d", rate);
    return false;
  }
  // The song is read again at the new rate: the same moment of it, counted
  // in the new rate's samples.
  engine.start_position =
      old_rate > 0 ? clamp_position(heard * rate / old_rate) : heard;
  set_engine_output(output_format_of(*play_mode));
  audio_queue_flush(true);
  audio_queue_setup();
  audio_queue_set_soft_buffer(-1.0, -1.0);
  release_song_instruments(1);
  return true;
}

// Does nothing unless another play mode is waiting. The pending pointer is cleared at the end, so
// one request is carried out once.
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

// Flips the channel between drum and melodic, and marks it as fixed in the second set. Channel 9,
// for example, flips bit 0x200. A number outside 0 to 31 alters no set, but the position is still
// saved and the queue flushed.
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
  // Counting starts from the user's own limit, not from an automatically lowered one: with 256
  // chosen and 100 in force, one voice down gives 255.
  restore_voice_limit();
  if (command == CMD_VOICES_UP) {
    // Growth stops at MAX_VOICES, however large the count.
    int room = MAX_VOICES - engine.voice_limit;
    int n = count < room ? count : room;
    if (n > 0) add_voice_slots(engine, n);
    const int64_t heard = trace_now();
    if (heard >= 0) {
      audio_queue_flush(true);
      seek_to(heard, command);
    }
  } else {
    const int64_t heard = trace_now();
    if (heard >= 0) {
      audio_queue_flush(true);
      seek_to(heard, command);
      // The limit stops at 0 when count exceeds it. This follows the seek, whereas the branch
      // below has no heard position to seek to and lets lower_voice_limit do the reduction in the
      // running engine.
      engine.voice_limit = engine.voice_limit > count ? engine.voice_limit - count : 0;
    } else if (count > 0) {
      lower_voice_limit(engine, count);
    }
  }
  // Shown after the seek: the flush before it performs what was queued
  // without drawing it.
  if (engine.voice_limit != before)
    send_display(engine, DISP_MAX_VOICES, true, engine.voice_limit, 0);
  // The result becomes the user's choice that restore_voice_limit returns to.
  engine.voice_limit_restore = engine.voice_limit;
}

// Applies one command while playing; the result that ends the poll, or 0.
int apply_command(int32_t c, int32_t v, bool* changed) {
  const int64_t length = engine.song_length;
  switch (c) {
    case CMD_QUIT: case CMD_NEXT: case CMD_PREVIOUS_FILE: case CMD_LOAD_FILE:
    case CMD_TUNE_END: case CMD_RESERVED_30:
      audio_queue_flush(true);
      return c;
    case CMD_RESTART_OR_PREVIOUS:
      // Within the first two seconds of rendered sound, below sample 88200 at 44100, this means
      // the previous file; later it restarts the song.
      if (engine.current_sample < 2 * engine.output.rate) {
        audio_queue_flush(true);
        return CMD_PREVIOUS_FILE;
      }
      return apply_command(CMD_RESTART, 0, changed);
    case CMD_FORWARD:
      // While paused only start_position moves and is shown; the seek itself waits until the pause
      // ends. Here the target stops at the song's length, while during playback reaching the
      // length ends the tune.
      if (engine.paused) {
        const int64_t p = engine.start_position + v;
        engine.start_position = clamp_position(p > length ? length : p);
        show_pause(1, engine.start_position);
      } else {
        const int64_t p = heard_or_current() + v;
        audio_queue_flush(true);
        if (p >= length) return CMD_TUNE_END;
        seek_to(clamp_position(p), c);
        *changed = true;
      }
      return 0;
    case CMD_BACKWARD:
      if (engine.paused) {
        engine.start_position = clamp_position(engine.start_position - v);
        show_pause(1, engine.start_position);
      } else {
        const int64_t p = clamp_position(heard_or_current() - v);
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
        // The heard position is saved before the flush, since resuming seeks to it.
        engine.start_position = heard_or_current();
        audio_queue_flush(true);
        engine.paused = true;
        show_pause(1, engine.start_position);
      } else {
        engine.paused = false;
        // start_position may have been moved by other commands during the pause, so playing
        // resumes at the latest target.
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
      // Voices already sounding need their levels worked out again for the new amplification; free
      // slots are passed over.
      for (int i = 0; i < engine.voice_table.upper_voice; ++i) {
        if (engine.voice_table.voices[i].status == VOICE_FREE) continue;
        refresh_levels(engine, i);
      }
      ctl_notify(DISP_MASTER_VOLUME, engine.amplification);
      return 0;
    case CMD_KEY_UP:
    case CMD_KEY_DOWN: {
      // Both directions add v, so the sign has to come with the value. The song is sought again
      // only if the heard position is known.
      engine.key_shift += v;
      const int64_t heard = trace_now();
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
      // Saved before the flush, so that the reload can start from what was being heard.
      engine.start_position = heard_or_current();
      audio_queue_flush(true);
      return CMD_RELOAD;
    case CMD_RESERVED_24:
    case CMD_RESERVED_25: {
      const int64_t p = heard_or_current();
      audio_queue_flush(true);
      seek_to(p, c);
      *changed = true;
      return 0;
    }
    case CMD_SYNC_RESTART: {
      const int64_t heard = trace_now();
      if (heard >= 0) {
        audio_queue_flush(true);
        // Without a heard position, only a value of 0 falls back to the estimated one; other
        // values cause no seek, yet the poll still reports a change.
        seek_to(heard, c);
      } else if (v == 0) {
        const int64_t p = heard_or_current();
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
  // A termination signal exits the process here, while a break only ends the poll with CMD_QUIT.
  if (process_state.terminate_signal.load() != 0) orderly_exit(1);
  return process_state.break_count.load() != 0 ? CMD_QUIT : 0;
}

}  // namespace

void change_volume(int32_t delta) {
  // The sum is formed in 64 bits, so a large delta cannot overflow before it is clamped.
  // master_gain is derived from the amplification and must be recomputed with it.
  engine.amplification = clamp_amplification(int64_t{engine.amplification} + delta);
  engine.master_gain = engine.master_volume * engine.amplification * 1.5259021896696422e-7;
}

// The position now heard.  When the output cannot say (a file), it is where
// the buffer not yet handed over begins: everything before it has been
// written, so a pause or reload resumes without losing or repeating audio.
int64_t heard_or_current() {
  const int64_t heard = trace_now();
  if (heard >= 0) return heard;
  // With 10000 samples rendered and 512 still buffered, the answer is 9488.
  const int64_t unsent = engine.current_sample - engine.buffered_count;
  return unsent > 0 ? unsent : 0;
}

// The voice limit goes back to what the user last chose (the automatic
// polyphony control may have lowered it).
void restore_voice_limit() {
  // A stored -1 means no choice has been recorded yet, so the present limit becomes it.
  if (engine.voice_limit_restore == -1) {
    engine.voice_limit_restore = engine.voice_limit;
  } else if (engine.voice_limit < engine.voice_limit_restore) {
    int target = engine.voice_limit_restore > MAX_VOICES ? MAX_VOICES : engine.voice_limit_restore;
    int before = engine.voice_limit;
    if (target > before) add_voice_slots(engine, target - before);
    if (engine.voice_limit != before)
      send_display(engine, DISP_MAX_VOICES, true, engine.voice_limit, 0);
  } else {
    // Also reached when the limits are equal, with a count of 0.
    lower_voice_limit(engine, engine.voice_limit - engine.voice_limit_restore);
  }
}

// Applies waiting commands until one returns a result that ends the poll or none is left. CMD_JUMP
// then tells the caller that the position or sound was changed on the way, and 0 that nothing was.
int poll_commands() {
  bool changed = false;
  for (;;) {
    int32_t value = 0;
    int32_t c = ctl->poll_command ? ctl->poll_command(&value) : CMD_NONE;
    if (c < 1 || c > 30) {
      int s = check_signals();
      if (s != 0) return s;
      // A paused song keeps the loop here, so nothing more is rendered; the sleep of 0.3 seconds
      // keeps the waiting from using up the processor.
      if (engine.paused) sleep_microseconds(300000);
    } else {
      int r = apply_command(c, value, &changed);
      if (r != 0) return r;
    }
    if (c == CMD_NONE && !engine.paused) return changed ? CMD_JUMP : 0;
  }
}

int poll_commands_while_loading() {
  // While the song is read from standard input neither commands nor signals are looked at here.
  if (engine.reading_stdin) return 0;
  int32_t value = 0;
  int32_t c = ctl->poll_command ? ctl->poll_command(&value) : CMD_NONE;
  switch (c) {
    case CMD_NONE:
      return check_signals();
    case CMD_TOGGLE_PAUSE:
      // There is no position to save or seek to yet, so only the flag flips and 0 is shown.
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
      // Any other command goes back unapplied for the caller to act on.
      return c;
  }
}
