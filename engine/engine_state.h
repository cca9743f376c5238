// The one engine the program plays with.  The song session, the render loop,
// the commands and the display senders reach it here; the control path
// (channels, events, voice allocation) takes it as a parameter and the render
// path (mixers, envelopes, resampling, SoundFont voices) a RenderContext made
// from it, and neither includes this header.
#pragma once

#include "engine/engine_record.h"

extern Engine engine;

inline Channel* channels() { return engine.channels; }
inline Voice* voices() { return engine.voice_table.voices; }
