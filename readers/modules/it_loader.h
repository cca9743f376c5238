// Impulse Tracker modules ("IMPM"): instruments with new note actions and
// three envelopes or samples alone, packed samples, linear or Amiga slides,
// resonant-filter macros.  The reader itself is `it_loader` of
// module_formats.h; this header holds what other readers share with it.
#pragma once

#include <cstdint>

// The frequency of a linear period: a table of 768 steps per octave,
// trunc(535232 x 2^(-i / 768)), shifted down one octave per 768 steps.
uint32_t it_linear_frequency(uint32_t period);

// A sample's C5 speed expressed for linear slides: the note whose linear
// frequency lies nearest to half the C5 speed, and the finetune that moves
// that note's period onto it.  Returns the finetune (the sample's `speed` in
// modules with linear periods) and sets `note_index` to the note's distance
// from note 48, which the instruments' note maps add.
int32_t it_linear_finetune(uint32_t c5_speed, int* note_index);
