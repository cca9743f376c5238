// Imago Orpheus modules (little-endian): 32 channels, each enabled, muted
// or disabled; patterns of up to 256 rows with two effects a cell;
// instruments of up to 16 samples with three envelopes, each instrument
// followed by its sample headers and each sample header by its data.
#include <algorithm>
#include <array>
#include <vector>

#include "readers/modules/it_loader.h"
#include "readers/modules/module_formats.h"

namespace {

// Turns an IMF file into the player's Module. After the fixed header the file has no offsets, so
// load_imf must read patterns, then instruments with their samples, strictly in order from one
// reader. init allocates the state that the pattern code shares: a map from file channels to the
// module's channels, and a grid of cells that is refilled for each pattern and converted to
// tracks. Sample headers of all instruments are gathered in one list, and the note maps are built
// last, because in linear mode they depend on the samples' tuning.
constexpr int FILE_CHANNELS = 32;
constexpr int MAX_ROWS = 256;
constexpr int MAX_SAMPLES = 16;
constexpr int ENVELOPE_POINTS = 16;
constexpr uint8_t kEmpty = 255;
constexpr uint8_t kKeyOff = 0xA0;
constexpr uint8_t DISABLED = 2;
constexpr uint16_t NO_SAMPLE = 0xFFFF;

struct ImfHeader {
  static constexpr size_t SIZE = 832;

  std::span<const uint8_t> name;
  uint16_t order_count = 0, pattern_count = 0, instrument_count = 0, flags = 0;
  uint8_t speed = 0, tempo = 0, master_volume = 0;
  std::array<uint8_t, FILE_CHANNELS> panning{}, status{};
  std::array<uint8_t, 256> orders{};

  // The reads and skips must add up to SIZE, which load_imf checks for beforehand. The patterns
  // start right where this stops.
  void read(ByteReader& in) {
    name = in.bytes(32);
    order_count = in.u16le();
    pattern_count = in.u16le();
    instrument_count = in.u16le();
    flags = in.u16le();
    in.skip(8);
    speed = in.u8();
    tempo = in.u8();
    master_volume = in.u8();
    in.skip(9 + 4);  // unused, "IM10"
    for (int c = 0; c < FILE_CHANNELS; ++c) {
      in.skip(12 + 2);  // name, chorus, reverb
      panning[c] = in.u8();
      status[c] = in.u8();
    }
    in.read(orders.data(), orders.size());
  }
  bool linear() const { return flags & 1; }

  void to_module(Module& m) const {
    m.name = copy_name(name.first(31), true);
    m.format_name = "Imago Orpheus";
    m.pattern_count = pattern_count;
    m.instrument_count = instrument_count;
    m.restart_position = 0;
    m.initial_speed = speed;
    m.initial_tempo = tempo;
    m.initial_volume = static_cast<uint8_t>(master_volume * 2);
    m.flags |= MODULE_INSTRUMENTS;
    if (linear()) m.flags |= MODULE_XM_PERIODS | MODULE_LINEAR;
  }
};

struct ImfEnvelope {
  uint16_t points[ENVELOPE_POINTS][2] = {};
  uint8_t count = 0, sustain = 0, loop_start = 0, loop_end = 0, flags = 0;

  // Values run 0..64, as the player's 0..256 do a quarter of that.
  void to_envelope(ModuleEnvelope& e, bool allowed) const {
    e.point_count = count;
    // All 16 points are copied whatever the count. A value of 32 becomes 128, and anything above
    // 64 is held to 256.
    for (int k = 0; k < ENVELOPE_POINTS; ++k) {
      e.points[k].tick = static_cast<int16_t>(points[k][0]);
      e.points[k].value = static_cast<int16_t>(std::min<int>(points[k][1], 64) * 4);
    }
    e.flags = flags & (ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP);
    // The format has a single sustain point, so the sustain loop starts and ends on it.
    e.sustain_start = e.sustain_end = sustain;
    e.loop_start = loop_start;
    e.loop_end = loop_end;
    // An envelope of fewer than two points has nothing to interpolate between, so it is switched
    // off.
    if (!allowed || count < 2) e.flags &= static_cast<uint8_t>(~ENVELOPE_ON);
  }
};

struct ImfInstrumentHeader {
  static constexpr size_t SIZE = 384;

