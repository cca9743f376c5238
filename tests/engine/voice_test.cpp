/*
 * Plays notes on a synthesizer engine and checks the voices they leave behind: the slot each
 * takes, its status, and the engine's counts of notes lost and cut. A test puts built samples
 * behind program 0 of tone bank 0 or behind a drum key, sets channel or engine fields, starts and
 * stops notes, and renders audio so that envelopes and fades move on. Slots fill from 0 upwards on
 * a fresh engine, which lets the tests name voices()[0] or voices()[1] directly. Bank elements,
 * special patches and the audio queue outlive a single test, so what is changed there has to be
 * put back.
 */
#include "engine/voice.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "instruments/tonebank.h"
#include "output/audio_queue.h"
#include "support/capture_interface.h"
#include "voice_fixture.h"

namespace {

using voice_test::constant_frames;
using voice_test::EngineFixture;
using voice_test::make_sample;

// A looping sample with an envelope: a quick attack to full level, held
// there, and a release over `release_steps` control steps.
Sample enveloped(int16_t value, int release_steps = 20) {
  Sample s = make_sample(constant_frames(2000, value), 44100, 261626, 0, 2000, WAVE_ENVELOPE);
  // Stages 0 to 2 all aim at full level, and a rate of a quarter of the scale gets there in about
  // four control steps.
  for (int i = 0; i < 3; ++i) {
    s.env_targets[i] = ENVELOPE_FULL_SCALE;
    s.env_rates[i] = ENVELOPE_FULL_SCALE / 4;
  }
  for (int i = 3; i < 6; ++i) {
    s.env_targets[i] = 0;
    // This is an integer division, so release_steps must not be zero, and a rate that is rounded
    // down makes the release slightly longer.
    s.env_rates[i] = ENVELOPE_FULL_SCALE / release_steps;
  }
  return s;
}

// Bank elements are reached through find_element and live longer than the fixture, while tone_
// dies with it. The loaded pointers are therefore saved before a test and restored after it;
// otherwise the next test would find a pointer to a destroyed instrument.
class VoiceTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    saved_tone_ = find_element(0, 0, 0)->loaded;
    saved_drum_ = find_element(1, 0, 42)->loaded;
  }
  void TearDown() override {
    find_element(0, 0, 0)->loaded = saved_tone_;
    find_element(1, 0, 42)->loaded = saved_drum_;
    // Key 46 has no saved value and is simply emptied; the exclusive group case points it at an
    // instrument local to that test.
    find_element(1, 0, 46)->loaded = nullptr;
    EngineFixture::TearDown();
  }

  // Program 0 of tone bank 0 plays `samples`.
  void install(std::vector<Sample> samples) {
    // Voices point into tone_.samples, so replacing the vector while notes sound would leave them
    // with dangling samples. Tests that install a second time call reset() first.
    tone_.samples = std::move(samples);
    find_element(0, 0, 0)->loaded = &tone_;
  }

  int count(uint8_t status) const {
    int n = 0;
    // Only slots below upper_voice are looked at; that bound is one past the highest slot the
    // engine scans.
    for (int v = 0; v < engine.voice_table.upper_voice; ++v) n += voices()[v].status == status;
    return n;
  }

  Instrument tone_;
  Instrument* saved_tone_ = nullptr;
  Instrument* saved_drum_ = nullptr;
};

TEST_F(VoiceTest, OneVoiceSlotLosesAChordAndCutsReleasedNotes) {
  install({enveloped(1000)});
  engine.voice_limit = 1;
  for (int note : {60, 64, 67}) note_on(0, note);
  // Notes 60 and 64 were each pushed out while still on, which counts as lost, not cut.
  EXPECT_EQ(engine.notes_lost, 2);
  EXPECT_EQ(engine.notes_cut, 0);
  EXPECT_EQ(voices_in_use(engine), 1);
  EXPECT_EQ(voices()[0].note, 67);

  render(512);  // up to the sustain level
  note_off(0, 67);  // released, still sounding
  ASSERT_EQ(voices()[0].status, VOICE_OFF);
  note_on(0, 72);
  // Taking the slot of a voice that was already released counts as cut, so notes_lost stays at 2.
  EXPECT_EQ(engine.notes_cut, 1);
  EXPECT_EQ(engine.notes_lost, 2);
  EXPECT_EQ(voices()[0].note, 72);
}

