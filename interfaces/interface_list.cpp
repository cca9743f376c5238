#include "interfaces/interface_list.h"

#include "common/plain_interface.h"
#include "interfaces/curses_interface.h"
#include "interfaces/vt100_interface.h"

// In the order of the usage listing.
ControlInterface* const interface_list[] = {
    &curses_interface,
    &vt100_interface,
    &dumb_interface,
    nullptr,
};
