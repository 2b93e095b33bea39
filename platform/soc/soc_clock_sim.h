// The clock block's model seen from the simulator: which gates are on and
// the clocks it delivers (the register view the firmware uses is
// soc_clock.h). Simulator code only; any host thread.
#pragma once

#include <stdint.h>

#include "soc_clock.h"

namespace sim::soc {

// Which register a gate lives in.
enum class ClockRegister { kM4Reg1, kM4Reg2, kM4Reg3, kUlp };

// Whether every bit of `mask` is on in `reg`. Any host thread.
bool clock_gate_on(ClockRegister reg, uint32_t mask);

// The M4 core clock the clock block now delivers, in Hz. Any host thread.
uint32_t m4_core_hz();

// The QSPI controller's clock, in Hz. Any host thread.
uint32_t qspi_hz();

}  // namespace sim::soc
