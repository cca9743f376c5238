/*
 * Turns a SoundFont into playable instruments in two stages. prepare_font parses the file and
 * expands each preset through its instruments into layer samples, filed in hashed chains by bank,
 * preset and key. Later a lookup finds one such entry and build_font_instrument makes an
 * Instrument from it, reading the waveforms at once or leaving them to a LayerLoader until first
 * play. The FontContent held by the font record links the stages: the first fills it and the
 * second reads from it. A font that cannot be opened or parsed is dropped, and lookups pass over
 * it.
 */
#include "instruments/sf_builder.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/memory.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "instruments/tonebank.h"
#include "readers/system_mode.h"

namespace {

// A hostile font can name the same instrument from every preset layer and
// give drum layers the whole key range, so the work of expanding presets is
// bounded by the file: at most one layer sample per BYTES_PER_LAYER bytes of
// it (with a floor for small fonts), and a fixed number of layer visits per
// layer sample allowed.
constexpr int64_t LAYER_BUDGET_FLOOR = 16384;
// For example, 64 MiB of structure allows 524288 layer samples and 64 times as many visits; below
// 2 MiB (16384 * 128 bytes) the floor applies.
constexpr int64_t BYTES_PER_LAYER = 128;
constexpr int64_t VISITS_PER_LAYER = 64;

// Bytes of the file that the parsed structure accounts for: a lower bound
// of its size, known also for fonts read through a stream.
int64_t structure_bytes(const SoundFontFile& sf) {
  // The constants are SoundFont record sizes: 46 bytes for a sample header, 38 for a preset and 22
  // for an instrument, with 4 for each layer and 4 for each generator.
  int64_t n = sf.sample_data.size + 46 * static_cast<int64_t>(sf.samples.size());
  for (const SoundFontPreset& p : sf.presets) {
    n += 38;
    for (const SoundFontLayer& l : p.layers) n += 4 + 4 * static_cast<int64_t>(l.generators.size());
  }
  for (const SoundFontInstrument& i : sf.instruments) {
    n += 22;
    for (const SoundFontLayer& l : i.layers) n += 4 + 4 * static_cast<int64_t>(l.generators.size());
  }
  return n;
}

// Tells which samples the pre_resample_sample hook rewrites for one fixed pitch. Their data must
// be their own and in memory at build time, so build_font_instrument neither shares nor defers
// them.
bool will_pre_resample(const Sample& s) { return s.fixed_note != 0 && !(s.wave_flags & WAVE_LOOP); }

// One layer's data as the builder reads them: the byte range, then the
// layer's low-pass filter and the anti-aliasing filter over `count` samples.
struct LayerRead {
  // Frames are 16-bit samples counted from the start of the font's sample data, not from the start
  // of the file.
  int64_t first_frame = 0;
  int64_t frames = 0;
  // Comes from the sample's wave length and may differ from `frames`; data past it are read but
  // not filtered.
  int64_t count = 0;
  int32_t cutoff = 0;
  double resonance = 0.0;
  int32_t recorded_rate = 0;
  bool antialias = false;
  int32_t output_rate = 0;
};

// Does the whole path from file to finished waveform, both for data read at build time and for
// LayerLoader, so a deferred layer gets the same filters as an immediate one.
std::shared_ptr<std::vector<int16_t>> read_layer(const FontContent& content, const char* font_name,
                                                 const std::string& preset_name,
                                                 const LayerRead& r) {
  std::vector<int16_t> data;
  if (!read_soundfont_samples(content.file.get(), content.sample_data, r.first_frame,
                              r.first_frame + r.frames, &data, font_name)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: can't read the sample data of preset %s", font_name,
                preset_name.c_str());
    return nullptr;
  }
  // Clamped to what was read, so that neither filter runs past the end of the vector.
  const int64_t count = std::min<int64_t>(r.count, static_cast<int64_t>(data.size()));
  if (r.cutoff > 0) apply_font_lowpass(data.data(), count, r.recorded_rate, r.cutoff, r.resonance);
  if (r.antialias && sample_load_hooks.antialias_sample)
    sample_load_hooks.antialias_sample(data.data(),
                                       static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)),
                                       r.recorded_rate, r.output_rate);
  // The guard goes on after the filters, which therefore never see or change it. Reserving exactly
  // one more element first keeps push_back from growing the buffer by more than that.
  checked_reserve(data, data.size() + 1);
  data.push_back(0);  // the guard sample
  return std::make_shared<std::vector<int16_t>>(std::move(data));
}

