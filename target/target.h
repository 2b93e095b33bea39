// The firmware's entry point on this target. On the chip the reset handler
// calls it as main(); the simulator calls it once the board is wired.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Boots the firmware; never returns.
int velkor_main(void);

#ifdef __cplusplus
}
#endif
