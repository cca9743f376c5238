// MultiTracker modules ("MTM"): single-channel tracks of 64 rows that the
// patterns share, up to 32 channels.
#pragma once

#include "readers/modules/module_loader.h"

extern const ModuleLoader mtm_loader;
