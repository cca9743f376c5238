// The one engine the program plays with.  The song session, the render loop,
// the commands, the display senders and the render path reach it here; the
// control path (channels, events, voice allocation) takes it as a parameter
// and does not include this header.
#pragma once

#include "engine/engine_record.h"

extern Engine engine;

inline Channel* channels() { return engine.channels; }
inline Voice* voices() { return engine.voice_table.voices; }
