// The application core's hardware random number generator (HWRNG): a
// free-running generator that delivers a fresh 32-bit word on every read of
// its data register while enabled. Reads give 0 while the unit is disabled
// or its clock gate (HWRNG_PCLK) is off, and writes are then ignored, as on
// the chip.
//
// Firmware code touches the registers. The words come from a generator the
// simulator seeds from the host's entropy; tests may seed it for repeatable
// runs (hwrng_seed, any host thread).
#pragma once

#include <stdint.h>

#include "soc_reg.h"

#define HWRNG_CTRL_ENABLE (1u << 0)  // the generator runs

struct SocHwrngRegs {
  SocReg CTRL;      // 0x00 HWRNG_CTRL_*
  SocReg LFSR;      // 0x04 seed of the pseudo-random mode (unused here)
  SocReg RAND_NUM;  // 0x08 a fresh random word on every read (read only)
};

extern SocHwrngRegs* const HWRNG;

#ifdef __cplusplus
namespace sim::soc {
// Makes the generator's words repeatable from `seed`.
void hwrng_seed(uint64_t seed);
}  // namespace sim::soc
#endif