// The new note is silent (velocity 0), so what is heard after it is only the
// old voice fading out.
TEST_F(VoiceTest, ReplacedVoicesAreSilentWithinTwentySamples) {
  const Sample loud = make_sample(constant_frames(1000, 10000), 44100, 261626, 0, 1000);
  Instrument drum;
  drum.samples = {loud};
  drum.samples[0].fixed_note = 60;
  AlternateAssignGroup hats;
  // One bit per key in 32-bit words: key 42 is word 1, bit 10, and key 46 is word 1, bit 14.
  hats.keys[42 >> 5] |= 1u << (42 & 31);
  hats.keys[46 >> 5] |= 1u << (46 & 31);

  const struct Case {
    const char* what;
    int channel;
    int first, second;
  } cases[] = {
      {"retrigger without overlapping voices", 0, 60, 60},
      {"mono mode", 0, 60, 64},
      {"exclusive group", 9, 46, 42},
  };
  for (const Case& c : cases) {
    reset();
    install({loud});
    // The fields of the case choose the set-up: equal notes on channel 0 turn overlapping off,
    // different notes there use mono mode, and channel 9 uses the exclusive group.
    if (c.channel == 0 && c.first == c.second) settings.overlap_voices = false;
    if (c.second != c.first && c.channel == 0) channels()[0].mono = 1;
    if (c.channel == 9) {
      set_drum_channel(9);
      channels()[9].alt_assign = &hats;
      find_element(1, 0, 42)->loaded = &drum;
      find_element(1, 0, 46)->loaded = &drum;
    }
    note_on(c.channel, c.first);
    render(256);
    ASSERT_EQ(voices()[0].status, VOICE_ON) << c.what;
    note_on(c.channel, c.second, 0);
    EXPECT_EQ(voices()[0].status, VOICE_DIE) << c.what;
    const std::vector<int32_t> out = render(256);
    // A first value other than zero shows that the old voice fades out instead of stopping dead.
    EXPECT_NE(out[0], 0) << c.what;
    // Each frame holds two values and the first is checked, so frame 20 is out[40].
    for (int i = 20; i < 256; ++i) ASSERT_EQ(out[2 * i], 0) << c.what << " at " << i;
    EXPECT_EQ(voices()[0].status, VOICE_FREE) << c.what;
  }
}

TEST_F(VoiceTest, OverlappingNotesReleaseInTheOrderTheyStarted) {
  install({enveloped(1000)});
  for (int i = 0; i < 3; ++i) note_on(0, 60);
  ASSERT_EQ(count(VOICE_ON), 3);
  render(512);
  for (int i = 0; i < 3; ++i) {
    note_off(0, 60);
    for (int v = 0; v < 3; ++v) {
      // Note-offs take the oldest voice still on: after the second one (i = 1) slots 0 and 1 are
      // off and slot 2 is on.
      EXPECT_EQ(voices()[v].status, v <= i ? VOICE_OFF : VOICE_ON) << i << " " << v;
    }
  }
  CaptureInterface capture;
  CaptureScope scope(capture);
  capture.record.verbosity = 4;
  // All three voices are already released, so a fourth note-off has nothing to stop and only
  // reports that.
  note_off(0, 60);
  EXPECT_TRUE(capture.has_message("channel=0, note=60: Voice is already OFF"));
}

TEST_F(VoiceTest, HoldPedalSustainsUntilReleasedOrTimedOut) {
  install({enveloped(1000)});
  channels()[0].sustain = 1;
  note_on(0, 60);
  note_on(0, 64);
  note_off(0, 60);
  EXPECT_EQ(voices()[0].status, VOICE_SUSTAINED);
  // Without a note timeout on the bank element, -1 stands for no time limit.
  EXPECT_EQ(voices()[0].timeout, -1);
  render(2000);
  EXPECT_EQ(voices()[0].status, VOICE_SUSTAINED);  // held at the sustain level
  channels()[0].sustain = 0;
  // Writing the channel field does not touch the voices, so the release is requested separately.
  // Note 64 stays on because its key was never let go.
  release_sustain(engine, 0);
  EXPECT_EQ(voices()[0].status, VOICE_OFF);
  EXPECT_EQ(voices()[1].status, VOICE_ON);

  // With a note timeout of one second a held note is released after it.
  find_element(0, 0, 0)->note_timeout = 1;
  channels()[0].sustain = 1;
  note_off(0, 64);
  // The timeout is an absolute sample position, here one second past the current one, and not a
  // remaining length.
  EXPECT_EQ(voices()[1].timeout, engine.current_sample + 44100);
  // The extra 2048 frames carry the engine past the deadline. By then the voice may be releasing
  // or already free, so the check only rules out the sustained state.
  render(44100 + 2048);
  EXPECT_NE(voices()[1].status, VOICE_SUSTAINED);
  // TearDown restores only the loaded pointers, so the timeout has to be cleared here or it would
  // carry over to later tests.
  find_element(0, 0, 0)->note_timeout = 0;
}

