// HSV to RGB: rows worked out by hand from the six-region formula, and
// properties that hold for every hue.
#include "color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

TEST(ToolboxColor, LayoutIsFourBytesInDriverOrder) {
  EXPECT_EQ(sizeof(Color), 4u);
  EXPECT_EQ(offsetof(Color, b), 0u);
  EXPECT_EQ(offsetof(Color, g), 1u);
  EXPECT_EQ(offsetof(Color, r), 2u);
  EXPECT_EQ(offsetof(Color, a), 3u);
  EXPECT_EQ(sizeof(ColorHsv), 4u);
  EXPECT_EQ(offsetof(ColorHsv, h), 0u);
  EXPECT_EQ(offsetof(ColorHsv, s), 1u);
  EXPECT_EQ(offsetof(ColorHsv, v), 2u);
  EXPECT_EQ(offsetof(ColorHsv, a), 3u);
}

TEST(ToolboxColor, HsvRowsGiveTheirRgb) {
  struct Row {
    const char* label;
    uint8_t h, s, v;
    uint8_t r, g, b;
  };
  // p = v(255-s)>>8; with remainder = (h - 43·region)·6:
  // q = v(255 - (s·remainder>>8))>>8, t = v(255 - (s(255-remainder)>>8))>>8.
  const Row rows[] = {
      {"grey, saturation 0", 0, 0, 16, 16, 16, 16},
      {"grey ignores the hue", 200, 0, 200, 200, 200, 200},
      {"black at value 0", 100, 255, 0, 0, 0, 0},
      {"red, region 0 start", 0, 255, 255, 255, 0, 0},
      {"region 0 middle: t = 255·127>>8", 21, 255, 255, 255, 126, 0},
      {"region 0 end: t = 255·253>>8", 42, 255, 255, 255, 252, 0},
      {"region 1 start: q = 255·255>>8", 43, 255, 255, 254, 255, 0},
      {"region 1 half saturation: p 30, q 40", 64, 100, 50, 40, 50, 30},
      {"green, region 2 start", 86, 255, 255, 0, 255, 0},
      {"region 2 end at low value: t = 16·253>>8", 128, 255, 16, 0, 16, 15},
      {"region 3 start", 129, 255, 255, 0, 254, 255},
      {"blue, region 4 start", 172, 255, 255, 0, 0, 255},
      {"region 4 end", 214, 255, 255, 252, 0, 255},
      {"region 5 start", 215, 255, 255, 255, 0, 254},
      {"last hue before the wrap: q = 255·16>>8", 255, 255, 255, 255, 0, 15},
      {"half saturation red: p 99, t 100", 0, 128, 200, 200, 100, 99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (uint8_t alpha : {uint8_t(0), uint8_t(0x5A), uint8_t(255)}) {
      const Color c = color_hsv_to_rgb(ColorHsv{row.h, row.s, row.v, alpha});
      EXPECT_EQ(c.r, row.r);
      EXPECT_EQ(c.g, row.g);
      EXPECT_EQ(c.b, row.b);
      EXPECT_EQ(c.a, alpha);
    }
  }
}

TEST(ToolboxColor, HueWrapsFromTheEndOfRegionFiveToRed) {
  // A hue animation steps h with 8-bit wrap: 254, 255, then 0 is red again,
  // each step staying on the red-magenta edge with green off.
  uint8_t h = 254;
  for (int step = 0; step < 3; ++step, ++h) {
    SCOPED_TRACE("hue " + std::to_string(h));
    const Color c = color_hsv_to_rgb(ColorHsv{h, 255, 255, 0});
    EXPECT_EQ(c.r, 255);
    EXPECT_EQ(c.g, 0);
    if (h == 0) {
      EXPECT_EQ(c.b, 0);
    } else {
      EXPECT_GT(c.b, 0);
    }
  }
}

TEST(ToolboxColor, BrightestComponentIsTheValueAndDarkestTheFloor) {
  // For every hue one component is v itself and one is p = v(255-s)>>8, the
  // floor the saturation leaves; the third lies between them.
  for (int h = 0; h < 256; ++h) {
    for (int s : {1, 64, 128, 200, 255}) {
      for (int v : {0, 1, 16, 128, 255}) {
        SCOPED_TRACE("h " + std::to_string(h) + " s " + std::to_string(s) + " v " + std::to_string(v));
        const Color c = color_hsv_to_rgb(ColorHsv{uint8_t(h), uint8_t(s), uint8_t(v), 0});
        const int lo = std::min({c.r, c.g, c.b});
        const int hi = std::max({c.r, c.g, c.b});
        ASSERT_EQ(hi, v);
        ASSERT_EQ(lo, (v * (255 - s)) >> 8);
      }
    }
  }
}

TEST(ToolboxColor, ZeroSaturationIsGreyForEveryHueAndValue) {
  for (int h = 0; h < 256; ++h) {
    for (int v = 0; v < 256; ++v) {
      const Color c = color_hsv_to_rgb(ColorHsv{uint8_t(h), 0, uint8_t(v), 7});
      ASSERT_TRUE(c.r == v && c.g == v && c.b == v && c.a == 7) << "h " << h << " v " << v;
    }
  }
}
