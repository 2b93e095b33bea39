// The channel-3 record check and the colour to PWM arithmetic.
#include "status_lights_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// One table row: the raw bytes offered to the parser and the result it must give. The label names
// the row in a failure trace.
struct ParseCase {
  const char* label;
  std::vector<uint8_t> bytes;
  StatusLightsCommandParseResult result;
};

TEST(StatusLightsCommand, AcceptsOnlyWellFormedRecordsAndLeavesTheOutputAloneOtherwise) {
  // The wrong-size rows that hold bytes carry a valid id and preset, so only their length can
  // refuse them. The limits are tried from both sides: preset 5 passes and 6 fails, brightness 100
  // passes and 101 fails. The 9s after brightness 0 show that the bytes SetBrightness does not use
  // are accepted as they come.
  const ParseCase cases[] = {
      {"run preset off", {0, 0, 0, 0, 0, 0}, StatusLightsCommandParseOk},
      {"run the last preset", {0, 5, 1, 2, 3, 4}, StatusLightsCommandParseOk},
      {"brightness 0", {1, 0, 9, 9, 9, 9}, StatusLightsCommandParseOk},
      {"brightness 100", {1, 100, 0, 0, 0, 0}, StatusLightsCommandParseOk},
      {"empty", {}, StatusLightsCommandParseBadSize},
      {"five bytes", {0, 1, 0, 0, 0}, StatusLightsCommandParseBadSize},
      {"seven bytes", {0, 1, 0, 0, 0, 0, 0}, StatusLightsCommandParseBadSize},
      {"a whole frame", std::vector<uint8_t>(1019, 0), StatusLightsCommandParseBadSize},
      {"id 2", {2, 0, 0, 0, 0, 0}, StatusLightsCommandParseBadId},
      {"id 255", {255, 0, 0, 0, 0, 0}, StatusLightsCommandParseBadId},
      {"preset 6", {0, 6, 0, 0, 0, 0}, StatusLightsCommandParseBadPreset},
      {"preset 255", {0, 255, 0, 0, 0, 0}, StatusLightsCommandParseBadPreset},
      {"brightness 101", {1, 101, 0, 0, 0, 0}, StatusLightsCommandParseBadBrightness},
      {"brightness 255", {1, 255, 0, 0, 0, 0}, StatusLightsCommandParseBadBrightness},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The parser gets the middle of three records. The outer two catch a write before or after the
    // output, and the 0xA5 fill shows whether the output itself was touched.
    StatusLightsCommand guard[3];
    memset(guard, 0xA5, sizeof guard);
    StatusLightsCommandParseResult result =
        status_lights_command_parse(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &guard[1]);
    EXPECT_EQ(result, c.result) << status_lights_command_parse_result_name(result);
    for (size_t i = 0; i < sizeof guard; i++) {
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(guard);
      // With 6-byte records the output is bytes 6 to 11 of 18. Those must equal the input after
      // Ok; after a fault all 18 must still be 0xA5.
      bool in_output = i >= sizeof(StatusLightsCommand) && i < 2 * sizeof(StatusLightsCommand);
      if (!in_output || result != StatusLightsCommandParseOk) {
        ASSERT_EQ(raw[i], 0xA5) << "byte " << i;
      } else {
        ASSERT_EQ(raw[i], c.bytes[i - sizeof(StatusLightsCommand)]) << "byte " << i;
      }
    }
  }
}

TEST(StatusLightsCommand, FieldsSitWhereTheWireFormatPutsThem) {
  // The four colour bytes all differ, so two swapped channels would show up in the checks below.
  const uint8_t run[6] = {0, 4, 0x10, 0x20, 0x30, 0x40};
  StatusLightsCommand command;
  ASSERT_EQ(status_lights_command_parse(run, sizeof run, &command), StatusLightsCommandParseOk);
  EXPECT_EQ(command.id, StatusLightsCommandIdRunPreset);
  EXPECT_EQ(command.run_preset.preset, StatusLightsPresetBlink);
  EXPECT_EQ(command.run_preset.color.b, 0x10);
  EXPECT_EQ(command.run_preset.color.g, 0x20);
  EXPECT_EQ(command.run_preset.color.r, 0x30);
  EXPECT_EQ(command.run_preset.color.a, 0x40);
  // The same struct is parsed into again, so the brightness must replace the preset stored at that
  // offset by the first record.
  const uint8_t bright[6] = {1, 42, 0, 0, 0, 0};
  ASSERT_EQ(status_lights_command_parse(bright, sizeof bright, &command), StatusLightsCommandParseOk);
  EXPECT_EQ(command.set_brightness.brightness, 42);
}

