// The quadrature decoder's model seen from the simulator and tests: its
// counter and measurement period (the register view the firmware uses is
// soc_qei.h). Simulator code only; any host thread.
#pragma once

#include <stdint.h>

#include "soc_qei.h"

namespace sim::soc {

// The counter and the measurement period now. Any host thread.
uint16_t qei_position();
uint64_t qei_measure_period_us();

}  // namespace sim::soc
