#include "interfaces/interface_list.h"

#include "common/plain_interface.h"

// The curses interface ('n') and the VT100 interface ('T') go in front of the
// plain one as they are added, keeping this order.
ControlInterface* const interface_list[] = {
    &dumb_interface,
    nullptr,
};
