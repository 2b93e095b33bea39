// velkor-host lights: sets the device's status light. Parses the command
// line into the channel-3 records the device takes (brightness first, then
// the preset), sends them once the device has opened its status-lights
// channel, and ends (or keeps the link up with --keep).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session.h"
#include "tool_options.h"

namespace velkor::host::tool {

struct LightsOptions {
  uint8_t preset = 0;                 // StatusLightsPreset
  uint8_t red = 255, green = 255, blue = 255;
  std::optional<uint8_t> brightness;  // percent
  bool keep = false;                  // stay connected until stopped
};

using LightsRecord = std::array<uint8_t, 6>;

extern const char* const kLightsUsage;

Parsed<LightsOptions> parse_lights_options(std::span<const std::string> args);

// The records to send, in order: SetBrightness (when asked), then RunPreset.
std::vector<LightsRecord> lights_records(const LightsOptions& options);

// One line for the user: "blink #ff8000 at 40 %".
std::string describe_lights(const LightsOptions& options);

int lights_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
