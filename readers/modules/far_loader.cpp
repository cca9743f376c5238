// Farandole Composer songs ("FAR" 0xFE): 16 channels, up to 256 patterns of
// their own length, up to 64 samples listed by a presence map.
//
// Layout: a 98-byte header (name, the header length, the default speed, 16
// channel pannings, the message length m), the song message, a second
// header (256 orders, the song length, 256 pattern lengths in bytes), then
// from the header length on the present patterns (a break row, a spare byte
// and 4-byte cells, 16 to a row), an 8-byte sample map, and for each
// present sample its 48-byte header followed by its signed data.
#include <algorithm>
#include <array>
#include <vector>

#include "readers/modules/module_formats.h"

namespace {

constexpr int CHANNELS = 16;
constexpr int PATTERNS = 256;
constexpr int ORDERS = 256;
constexpr int MAX_SAMPLES = 64;
constexpr size_t CELL_BYTES = 4;
constexpr size_t FIRST_HEADER_BYTES = 98;
constexpr size_t SECOND_HEADER_BYTES = ORDERS + 3 + 2 * PATTERNS;  // 771
constexpr int TEMPO = 80;
constexpr int32_t SAMPLE_SPEED = 8363;

bool test_far(ModuleLoad& l) {
  return magic_at(l.in, 0, "FAR\xFE") && magic_at(l.in, 44, "\r\n\x1A");
}

std::optional<std::string> read_title_far(ModuleLoad& l) {
  if (!l.in.seek(4) || !l.in.can_read(40)) return std::nullopt;
  return copy_name(l.in.bytes(40), true);
}

// The first header, up to the song message.
struct FarHeader {
  static constexpr size_t SIZE = FIRST_HEADER_BYTES;

  std::span<const uint8_t> name;
  uint16_t header_length = 0, message_length = 0;
  uint8_t speed = 0;
  std::array<uint8_t, CHANNELS> pannings{};

  void read(ByteReader& in) {
    in.skip(4);
    name = in.bytes(40);
    in.skip(3);
    header_length = in.u16le();
    in.skip(1 + 16 + 9);  // version, channel flags, editor state
    speed = in.u8();
    in.read(pannings.data(), pannings.size());
    in.skip(4);
    message_length = in.u16le();
  }

  void to_module(Module& m) const {
    m.format_name = "Farandole";
    m.name = copy_name(name, true);
    m.channel_count = CHANNELS;
    m.initial_speed = speed;
    m.initial_tempo = TEMPO;
    m.restart_position = 0;
    for (int c = 0; c < CHANNELS; ++c)
      m.channel_panning[c] = static_cast<uint16_t>(std::min(pannings[c] * 16, 255));
  }
};

// A present sample's header, which its data follows.
struct FarSampleHeader {
  static constexpr size_t SIZE = 48;

  std::span<const uint8_t> name;
  uint32_t length = 0, loop_start = 0, loop_end = 0;  // bytes
  uint8_t volume = 0, type = 0, loop_mode = 0;

  void read(ByteReader& in) {
    name = in.bytes(32);
    length = in.u32le();
    in.u8();  // finetune, not used
    volume = in.u8();
    loop_start = in.u32le();
    loop_end = in.u32le();
    type = in.u8();
    loop_mode = in.u8();
  }

