// Colours of the status lights: an RGB colour in the byte order the light
// driver takes, an HSV colour for animations that walk the hue circle, and
// the integer conversion between them. Pure functions; any context.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Four bytes in this order; `a` (alpha) is carried along, not blended.
typedef struct {
  uint8_t b;
  uint8_t g;
  uint8_t r;
  uint8_t a;
} Color;

// Four bytes in this order. Hue 0-255 covers the whole circle (255 is just
// short of red again); saturation and value 0-255.
typedef struct {
  uint8_t h;
  uint8_t s;
  uint8_t v;
  uint8_t a;
} ColorHsv;

// Integer HSV to RGB in six hue regions of 43 steps; saturation 0 gives
// the grey r = g = b = v. Alpha is copied. Every component stays within
// 0-255 (full value and saturation give at most 254 on the falling and
// rising edges, because the scaling divides by 256).
Color color_hsv_to_rgb(ColorHsv hsv);

#ifdef __cplusplus
}
#endif
