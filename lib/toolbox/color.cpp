/*
 * Converts HSV to RGB in integers. The hue selects one of six regions; in each, one component is
 * v, one is the floor p, and the third falls along q or rises along t.
 */
#include "color.h"

#include "omek_check.h"

static_assert(sizeof(Color) == 4, "Color is four packed bytes");
static_assert(sizeof(ColorHsv) == 4, "ColorHsv is four packed bytes");

namespace {

// 256 hues / 6 regions, rounded up so that region h / 43 stays within 0-5.
constexpr uint32_t kHuesPerRegion = 43;

// Takes r, g, b but fills the struct in its b, g, r order.
Color rgb(uint32_t r, uint32_t g, uint32_t b, uint8_t a) {
  return Color{uint8_t(b), uint8_t(g), uint8_t(r), a};
}

}  // namespace

Color color_hsv_to_rgb(ColorHsv hsv) {
  const uint32_t v = hsv.v;
  const uint32_t s = hsv.s;
  if (s == 0) return rgb(v, v, v, hsv.a);

  const uint32_t region = hsv.h / kHuesPerRegion;
  // Position inside the region scaled to 0-252.
  const uint32_t remainder = (hsv.h - region * kHuesPerRegion) * 6;
  const uint32_t p = (v * (255 - s)) >> 8;
  // For h 64, s 100, v 50: remainder 126, 12600 >> 8 = 49, q = 50 * 206 >> 8 = 40.
  const uint32_t q = (v * (255 - ((s * remainder) >> 8))) >> 8;
  const uint32_t t = (v * (255 - ((s * (255 - remainder)) >> 8))) >> 8;

  switch (region) {
    case 0: return rgb(v, t, p, hsv.a);
    case 1: return rgb(q, v, p, hsv.a);
    case 2: return rgb(p, v, t, hsv.a);
    case 3: return rgb(p, q, v, hsv.a);
    case 4: return rgb(t, p, v, hsv.a);
    case 5: return rgb(v, p, q, hsv.a);
  }
  // 255 / 43 is 5: no hue reaches here.
  omek_crash("hue region");
}