  std::span<const uint8_t> name;
  std::array<uint8_t, 120> note_sample{};
  ImfEnvelope envelopes[3];  // volume, panning, pitch
  uint16_t fadeout = 0, sample_count = 0;
  bool tagged = false;

  void read(ByteReader& in) {
    name = in.bytes(32);
    in.read(note_sample.data(), note_sample.size());
    in.skip(8);
    // The points of all three envelopes come before the first envelope's counts and flags, hence
    // two loops.
    for (ImfEnvelope& e : envelopes)
      for (auto& point : e.points) point[0] = in.u16le(), point[1] = in.u16le();
    for (ImfEnvelope& e : envelopes) {
      e.count = in.u8();
      e.sustain = in.u8();
      e.loop_start = in.u8();
      e.loop_end = in.u8();
      e.flags = in.u8();
      in.skip(3);
    }
    fadeout = in.u16le();
    sample_count = in.u16le();
    tagged = in.starts_with("II10");
    in.skip(4);
  }
  // Both limits matter: more than ENVELOPE_POINTS points would claim entries that the arrays lack,
  // and a missing tag shows that the reader has lost its place.
  bool valid() const {
    if (!tagged || sample_count > MAX_SAMPLES) return false;
    for (const ImfEnvelope& e : envelopes)
      if (e.count > ENVELOPE_POINTS) return false;
    return true;
  }

  // The instrument's notes play its own samples, numbered from `base`.
  void to_instrument(ModuleInstrument& ins, size_t base) const {
    ins.name = copy_name(name.first(31), true);
    // With base 5, a note set to sample 2 gets 7, or NO_SAMPLE if the instrument has only two
    // samples. MODULE_NOTES must not exceed the 120 entries of the file's table.
    for (int n = 0; n < MODULE_NOTES; ++n)
      ins.note_sample[n] = note_sample[n] < sample_count
                               ? static_cast<uint16_t>(base + note_sample[n])
                               : NO_SAMPLE;
    ins.fadeout = fadeout;
    envelopes[0].to_envelope(ins.volume_envelope, true);
    envelopes[1].to_envelope(ins.panning_envelope, true);
    envelopes[2].to_envelope(ins.pitch_envelope, false);  // never played
  }
};

struct ImfSampleHeader {
  static constexpr size_t SIZE = 64;

  std::span<const uint8_t> file_name;
  uint32_t length = 0, loop_start = 0, loop_end = 0, c5_speed = 0;  // bytes
  uint8_t volume = 0, panning = 0, flags = 0;
  bool tagged = false;
  // Not part of the stored header: read_instruments sets it once read() has reached the end of the
  // header.
  uint32_t data_position = 0;

  void read(ByteReader& in) {
    file_name = in.bytes(13);
    in.skip(3);
    length = in.u32le();
    loop_start = in.u32le();
    loop_end = in.u32le();
    c5_speed = in.u32le();
    volume = in.u8() & 0x7F;
    panning = in.u8();
    in.skip(14);
    flags = in.u8();
    in.skip(11);
    tagged = in.starts_with("IS10") || in.starts_with("IW10");
    in.skip(4);
  }

