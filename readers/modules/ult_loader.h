// UltraTracker modules ("MAS_UTrack_V00" and a version 1..4): tracks stored
// channel by channel with run-length repeated events, two effects a row.
#pragma once

#include "readers/modules/module_loader.h"

extern const ModuleLoader ult_loader;
