/*
 * Parses a SoundFont RIFF file into the records of a SoundFontFile and reads ranges of its 16-bit
 * sample data on request. The entry functions wrap the input in a ChunkSource, over bytes in
 * memory or over a stream, and parse hands it to a Parser that walks the top-level lists and
 * stores headers and raw index lists. After the walk, build_layers joins bags, generators and
 * modulators into layers. Parsing only records where the sample data lie; read_soundfont_samples
 * fetches them later from that position. finish_sample_headers is a separate pass that parsing
 * does not run.
 */
#include "instruments/sf_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/byte_reader.h"
#include "common/memory.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "platform/mapped_file.h"
#include "streams/url_stream.h"

namespace {

// Record sizes of the "pdta" sub-chunks.
constexpr size_t PHDR_SIZE = 38;
constexpr size_t INST_SIZE = 22;
constexpr size_t BAG_SIZE = 4;
constexpr size_t GEN_SIZE = 4;
constexpr size_t MOD_SIZE = 10;
// The field widths add up to the record: a 20-byte name, five 32-bit values, two single bytes and
// two 16-bit values make 46. The version-1 record has just four 32-bit positions, hence 16.
constexpr size_t SHDR_SIZE = 46;
constexpr size_t SHDR_V1_SIZE = 16;
constexpr size_t SNAM_SIZE = 20;

// A chunk identifier, made printable for messages (%4.4s and %c).
struct ChunkId {
  char text[5] = {0, 0, 0, 0, 0};
  uint8_t raw[4] = {0, 0, 0, 0};

  explicit ChunkId(ByteReader& r) {
    r.read(raw, 4);
    for (int i = 0; i < 4; ++i) {
      uint8_t c = raw[i];
      text[i] = (c < 0x20 || c >= 0x7F) ? '.' : static_cast<char>(c);
    }
  }
  // Compares the raw bytes, not the printable text, so an identifier with a control byte shown as
  // '.' cannot match by accident.
  bool is(const char* id) const { return std::memcmp(raw, id, 4) == 0; }
};

std::string safe(const std::string& text) { return terminal_safe(text); }

bool debug_shown(int level) { return message_shown(*ctl, MSG_INFO, level); }

// A name field: cut at the first zero byte and at `limit` characters, with
// trailing spaces removed.
std::string read_name(ByteReader& r, size_t field, size_t limit) {
  // The whole field is consumed whatever the limit, so the reader stands at the next field even
  // when the name is cut short.
  std::string name = r.fixed_string(field);
  if (name.size() > limit) name.resize(limit);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// Bytes taken from the file: a view into the mapped file, or a copy read from
// a stream (then `storage` owns it).
struct Taken {
  // For a stream, `reader` points into this vector, so a Taken must outlive every reader copied
  // from it. Moving a Taken keeps the heap buffer and the pointer valid; copying one would leave
  // the copy's reader on the old buffer.
  std::vector<uint8_t> storage;
  ByteReader reader;
  bool complete = false;
};

// Where the level-0 chunks come from.  The "smpl" data are only ever skipped,
// so reading a mapped file touches none of them.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual int64_t position() const = 0;
  // The next n bytes (fewer when the file ends first: complete is false).
  virtual Taken take(uint64_t n) = 0;
  // Skips n bytes; returns how many there were.
  virtual uint64_t skip(uint64_t n) = 0;
};

class SpanSource : public ChunkSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : reader_(bytes) {}
  int64_t position() const override { return static_cast<int64_t>(reader_.position()); }
  Taken take(uint64_t n) override {
    Taken t;
    // The count is cut to what remains before the reader sees it, so a huge size field in a short
    // file yields a short view and `complete` false. The view points into the caller's bytes,
    // which must stay alive while it is used.
    size_t have = std::min<uint64_t>(n, reader_.remaining());
    t.reader = reader_.sub(have);
    t.complete = have == n;
    return t;
  }
  uint64_t skip(uint64_t n) override {
    size_t have = std::min<uint64_t>(n, reader_.remaining());
    reader_.skip(have);
    return have;
  }

 private:
  ByteReader reader_;
};

