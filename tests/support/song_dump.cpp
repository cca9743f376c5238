/*
 * Builds MIDI files in memory from the inside out and turns loaded songs into text for comparison.
 * Event bytes, some from the meta and SysEx helpers, are collected in tracks, track_chunk puts a
 * length before them, and smf_file joins the chunks behind a header. The loader resets the shared
 * song and system state before it hands such bytes to the reader, and the dump functions write the
 * resulting events one per line.
 */
#include "support/song_dump.h"

#include <fstream>
#include <iterator>

#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "readers/system_mode.h"

// Seven bits per byte, lowest group last, with the top bit set on all but that one: 480 becomes
// 0x83 0x60, and 0 still gives one byte.
Bytes variable_length(uint32_t value) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(value & 0x7F));
  while (value >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
  return out;
}

Bytes track_chunk(const Track& track) {
  // The length precedes the events in the chunk, so they are gathered first.
  Bytes body;
  for (const TrackEvent& e : track) {
    Bytes d = variable_length(e.delta);
    body.insert(body.end(), d.begin(), d.end());
    body.insert(body.end(), e.bytes.begin(), e.bytes.end());
  }
  Bytes out = {'M', 'T', 'r', 'k'};
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes smf_file(int format, int division, const std::vector<Track>& tracks) {
  Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  auto u16 = [&](int v) {
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  };
  u16(format);
  u16(static_cast<int>(tracks.size()));
  u16(division);
  for (const Track& t : tracks) {
    Bytes c = track_chunk(t);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

Bytes meta(int type, const Bytes& data) {
  Bytes out = {0xFF, static_cast<uint8_t>(type)};
  Bytes n = variable_length(static_cast<uint32_t>(data.size()));
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes meta_text(int type, const std::string& text) { return meta(type, Bytes(text.begin(), text.end())); }

Bytes end_of_track() { return {0xFF, 0x2F, 0x00}; }

Bytes sysex(const Bytes& after_f0) {
  // The closing 0xF7 is not added; a caller that wants it includes it in the data, where it counts
  // in the length.
  Bytes out = {0xF0};
  Bytes n = variable_length(static_cast<uint32_t>(after_f0.size()));
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), after_f0.begin(), after_f0.end());
  return out;
}

// A file that cannot be opened gives an empty result.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes example_song() {
  Track conductor = {{0, meta_text(3, "Test Song")},
                     {0, meta(0x51, {0x07, 0xA1, 0x20})},
                     {0, meta(0x58, {4, 2, 24, 8})},
                     {3840, end_of_track()}};
  Track notes = {{0, {0xC0, 0}}};
  uint32_t delta = 1920;
  for (uint8_t note : {60, 64, 67, 72}) {
    notes.push_back({delta, {0x90, note, 100}});
    notes.push_back({480, {0x80, note, 64}});
    // Only the first note waits 1920 ticks; each later one starts as the one before ends, so the
    // last ends at 1920 + 4 * 480 = 3840, together with the conductor track.
    delta = 0;
  }
  notes.push_back({0, end_of_track()});
  return smf_file(1, 480, {conductor, notes});
}

std::unique_ptr<SongEvents> load_song_bytes(const Bytes& bytes, int32_t rate, const char* name,
                                            bool realtime) {
  song_info_reset();
  midi_system = MidiSystemState{};
  OutputFormat output;
  output.rate = rate;
  output.realtime = realtime;
  return load_song_data(bytes, name, output);
}

std::string dump_event(const MidiEvent& e) {
  std::string name = event_type_name(e.type);
  if (name.rfind("ME_", 0) == 0) name = name.substr(3);
  return std::to_string(e.time) + " " + name + " " + std::to_string(e.channel) + " " +
         std::to_string(e.a) + " " + std::to_string(e.b);
}

std::string dump_events(const SongEvents& song) { return dump_events(song, {}); }

std::string dump_events(const SongEvents& song, std::initializer_list<int> types) {
  std::string out;
  for (const MidiEvent& e : song.events) {
    // An empty list lets each event through.
    bool wanted = types.size() == 0;
    for (int t : types) wanted = wanted || t == e.type;
    if (wanted) out += dump_event(e) + "\n";
  }
  return out;
}