// A layer read when it first plays; the font's content (and so its open
// file) lives as long as a sample needs it.
class LayerLoader final : public SampleDataLoader {
 public:
  // The names and the LayerRead are held by value because load may run long after
  // build_font_instrument and its locals are gone.
  LayerLoader(std::shared_ptr<const FontContent> content, std::string font_name,
              std::string preset_name, const LayerRead& read)
      : content_(std::move(content)), font_name_(std::move(font_name)),
        preset_name_(std::move(preset_name)), read_(read) {}

  std::shared_ptr<std::vector<int16_t>> load() override {
    // A failed read is remembered, so later calls return null without another attempt or another
    // message. After forget, data_ is null but failed_ is still false, and the data are read
    // again.
    if (!data_ && !failed_) {
      data_ = read_layer(*content_, font_name_.c_str(), preset_name_, read_);
      failed_ = !data_;
    }
    return data_;
  }
  size_t kept_bytes() const override { return data_ ? data_->size() * sizeof(int16_t) : 0; }
  // Gives up only the loader's reference; a sample that still holds wave_storage keeps the vector
  // alive.
  void forget() override { data_.reset(); }

 private:
  std::shared_ptr<const FontContent> content_;
  std::string font_name_;
  std::string preset_name_;
  LayerRead read_;
  std::shared_ptr<std::vector<int16_t>> data_;
  bool failed_ = false;
};

// Expands all presets of one font into its FontContent, in a single run. run sets bank_, preset_
// and preset_index_ before it descends into a preset, and the methods below read them as the
// current position. The font, the content and the parsed file are held by reference and must
// outlive the object.
class Preparer {
 public:
  Preparer(FontRecord& font, FontContent& content, const SoundFontFile& sf)
      : font_(font), content_(content), sf_(sf), version1_(sf.version1()) {
    setup_.version1 = version1_;
    setup_.use_cutoff = font.use_cutoff != 0;
    setup_.use_resonance = font.use_resonance != 0;
    setup_.font_amp = font.font_amp;
    const int32_t mode = midi_system.system_mode;
    // The system mode and the settings are sampled here once, so every layer of the font is
    // prepared with the same values.
    setup_.gs_volume_curve = mode == SYSTEM_MODE_GS || mode == SYSTEM_MODE_XG;
    setup_.modify_release_ms = settings.modify_release_ms;
    setup_.sample_data = sf.sample_data;
    layer_budget_ = std::max<int64_t>(LAYER_BUDGET_FLOOR,
                                      structure_bytes(sf) / BYTES_PER_LAYER);
    visit_budget_ = layer_budget_ * VISITS_PER_LAYER;
  }

  void run();

 private:
  enum class Result { ok, too_deep };

  void preset_entries(const SoundFontPreset& p);
  Result expand(const GeneratorSet& p, int depth);
  void layer_entries(const GeneratorSet& inst);
  PresetEntry& entry_for(int key, int order);
  // Takes one unit from either budget. The first refusal prints the warning and sets exhausted_,
  // which ends the loops in run and preset_entries; as both budgets share that flag, the warning
  // appears once per font.
  bool spend(int64_t& budget) {
    if (budget <= 0) {
      if (!exhausted_) {
        ctl_message(MSG_WARNING, LEVEL_NORMAL,
                    "%s: too many layers; the presets from %d on are left out",
                    font_.file_name.c_str(), preset_index_);
        exhausted_ = true;
      }
      return false;
    }
    --budget;
    return true;
  }

  FontRecord& font_;
  FontContent& content_;
  const SoundFontFile& sf_;
  const bool version1_;
  LayerSetup setup_;
  int64_t layer_budget_ = 0;
  int64_t visit_budget_ = 0;
  bool exhausted_ = false;
  int preset_index_ = 0;
  int bank_ = 0;
  int preset_ = 0;
};

