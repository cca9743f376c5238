#include "driver/driver.h"

#include <cstdio>

namespace {

void print_banner() {
  std::printf("\n");
  std::printf(" Sonavyre version %s -- MIDI to WAVE converter and player\n", SONAVYRE_VERSION);
  std::printf(" This is free software; there is NO warranty, not even for\n"
              " MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n");
  std::printf("\n");
}

}  // namespace

int sonavyre_main(int argc, char** /*argv*/) {
  if (argc == 1) {
    print_banner();
    return 0;
  }
  return 0;
}
