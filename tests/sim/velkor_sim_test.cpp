// velkor-sim-test: velkor-sim with the test-only link exerciser on the
// Debug channel, for end-to-end tests and the link benchmark.
#include "link_exerciser.h"
#include "sim_main.h"

int main(int argc, char** argv) { return sim::simulator_main(argc, argv, link_exerciser_start); }