void Preparer::run() {
  for (size_t i = 0; i < sf_.presets.size() && !exhausted_; ++i) {
    const SoundFontPreset& p = sf_.presets[i];
    const int bank = p.bank;
    const int preset = p.preset;
    preset_index_ = static_cast<int>(i);
    // MIDI programs end at 127 and the drum bank is the highest bank used, so presets beyond
    // either are not expanded.
    if (bank > FONT_DRUM_BANK || preset > 127) continue;
    if (bank == FONT_DRUM_BANK) {
      // In the drum bank the preset number selects the drum set, so it takes the place that the
      // bank number has for melodic presets.
      alloc_bank(1, preset);
    } else {
      // Key -1 asks about the preset as a whole. Drum presets skip this test, since layer_entries
      // checks exclusions for each of their keys.
      if (font_.excludes(bank, preset, -1)) continue;
      alloc_bank(0, bank);
    }
    bank_ = bank;
    preset_ = preset;
    preset_entries(p);
  }
}

void Preparer::preset_entries(const SoundFontPreset& p) {
  if (p.layers.empty()) return;
  size_t first = 0;
  const SoundFontLayer* global = nullptr;
  // A global layer comes first and makes no sound itself; its generators are the starting values
  // of every layer after it.
  if (is_global_layer(p.layers[0])) {
    global = &p.layers[0];
    first = 1;
  }
  for (size_t i = first; i < p.layers.size() && !exhausted_; ++i) {
    // A fresh set for each layer keeps generators of one layer from leaking into the next. The
    // global values go in first and the layer's own follow.
    GeneratorSet set;
    if (global) apply_layer(set, *global, GEN_INHERITED);
    apply_layer(set, p.layers[i], GEN_OWN);
    if (expand(set, 0) == Result::too_deep) return;
  }
}

// Walks the instrument that `p` names and merges `p` into each of its layers. A layer with a
// sample goes to layer_entries; one without is expanded again as an upper level. Missing or
// out-of-range instruments add nothing and still count as ok.
Preparer::Result Preparer::expand(const GeneratorSet& p, int depth) {
  // Presets start at depth 0 and one nested level runs at depth 1; a further one arrives here with
  // 2. too_deep then travels up and ends the current preset, while run goes on with the next.
  if (depth >= 2) {
    std::fputs("parse_layer: too deep instrument level\n", stderr);
    return Result::too_deep;
  }
  if (!p.has(SF_GEN_INSTRUMENT)) return Result::ok;
  const size_t number = static_cast<size_t>(p.get(SF_GEN_INSTRUMENT));
  if (number >= sf_.instruments.size()) return Result::ok;
  const SoundFontInstrument& inst = sf_.instruments[number];
  if (inst.layers.empty()) return Result::ok;
  size_t first = 0;
  const SoundFontLayer* global = nullptr;
  if (is_global_layer(inst.layers[0])) {
    global = &inst.layers[0];
    first = 1;
  }
  for (size_t i = first; i < inst.layers.size(); ++i) {
    // Each visit costs a unit even when the layer yields no sample, because many presets may walk
    // the same long instrument. Running out returns ok, and exhausted_ stops the callers.
    if (!spend(visit_budget_)) return Result::ok;
    GeneratorSet set;
    if (global) apply_layer(set, *global, GEN_INHERITED);
    apply_layer(set, inst.layers[i], GEN_OWN);
    if (set.has(SF_GEN_SAMPLE_ID)) {
      // Defaults must be in place before the merge, since SoundFont preset values are offsets to
      // the instrument's values and need a base to act on. The version 1 conversion works on the
      // merged result.
      give_defaults(set, version1_);
      merge_preset_level(set, p, version1_);
      if (version1_) convert_version1(set);
      if (ranges_valid(set)) layer_entries(set);
    } else {
      // No defaults here: this set becomes the upper level of the next call, which gives the
      // defaults to the sample layers it finds.
      merge_preset_level(set, p, version1_);
      if (ranges_valid(set) && expand(set, depth + 1) == Result::too_deep) return Result::too_deep;
    }
  }
  return Result::ok;
}