TEST_F(VoiceTest, ChorusCopyIsDetunedSpreadAndDelayed) {
  install({enveloped(1000)});
  channels()[0].chorus_level = 64;
  channels()[0].panning = 20;
  note_on(0, 60, 100);
  ASSERT_EQ(voices_in_use(engine), 2);
  const Voice& v = voices()[0];
  const Voice& w = voices()[1];
  // Partners are slot numbers. A voice that names its own slot has no partner, which is what the
  // check after free_voice relies on.
  EXPECT_EQ(v.chorus_partner, 1);
  EXPECT_EQ(w.chorus_partner, 0);
  EXPECT_EQ(v.velocity, 70);
  EXPECT_EQ(w.velocity, 60);
  // The channel is panned left of centre at 20, and the copy goes to the far right.
  EXPECT_EQ(w.panning, 127);
  EXPECT_EQ(w.start_delay, 882);  // 0.02 s at 44100 Hz
  EXPECT_LT(w.orig_frequency, v.orig_frequency);  // detuned down at the centre bend

  free_voice(engine, 0);
  EXPECT_EQ(voices()[1].chorus_partner, 1);  // unlinked
}

TEST_F(VoiceTest, SurroundChorusSpreadsBothVoices) {
  install({enveloped(1000)});
  // No chorus level is set here, so the second voice comes from the surround setting alone.
  settings.surround_chorus = true;
  channels()[0].panning = 40;
  note_on(0, 60, 100);
  ASSERT_EQ(voices_in_use(engine), 2);
  EXPECT_EQ(voices()[0].panning, 1);   // 40 - 39
  EXPECT_EQ(voices()[1].panning, 79);  // 40 + 39
  EXPECT_EQ(voices()[0].velocity, 60);
  EXPECT_EQ(voices()[1].velocity, 60);
  EXPECT_EQ(voices()[1].start_delay, 132);  // 0.003 s, on the secondary below the centre
  EXPECT_EQ(voices()[0].orig_frequency, voices()[1].orig_frequency);  // level 0: no detune
}

TEST_F(VoiceTest, InstrumentsWithoutSamplesGiveNoVoice) {
  install({});
  note_on(0, 60);
  Instrument empty;
  set_drum_channel(9);
  find_element(1, 0, 42)->loaded = &empty;
  CaptureInterface capture;
  // The capture begins after the melodic note, so only the message of the drum note is looked for.
  CaptureScope scope(capture);
  note_on(9, 42);
  EXPECT_TRUE(capture.has_message("Strange: percussion instrument with 0 samples!"));
  EXPECT_EQ(voices_in_use(engine), 0);
  EXPECT_EQ(engine.voice_table.upper_voice, 0);
}

TEST_F(VoiceTest, SpecialPatchStartsAtItsOffsetAndAVoicePastItsEndGetsNoCopy) {
  auto patch = std::make_unique<SpecialPatch>();
  patch->samples = {make_sample(constant_frames(100, 1000), 44100, 261626)};
  patch->sample_offset = 40;
  instrument_tables.special_patch[5] = std::move(patch);
  channels()[0].special_sample = 5;
  channels()[0].chorus_level = 64;
  note_on(0, 60);
  ASSERT_EQ(voices()[0].status, VOICE_ON);
  // The patch gives its offset in frames, while the voice keeps its position in fixed point.
  EXPECT_EQ(voices()[0].sample_offset, 40 * FRACTION_ONE);
  EXPECT_EQ(voices_in_use(engine), 2);  // with its chorus copy

  reset();
  channels()[0].special_sample = 5;
  channels()[0].chorus_level = 64;
  // reset() leaves the patch in slot 5 loaded. Its sample has 100 frames, so starting at 500 ends
  // the voice at once, and no chorus copy may be made from it.
  instrument_tables.special_patch[5]->sample_offset = 500;  // past the end of a one-shot
  note_on(0, 60);
  EXPECT_EQ(voices_in_use(engine), 0);
  // Since reset() does not unload special patches, this one is released by hand.
  release_special_patch(5);
}

TEST_F(VoiceTest, SamplesChosenByVelocityAndKeyRange) {
  Sample soft = enveloped(1000), hard = enveloped(2000), high = enveloped(3000);
  // Velocity splits at 63/64 and keys at 71/72, so note 60 at velocity 30 gets soft and note 62 at
  // velocity 100 gets hard.
  soft.vel_max = 63;
  hard.vel_min = 64;
  soft.highest_freq = hard.highest_freq = note_frequency(71);
  high.lowest_freq = note_frequency(72);
  high.highest_freq = note_frequency(96);
  high.pitch_freq = note_frequency(84);
  install({soft, hard, high});
  note_on(0, 60, 30);
  note_on(0, 62, 100);
  note_on(0, 100, 100);  // above every range: the nearest root, the high sample
  ASSERT_EQ(voices_in_use(engine), 3);
  EXPECT_EQ(voices()[0].sample, &tone_.samples[0]);
  EXPECT_EQ(voices()[1].sample, &tone_.samples[1]);
  EXPECT_EQ(voices()[2].sample, &tone_.samples[2]);
  // The nearest sample is only borrowed: the voice keeps the pitch of note 100, not that of the
  // sample's root.
  EXPECT_EQ(voices()[2].orig_frequency, note_frequency(100));
}

