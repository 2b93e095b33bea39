// The chip's system clock variable, as the vendor's start-up code keeps it:
// the core clock in Hz. The hardware abstraction's clock module updates it
// when it switches the PLL; everyone else reads it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t SystemCoreClock;

#ifdef __cplusplus
}
#endif