// Returns the entry for the current bank and preset at `key`, creating it when absent. `order`
// counts only on creation; an existing entry keeps the order it was made with.
PresetEntry& Preparer::entry_for(int key, int order) {
  std::vector<PresetEntry*>& chain = content_.chains[font_hash(bank_, preset_, key)];
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    PresetEntry* e = *it;
    if (e->bank == bank_ && e->preset == preset_ && e->key == key) return *e;
  }
  PresetEntry& e = content_.entries.emplace_back();
  e.preset = preset_;
  e.bank = bank_;
  e.key = key;
  e.preset_index = preset_index_;
  e.order = order;
  // The chain keeps the entry's address, so content_.entries must be a container whose elements do
  // not move when it grows.
  chain.push_back(&e);
  return e;
}

// Files one sample layer under its keys. A melodic layer gets one entry with key -1; a drum layer
// gets one for each key in its range, so a range of 35..37 makes three.
void Preparer::layer_entries(const GeneratorSet& set) {
  const size_t sample_id = static_cast<size_t>(set.get(SF_GEN_SAMPLE_ID));
  if (sample_id >= sf_.samples.size()) return;
  const SoundFontSample& header = sf_.samples[sample_id];
  if (header.sample_type & SF_SAMPLE_ROM) {
    ctl_message(MSG_INFO, LEVEL_DEBUG, "preset %d is ROM sample: 0x%x", preset_index_,
                header.sample_type);
    return;
  }

  // The layer sample of every key is the same but for the drum key.
  LayerSample model;
  const std::string what = font_.file_name + ": " + terminal_safe(header.name);
  if (!fill_layer_sample(model, set, header, setup_, what.c_str())) return;
  // A negative key number counts as not given, which leaves a drum layer fixed to the key it is
  // filed under.
  const bool keynum_given = set.has(SF_GEN_KEYNUM) && set.get(SF_GEN_KEYNUM) >= 0;

  // These values make the loop below run exactly once, with key -1, for a melodic preset. A drum
  // layer without a key range covers 0..127.
  int low = -1, high = -1;
  if (bank_ == FONT_DRUM_BANK) {
    low = set.has(SF_GEN_KEY_RANGE) ? set.range_low(SF_GEN_KEY_RANGE) : 0;
    high = set.has(SF_GEN_KEY_RANGE) ? set.range_high(SF_GEN_KEY_RANGE) : 127;
  }
  const bool detail = message_shown(*ctl, MSG_INFO, LEVEL_DEBUG_DETAIL);
  for (int key = low; key <= high; ++key) {
    // Excluded keys use up visits too, but only layers that are really stored are charged to
    // layer_budget_.
    if (!spend(visit_budget_)) return;
    if (detail)
      ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "SF make inst pridx=%d bank=%d preset=%d keynote=%d",
                  preset_index_, bank_, preset_, key);
    if (font_.excludes(bank_, preset_, key)) {
      ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, " * Excluded");
      continue;
    }
    if (!spend(layer_budget_)) return;
    // A rule for this very key overrides the order of the font; a negative result means that no
    // rule applies.
    const int rule = font_.rule_order(bank_, preset_, key);
    PresetEntry& entry = entry_for(key, rule >= 0 ? rule : font_.order);
    LayerSample& layer = content_.layers.emplace_back(model);
    if (bank_ == FONT_DRUM_BANK && !keynum_given) layer.sample.fixed_note = static_cast<int8_t>(key);
    // Keeps the layers sorted by file position, with equal positions in order of arrival: adding
    // 100 to 100, 300 puts the new layer second.
    auto at = std::upper_bound(entry.samples.begin(), entry.samples.end(), &layer,
                               [](const LayerSample* a, const LayerSample* b) {
                                 return a->file_position < b->file_position;
                               });
    entry.samples.insert(at, &layer);
  }
}

// Opens the font's file for reading sample data; a stream that cannot seek
// is given a rewindable buffer.  Null after "Can't open soundfont file".
std::unique_ptr<OpenedFile, OpenedFileCloser> open_font_file(const std::string& name) {
  std::unique_ptr<OpenedFile, OpenedFileCloser> file(open_stream_file(name.c_str(), 1, 2));
  if (!file) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't open soundfont file %s", name.c_str());
    return file;
  }
  if (!file->stream->has_seek()) file->stream = buffer_stream_open(file->stream, true);
  return file;
}

