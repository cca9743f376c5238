// MultiTracker modules ("MTM"): single-channel tracks of 64 rows that the
// patterns share, up to 32 channels.
//
// Layout: a 66-byte header (name, track, pattern, order, message and sample
// counts, channel count, 32 pannings), 37-byte sample headers, 128 orders,
// the stored tracks (64 rows of 3 bytes each), 32 track numbers per pattern
// (0: the empty track), the song message in lines of 40 characters, and the
// sample data in sample order.  The file's tracks become the module's tracks
// one for one, with track 0 the empty track.
#include <algorithm>
#include <array>

#include "readers/modules/mod_common.h"
#include "readers/modules/module_formats.h"

namespace {

constexpr int ROWS = 64;
constexpr int PATTERN_CHANNELS = 32;
constexpr int ORDERS = 128;
constexpr size_t SAMPLE_HEADER_BYTES = 37;
constexpr size_t TRACK_BYTES = size_t{ROWS} * 3;
constexpr uint32_t MESSAGE_WIDTH = 40;

bool test_mtm(ModuleLoad& l) { return magic_at(l.in, 0, "MTM"); }

std::optional<std::string> read_title_mtm(ModuleLoad& l) {
  if (!l.in.seek(4) || !l.in.can_read(20)) return std::nullopt;
  return copy_name(l.in.bytes(20), true);
}

struct MtmHeader {
  static constexpr size_t SIZE = 66;

  std::span<const uint8_t> name;
  uint16_t stored_tracks = 0, message_length = 0;
  uint8_t last_pattern = 0, last_order = 0, samples = 0, channels = 0;
  std::array<uint8_t, PATTERN_CHANNELS> pannings{};

  void read(ByteReader& in) {
    in.skip(4);  // "MTM" and the version
    name = in.bytes(20);
    stored_tracks = in.u16le();
    last_pattern = in.u8();
    last_order = in.u8();
    message_length = in.u16le();
    samples = in.u8();
    in.skip(2);  // attribute, beats per track
    channels = in.u8();
    in.read(pannings.data(), pannings.size());
  }

  void to_module(Module& m) const {
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.format_name = "MTM";
    m.channel_count = channels;
    m.track_total = static_cast<uint16_t>(stored_tracks + 1);
    m.name = copy_name(name, true);
    m.pattern_count = static_cast<uint16_t>(last_pattern + 1);
    m.restart_position = 0;
    for (int c = 0; c < PATTERN_CHANNELS; ++c)
      m.channel_panning[c] = static_cast<uint16_t>(std::min(pannings[c] * 16, 255));
    m.instrument_count = m.sample_count = samples;
  }
};

struct MtmSampleHeader {
  static constexpr size_t SIZE = SAMPLE_HEADER_BYTES;

  std::span<const uint8_t> name;
  uint32_t length = 0, loop_begin = 0, loop_end = 0;
  uint8_t finetune = 0, volume = 0, attribute = 0;

  void read(ByteReader& in) {
    name = in.bytes(22);
    length = in.u32le();
    loop_begin = in.u32le();
    loop_end = in.u32le();
    finetune = in.u8();
    volume = in.u8();
    attribute = in.u8();
  }