  void to_sample(ModuleSample& s) const {
    s.name = copy_name(file_name.first(12), true);
    const unsigned shift = (flags & 0x04) ? 1 : 0;  // 16-bit: the lengths count bytes
    s.length = length >> shift;
    s.loop_start = loop_start >> shift;
    s.loop_end = std::min(loop_end >> shift, s.length);
    s.volume = std::min<uint8_t>(volume, 64);
    s.speed = static_cast<int32_t>(c5_speed);
    s.panning = panning;
    s.file_offset = data_position;
    s.flags = SAMPLE_SIGNED;
    if (flags & 0x01) s.flags |= SAMPLE_LOOP;
    if (flags & 0x02) s.flags |= SAMPLE_BIDI;
    if (flags & 0x04) s.flags |= SAMPLE_16BIT;
    if (flags & 0x08) s.flags |= SAMPLE_OWN_PANNING;
  }
};

struct ImfCell {
  uint8_t note = kEmpty, instrument = kEmpty;
  uint8_t command[2] = {kEmpty, kEmpty}, value[2] = {};  // first, then second effect
};

struct ImfState : LoaderState {
  std::array<int, FILE_CHANNELS> channel_map{};   // file channel -> module channel, -1
  std::vector<ImfCell> cells;                      // MAX_ROWS x module channels
};

// The cast is unchecked, so init must have run for this load; load_imf tests for a null state
// before its first use.
ImfState& state_of(ModuleLoad& load) { return static_cast<ImfState&>(*load.reader_state); }

bool init(ModuleLoad& load) {
  try {
    auto st = std::make_unique<ImfState>();
    // Room for the largest pattern, 256 rows of 32 channels, so read_pattern never has to
    // allocate.
    st->cells.resize(size_t{MAX_ROWS} * FILE_CHANNELS);
    load.reader_state = std::move(st);
  } catch (const std::bad_alloc&) {
    return load.fail(MODULE_ERR_MEMORY);
  }
  return true;
}

void cleanup(ModuleLoad& load) { load.reader_state.reset(); }

bool test(ModuleLoad& load) { return magic_at(load.in, 60, "IM10"); }

std::optional<std::string> read_title(ModuleLoad& load) {
  if (!load.in.seek(0) || !load.in.can_read(31)) return std::nullopt;
  return copy_name(load.in.bytes(31), true);
}

// Reads one pattern's packed rows; its size and row count must come out
// exactly.
bool read_pattern(ModuleLoad& load, uint16_t size, uint16_t rows, int channels) {
  ImfState& st = state_of(load);
  ByteReader& in = load.in;
  // Only the part in use is cleared. Rows are packed with the module's channel count as stride,
  // not FILE_CHANNELS, and read_patterns must index with the same stride.
  std::fill(st.cells.begin(), st.cells.begin() + static_cast<long>(size_t{rows} * channels),
            ImfCell{});
  // The size counts the four bytes of the size and row fields, already read. The budget is signed,
  // so an entry that overruns the size takes it below zero, and the final test then rejects the
  // pattern. A pattern of no rows needs a size of exactly 4.
  int64_t budget = int64_t{size} - 4;
  int row = 0;
  while (budget > 0 && row < rows) {
    const uint8_t flag = in.u8();
    --budget;
    if (in.ran_out()) return false;
    if (flag == 0) {
      ++row;
      continue;
    }
    ImfCell cell;
    if (flag & 0x20) {
      cell.note = in.u8();
      cell.instrument = in.u8();
      budget -= 2;
      // Folds 0xA0..0xFE into one key-off value, the only one convert_cell compares with.
      if (cell.note >= kKeyOff && cell.note != kEmpty) cell.note = kKeyOff;
    }
    if (flag & 0x40) {  // the second effect
      cell.command[1] = in.u8();
      cell.value[1] = in.u8();
      budget -= 2;
    }
    if (flag & 0x80) {  // the first effect
      cell.command[0] = in.u8();
      cell.value[0] = in.u8();
      budget -= 2;
    }
    if (in.ran_out()) return false;
    // The entry of a disabled channel still has to be read in full to keep the reader in step;
    // only its cell is thrown away.
    const int channel = st.channel_map[flag & 31];
    if (channel >= 0) st.cells[static_cast<size_t>(row) * channels + channel] = cell;
  }
  return budget == 0 && row == rows;
}

// Fine slides: a value below 16 fine down-and-up in the S3M manner.
void fine_portamento(ModuleLoad& load, int opcode, int v) {
  // An extra fine step is a quarter of a fine one, so small values keep their precision: 0x3C
  // becomes 0xEF, 15 extra fine steps, and 0x40 becomes 0xF4, 4 fine steps or 16 extra fine ones.
  if (v == 0) load.trackbuf_op(opcode, 0);
  else if (v < 0x40) load.trackbuf_op(opcode, 0xE0 | (v >> 2));
  else load.trackbuf_op(opcode, 0xF0 | (v >> 4));
}

void convert_effect(ModuleLoad& load, int c, int v) {
  switch (c) {
    case 1: load.trackbuf_op(OP_S3M_SPEED, v); break;
    case 2: if (v >= 0x20) load.trackbuf_op(OP_S3M_TEMPO, v); break;
    case 3: load.trackbuf_op(OP_IT_TONE_PORTA, v); break;
    // Here the value goes to the portamento and the volume slide gets 0, which in S3M means to
    // repeat its last value. Case 6 does the same with vibrato.
    case 4:
      load.trackbuf_op(OP_IT_TONE_PORTA, v);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, 0);
      break;
    case 5: load.trackbuf_pt_effect(0x4, v); break;
    case 6:
      load.trackbuf_pt_effect(0x4, v);
      load.trackbuf_op(OP_S3M_VOLUME_SLIDE, 0);
      break;
    case 7: load.trackbuf_op(OP_IT_FINE_VIBRATO, v); break;
    case 8: load.trackbuf_op(OP_S3M_TREMOLO, v); break;
    case 9: load.trackbuf_pt_effect(0x0, v); break;
    // Doubles 0..127 to 0..254; from 128 on it is fully right.
    case 10: load.trackbuf_pt_effect(0x8, v >= 128 ? 255 : v * 2); break;
    case 11: load.trackbuf_op(OP_XM_PANNING_SLIDE, v); break;
    case 12: if (v <= 64) load.trackbuf_pt_effect(0xC, v); break;
    case 13: load.trackbuf_op(OP_S3M_VOLUME_SLIDE, v); break;
    case 14:
      // A fine slide needs an F in the other nibble: 0x05 becomes 0xF5, down, and 0x50 becomes
      // 0x5F, up. If both nibbles are set, the upper one wins.
      if (v == 0) load.trackbuf_op(OP_S3M_VOLUME_SLIDE, 0);
      else if (v < 16) load.trackbuf_op(OP_S3M_VOLUME_SLIDE, 0xF0 | v);
      else load.trackbuf_op(OP_S3M_VOLUME_SLIDE, v | 0x0F);
      break;
    case 15: load.trackbuf_pt_effect(0xE, 0x50 | (v >> 4)); break;
    case 18: load.trackbuf_op(OP_S3M_PORTA_UP, v); break;
    case 19: load.trackbuf_op(OP_S3M_PORTA_DOWN, v); break;
    case 20: fine_portamento(load, OP_S3M_PORTA_UP, v); break;
    case 21: fine_portamento(load, OP_S3M_PORTA_DOWN, v); break;
    case 24: load.trackbuf_pt_effect(0x9, v); break;
    case 26: load.trackbuf_op(OP_KEY_OFF, 0); break;
    case 27: load.trackbuf_op(OP_S3M_RETRIGGER, v); break;
    case 28: load.trackbuf_op(OP_S3M_TREMOR, v); break;
    case 29: load.trackbuf_pt_effect(0xB, v); break;
    // The row is stored as two decimal digits, so 0x32 means row 32, not 50.
    case 30: load.trackbuf_pt_effect(0xD, (v >> 4) * 10 + (v & 15)); break;
    case 31: if (v <= 64) load.trackbuf_op(OP_XM_GLOBAL_VOLUME, v); break;
    case 32: load.trackbuf_op(OP_XM_GLOBAL_SLIDE, v); break;
    case 33:
      switch (v >> 4) {
        // These sub-commands sit one above their ProTracker numbers: 0x52 becomes 0x42, a vibrato
        // waveform.
        case 0x1: case 0x5: case 0x8: load.trackbuf_pt_effect(0xE, v - 0x10); break;
        case 0x3: case 0xC: case 0xD: case 0xF: load.trackbuf_pt_effect(0xE, v); break;
        case 0xA: load.trackbuf_pt_effect(0xE, 0x60 | (v & 15)); break;
        case 0xB: load.trackbuf_pt_effect(0xE, 0xE0 | (v & 15)); break;
        case 0xE:  // the envelopes off
          load.trackbuf_op(OP_IT_SPECIAL, 0x77);
          load.trackbuf_op(OP_IT_SPECIAL, 0x79);
          load.trackbuf_op(OP_IT_SPECIAL, 0x7B);
          break;
        default: break;
      }
      break;
    default: break;
  }
}