// Reads forward through a stream.  When the stream can tell its size, reads
// are limited to it; otherwise buffers grow with the data that arrive, so a
// size field never sizes an allocation beyond what the file holds.
class StreamSource : public ChunkSource {
 public:
  explicit StreamSource(UrlStream* stream) : stream_(stream) {
    // Finds the size by seeking to the end and back. Both `here` and `end` count from the start of
    // the stream, so size_ - position_ is what is left to read. If any step fails, the source
    // falls back to reading forward with no known size.
    if (stream_->has_seek() && stream_->has_tell()) {
      long here = stream_tell(stream_);
      long end = here >= 0 ? stream_seek(stream_, 0, SEEK_END) : -1;
      if (end >= 0) end = stream_tell(stream_);
      if (here >= 0 && end >= here && stream_seek(stream_, here, SEEK_SET) >= 0) {
        position_ = here;
        size_ = end;
        seekable_ = true;
      } else if (here >= 0) {
        stream_seek(stream_, here, SEEK_SET);
        position_ = here;
      }
    }
  }
  int64_t position() const override { return position_; }

  Taken take(uint64_t n) override {
    Taken t;
    uint64_t want = n;
    if (seekable_) want = std::min<uint64_t>(n, static_cast<uint64_t>(size_ - position_));
    uint64_t got = 0;
    while (got < want) {
      uint64_t block = want - got;
      // With no known size, the first block is 64 KB and later ones are as large as what has
      // already arrived. A 300 KB request is read as 64, 64, 128 and 44 KB, so the buffer at most
      // doubles ahead of real data.
      if (!seekable_) block = std::min<uint64_t>(block, std::max<uint64_t>(BLOCK, got));
      checked_reserve(t.storage, got + block);
      checked_resize(t.storage, got + block);
      long r = stream_read_full(stream_, t.storage.data() + got, static_cast<long>(block));
      if (r < 0) r = 0;
      got += static_cast<uint64_t>(r);
      // A short read means the stream has ended; asking again would gain nothing.
      if (static_cast<uint64_t>(r) < block) break;
    }
    t.storage.resize(got);
    position_ += static_cast<int64_t>(got);
    // The reader is made only now, because growing the vector in the loop may move its buffer.
    t.reader = ByteReader(t.storage.data(), t.storage.size());
    // Compared with n and not with `want`, so a request cut down to the file size still counts as
    // incomplete.
    t.complete = got == n;
    return t;
  }

  uint64_t skip(uint64_t n) override {
    if (seekable_) {
      uint64_t have = std::min<uint64_t>(n, static_cast<uint64_t>(size_ - position_));
      // A failed seek reports 0 bytes skipped and leaves position_ alone; for a nonzero n the
      // caller takes that as the end of the file.
      if (stream_seek(stream_, position_ + static_cast<long>(have), SEEK_SET) < 0) return 0;
      position_ += static_cast<int64_t>(have);
      return have;
    }
    // Without seeking, skipped bytes have to be read and thrown away. The buffer holds at most 64
    // KB however much is skipped.
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(n, BLOCK)));
    uint64_t done = 0;
    while (done < n) {
      long block = static_cast<long>(std::min<uint64_t>(n - done, scratch.size()));
      long r = stream_read_full(stream_, scratch.data(), block);
      if (r <= 0) break;
      done += static_cast<uint64_t>(r);
      if (r < block) break;
    }
    position_ += static_cast<int64_t>(done);
    return done;
  }

 private:
  static constexpr uint64_t BLOCK = 64 * 1024;
  UrlStream* stream_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  bool seekable_ = false;
};

// Serves a single run: the lists and the have_ flags start empty and nothing resets them. The
// index lists stay here as raw numbers, and only the joined layers reach the font.
class Parser {
 public:
  Parser(SoundFontFile* font, const char* name) : font_(font), name_(name ? name : "") {}
  int run(ChunkSource& source);

