// Program entry: start-up, configuration, options, play list, exit status.
#pragma once

int sonavyre_main(int argc, char** argv);