// The cell comes by value because a key-off edits its commands. A key-off is played as volume 0,
// and since the effects are emitted after it, a set volume left in place would undo it.
void convert_cell(ModuleLoad& load, ImfCell cell) {
  if (cell.instrument != 0 && cell.instrument != kEmpty)
    load.trackbuf_op(OP_INSTRUMENT, cell.instrument - 1);
  if (cell.note == kKeyOff) {
    load.trackbuf_pt_effect(0xC, 0);
    for (uint8_t& c : cell.command)
      if (c == 12) c = kEmpty;  // the key-off's silence wins over a set volume
  } else if (cell.note != kEmpty) {
    // Semitones count from 0 here: 0x41 gives 1 + 48 = 49.
    const int note = (cell.note & 15) + (cell.note >> 4) * 12;
    if (note < MODULE_NOTES) load.trackbuf_op(OP_NOTE, note);
  }
  for (int k = 0; k < 2; ++k)
    if (cell.command[k] != 0 && cell.command[k] != kEmpty)
      convert_effect(load, cell.command[k], cell.value[k]);
}

bool read_patterns(ModuleLoad& load) {
  ImfState& st = state_of(load);
  ByteReader& in = load.in;
  Module& m = load.module;
  // Needs the channel map, the channel count and the pattern tables that load_imf sets up
  // beforehand.
  const int channels = m.channel_count;
  for (uint32_t p = 0; p < m.pattern_count; ++p) {
    const uint16_t size = in.u16le();
    const uint16_t rows = in.u16le();
    if (in.ran_out() || rows > MAX_ROWS || size < 4) return load.fail(MODULE_ERR_PATTERNS);
    m.pattern_rows[p] = rows;
    if (!read_pattern(load, size, rows, channels)) return load.fail(MODULE_ERR_PATTERNS);
    for (int c = 0; c < channels; ++c) {
      load.trackbuf_reset();
      for (uint32_t r = 0; r < rows; ++r) {
        convert_cell(load, st.cells[size_t{r} * channels + c]);
        load.trackbuf_end_row();
      }
      if (!load.store_track(p * channels + c)) return false;
    }
  }
  return true;
}

