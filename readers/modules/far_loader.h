// Farandole Composer songs ("FAR" 0xFE): 16 channels, up to 256 patterns of
// their own length, up to 64 samples listed by a presence map.
#pragma once

#include "readers/modules/module_loader.h"

extern const ModuleLoader far_loader;