 private:
  void warn_short_chunk(const ChunkId& id) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** %4.4s chunk runs past the end of its list",
                name_, id.text);
  }
  void read_info(ByteReader list);
  bool read_sdta(ChunkSource& source, uint64_t size);
  void read_snam(ByteReader chunk);
  void read_pdta(ByteReader list);
  void read_presets(ByteReader chunk);
  void read_instruments(ByteReader chunk);
  void read_samples(ByteReader chunk);
  void read_samples_v1(ByteReader chunk);
  template <typename Header>
  void build_layers(std::vector<Header>& headers, const std::vector<uint16_t>& bags,
                    const std::vector<uint16_t>& mod_bags,
                    const std::vector<SoundFontGenerator>& gens,
                    const std::vector<SoundFontModulator>& mods);

  SoundFontFile* font_;
  // Borrowed for messages. parse passes the font's own file_name, which does not change while the
  // parser runs.
  const char* name_;
  std::vector<uint16_t> pbag_, ibag_;
  std::vector<uint16_t> pbag_mod_, ibag_mod_;  // each bag's first modulator
  std::vector<SoundFontGenerator> pgen_, igen_;
  std::vector<SoundFontModulator> pmod_, imod_;
  // Set when the chunk is seen, even if it holds no records. If one of the four is missing,
  // neither presets nor instruments get layers.
  bool have_pbag_ = false, have_ibag_ = false, have_pgen_ = false, have_igen_ = false;
  // Lets read_snam tell a sample list sized by real headers from one that it has to size itself.
  bool have_shdr_ = false;
};

// Returns -1 only when the RIFF or sfbk mark is missing. Later damage is reported as a warning,
// the walk stops or goes on, and the result is 0 with whatever was read.
int Parser::run(ChunkSource& source) {
  Taken head = source.take(12);
  ByteReader& h = head.reader;
  if (!h.starts_with("RIFF")) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: *** not a RIFF file", name_);
    return -1;
  }
  // Passes the RIFF mark and the 32-bit size after it; that size is not checked, since the end of
  // the data ends the walk.
  h.skip(8);
  if (!h.starts_with("sfbk")) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: *** not a SoundFont file", name_);
    return -1;
  }

  for (;;) {
    Taken header = source.take(8);
    if (!header.complete) break;  // the file ends (stray bytes after the last chunk)
    ChunkId id(header.reader);
    uint32_t size = header.reader.u32le();
    if (!id.is("LIST")) {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** illegal id in level 0: %4.4s %4d", name_,
                  id.text, static_cast<int>(size));
      if (source.skip(size) < size) break;
      continue;
    }
    Taken type_bytes = source.take(std::min<uint32_t>(size, 4));
    if (!type_bytes.complete) break;
    ChunkId type(type_bytes.reader);
    // The list size counts the four bytes of its type, so a LIST of size 100 has 96 bytes of
    // sub-chunks.
    uint64_t rest = size >= 4 ? size - 4 : 0;
    if (debug_shown(LEVEL_DEBUG))
      ctl_message(MSG_INFO, LEVEL_DEBUG, "%c%c%c%c:", type.text[0], type.text[1], type.text[2],
                  type.text[3]);

    bool complete = true;
    if (type.is("INFO")) {
      // Taken after the type was read, so the position is that of the first sub-chunk, matching
      // info_size.
      font_->info_position = source.position();
      font_->info_size = static_cast<int64_t>(rest);
      Taken list = source.take(rest);
      read_info(list.reader);
      complete = list.complete;
    } else if (type.is("sdta")) {
      complete = read_sdta(source, rest);
    } else if (type.is("pdta")) {
      Taken list = source.take(rest);
      read_pdta(list.reader);
      complete = list.complete;
    } else {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** illegal id in level 1: %4.4s", name_,
                  type.text);
      complete = source.skip(rest) == rest;
    }
    // The part of a cut-off list that was present has already been parsed and is kept; only the
    // walk ends here, as nothing can follow.
    if (!complete) {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** %4.4s list runs past the end of the file",
                  name_, type.text);
      break;
    }
  }

  // The lists are joined after the walk, so the order of the sub-chunks within pdta does not
  // matter. Missing modulator chunks are no obstacle: they just leave the modulator lists empty.
  if (!have_pbag_ || !have_pgen_ || !have_ibag_ || !have_igen_) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** illegal bags / gens", name_);
  } else {
    build_layers(font_->presets, pbag_, pbag_mod_, pgen_, pmod_);
    build_layers(font_->instruments, ibag_, ibag_mod_, igen_, imod_);
  }
  return 0;
}

