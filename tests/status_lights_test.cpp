// The status lights in virtual time, driven by the host inside the
// simulator on channel 3 and read back from the board's PWM history: every
// preset's colours and timing, brightness, presets replacing each other,
// records no conforming host sends, and the host link failing.
#include <cmath>
#include <functional>

#include "color.h"
#include "device_services_fixture.h"
#include "status_lights_command.h"

using velkor::testing::DeviceServicesTest;
using velkor::testing::duty_of;
using velkor::testing::LedStep;
using velkor::testing::Rgb;

namespace {

// The levels the LED should show for a step colour at a brightness.
Rgb levels_of(Color c, float brightness) {
  return {duty_of(status_lights_scale_component(c.r, brightness)),
          duty_of(status_lights_scale_component(c.g, brightness)),
          duty_of(status_lights_scale_component(c.b, brightness))};
}

constexpr Rgb kDark{0, 0, 0};

// Expected LED changes of `count` steps `period_ms` apart, starting at 0:
// steps that leave the LED as it was are no change.
std::vector<std::pair<uint64_t, Rgb>> expected_changes(int count, uint32_t period_ms,
                                                       const std::function<Rgb(int)>& step) {
  std::vector<std::pair<uint64_t, Rgb>> out;
  for (int k = 0; k < count; k++) {
    Rgb levels = step(k);
    if (!out.empty() && out.back().second == levels) continue;
    out.push_back({uint64_t(k) * period_ms * 1000, levels});
  }
  return out;
}

// Compares observed steps (from the first one on) with the expected
// changes: the same levels in the same order, each within 1 ms of its time
// (the first step runs when the command arrives, the next ones on the
// loop's tick).
void expect_changes(const std::vector<LedStep>& observed, const std::vector<std::pair<uint64_t, Rgb>>& expected) {
  ASSERT_FALSE(observed.empty());
  const uint64_t t0 = observed[0].at_us;
  ASSERT_EQ(observed.size(), expected.size()) << velkor::testing::describe(observed);
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE("change " + std::to_string(i));
    EXPECT_EQ(observed[i].levels, expected[i].second);
    EXPECT_NEAR(double(observed[i].at_us - t0), double(expected[i].first), 1000.0);
  }
}

class StatusLightsTest : public DeviceServicesTest {
 protected:
  // Boots, lets the link come up, and returns the time from which the LED's
  // history belongs to the test.
  uint64_t boot_and_sync() {
    boot_services();
    run_for(1000);
    EXPECT_TRUE(peer->engine().device_ready(velkor::host::Channel::kStatusLights));
    return sim::rtos::now_us();
  }
};

struct PresetCase {
  const char* label;
  StatusLightsPreset preset;
  Color color;
  uint8_t brightness;  // percent, set before the preset
  uint32_t period_ms;
  int steps;           // steps to watch
  std::function<Rgb(int)> step;  // the LED at step k
  bool ends;           // the preset ends by itself within the steps watched
};

void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.label; }

const Color kOrange{0, 165, 255, 255};
const Color kBlue{255, 0, 0, 255};
const Color kFadeColor{0, 50, 200, 255};

Rgb fade_step(int k) {
  uint8_t t = uint8_t(k);
  uint32_t level = t < 128 ? t + 1u : 255u - t;
  Color c{uint8_t((kFadeColor.b * level) >> 7), uint8_t((kFadeColor.g * level) >> 7),
          uint8_t((kFadeColor.r * level) >> 7), 255};
  return levels_of(c, 1.0f);
}

const PresetCase kPresetCases[] = {
    {"static colour, one change then steady", StatusLightsPresetStaticColor, kOrange, 100, 1000, 5,
     [](int) { return levels_of(kOrange, 1.0f); }, false},
    {"blink, colour and black every 500 ms", StatusLightsPresetBlink, kBlue, 100, 500, 9,
     [](int k) { return k % 2 ? kDark : levels_of(kBlue, 1.0f); }, false},
    {"blink at 40 %", StatusLightsPresetBlink, kOrange, 40, 500, 5,
     [](int k) { return k % 2 ? kDark : levels_of(kOrange, 0.4f); }, false},
    {"notification: six blink steps at full brightness, then dark", StatusLightsPresetNotification, kOrange, 10,
     500, 6, [](int k) { return k % 2 ? kDark : levels_of(kOrange, 1.0f); }, true},
    {"fade: a triangle over 256 steps of 10 ms and round again", StatusLightsPresetFade, kFadeColor, 100, 10, 300,
     fade_step, false},
    {"rainbow: the hue wheel in 16 ms steps, past its wrap", StatusLightsPresetRainbowGradient, kBlue, 100, 16, 300,
     [](int k) { return levels_of(color_hsv_to_rgb(ColorHsv{uint8_t(k + 1), 255, 16, 0}), 1.0f); }, false},
};

