// velkor-sim: boots the firmware on the simulated board. Standard output is
// the log UART (or --log FILE); the simulator's own messages go to standard
// error. The host link and board control listen on local sockets.
#include "sim_main.h"

int main(int argc, char** argv) { return sim::simulator_main(argc, argv); }