void Parser::read_info(ByteReader list) {
  while (list.remaining() >= 8) {
    ChunkId id(list);
    uint32_t size = list.u32le();
    if (size > list.remaining()) {
      warn_short_chunk(id);
      return;
    }
    // The chunk gets a reader of its own, so a branch that reads only part of it, or nothing,
    // still leaves `list` at the next chunk.
    ByteReader chunk = list.sub(size);
    if (debug_shown(LEVEL_DEBUG))
      ctl_message(MSG_INFO, LEVEL_DEBUG, " %c%c%c%c:", id.text[0], id.text[1], id.text[2],
                  id.text[3]);
    if (id.is("ifil")) {
      if (size < 4) continue;
      font_->version_major = chunk.u16le();
      font_->version_minor = chunk.u16le();
      ctl_message(MSG_INFO, LEVEL_DEBUG, "  version %d, minor %d", font_->version_major,
                  font_->version_minor);
    } else if (id.is("INAM")) {
      // The name is stored as it stands in the file; only the copy for the message goes through
      // terminal_safe.
      font_->bank_name = chunk.fixed_string(size);
      ctl_message(MSG_INFO, LEVEL_DEBUG, "  name %s", safe(font_->bank_name).c_str());
    } else if (ctl->verbosity >= 3) {
      std::string text = chunk.fixed_string(size > 98 ? 96 : size);
      if (size > 98) text += "...";
      ctl_message(MSG_INFO, LEVEL_DEBUG, "  %s", safe(text).c_str());
    }
  }
}

// Walks the "sdta" sub-chunks through the source so that the sample data are
// skipped, not read.  False when the file ends inside the list.
bool Parser::read_sdta(ChunkSource& source, uint64_t size) {
  uint64_t left = size;
  // `left` tracks the bytes of the list not yet used. Fewer than 8 cannot hold another header, so
  // up to 7 stray bytes are skipped at the end to bring the source to the next list.
  while (left >= 8) {
    Taken header = source.take(8);
    if (!header.complete) return false;
    left -= 8;
    ChunkId id(header.reader);
    uint64_t chunk_size = header.reader.u32le();
    bool past_list = chunk_size > left;
    // An oversized chunk is cut to the rest of its list. Cut sample data are still used, but a cut
    // snam is dropped, because its record count would be wrong.
    if (past_list) {
      warn_short_chunk(id);
      chunk_size = left;
    }
    if (id.is("snam")) {
      Taken chunk = source.take(chunk_size);
      if (!chunk.complete) return false;
      if (!past_list) read_snam(chunk.reader);
    } else if (id.is("smpl")) {
      font_->sample_data.position = source.position();
      uint64_t have = source.skip(chunk_size);
      // Stores what the source really skipped, before the early return, so later range checks work
      // against data that exist and not against the size field.
      font_->sample_data.size = static_cast<int64_t>(have);
      if (have < chunk_size) return false;
    } else if (source.skip(chunk_size) < chunk_size) {
      return false;
    }
    left -= chunk_size;
  }
  return source.skip(left) == left;
}

void Parser::read_snam(ByteReader chunk) {
  if (!font_->version1()) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** version 2 has obsolete format??", name_);
    return;
  }
  size_t count = chunk.size() / SNAM_SIZE;
  std::vector<SoundFontSample>& samples = font_->samples;
  if (have_shdr_ && samples.size() != count) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** different # of samples ?? (%d : %d)\n",
                name_, static_cast<int>(samples.size()), static_cast<int>(count));
    return;
  }
  // When snam comes before shdr, this creates the records with only their names; read_samples_v1
  // fills in the rest later.
  if (samples.size() != count) checked_resize(samples, count);
  // Each name takes 20 bytes in the chunk but is kept to 19 characters.
  for (SoundFontSample& s : samples) s.name = read_name(chunk, SNAM_SIZE, 19);
}

