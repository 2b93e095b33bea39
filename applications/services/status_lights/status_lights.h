// The status-lights service ("StatusLightsSrv", record "status_lights"):
// plays a light pattern (a preset) on the RGB status LED at a global
// brightness. The host picks presets and brightness with 6-byte records on
// channel 3; services of this firmware call status_lights_run_preset. All
// pattern state lives on the service thread; other threads and the host
// link's receive thread only post commands into its queue.
#pragma once

#include <stdint.h>

#include "color.h"
#include "status_lights_command.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_LIGHTS "status_lights"

typedef struct StatusLights StatusLights;

// Starts `preset` with `color` on the service thread, replacing whatever
// runs (Off ends it and darkens the LED). Posts a command and returns; waits
// as long as the command queue is full. Any thread. Fatal checks: instance
// not NULL, preset at most StatusLightsPresetNotification.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);

// The record, allocated and published; runs on the calling thread, which
// must then run status_lights_srv's loop. For the service entry and tests.
StatusLights* status_lights_alloc(void);

// The service's entry (service table): allocates the record and runs its
// event loop for ever.
int32_t status_lights_srv(void* context);

#ifdef __cplusplus
}
#endif
