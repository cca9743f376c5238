// Temporary stand-ins for what other subsystems provide until they land.
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/voice_links.h"

ChannelState channel_state;
EngineState engine;
void update_portamento_time(int) {}

int32_t current_system_mode() { return engine.system_mode; }
bool channel_is_drum(int channel) { return is_drum_channel(channel); }
void show_voice(int) {}
void show_max_voices(int32_t) {}
void show_panning(int, int) {}
