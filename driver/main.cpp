/*
 * Passes the command line on and returns sonavyre_main's exit status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return sonavyre_main(argc, argv); }