// Prepares the font on its first lookup, finds the entry and builds the instrument. Null means
// only that this font has nothing to offer, so font_instrument_by_order can go on to the next.
std::unique_ptr<Instrument> lookup(FontRecord& font, int bank, int preset, int key, int order) {
  if (font.dropped()) return nullptr;
  if (!font.content && prepare_font(font) != 0) return nullptr;
  // Held here: a failed reopen drops the font, which releases its content.
  std::shared_ptr<FontContent> content = font.content;
  const PresetEntry* entry = find_font_entry(*content, bank, preset, key, order);
  if (!entry || entry->samples.empty()) return nullptr;
  bool reopened = false;
  if (!content->file) {
    // The name is copied so that the call to drop_font does not depend on a string inside the
    // record being dropped.
    const std::string name = font.file_name;
    content->file = open_font_file(name);
    if (!content->file) {
      drop_font(name.c_str());
      return nullptr;
    }
    // prepare_font sets reads_on_demand only when it keeps the file open. A font reopened here
    // therefore has its samples read during the build, and no LayerLoader needs the file
    // afterwards.
    reopened = true;
  }
  std::unique_ptr<Instrument> inst = build_font_instrument(font, *entry, font_conversion());
  // A font that cannot seek is not kept open: its buffer holds what was read.
  if (reopened) content->file.reset();
  return inst;
}

}  // namespace

// Key -1 becomes a large unsigned value, so the remainder is still a valid index. Different
// triples can collide, such as bank 1 preset 2 and bank 2 preset 1 at the same key, so searches
// must compare all the fields.
int font_hash(int bank, int preset, int key) {
  const uint32_t h = static_cast<uint32_t>(bank) ^ static_cast<uint32_t>(preset) ^
                     static_cast<uint32_t>(key);
  return static_cast<int>(h % FONT_HASH_SIZE);
}

// Returns 0 with font.content filled, or -1. The new content is attached only at the very end, so
// no caller sees it half built.
int prepare_font(FontRecord& font) {
  const std::string name = font.file_name;
  if (name.empty()) return -1;
  ctl_message(MSG_INFO, LEVEL_NOISY, "Init soundfonts `%s'", name.c_str());
  std::unique_ptr<OpenedFile, OpenedFileCloser> file(open_stream_file(name.c_str(), 1, 2));
  if (!file) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't open soundfont file %s", name.c_str());
    drop_font(name.c_str());
    return -1;
  }
  SoundFontFile sf;
  if (read_soundfont_file(&sf, file.get(), name.c_str()) != 0) {
    drop_font(name.c_str());
    return -1;
  }
  finish_sample_headers(&sf);
  font_list.current = &font;

  auto content = std::make_shared<FontContent>();
  content->version_major = sf.version_major;
  content->version_minor = sf.version_minor;
  content->sample_data = sf.sample_data;
  Preparer(font, *content, sf).run();
  // Names are copied before the parsed file is freed. Skipped presets are included, because
  // entries index this list by their position in the file.
  content->preset_names.reserve(sf.presets.size());
  for (const SoundFontPreset& p : sf.presets) content->preset_names.push_back(terminal_safe(p.name));
  free_soundfont_file(&sf);
  // Only a seekable file is kept, as layers are read later and in no fixed order. Otherwise the
  // file closes on return and lookup opens it again when needed.
  if (file->stream->has_seek()) {
    content->file = std::move(file);
    content->reads_on_demand = true;
  }
  font.content = std::move(content);
  return 0;
}

void prepare_all_fonts() {
  for (FontRecord& font : font_list.records)
    if (!font.dropped() && !font.content) prepare_font(font);
}

// Melodic entries are filed under key -1 and must be asked for with it, since the key is part of
// the hash. A negative `order` accepts any order. Null means no match.
const PresetEntry* find_font_entry(const FontContent& content, int bank, int preset, int key,
                                   int order) {
  const std::vector<PresetEntry*>& chain = content.chains[font_hash(bank, preset, key)];
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const PresetEntry* e = *it;
    if (e->bank == bank && e->preset == preset && (key < 0 || e->key == key) &&
        (order < 0 || e->order == order))
      return e;
  }
  return nullptr;
}

