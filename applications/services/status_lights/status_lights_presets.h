// The light patterns of the status lights: one constant record per preset
// with its step function, period, length and brightness policy. A preset's
// state is a heap block made by `alloc` and given back with `free`. Used on
// the status-lights thread only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "color.h"
#include "status_lights_command.h"

#ifdef __cplusplus
extern "C" {
#endif

// The state of a running preset; each preset defines its own layout.
typedef struct StatusLightsGenericPreset StatusLightsGenericPreset;

typedef struct {
  // The preset's state seeded with `*color` (read during the call only).
  StatusLightsGenericPreset* (*alloc)(const Color* color);
  void (*free)(StatusLightsGenericPreset* preset);
  // Advances one step and writes the step's colour to `*out`.
  void (*run)(StatusLightsGenericPreset* preset, Color* out);
  uint32_t period_ms;         // step period
  uint32_t repeat_count;      // steps after which the preset ends; 0 = until replaced
  bool override_brightness;   // full brightness whatever the setting
} StatusLightsPresetBase;

extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;
extern const StatusLightsPresetBase status_lights_preset_blink;
extern const StatusLightsPresetBase status_lights_preset_notification;

// Indexed by StatusLightsPreset; the Off entry is NULL.
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

#ifdef __cplusplus
}
#endif
