#include "status_lights_presets.h"

#include "memmgr.h"

namespace {

struct StaticColorState {
  Color color;
};

struct FadeState {
  uint8_t tick;  // steps done, wrapping at 256
  Color color;
};

struct RainbowState {
  ColorHsv color;
};

struct BlinkState {
  Color color;
  bool is_on;  // whether the last step showed the colour
};

template <typename State>
State* state_of(StatusLightsGenericPreset* preset) {
  return reinterpret_cast<State*>(preset);
}

template <typename State>
StatusLightsGenericPreset* alloc_state() {
  // The heap zero-fills: counters start at 0 and flags at false.
  return reinterpret_cast<StatusLightsGenericPreset*>(omek_malloc(sizeof(State)));
}

void free_state(StatusLightsGenericPreset* preset) { omek_free(preset); }

StatusLightsGenericPreset* static_color_alloc(const Color* color) {
  StatusLightsGenericPreset* preset = alloc_state<StaticColorState>();
  state_of<StaticColorState>(preset)->color = *color;
  return preset;
}

void static_color_run(StatusLightsGenericPreset* preset, Color* out) { *out = state_of<StaticColorState>(preset)->color; }

StatusLightsGenericPreset* fade_alloc(const Color* color) {
  StatusLightsGenericPreset* preset = alloc_state<FadeState>();
  state_of<FadeState>(preset)->color = *color;
  return preset;
}

// A triangle wave: levels 1..128 then 127..0 over 256 steps, so the colour
// itself is shown at level 128 (x * 128 >> 7 == x) and black at level 0.
void fade_run(StatusLightsGenericPreset* preset, Color* out) {
  FadeState* state = state_of<FadeState>(preset);
  uint8_t t = state->tick;
  state->tick = uint8_t(t + 1);
  uint32_t level = t < 128 ? uint32_t(t) + 1 : 255u - t;
  out->r = uint8_t((state->color.r * level) >> 7);
  out->g = uint8_t((state->color.g * level) >> 7);
  out->b = uint8_t((state->color.b * level) >> 7);
  out->a = state->color.a;
}

StatusLightsGenericPreset* rainbow_alloc(const Color* color) {
  (void)color;  // the hue wheel has colours of its own
  StatusLightsGenericPreset* preset = alloc_state<RainbowState>();
  RainbowState* state = state_of<RainbowState>(preset);
  state->color.h = 0;
  state->color.s = 255;
  state->color.v = 16;
  return preset;
}

void rainbow_run(StatusLightsGenericPreset* preset, Color* out) {
  RainbowState* state = state_of<RainbowState>(preset);
  state->color.h = uint8_t(state->color.h + 1);
  *out = color_hsv_to_rgb(state->color);
}

StatusLightsGenericPreset* blink_alloc(const Color* color) {
  StatusLightsGenericPreset* preset = alloc_state<BlinkState>();
  state_of<BlinkState>(preset)->color = *color;
  return preset;
}

void blink_run(StatusLightsGenericPreset* preset, Color* out) {
  BlinkState* state = state_of<BlinkState>(preset);
  if (state->is_on) {
    *out = Color{0, 0, 0, 255};
  } else {
    *out = state->color;
  }
  state->is_on = !state->is_on;
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_static_color = {static_color_alloc, free_state, static_color_run,
                                                                  1000, 0, false};
const StatusLightsPresetBase status_lights_preset_fade = {fade_alloc, free_state, fade_run, 10, 0, false};
const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {rainbow_alloc, free_state, rainbow_run, 16, 0,
                                                                      false};
const StatusLightsPresetBase status_lights_preset_blink = {blink_alloc, free_state, blink_run, 500, 0, false};
// A short attention signal: the blink's colour, black, ... six steps, at full
// brightness so it is seen even with the lights dimmed.
const StatusLightsPresetBase status_lights_preset_notification = {blink_alloc, free_state, blink_run, 500, 6, true};

const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    nullptr,
    &status_lights_preset_static_color,
    &status_lights_preset_fade,
    &status_lights_preset_rainbow_gradient,
    &status_lights_preset_blink,
    &status_lights_preset_notification,
};