void Parser::read_pdta(ByteReader list) {
  while (list.remaining() >= 8) {
    ChunkId id(list);
    uint32_t size = list.u32le();
    if (size > list.remaining()) {
      warn_short_chunk(id);
      return;
    }
    ByteReader chunk = list.sub(size);
    if (id.is("phdr")) {
      read_presets(chunk);
    } else if (id.is("inst")) {
      read_instruments(chunk);
    } else if (id.is("pbag") || id.is("ibag")) {
      std::vector<uint16_t>& bags = id.is("pbag") ? pbag_ : ibag_;
      std::vector<uint16_t>& mod_bags = id.is("pbag") ? pbag_mod_ : ibag_mod_;
      (id.is("pbag") ? have_pbag_ : have_ibag_) = true;
      checked_resize(bags, size / BAG_SIZE);
      // Both lists always have the same length, so one bounds check in build_layers covers them
      // both.
      checked_resize(mod_bags, bags.size());
      for (size_t i = 0; i < bags.size(); ++i) {
        bags[i] = chunk.u16le();
        mod_bags[i] = chunk.u16le();
      }
    } else if (id.is("pmod") || id.is("imod")) {
      std::vector<SoundFontModulator>& mods = id.is("pmod") ? pmod_ : imod_;
      checked_resize(mods, size / MOD_SIZE);
      for (SoundFontModulator& m : mods) {
        m.source = chunk.u16le();
        m.destination = chunk.u16le();
        m.amount = static_cast<int16_t>(chunk.u16le());
        m.amount_source = chunk.u16le();
        m.transform = chunk.u16le();
      }
    } else if (id.is("pgen") || id.is("igen")) {
      std::vector<SoundFontGenerator>& gens = id.is("pgen") ? pgen_ : igen_;
      (id.is("pgen") ? have_pgen_ : have_igen_) = true;
      checked_resize(gens, size / GEN_SIZE);
      for (SoundFontGenerator& g : gens) {
        g.oper = chunk.u16le();
        // Kept as the raw 16 bits, since the meaning depends on the generator. A key range of
        // 0x7F3C holds low key 60 in its low byte and high key 127 in its high byte, while other
        // generators read the same bits as a signed value.
        g.amount = chunk.u16le();
      }
    } else if (id.is("shdr")) {
      // version1() is asked when the chunk arrives and picks between 16-byte and 46-byte records,
      // so the version must be known before this list is read.
      if (font_->version1())
        read_samples_v1(chunk);
      else
        read_samples(chunk);
      have_shdr_ = true;
    }
  }
}

void Parser::read_presets(ByteReader chunk) {
  std::vector<SoundFontPreset>& presets = font_->presets;
  presets.clear();
  // The closing record is kept as a preset too, because build_layers needs its bag index to end
  // the last real one. Trailing bytes short of a full record are ignored.
  checked_resize(presets, chunk.size() / PHDR_SIZE);
  bool show = debug_shown(LEVEL_DEBUG);
  for (size_t i = 0; i < presets.size(); ++i) {
    SoundFontPreset& p = presets[i];
    p.name = read_name(chunk, 20, 20);
    p.preset = chunk.u16le();
    p.bank = chunk.u16le();
    p.bag_index = chunk.u16le();
    chunk.skip(12);  // library, genre, morphology
    // progbase shifts only the number shown; p.preset keeps the value from the file.
    if (show)
      ctl_message(MSG_INFO, LEVEL_DEBUG, "  Preset %d (%s) index=%d bank=%d preset=%d",
                  static_cast<int>(i), safe(p.name).c_str(), p.bag_index, p.bank,
                  p.preset + settings.progbase);
  }
}

void Parser::read_instruments(ByteReader chunk) {
  std::vector<SoundFontInstrument>& instruments = font_->instruments;
  instruments.clear();
  checked_resize(instruments, chunk.size() / INST_SIZE);
  bool show = debug_shown(LEVEL_DEBUG);
  for (size_t i = 0; i < instruments.size(); ++i) {
    SoundFontInstrument& inst = instruments[i];
    inst.name = read_name(chunk, 20, 20);
    inst.bag_index = chunk.u16le();
    if (show)
      ctl_message(MSG_INFO, LEVEL_DEBUG, "  InstHdr %d (%s) bagNdx=%d", static_cast<int>(i),
                  safe(inst.name).c_str(), inst.bag_index);
  }
}