bool read_instruments(ModuleLoad& load, std::vector<ImfSampleHeader>* samples) {
  ByteReader& in = load.in;
  Module& m = load.module;
  // Turns away a count that the file cannot hold before memory is taken for it; the product is
  // 64-bit so that it cannot overflow.
  if (uint64_t{m.instrument_count} * ImfInstrumentHeader::SIZE > in.remaining())
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (!load.make_instruments()) return false;
  for (ModuleInstrument& ins : m.instruments) {
    ImfInstrumentHeader ih;
    // Still needed after the test above, since the samples between the headers use up bytes too.
    if (!in.can_read(ImfInstrumentHeader::SIZE)) return load.fail(MODULE_ERR_SAMPLE_INFO);
    ih.read(in);
    if (!ih.valid()) return load.fail(MODULE_ERR_SAMPLE_INFO);
    // Must come before this instrument's samples are added, as the list's present size is the
    // number of its first sample.
    ih.to_instrument(ins, samples->size());
    for (int k = 0; k < ih.sample_count; ++k) {
      ImfSampleHeader sh;
      if (!in.can_read(ImfSampleHeader::SIZE)) return load.fail(MODULE_ERR_SAMPLE_INFO);
      sh.read(in);
      if (!sh.tagged) return load.fail(MODULE_ERR_SAMPLE_INFO);
      sh.data_position = static_cast<uint32_t>(in.position());
      // Data cut short by the end of the file is no error in itself; the load fails only if
      // another header should follow.
      in.skip(std::min<size_t>(sh.length, in.remaining()));
      try {
        samples->push_back(sh);
      } catch (const std::bad_alloc&) {
        return load.fail(MODULE_ERR_MEMORY);
      }
    }
  }
  return true;
}

