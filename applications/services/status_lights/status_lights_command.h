// The status lights' host record (channel 3) and the arithmetic from a
// colour to the LED's PWM values. Pure code with no runtime behind it: the
// service, the host tool, the tests and the fuzz target link it as it is.
// Any context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  StatusLightsPresetOff = 0,
  StatusLightsPresetStaticColor = 1,
  StatusLightsPresetFade = 2,
  StatusLightsPresetRainbowGradient = 3,
  StatusLightsPresetBlink = 4,
  StatusLightsPresetNotification = 5,
  StatusLightsPresetsCount = 6,
} StatusLightsPreset;

typedef enum : uint8_t {
  StatusLightsCommandIdRunPreset = 0,
  StatusLightsCommandIdSetBrightness = 1,
  StatusLightsCommandIdMax = 2,
} StatusLightsCommandId;

// The channel-3 record: 6 bytes, little-endian, host to co-processor, no
// reply.
typedef struct __attribute__((packed)) {
  uint8_t id;  // StatusLightsCommandId
  union __attribute__((packed)) {
    struct __attribute__((packed)) {
      uint8_t preset;  // StatusLightsPreset
      Color color;     // b, g, r, a; a is carried, not shown
    } run_preset;
    struct __attribute__((packed)) {
      uint8_t brightness;  // percent, 0-100
    } set_brightness;
  };
} StatusLightsCommand;

static_assert(sizeof(StatusLightsCommand) == 6, "the channel-3 record is 6 bytes");

#define STATUS_LIGHTS_BRIGHTNESS_MAX 100u

typedef enum {
  StatusLightsCommandParseOk = 0,
  StatusLightsCommandParseBadSize = 1,        // not exactly 6 bytes
  StatusLightsCommandParseBadId = 2,          // id 2 or more
  StatusLightsCommandParseBadPreset = 3,      // RunPreset with a preset above 5
  StatusLightsCommandParseBadBrightness = 4,  // SetBrightness above 100
} StatusLightsCommandParseResult;

// Checks `size` bytes at `data` as a channel-3 record and, when it is one,
// copies it to `*command`. Returns Ok, or the first fault found (size, then
// id, then the field of that id); on a fault `*command` is not written.
// `data` may be NULL only with `size` 0. Reads exactly min(size, 6) bytes.
StatusLightsCommandParseResult status_lights_command_parse(const void* data, size_t size,
                                                           StatusLightsCommand* command);

// A fixed text for a parse result ("wrong size" ...), for log lines.
const char* status_lights_command_parse_result_name(StatusLightsCommandParseResult result);

// The PWM value of one colour component at `brightness` (clamped to
// 0.0-1.0), in single precision: 0 for a component of 0; otherwise
// component x (brightness^1.85 x 257) + 4.5, clamped to 0-65535 and
// truncated. The gamma of 1.85 makes equal brightness steps look equal; the
// offset keeps a lit component visibly on at the lowest brightness.
uint16_t status_lights_scale_component(uint8_t component, float brightness);

#ifdef __cplusplus
}
#endif