void Parser::read_samples(ByteReader chunk) {
  std::vector<SoundFontSample>& samples = font_->samples;
  samples.clear();
  checked_resize(samples, chunk.size() / SHDR_SIZE);
  for (SoundFontSample& s : samples) {
    s.name = read_name(chunk, 20, 20);
    s.start = chunk.u32le();
    s.end = chunk.u32le();
    s.loop_start = chunk.u32le();
    s.loop_end = chunk.u32le();
    s.sample_rate = chunk.u32le();
    s.recorded_key = chunk.u8();
    s.pitch_correction = chunk.s8();
    s.sample_link = chunk.u16le();
    s.sample_type = chunk.u16le();
  }
}

// Version-1 headers hold only the four positions.  The leading samples that
// do not start at 0 lie in the ROM; the file's own data begin with the first
// sample that starts at 0.
void Parser::read_samples_v1(ByteReader chunk) {
  std::vector<SoundFontSample>& samples = font_->samples;
  // Resized without clearing, unlike read_samples: the names may already have been set by an
  // earlier snam chunk and must survive.
  checked_resize(samples, chunk.size() / SHDR_V1_SIZE);
  bool in_rom = true;
  for (SoundFontSample& s : samples) {
    s.start = chunk.u32le();
    s.end = chunk.u32le();
    s.loop_start = chunk.u32le();
    s.loop_end = chunk.u32le();
    // The short record has no rate, key or tuning, so every sample gets these fixed values.
    s.sample_rate = 44100;
    s.recorded_key = 60;
    s.pitch_correction = 0;
    s.sample_link = 0;
    // Once cleared, in_rom stays cleared. Starts of 500, 900, 0 and 300 give two ROM samples
    // followed by two of the file's own.
    if (s.start == 0) in_rom = false;
    s.sample_type = in_rom ? (SF_SAMPLE_ROM | SF_SAMPLE_MONO) : SF_SAMPLE_MONO;
  }
}

// Each header's layers run from its bag index to the next header's; each
// bag's generators from its generator index to the next bag's.  The last
// header closes the list and has no layers.
template <typename Header>
void Parser::build_layers(std::vector<Header>& headers, const std::vector<uint16_t>& bags,
                          const std::vector<uint16_t>& mod_bags,
                          const std::vector<SoundFontGenerator>& gens,
                          const std::vector<SoundFontModulator>& mods) {
  for (size_t i = 0; i + 1 < headers.size(); ++i) {
    Header& h = headers[i];
    int first = h.bag_index;
    // With bag index 7 here and 10 in the next header, the layers come from bags 7, 8 and 9. A
    // negative count damages this header only; the loop goes on with the next.
    int count = headers[i + 1].bag_index - first;
    if (count < 0) {
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: illegal layer numbers %d", name_, count);
      h.layers_damaged = true;
      continue;
    }
    if (count == 0) continue;
    h.layers.reserve(static_cast<size_t>(count));
    for (int bag = first; bag < first + count; ++bag) {
      // A bag needs its successor to know where its generators end, so the last bag can only close
      // the list. Layers built before a break stay with the header, and layers_damaged tells that
      // the rest is missing.
      if (static_cast<size_t>(bag) + 1 >= bags.size()) {
        ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: illegal bag index %d (%d bags)", name_,
                    bag + 1, static_cast<int>(bags.size()));
        h.layers_damaged = true;
        break;
      }
      int gen_first = bags[bag];
      int gen_count = bags[bag + 1] - gen_first;
      if (gen_count < 0) {
        ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: illegal list numbers %d", name_, gen_count);
        h.layers_damaged = true;
        break;
      }
      // An end equal to the list size is allowed, as the end index is exclusive.
      if (static_cast<size_t>(gen_first + gen_count) > gens.size()) {
        ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: illegal generator index %d (%d generators)",
                    name_, gen_first + gen_count, static_cast<int>(gens.size()));
        h.layers_damaged = true;
        break;
      }
      SoundFontLayer layer;
      layer.generators.assign(gens.begin() + gen_first, gens.begin() + gen_first + gen_count);
      // Modulators run the same way; lists out of order or past their end
      // give the layer none (its generators still count).
      const size_t mod_first = mod_bags[bag];
      const size_t mod_end = mod_bags[bag + 1];
      if (mod_first <= mod_end && mod_end <= mods.size())
        layer.modulators.assign(mods.begin() + static_cast<std::ptrdiff_t>(mod_first),
                                mods.begin() + static_cast<std::ptrdiff_t>(mod_end));
      h.layers.push_back(std::move(layer));
    }
  }
}