TEST(StatusLightsCommand, EveryResultHasItsOwnName) {
  const StatusLightsCommandParseResult results[] = {
      StatusLightsCommandParseOk, StatusLightsCommandParseBadSize, StatusLightsCommandParseBadId,
      StatusLightsCommandParseBadPreset, StatusLightsCommandParseBadBrightness};
  // Compares the texts rather than the pointers, so two results sharing one wording would fail
  // even if the strings were stored separately.
  for (auto a : results) {
    for (auto b : results) {
      if (a == b) continue;
      EXPECT_STRNE(status_lights_command_parse_result_name(a), status_lights_command_parse_result_name(b));
    }
  }
}

// Written out independently in double precision; the firmware's single
// precision must land on the same integer for these points.
uint16_t reference_scale(uint8_t component, double brightness) {
  if (component == 0) return 0;
  // fmax returns its other argument when one is NaN, so NaN becomes 0 here too, matching the
  // firmware's clamp.
  brightness = std::fmin(1.0, std::fmax(0.0, brightness));
  double v = component * std::pow(brightness, 1.85) * 257.0 + 4.5;
  return uint16_t(std::fmin(65535.0, v));
}

// One component and brightness with the exact PWM value expected, worked out beforehand rather
// than computed in the test.
struct ScaleCase {
  const char* label;
  uint8_t component;
  float brightness;
  uint16_t expected;
};

TEST(StatusLightsCommand, ScalesAComponentWithGammaAndAFloor) {
  // The floor of 4 is the 4.5 offset after truncation, and a component of 0 skips it. One at full
  // brightness is 257 + 4.5 = 261.5, so 261.
  const ScaleCase cases[] = {
      {"dark stays dark at full brightness", 0, 1.0f, 0},
      {"dark stays dark at zero brightness", 0, 0.0f, 0},
      {"full at full brightness saturates", 255, 1.0f, 65535},
      {"half at full brightness", 128, 1.0f, 32900},
      {"one at full brightness", 1, 1.0f, 261},
      {"lit at zero brightness keeps the floor", 255, 0.0f, 4},
      {"one at zero brightness keeps the floor", 1, 0.0f, 4},
      {"brightness above 1 is clamped", 128, 7.0f, 32900},
      {"brightness below 0 is clamped", 200, -3.0f, 4},
      {"NaN brightness is dark but for the floor", 200, NAN, 4},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(status_lights_scale_component(c.component, c.brightness), c.expected);
  }
}

TEST(StatusLightsCommand, ScalingAgreesWithAnIndependentVersionAcrossTheRange) {
  // Steps of 5 and 17 both land on their end points, 100 and 255, giving 21 x 16 = 336 pairs that
  // include full saturation.
  for (int percent = 0; percent <= 100; percent += 5) {
    for (int component = 0; component <= 255; component += 17) {
      float b = float(percent) * 0.01f;
      uint16_t ours = status_lights_scale_component(uint8_t(component), b);
      // The reference gets the already rounded float, widened, so both sides start from the same
      // brightness and only the arithmetic can differ.
      uint16_t theirs = reference_scale(uint8_t(component), double(b));
      // Float rounding may move a result sitting on an integer boundary.
      EXPECT_LE(std::abs(int(ours) - int(theirs)), 1) << percent << "% of " << component;
    }
  }
}

TEST(StatusLightsCommand, ScalingNeverDecreasesWithBrightness) {
  for (int component : {1, 100, 255}) {
    // Starts afresh for each component, since the next one begins again at the floor of 4, below
    // where the previous one ended.
    uint16_t last = 0;
    for (int percent = 0; percent <= 100; percent++) {
      uint16_t v = status_lights_scale_component(uint8_t(component), float(percent) * 0.01f);
      // Equal neighbours are allowed: component 1 gives 4 at 0% and about 4.55, also cut to 4, at
      // 1%.
      EXPECT_GE(v, last) << component << " at " << percent << "%";
      last = v;
    }
  }
}

}  // namespace