  void to_sample(ModuleSample& s, uint32_t data_offset) const {
    s.name = copy_name(name, true);
    s.volume = static_cast<uint8_t>(std::min(volume * 4, 64));
    // The header counts bytes; 16-bit data holds half as many frames.
    const uint32_t frame_bytes = (type & 1) ? 2 : 1;
    s.length = length / frame_bytes;
    s.loop_start = loop_start / frame_bytes;
    s.loop_end = std::min(loop_end / frame_bytes, s.length);
    if (type & 1) s.flags |= SAMPLE_16BIT;
    if (loop_mode & 8) s.flags |= SAMPLE_LOOP;
    s.file_offset = data_offset;
  }
};

// One channel's rows of a pattern.  The vibrato depth that effect 5 sets
// stays for the later vibratos of the track.
void convert_track(ModuleLoad& load, const std::vector<uint8_t>& cells, int channel, int rows) {
  load.trackbuf_reset();
  int depth = 1;
  for (int row = 0; row < rows; ++row) {
    const uint8_t* cell = &cells[(size_t(row) * CHANNELS + channel) * CELL_BYTES];
    const uint8_t note = cell[0], instrument = cell[1], volume = cell[2], effect = cell[3];
    if (note) {
      load.trackbuf_op(OP_INSTRUMENT, instrument);
      // Notes above the range are dropped.
      if (note + 35 < MODULE_NOTES) load.trackbuf_op(OP_NOTE, note + 35);
    }
    if (volume & 15) load.trackbuf_pt_effect(0xC, (volume & 15) * 4);
    if (effect) {
      const int x = effect & 15;
      switch (effect >> 4) {
        case 3: load.trackbuf_pt_effect(3, x << 4); break;
        case 5: depth = x; break;
        case 6: load.trackbuf_pt_effect(4, (x << 4) | depth); break;
        case 7: load.trackbuf_pt_effect(0xA, x << 4); break;
        case 8: load.trackbuf_pt_effect(0xA, x); break;
        case 0xB: load.trackbuf_pt_effect(8, x * 17); break;  // balance: 0 left, 15 right
        case 15: load.trackbuf_pt_effect(0xF, x); break;
        default: break;
      }
    }
    load.trackbuf_end_row();
  }
}

bool load_far(ModuleLoad& load, bool) {
  ByteReader& in = load.in;
  Module& m = load.module;

  FarHeader h;
  if (!in.can_read(FarHeader::SIZE)) return load.fail(MODULE_ERR_HEADER);
  h.read(in);
  h.to_module(m);
  const uint16_t header_length = h.header_length, message_length = h.message_length;

  if (message_length) load.load_comment_text(message_length);

  std::array<uint8_t, ORDERS> orders{};
  in.read(orders.data(), orders.size());
  in.u8();  // pattern count, not used
  const uint8_t song_length = in.u8();
  in.u8();  // loop position, not used
  std::array<uint16_t, PATTERNS> lengths{};
  for (uint16_t& l : lengths) l = in.u16le();
  if (load.ran_out(MODULE_ERR_HEADER)) return false;

  if (!load.make_position_list(song_length)) return false;
  int highest_order = 0;
  for (int i = 0; i < song_length && orders[i] != 255; ++i) {
    m.positions[i] = orders[i];
    highest_order = std::max<int>(highest_order, orders[i]);
  }
  int present = 0;
  for (int p = 0; p < PATTERNS; ++p)
    if (lengths[p]) present = p + 1;
  if (present == 0) return load.fail(MODULE_ERR_FORMAT);
  // Patterns past the last present one play as empty patterns, like the
  // absent ones before it.
  m.pattern_count = static_cast<uint16_t>(std::max(present, highest_order + 1));
  m.track_total = static_cast<uint16_t>(CHANNELS * m.pattern_count);

  // Whatever lies between the second header and the patterns is skipped; a
  // header length that points back into the headers skips nothing.
  const size_t read_so_far = FIRST_HEADER_BYTES + message_length + SECOND_HEADER_BYTES;
  if (header_length > read_so_far) in.skip(header_length - read_so_far);
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  if (!load.make_track_table() || !load.make_pattern_tables()) return false;

  std::vector<uint8_t> cells(size_t{0xFFFF});
  for (int p = 0; p < present; ++p) {
    const uint32_t length = lengths[p];
    if (length == 0) continue;  // 64 empty rows
    std::fill(cells.begin(), cells.end(), 0);
    const uint8_t rows = in.u8();
    in.u8();
    if (load.ran_out(MODULE_ERR_PATTERNS)) return false;
    if (length < uint32_t{rows} * CHANNELS * CELL_BYTES + 2) return load.fail(MODULE_ERR_PATTERNS);
    const size_t cell_bytes = (length - 2) / CELL_BYTES * CELL_BYTES;
    in.read(cells.data(), cell_bytes);
    in.skip((length - 2) - cell_bytes);  // a part cell
    if (load.ran_out(MODULE_ERR_PATTERNS)) return false;
    m.pattern_rows[p] = rows;
    for (int c = 0; c < CHANNELS; ++c) {
      convert_track(load, cells, c, rows);
      if (!load.store_track(static_cast<uint32_t>(p) * CHANNELS + c)) return load.fail(MODULE_ERR_PATTERNS);
    }
  }

  std::array<uint8_t, MAX_SAMPLES / 8> map{};
  in.read(map.data(), map.size());
  if (load.ran_out(MODULE_ERR_HEADER)) return false;
  int samples = 0;
  for (int i = 0; i < MAX_SAMPLES; ++i)
    if (map[i >> 3] & (1 << (i & 7))) samples = i + 1;
  m.instrument_count = m.sample_count = static_cast<uint16_t>(samples);
  if (!load.make_samples()) return false;
  for (int i = 0; i < samples; ++i) {
    ModuleSample& s = m.samples[i];
    s.speed = SAMPLE_SPEED;
    s.flags = SAMPLE_SIGNED;
    if (!(map[i >> 3] & (1 << (i & 7)))) continue;
    if (!in.can_read(FarSampleHeader::SIZE)) return load.fail(MODULE_ERR_SAMPLE_INFO);
    FarSampleHeader sh;
    sh.read(in);
    sh.to_sample(s, static_cast<uint32_t>(in.position()));
    in.skip(sh.length);
  }
  return true;
}

}  // namespace

const ModuleLoader far_loader = {
    "FAR", "FAR (Farandole Composer)", nullptr, test_far, load_far, nullptr, read_title_far,
    "far",
};