// Replaces the records of `font`; a file it holds stays open (it may be the
// one being read).
int parse(SoundFontFile* font, ChunkSource& source, const char* name) {
  // Resetting the font destroys its file handle, which would close the stream being parsed, so the
  // handle is moved out first and put back afterwards.
  std::unique_ptr<OpenedFile, OpenedFileCloser> held = std::move(font->file);
  free_soundfont_file(font);
  font->file = std::move(held);
  font->file_name = name ? name : "";
  Parser parser(font, font->file_name.c_str());
  return parser.run(source);
}

bool sample_range_ok(const SoundFontSampleData& data, int64_t start, int64_t end,
                     const char* name) {
  // Positions are frames of two bytes and `end` is exclusive, so a range may end exactly at the
  // frame count, and an empty range passes.
  int64_t frames = data.size / 2;
  if (start < 0 || end < start || end > frames) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL,
                "%s: samples %lld..%lld lie outside the sample data (%lld frames)",
                name ? name : "", static_cast<long long>(start), static_cast<long long>(end),
                static_cast<long long>(frames));
    return false;
  }
  return true;
}

void warn_unreadable(const char* name, int64_t start, int64_t end) {
  ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: *** cannot read samples %lld..%lld", name ? name : "",
              static_cast<long long>(start), static_cast<long long>(end));
}

// Decodes byte by byte as little-endian, so the result does not depend on the byte order of the
// host.
void decode_frames(ByteReader& r, int16_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = r.s16le();
}

}  // namespace

int read_soundfont_bytes(SoundFontFile* font, std::span<const uint8_t> bytes, const char* name) {
  SpanSource source(bytes);
  return parse(font, source, name);
}

int read_soundfont_file(SoundFontFile* font, OpenedFile* file, const char* name) {
  // Returns before the font is touched, so its earlier records remain.
  if (!file || !file->stream) return -1;
  size_t size = 0;
  // A mapped file is parsed in place, with positions counted from the start of the mapping;
  // otherwise the stream is read forward.
  if (const uint8_t* mapped = file->stream->mapped_data(&size))
    return read_soundfont_bytes(font, std::span<const uint8_t>(mapped, size), name);
  StreamSource source(file->stream);
  return parse(font, source, name);
}

int open_soundfont_file(SoundFontFile* font, const char* name, int noise_mode) {
  std::unique_ptr<OpenedFile, OpenedFileCloser> file(open_stream_file(name, 0, noise_mode));
  if (!file) {
    free_soundfont_file(font);
    return -1;
  }
  // On failure the new file closes with its unique_ptr. The font takes ownership only after a
  // successful parse, and any file it held before closes at that moment.
  if (read_soundfont_file(font, file.get(), name) != 0) return -1;
  font->file = std::move(file);
  return 0;
}

// Assigning a fresh object releases the records and closes the held file in one step.
void free_soundfont_file(SoundFontFile* font) { *font = SoundFontFile{}; }