// Needs font.content with its file open, which lookup arranges. Returns null when an immediate
// read fails or when no layer is left.
std::unique_ptr<Instrument> build_font_instrument(FontRecord& font, const PresetEntry& entry,
                                                  const PatchConversion& c) {
  FontContent& content = *font.content;
  const char* font_name = font.file_name.c_str();
  const std::string preset_name =
      static_cast<size_t>(entry.preset_index) < content.preset_names.size()
          ? content.preset_names[entry.preset_index]
          : std::string();
  if (entry.bank == FONT_DRUM_BANK)
    ctl_message(MSG_INFO, LEVEL_NOISY, "Loading SF Drumset %d %d: %s",
                settings.progbase + entry.preset, entry.key, preset_name.c_str());
  else
    ctl_message(MSG_INFO, LEVEL_NOISY, "Loading SF Tonebank %d %d: %s", entry.bank,
                settings.progbase + entry.preset, preset_name.c_str());

  auto inst = std::make_unique<Instrument>();
  inst->kind = KIND_SOUNDFONT;
  inst->font_bank = static_cast<int16_t>(entry.bank);
  inst->font_preset = static_cast<int16_t>(entry.preset);
  inst->samples.reserve(entry.samples.size());
  std::vector<const LayerSample*> built;  // the layer of each sample made
  // However many of its layers name the same range without sharing it, one
  // instrument reads at most a few times the font's sample data.
  int64_t readable = 4 * content.sample_data.size + (int64_t{1} << 20);
  bool warned = false;

  for (const LayerSample* L : entry.samples) {
    const Sample& ls = L->sample;
    ctl_message(MSG_INFO, LEVEL_DEBUG, "[%lld] Rate=%d LV=%d HV=%d Low=%d Hi=%d Root=%d Pan=%d",
                static_cast<long long>(L->file_position), ls.recorded_rate, ls.vel_min,
                ls.vel_max, ls.lowest_freq, ls.highest_freq, ls.pitch_freq, ls.pan);
    // Works on a copy, so the stored layer stays independent of the output. Rates and periods are
    // converted at each build because they depend on `c`.
    Sample s = ls;
    s.vib_period = font_vibrato_period(L->vibrato_mhz, c);
    s.trem_phase_step = font_tremolo_phase_step(L->tremolo_mhz, c);
    set_font_envelope(s, *L, c);

    // Layers that play the same data with the same filter share one copy.
    // Neither side may be a sample that pre-resampling rewrites, and the
    // lender's data must cover the borrower.
    bool shared = false;
    if (!will_pre_resample(s)) {
      // inst->samples and `built` grow together, so index k names the same layer in both.
      for (size_t k = 0; k < built.size(); ++k) {
        const LayerSample* M = built[k];
        const Sample& lender = inst->samples[k];
        if (!lender.wave && !lender.pending_data) break;
        // The lender must be at least as long: 2000 bytes can serve a layer of 1500, but not the
        // reverse.
        if (M->file_position != L->file_position || M->cutoff != L->cutoff ||
            M->resonance != L->resonance || will_pre_resample(lender) ||
            M->byte_length < L->byte_length)
          continue;
        // The anti-aliasing filter depends on the recorded rate and on how many frames it covers,
        // so with it on, both must match for the filtered data to be the same.
        if (c.antialiasing && (M->sample.wave_length != ls.wave_length ||
                               M->sample.recorded_rate != ls.recorded_rate))
          continue;
        // If the lender is still waiting for its data, wave is null and the shared loader is what
        // counts: whichever sample plays first reads the data for both.
        s.wave = lender.wave;
        s.wave_storage = lender.wave_storage;
        s.pending_data = lender.pending_data;
        s.owns_wave = 0;
        ctl_message(MSG_INFO, LEVEL_DEBUG, " * Cached");
        shared = true;
        break;
      }
    }

    if (!shared) {
      // Only layers that are not shared are charged. With 10 MiB of sample data the allowance
      // starts at 41 MiB; a layer too long for the rest is left out, while shorter ones after it
      // may still fit.
      if (L->byte_length > readable) {
        if (!warned)
          ctl_message(MSG_WARNING, LEVEL_NORMAL,
                      "%s: preset %s: layers beyond the size of the sample data left out",
                      font_name, preset_name.c_str());
        warned = true;
        continue;
      }
      readable -= L->byte_length;
      ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "Data: %lld %lld V=%g, envofs: %d %d %d %d %d %d",
                  static_cast<long long>(L->file_position),
                  static_cast<long long>(L->file_position + L->byte_length), s.gain,
                  s.env_targets[0] >> 22, s.env_targets[1] >> 22, s.env_targets[2] >> 22,
                  s.env_targets[3] >> 22, s.env_targets[4] >> 22, s.env_targets[5] >> 22);
      LayerRead read;
      read.first_frame = L->first_frame;
      read.frames = L->byte_length / 2;
      read.count = s.wave_length >> FRACTION_BITS;
      read.cutoff = L->cutoff;
      read.resonance = L->resonance;
      read.recorded_rate = s.recorded_rate;
      read.antialias = c.antialiasing;
      read.output_rate = c.output_rate;
      if (L->cutoff > 0)
        ctl_message(MSG_INFO, LEVEL_DEBUG, " * Filter: cutoff=%dHz resonance=%g", L->cutoff,
                    L->resonance);
      const int64_t frames_held = content.sample_data.size / 2;
      // Reading is deferred only for a range that lies wholly inside the sample data.
      // Pre-resampling changes the waveform now, so those samples take the other branch.
      if (content.reads_on_demand && !will_pre_resample(s) && read.first_frame >= 0 &&
          read.first_frame + read.frames <= frames_held) {
        s.pending_data = std::make_shared<LayerLoader>(font.content, font.file_name, preset_name,
                                                       read);
        s.owns_wave = 1;
      } else {
        std::shared_ptr<std::vector<int16_t>> data =
            read_layer(content, font_name, preset_name, read);
        // A failed read here gives up the whole instrument, whereas a deferred one fails only when
        // its sample is first wanted.
        if (!data) return nullptr;
        s.wave_storage = std::move(data);
        s.wave = s.wave_storage->data();
        s.owns_wave = 1;
        if (will_pre_resample(s) && sample_load_hooks.pre_resample_sample)
          sample_load_hooks.pre_resample_sample(s);
      }
    }
    inst->samples.push_back(std::move(s));
    built.push_back(L);
  }
  if (inst->samples.empty()) return nullptr;
  return inst;
}