TEST_F(VoiceTest, LoweringTheLimitMovesOrCutsTopVoices) {
  install({enveloped(1000)});
  engine.voice_limit = 8;
  // Slot i plays note 40 + i at velocity 100 - i, so the note number later tells which voice has
  // moved where.
  for (int i = 0; i < 8; ++i) note_on(0, 40 + i, 100 - i);
  render(512);
  // Slot 3 becomes free; slot 2 is released and the quietest released voice.
  free_voice(engine, 3);
  note_off(0, 42);
  // Slots 5 and 6 are linked by hand to show that moving slot 6 also updates the link held by its
  // partner.
  voices()[6].chorus_partner = 5;
  voices()[5].chorus_partner = 6;

  lower_voice_limit(engine, 2);  // slot 7 moves into 3; slot 6 replaces the cut voice in 2
  EXPECT_EQ(engine.voice_limit, 6);
  EXPECT_EQ(engine.notes_cut, 1);
  EXPECT_EQ(voices()[3].note, 47);
  EXPECT_EQ(voices()[2].note, 46);
  EXPECT_EQ(voices()[2].chorus_partner, 5);
  EXPECT_EQ(voices()[5].chorus_partner, 2);
  EXPECT_LE(engine.voice_table.upper_voice, 6);
  EXPECT_EQ(voices_in_use(engine), 6);

  // The return value is the number of slots really added: asking for MAX_VOICES from a limit of 6
  // stops at the maximum.
  EXPECT_EQ(add_voice_slots(engine, MAX_VOICES), MAX_VOICES - 6);
  EXPECT_EQ(engine.voice_limit, MAX_VOICES);

  // With only notes on and no free slot the top voice is dropped, and its
  // chorus partner is left without one.
  reset();
  install({enveloped(1000)});
  // The note and its chorus copy fill both slots, so the copy in slot 1 has nowhere to move.
  engine.voice_limit = 2;
  channels()[0].chorus_level = 40;
  note_on(0, 60);
  ASSERT_EQ(voices()[0].chorus_partner, 1);
  lower_voice_limit(engine, 1);
  EXPECT_EQ(engine.notes_lost, 1);
  EXPECT_EQ(voices()[1].status, VOICE_FREE);
  EXPECT_EQ(voices()[0].chorus_partner, 0);
}

TEST_F(VoiceTest, StarvedQueueCutsReleasedVoicesFirst) {
  install({enveloped(1000)});
  struct Queue {
    static int control(int request, void* argument) {
      if (request != REQ_QUEUED_SAMPLES) return -1;
      *static_cast<int32_t*>(argument) = 100;
      return 0;
    }
  };
  mode_.flags = MODE_PCM | MODE_REALTIME;
  mode_.control_output = Queue::control;
  const int32_t saved_capacity = audio_queue.device_capacity;
  const int32_t saved_bytes = audio_queue.bytes_per_frame;
  // At 4 bytes per frame this is 88200 frames, of which the 100 reported as queued are 0% in whole
  // numbers.
  audio_queue.device_capacity = 88200 * 4;
  audio_queue.bytes_per_frame = 4;

  for (int i = 0; i < 10; ++i) note_on(0, 50 + i);
  render(512);
  for (int i = 0; i < 4; ++i) note_off(0, 50 + i);
  reset_polyphony_control(engine);
  engine.polyphony.last_fill = 1000;  // the queue is not growing
  control_polyphony(engine);
  // 10 in use, 4 cheap to cut, the queue at 0%: 10 - 10 / (10 / 6 + 1) = 6.
  EXPECT_EQ(engine.notes_cut, 4);
  EXPECT_EQ(engine.notes_lost, 2);
  EXPECT_EQ(voices_in_use(engine), 4);
  // The average polyphony seen so far (21, after halving) becomes the limit.
  EXPECT_EQ(engine.voice_limit, 21);

  // Only EXPECT checks come before this restore. A failing ASSERT would return early and leave the
  // shared queue altered for later tests.
  audio_queue.device_capacity = saved_capacity;
  audio_queue.bytes_per_frame = saved_bytes;
}

}  // namespace