bool load_imf(ModuleLoad& load, bool) {
  if (!load.reader_state) return load.fail(MODULE_ERR_MEMORY);
  ImfState& st = state_of(load);
  ByteReader& in = load.in;
  Module& m = load.module;
  if (in.size() > UINT32_MAX) return load.fail(MODULE_ERR_HEADER);  // offsets are 32-bit
  ImfHeader h;
  if (!in.can_read(ImfHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  h.to_module(m);

  // A file whose first channel is on and the next fifteen muted has them all on.
  std::array<uint8_t, FILE_CHANNELS> status = h.status;
  if (status[0] == 0 && std::all_of(status.begin() + 1, status.begin() + 16,
                                    [](uint8_t s) { return s == 1; }))
    std::fill(status.begin() + 1, status.begin() + 16, 0);
  // Channels that stay are numbered without gaps: if only file channel 2 is disabled, channel 3
  // becomes module channel 2. Disabled ones keep -1, while muted ones keep their place at volume
  // 0, so their notes and effects are still converted.
  st.channel_map.fill(-1);
  int channels = 0;
  for (int c = 0; c < FILE_CHANNELS; ++c) {
    if (status[c] >= DISABLED) continue;
    st.channel_map[c] = channels;
    m.channel_panning[channels] = h.panning[c];
    m.channel_volume[channels] = status[c] == 0 ? 64 : 0;
    ++channels;
  }
  if (channels == 0) return load.fail(MODULE_ERR_FORMAT);
  m.channel_count = static_cast<uint8_t>(channels);

  std::vector<uint16_t> positions;
  // order_count may claim more than the 256 entries the header holds. Entries of 255 are left out,
  // and one past the last pattern becomes pattern_count.
  for (int i = 0; i < std::min<int>(h.order_count, 256); ++i)
    if (h.orders[i] != 255) positions.push_back(std::min<uint16_t>(h.orders[i], m.pattern_count));
  if (!load.make_position_list(static_cast<uint32_t>(positions.size()))) return false;
  std::copy(positions.begin(), positions.end(), m.positions.begin());

  // Keeps track_total and every track number within 16 bits: 32 channels allow 2046 patterns,
  // since 32 * 2047 = 65504 still fits.
  if (static_cast<uint32_t>(channels) * (m.pattern_count + 1u) > 0xFFFF)
    return load.fail(MODULE_ERR_PATTERNS);
  m.track_total = static_cast<uint16_t>(channels * m.pattern_count);
  // The order counts: read_patterns writes row counts and tracks into the tables made just before
  // it.
  if (!load.make_track_table() || !load.make_pattern_tables() || !read_patterns(load))
    return false;

  std::vector<ImfSampleHeader> samples;
  if (!read_instruments(load, &samples)) return false;
  if (samples.empty()) return load.fail(MODULE_ERR_SAMPLE_INFO);
  // Capped so that NO_SAMPLE can never be a real sample's number; the test on sample_count below
  // then catches it as well.
  m.sample_count = static_cast<uint16_t>(std::min<size_t>(samples.size(), NO_SAMPLE - 1));
  if (!load.make_samples()) return false;
  std::vector<int> note_index(m.sample_count, 0);
  for (size_t i = 0; i < m.sample_count; ++i) {
    samples[i].to_sample(m.samples[i]);
    // Replaces the speed that to_sample has just set, and leaves in note_index a shift in notes
    // for the maps below.
    if (h.linear())
      m.samples[i].speed = it_linear_finetune(samples[i].c5_speed * 2, &note_index[i]);
  }
  for (ModuleInstrument& ins : m.instruments)
    for (int n = 0; n < MODULE_NOTES; ++n) {
      const uint16_t sample = ins.note_sample[n];
      if (sample >= m.sample_count) {
        ins.note_map[n] = 255;
        continue;
      }
      // The shift of the note's own sample is added, then held to the playable range: with a shift
      // of 3, note 60 plays as 63, and the top note stays where it is.
      const int note = n + (h.linear() ? note_index[sample] : 0);
      ins.note_map[n] = static_cast<uint8_t>(std::clamp(note, 0, MODULE_NOTES - 1));
    }
  return true;
}

}  // namespace

const ModuleLoader imf_loader = {
    "IMF", "IMF (Imago Orpheus)", init, test, load_imf, cleanup, read_title, "imf",
};