// Fonts are tried in list order and the first that yields an instrument wins, so an earlier font
// hides the same preset in later ones.
std::unique_ptr<Instrument> font_instrument_by_order(int order, int bank, int preset, int key) {
  for (FontRecord& font : font_list.records) {
    if (font.dropped()) continue;
    if (std::unique_ptr<Instrument> inst = lookup(font, bank, preset, key, order)) return inst;
  }
  return nullptr;
}

std::unique_ptr<Instrument> font_instrument_by_file(const char* file_name, int bank, int preset,
                                                    int key) {
  FontRecord* font = find_font(file_name);
  if (!font) {
    // A file not yet in the list is declared and prepared on the spot. The lookup then passes
    // order -1, as the caller has chosen the font itself.
    font = declare_font(file_name, 2, -1, -1, -1);
    if (!font || prepare_font(*font) != 0) return nullptr;
  }
  return lookup(*font, bank, preset, key, -1);
}

// Searches only fonts already prepared and opens no file. Null means that no font has the preset,
// while an empty string means that it has no stored name. Both pointers refer to strings inside
// the font record and its content, so they must not be kept beyond these.
const char* font_preset_label(int bank, int preset, int key, const char** file_name) {
  if (file_name) *file_name = nullptr;
  for (FontRecord& font : font_list.records) {
    if (font.dropped() || !font.content) continue;
    const PresetEntry* e = find_font_entry(*font.content, bank, preset, key, -1);
    if (!e) continue;
    if (file_name) *file_name = font.file_name.c_str();
    const std::vector<std::string>& names = font.content->preset_names;
    return static_cast<size_t>(e->preset_index) < names.size()
               ? names[e->preset_index].c_str()
               : "";
  }
  return nullptr;
}

PatchConversion font_conversion() {
  // The output format is read at each call, so instruments built after a change of output use the
  // new rate.
  return patch_conversion(instrument_tables.output);
}