class StatusLightsPresetTest : public StatusLightsTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(StatusLightsPresetTest, ShowsItsColoursOnTime) {
  const PresetCase& c = GetParam();
  uint64_t since = boot_and_sync();
  if (c.brightness != 100) set_brightness(c.brightness);
  run_for(10);
  run_preset(c.preset, c.color);
  // Long enough for the steps watched, and for an ending preset to show it
  // stays ended.
  run_for(uint64_t(c.steps) * c.period_ms + (c.ends ? 3000 : 0) - c.period_ms / 2);
  std::vector<LedStep> steps = led_steps(since);
  expect_changes(steps, expected_changes(c.steps, c.period_ms, c.step));
  if (c.ends) {
    EXPECT_EQ(led_now(), kDark);
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, StatusLightsPresetTest, ::testing::ValuesIn(kPresetCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(StatusLightsTest, FadePeaksAtExactlyTheRequestedColour) {
  uint64_t since = boot_and_sync();
  run_preset(StatusLightsPresetFade, kFadeColor);
  run_for(2600);
  Rgb peak{0, 0, 0};
  for (const LedStep& s : led_steps(since))
    if (s.levels.red > peak.red) peak = s.levels;
  // 200 and 50 at full brightness: 200 x 257 + 4.5 and 50 x 257 + 4.5.
  EXPECT_EQ(peak, (Rgb{duty_of(51404), duty_of(12854), 0}));
}

struct BrightnessCase {
  const char* label;
  uint8_t percent;
  Rgb expected;  // StaticColor r=255, g=128, b=0
};

TEST_F(StatusLightsTest, BrightnessScalesEveryLitComponentAndAppliesAtOnce) {
  // 65535 -> 59999 counts; 128 x 257 + 4.5 = 32900 -> 30120; a lit
  // component never drops below 4 -> 3 counts, a dark one stays 0.
  const BrightnessCase cases[] = {
      {"full", 100, {59999, 30120, 0}},
      {"zero keeps lit components at the floor", 0, {3, 3, 0}},
      {"half", 50, levels_of(Color{0, 128, 255, 255}, 0.5f)},
      {"one percent", 1, levels_of(Color{0, 128, 255, 255}, 0.01f)},
      {"full again", 100, {59999, 30120, 0}},
  };
  boot_and_sync();
  run_preset(StatusLightsPresetStaticColor, Color{0, 128, 255, 255});
  run_for(50);
  for (const BrightnessCase& c : cases) {
    SCOPED_TRACE(c.label);
    set_brightness(c.percent);
    run_for(20);  // well before the preset's next step
    EXPECT_EQ(led_now(), c.expected);
  }
  EXPECT_LT(levels_of(Color{0, 128, 255, 255}, 0.5f).red, 59999u / 2) << "the gamma dims half brightness further";
}

TEST_F(StatusLightsTest, BrightnessZeroWithRedShowsOnlyTheFloorOfRed) {
  boot_and_sync();
  set_brightness(0);
  run_for(10);
  run_preset(StatusLightsPresetStaticColor, Color{0, 0, 255, 255});
  run_for(50);
  EXPECT_EQ(led_now(), (Rgb{duty_of(4), 0, 0}));
}

TEST_F(StatusLightsTest, ANewPresetReplacesTheRunningOneAndOffEndsIt) {
  uint64_t since = boot_and_sync();
  run_preset(StatusLightsPresetBlink, kBlue);
  run_for(700);  // colour at 0, black at 500
  uint64_t replaced_at = sim::rtos::now_us();
  run_preset(StatusLightsPresetStaticColor, kOrange);
  run_for(2000);
  // Nothing of the blink after the replacement: its 1000 ms step never came.
  std::vector<LedStep> after = led_steps(replaced_at);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].levels, levels_of(kOrange, 1.0f));
  EXPECT_LT(after[0].at_us - replaced_at, 50000u) << "at once, long before the blink's next step";
  EXPECT_EQ(led_steps(since).size(), 3u);  // blue, black, orange

  uint64_t off_at = sim::rtos::now_us();
  run_preset(StatusLightsPresetOff, Color{0, 0, 0, 255});
  run_for(3000);
  std::vector<LedStep> dark = led_steps(off_at);
  ASSERT_EQ(dark.size(), 1u);
  EXPECT_EQ(dark[0].levels, kDark);
  EXPECT_LT(dark[0].at_us - off_at, 50000u) << "off at once, not at the next step";
}

TEST_F(StatusLightsTest, PresetsGiveTheirStateBackToTheHeap) {
  boot_and_sync();
  run_preset(StatusLightsPresetBlink, kBlue);  // a first preset, so every service object exists
  run_for(100);
  run_preset(StatusLightsPresetOff, kBlue);
  run_for(100);
  const size_t before = free_heap;
  for (int round = 0; round < 3; round++) {
    for (uint8_t preset = StatusLightsPresetStaticColor; preset < StatusLightsPresetsCount; preset++) {
      run_preset(StatusLightsPreset(preset), kOrange);
      run_for(700);
    }
    run_preset(StatusLightsPresetNotification, kOrange);
    run_for(3000);  // ends by itself
  }
  run_preset(StatusLightsPresetOff, kBlue);
  run_for(100);
  EXPECT_EQ(free_heap, before);
}

TEST_F(StatusLightsTest, OffWhileBlinkingStopsTheSteps) {
  uint64_t since = boot_and_sync();
  run_preset(StatusLightsPresetBlink, kOrange);
  run_for(200);
  run_preset(StatusLightsPresetOff, kOrange);
  run_for(3000);
  std::vector<LedStep> steps = led_steps(since);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].levels, kDark);
  EXPECT_LT(steps[1].at_us - steps[0].at_us, 210000u);
}

