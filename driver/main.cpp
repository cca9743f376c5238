#include <new>

#include "common/memory.h"
#include "driver/driver.h"

// Memory that runs out where no checked allocation is asked (a container
// growing, a string copied) ends the run as a checked allocation does:
// message, output finished, exit status 10; never an abort.
int main(int argc, char** argv) {
  try {
    return sonavyre_main(argc, argv);
  } catch (const std::bad_alloc&) {
    allocation_failed(0);
  }
}
