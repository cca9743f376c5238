// The user interfaces this build contains, in the order of the usage listing.
#pragma once

#include "common/messages.h"

// Null-terminated; what select_interface searches for -i.
extern ControlInterface* const interface_list[];
