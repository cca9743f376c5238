// Songs with WRD scripts for the reader and tracer tests: the song and its
// script are written side by side, loaded for a real-time output at 48 kHz
// (50 samples a tick at 480 ticks per quarter note and 120 bpm), and the
// WRD events are listed in ticks.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "readers/event_list.h"
#include "readers/song_hooks.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "support/test_paths.h"
#include "wrd/wrd_commands.h"
#include "wrd/wrd_reader.h"
#include "wrd/wrd_tracers.h"

namespace wrd_test {

constexpr int SAMPLES_PER_TICK = 50;

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A format 0 song at 480 ticks per quarter note and 120 bpm: `numerator`/4
// from tick 0 (and 4/4 from `change_at` when that is above 0), one note,
// and a last event at `end_tick`.
inline Bytes song_bytes(int numerator = 4, uint32_t end_tick = 15360, uint32_t change_at = 0) {
  Track t = {{0, meta(0x51, {0x07, 0xA1, 0x20})},
             {0, meta(0x58, {static_cast<uint8_t>(numerator), 2, 24, 8})},
             {0, {0xC0, 0}},
             {0, {0x90, 60, 100}},
             {480, {0x80, 60, 64}}};
  uint32_t at = 480;
  if (change_at > at) {
    t.push_back({change_at - at, meta(0x58, {4, 2, 24, 8})});
    at = change_at;
  }
  // The song's last event (an end-of-track meta event leaves none).
  t.push_back({end_tick > at ? end_tick - at : 0, {0xB0, 7, 100}});
  t.push_back({0, end_of_track()});
  return smf_file(0, 480, {t});
}

// One line per ME_WRD (and ME_EOT) event: "tick code value", with the text
// in quotes for the commands that carry one.
inline std::string wrd_lines(const SongEvents& song, bool with_end = false) {
  std::string out;
  for (const MidiEvent& e : song.events) {
    if (e.type == ME_EOT && with_end) {
      out += std::to_string(e.time / SAMPLES_PER_TICK) + " EOT\n";
      continue;
    }
    if (e.type != ME_WRD) continue;
    const int value = e.a + 256 * e.b;
    out += std::to_string(e.time / SAMPLES_PER_TICK) + " " + std::to_string(e.channel) + " ";
    switch (e.channel) {
      case WRD_TEXT: case WRD_ESC: case WRD_EXEC: case WRD_PALCHG: case WRD_PATH:
      case WRD_PLOAD: case WRD_REM: case WRD_REMARK:
        out += '\'';
        out += wrd_event_text(value);
        out += '\'';
        break;
      default:
        out += std::to_string(value);
    }
    out += "\n";
  }
  return out;
}

// The dumb tracer is selected and open (the loader reads scripts only then);
// its screen goes to a scratch file.  Messages are captured.
class ScriptSong {
 public:
  explicit ScriptSong(int verbosity = 3) : dir_(temp_dir()), scope_(capture_) {
    capture_.record.verbosity = verbosity;
    scratch_ = std::tmpfile();
    wrd_screen_force(scratch_);
    saved_tracer_ = wrd_tracer;
    saved_hook_ = song_hooks.read_wrd_script;
    install_wrd_reader();
    wrd_reader_reset();
    select_wrd_tracer(&dumb_wrd_tracer);
    dumb_wrd_tracer.open_tracer("");
  }
  ~ScriptSong() {
    dumb_wrd_tracer.close_tracer();
    wrd_screen_force(nullptr);
    if (scratch_) std::fclose(scratch_);
    select_wrd_tracer(saved_tracer_);
    song_hooks.read_wrd_script = saved_hook_;
    wrd_reader_reset();
  }
  ScriptSong(const ScriptSong&) = delete;
  ScriptSong& operator=(const ScriptSong&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the song as `song_name` and the script beside it (as
  // `script_name`, or the song's name with the .wrd extension), then loads.
  std::unique_ptr<SongEvents> load(const std::string& script, const Bytes& song = song_bytes(),
                                   const std::string& song_name = "song.mid",
                                   const std::string& script_name = "") {
    write_file(path(song_name), std::string(song.begin(), song.end()));
    const std::string name = script_name.empty() ? wrd_script_name(path(song_name))
                                                 : path(script_name);
    if (!script.empty() || !script_name.empty()) write_file(name, script);
    capture_.clear();
    return load_song_bytes(song, 48000, path(song_name).c_str(), true);
  }

  std::string lines(const std::string& script, const Bytes& song = song_bytes()) {
    auto loaded = load(script, song);
    return loaded ? wrd_lines(*loaded) : "(not loaded)";
  }

  CaptureInterface& capture() { return capture_; }

  // What the tracers wrote to their screen since the last call.
  std::string screen() {
    std::fflush(scratch_);
    std::string text;
    std::fseek(scratch_, read_, SEEK_SET);
    for (int c; (c = std::fgetc(scratch_)) != EOF;) text += static_cast<char>(c);
    read_ = std::ftell(scratch_);
    std::fseek(scratch_, 0, SEEK_END);  // writing goes on at the end
    return text;
  }

  // Plays the song's WRD events through the hook into `tracer` (opened for
  // the purpose, ended and closed after), as the engine does; returns what
  // it wrote.  Messages are captured afresh.
  std::string replay(WrdTracer& tracer, const SongEvents& song) {
    dumb_wrd_tracer.close_tracer();
    screen();
    capture_.clear();
    select_wrd_tracer(&tracer);
    tracer.open_tracer("");
    wrd_hook(-1, -1);
    for (const MidiEvent& e : song.events)
      if (e.type == ME_WRD) wrd_hook(e.channel, e.a + 256 * e.b);
    tracer.end_song();
    tracer.close_tracer();
    select_wrd_tracer(&dumb_wrd_tracer);
    dumb_wrd_tracer.open_tracer("");
    return screen();
  }

 private:
  std::string dir_;
  CaptureInterface capture_;
  CaptureScope scope_;
  FILE* scratch_ = nullptr;
  long read_ = 0;  // of the scratch file
  WrdTracer* saved_tracer_ = nullptr;
  int (*saved_hook_)() = nullptr;
};

}  // namespace wrd_test