  void to_sample(ModuleSample& s) const {
    s.name = copy_name(name, true);
    s.speed = mod_finetune_speed(finetune & 15);
    s.length = length;
    s.loop_start = loop_begin;
    s.loop_end = loop_end;
    s.volume = std::min<uint8_t>(volume, 64);
    s.flags = 0;  // unsigned 8-bit
    if (int64_t{loop_end} - loop_begin > 2) s.flags |= SAMPLE_LOOP;
    if (attribute & 1) {
      s.flags |= SAMPLE_16BIT;
      s.length /= 2;
      s.loop_start /= 2;
      s.loop_end /= 2;
    }
    s.file_offset = 0;
  }
};

// One stored track (or the all-zero buffer, which gives 64 empty rows).
void convert_track(ModuleLoad& load, const uint8_t* rows) {
  load.trackbuf_reset();
  for (int row = 0; row < ROWS; ++row) {
    const uint8_t a = rows[row * 3], b = rows[row * 3 + 1];
    int parameter = rows[row * 3 + 2];
    const int note = a >> 2;
    const int instrument = ((a & 3) << 4) + (b >> 4);
    const int effect = b & 15;
    if (instrument) load.trackbuf_op(OP_INSTRUMENT, instrument - 1);
    if (note) load.trackbuf_op(OP_NOTE, note + 24);
    if (effect == 0xA && (parameter & 0xF0)) parameter &= 0xF0;
    if (effect == 0xD) parameter = (parameter >> 4) * 10 + (parameter & 15);
    load.trackbuf_pt_effect(effect, parameter);
    load.trackbuf_end_row();
  }
}

bool load_mtm(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;

  MtmHeader h;
  if (!in.can_read(MtmHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  // A pattern names 32 tracks; more channels cannot be filled.  Track
  // numbers are 16-bit with the empty track added in front.
  if (h.channels == 0 || h.channels > PATTERN_CHANNELS || h.stored_tracks == 0xFFFF)
    return load.fail(MODULE_ERR_HEADER);
  h.to_module(m);
  const uint16_t stored_tracks = h.stored_tracks;
  const uint8_t channels = h.channels;
  // The order list holds 128 entries.
  const int positions = std::min(h.last_order + 1, ORDERS);

  if (!in.can_read(size_t{h.samples} * MtmSampleHeader::SIZE))
    return load.fail(MODULE_ERR_SAMPLE_INFO);
  if (!load.make_samples()) return false;
  for (ModuleSample& s : m.samples) {
    MtmSampleHeader sh;
    sh.read(in);
    sh.to_sample(s);
  }

  if (!load.make_position_list(static_cast<uint32_t>(positions))) return false;
  std::array<uint8_t, ORDERS> orders{};
  in.read(orders.data(), orders.size());
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  for (int i = 0; i < positions; ++i) m.positions[i] = orders[i];
  // Positions past the last pattern would name nothing: the song ends there.
  for (int i = 0; i < positions; ++i)
    if (m.positions[i] >= m.pattern_count) {
      m.position_count = static_cast<uint16_t>(i);
      break;
    }

  if (!in.can_read(size_t{stored_tracks} * TRACK_BYTES)) return load.fail(MODULE_ERR_TRACKS);
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;
  const std::array<uint8_t, TRACK_BYTES> empty{};
  convert_track(load, empty.data());
  if (!load.store_track(0)) return false;
  for (uint32_t t = 1; t <= stored_tracks; ++t) {
    const std::span<const uint8_t> rows = in.bytes(TRACK_BYTES);
    if (load.ran_out(MODULE_ERR_TRACKS)) return false;
    convert_track(load, rows.data());
    if (!load.store_track(t)) return false;
  }

  if (!in.can_read(size_t{m.pattern_count} * PATTERN_CHANNELS * 2))
    return load.fail(MODULE_ERR_PATTERNS);
  for (int p = 0; p < m.pattern_count; ++p)
    for (int c = 0; c < PATTERN_CHANNELS; ++c) {
      const uint16_t track = in.u16le();
      if (c >= channels) continue;
      // A number past the stored tracks plays the empty track.
      m.pattern_tracks[static_cast<size_t>(p) * channels + c] = track < m.track_total ? track : 0;
    }
  // The spare pattern behind the last one plays empty tracks too.
  for (int c = 0; c < channels; ++c)
    m.pattern_tracks[static_cast<size_t>(m.pattern_count) * channels + c] = 0;

  if (h.message_length != 0) {
    load.load_comment_lines(h.message_length / MESSAGE_WIDTH, MESSAGE_WIDTH);
    // The sample data follows the whole message, a part line included.
    in.skip(h.message_length % MESSAGE_WIDTH);
  }
  return true;
}

}  // namespace

const ModuleLoader mtm_loader = {
    "MTM", "MTM (MultiTracker Module editor)", nullptr, test_mtm, load_mtm, nullptr, read_title_mtm,
    "mtm",
};
