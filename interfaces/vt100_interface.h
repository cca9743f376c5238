// The VT100 interface, letter 'T' ("vt100 interface").
#pragma once

#include "common/messages.h"

extern ControlInterface vt100_interface;