// Records a conforming host never sends: each is dropped with a log line,
// the LED keeps what it showed, and the next good record still works.
struct BadRecordCase {
  const char* label;
  std::vector<uint8_t> record;
  const char* log_line;
};

TEST_F(StatusLightsTest, RecordsNoConformingHostSendsAreDroppedWithALogLine) {
  const BadRecordCase cases[] = {
      {"too short", {0, 1, 0, 0, 255}, "Host record dropped: wrong size (5 bytes, id 0, value 1)"},
      {"too long", {0, 1, 0, 0, 255, 255, 0}, "Host record dropped: wrong size (7 bytes, id 0, value 1)"},
      {"one byte", {1}, "Host record dropped: wrong size (1 bytes, id 1, value 0)"},
      {"a whole frame", std::vector<uint8_t>(1019, 1), "Host record dropped: wrong size (1019 bytes, id 1, value 1)"},
      {"unknown id", {2, 1, 0, 0, 255, 255}, "Host record dropped: unknown command id (6 bytes, id 2, value 1)"},
      {"preset 6", {0, 6, 0, 0, 255, 255}, "Host record dropped: preset out of range (6 bytes, id 0, value 6)"},
      {"preset 255", {0, 255, 0, 0, 255, 255},
       "Host record dropped: preset out of range (6 bytes, id 0, value 255)"},
      {"brightness 101", {1, 101, 0, 0, 0, 0},
       "Host record dropped: brightness out of range (6 bytes, id 1, value 101)"},
  };
  boot_and_sync();
  run_preset(StatusLightsPresetStaticColor, kBlue);
  run_for(50);
  const Rgb shown = led_now();
  for (const BadRecordCase& c : cases) {
    SCOPED_TRACE(c.label);
    uint64_t at = sim::rtos::now_us();
    lights(c.record);
    run_for(1100);  // past the static colour's next step
    EXPECT_TRUE(logged(std::string("[W][StatusLights] \x1b[0m") + c.log_line + "\r\n")) << log_;
    EXPECT_TRUE(led_steps(at).empty());
    EXPECT_EQ(led_now(), shown);
  }
  run_preset(StatusLightsPresetStaticColor, kOrange);
  run_for(50);
  EXPECT_EQ(led_now(), levels_of(kOrange, 1.0f));
  EXPECT_TRUE(peer->faults.empty());
}

TEST_F(StatusLightsTest, AFloodOfRecordsKeepsTheDeviceRunning) {
  boot_and_sync();
  for (int i = 0; i < 60; i++) {
    run_preset(i % 2 ? StatusLightsPresetBlink : StatusLightsPresetFade, i % 3 ? kOrange : kBlue);
    set_brightness(uint8_t(i % 101));
  }
  run_for(2000);
  set_brightness(100);
  run_preset(StatusLightsPresetStaticColor, kBlue);
  run_for(100);
  EXPECT_EQ(led_now(), levels_of(kBlue, 1.0f));
  EXPECT_TRUE(peer->faults.empty());
}

TEST_F(StatusLightsTest, AHostLinkErrorStopsThePatternAndDarkensTheLed) {
  boot_and_sync();
  run_preset(StatusLightsPresetBlink, kBlue);
  run_for(100);
  peer->set_rts(false);  // the next heartbeat cannot leave: the link times out
  run_for(7000);
  ASSERT_TRUE(logged("Other side is not responding")) << log_;
  EXPECT_EQ(led_now(), kDark);
  uint64_t dark_at = sim::rtos::now_us();
  run_for(3000);
  EXPECT_TRUE(led_steps(dark_at).empty()) << "no step runs any more";
}

}  // namespace
