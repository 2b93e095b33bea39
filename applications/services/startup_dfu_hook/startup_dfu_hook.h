// The start-up firmware-update hook: holding Start/Pause at power-on keeps
// the device waiting for a firmware update. The status light blinks orange
// while the button is held; after 3 s it turns solid red and the hook waits
// until the host link synchronises. Letting go earlier, or the link coming
// up, ends it and darkens the light. Runs once, in a start-up hook thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The hook (start-up hook table). Returns when the device is not held for
// an update (at once without the button), or when the hold has ended.
void startup_dfu_hook_on_system_start(void);

#ifdef __cplusplus
}
#endif
