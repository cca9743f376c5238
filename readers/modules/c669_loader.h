// Composer 669 and Extended 669 songs ("if" / "JN"): eight channels,
// unsigned 8-bit samples, a speed and a break row stored per pattern.
#pragma once

#include "readers/modules/module_loader.h"

extern const ModuleLoader c669_loader;
