// The full-screen interface, letter 'n' ("ncurses interface").
#pragma once

#include "common/messages.h"

extern ControlInterface curses_interface;