void finish_sample_headers(SoundFontFile* font) {
  std::vector<SoundFontSample>& samples = font->samples;
  for (size_t i = 0; i < samples.size(); ++i) {
    SoundFontSample& s = samples[i];
    // Changes the loop points in place, so a second call on the same version-1 font would shift
    // them again.
    if (font->version1()) {
      s.loop_start += 1;
      s.loop_end += 2;
    }
    bool last = i + 1 == samples.size();
    int64_t next_start = last ? 0 : samples[i + 1].start;
    // Compares only with the sample just before. A start of 0 does not count as an overlap.
    bool overlaps = i > 0 && s.start != 0 && s.start < samples[i - 1].end;
    if ((s.sample_type & SF_SAMPLE_ROM) || overlaps) {
      s.data_size = 0;
    } else {
      int64_t to_next = next_start - s.start;
      // The data normally reach to the next sample: start 1000, end 1500 and next start 1546 give
      // 546 frames. For the last sample, or when the next one starts earlier, it is the sample's
      // own length plus 48, here 548.
      s.data_size = (last || to_next < 0) ? int64_t{s.end} - s.start + 48 : to_next;
    }
    int64_t tail = next_start - s.end;
    // Frames between this sample's end and the next start, at most 48. In the same example 1546 -
    // 1500 gives 46; the last sample, or one whose end lies beyond the next start, gets 48.
    s.tail_size = (last || tail < 0) ? 48 : std::min<int64_t>(tail, 48);
  }
}

bool read_soundfont_samples(std::span<const uint8_t> bytes, const SoundFontSampleData& data,
                            int64_t start, int64_t end, std::vector<int16_t>* out,
                            const char* name) {
  out->clear();
  if (!sample_range_ok(data, start, end, name)) return false;
  ByteReader r(bytes);
  size_t count = static_cast<size_t>(end - start);
  // The sign is tested before the cast, which would turn a negative position into a huge one.
  // Frames become bytes here: data at byte 100 and start 10 give byte 120.
  if (data.position < 0 || !r.seek(static_cast<size_t>(data.position + 2 * start)) ||
      !r.can_read(2 * count)) {
    warn_unreadable(name, start, end);
    return false;
  }
  checked_resize(*out, count);
  decode_frames(r, out->data(), count);
  return true;
}

bool read_soundfont_samples(OpenedFile* file, const SoundFontSampleData& data, int64_t start,
                            int64_t end, std::vector<int16_t>* out, const char* name) {
  out->clear();
  if (!file || !file->stream) return false;
  size_t size = 0;
  if (const uint8_t* mapped = file->stream->mapped_data(&size)) {
    const bool ok = read_soundfont_samples(std::span<const uint8_t>(mapped, size), data, start,
                                           end, out, name);
    // The copy is what plays: the file's pages need not stay in memory too
    // (a font held in memory keeps them: they would come back as zeros).
    if (ok && file->stream->mapped_from_file() && data.position >= 0 &&
        static_cast<uint64_t>(data.position + 2 * start) < size) {
      // The same byte range that was just copied: two bytes for each frame in `out`.
      const size_t from = static_cast<size_t>(data.position + 2 * start);
      release_mapped_pages(mapped, size, from, from + 2 * out->size());
    }
    return ok;
  }
  // The mapped path gets this check inside the other overload; the stream path has to make it
  // itself before seeking.
  if (!sample_range_ok(data, start, end, name)) return false;
  long offset = static_cast<long>(data.position + 2 * start);
  if (stream_seek(file->stream, offset, SEEK_SET) < 0) {
    warn_unreadable(name, start, end);
    return false;
  }
  // The range lies inside the sample data, whose size was measured from the
  // file, so this allocation is bounded by the file.
  size_t count = static_cast<size_t>(end - start);
  checked_resize(*out, count);
  // Holds 4096 frames, so 10000 frames are read as 4096, 4096 and 1808.
  uint8_t block[8192];
  size_t done = 0;
  while (done < count) {
    size_t frames = std::min(count - done, sizeof block / 2);
    long want = static_cast<long>(2 * frames);
    if (stream_read_full(file->stream, block, want) != want) {
      // Drops the frames already decoded, so a failed read leaves `out` empty and not partly
      // filled.
      out->clear();
      warn_unreadable(name, start, end);
      return false;
    }
    ByteReader r(block, static_cast<size_t>(want));
    decode_frames(r, out->data() + done, frames);
    done += frames;
  }
  return true;
}
