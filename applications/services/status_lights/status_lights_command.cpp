/*
 * Checks host records before anything acts on them and turns a colour component into a PWM level.
 * The parser works on a local copy and writes the caller's struct only once the checks have
 * passed. The functions share no state, so calls need no order.
 */
#include "status_lights_command.h"

#include <math.h>
#include <string.h>

StatusLightsCommandParseResult status_lights_command_parse(const void* data, size_t size,
                                                           StatusLightsCommand* command) {
  if (size != sizeof(StatusLightsCommand) || data == NULL) return StatusLightsCommandParseBadSize;
  StatusLightsCommand parsed;
  // The size already matched, so this copy fills the struct exactly; the switch then reads only
  // the union member that belongs to the id.
  memcpy(&parsed, data, sizeof parsed);
  switch (parsed.id) {
    case StatusLightsCommandIdRunPreset:
      if (parsed.run_preset.preset >= StatusLightsPresetsCount) return StatusLightsCommandParseBadPreset;
      break;
    case StatusLightsCommandIdSetBrightness:
      if (parsed.set_brightness.brightness > STATUS_LIGHTS_BRIGHTNESS_MAX) return StatusLightsCommandParseBadBrightness;
      break;
    default: return StatusLightsCommandParseBadId;
  }
  *command = parsed;
  return StatusLightsCommandParseOk;
}

const char* status_lights_command_parse_result_name(StatusLightsCommandParseResult result) {
  switch (result) {
    case StatusLightsCommandParseOk: return "ok";
    case StatusLightsCommandParseBadSize: return "wrong size";
    case StatusLightsCommandParseBadId: return "unknown command id";
    case StatusLightsCommandParseBadPreset: return "preset out of range";
    case StatusLightsCommandParseBadBrightness: return "brightness out of range";
  }
  return "unknown result";
}

uint16_t status_lights_scale_component(uint8_t component, float brightness) {
  if (component == 0) return 0;
  // NaN compares false both ways: treat it as dark rather than let it through.
  if (!(brightness >= 0.0f)) brightness = 0.0f;
  if (brightness > 1.0f) brightness = 1.0f;
  // 128 at brightness 1.0 gives 128 x 257 + 4.5 = 32900.5, cut to 32900. 255 gives 65539.5, so the
  // upper clamp must come before the cast.
  float value = (float)component * (powf(brightness, 1.85f) * 257.0f) + 4.0f + 0.5f;
  if (value < 0.0f) value = 0.0f;
  if (value > 65535.0f) value = 65535.0f;
  return (uint16_t)value;
}
