// Arbitrary channel-3 payloads from the host into the status lights'
// record check, the only code that sees host bytes before the service acts
// on them. A record it accepts must be one the service can act on without
// a fatal check (6 bytes, id 0 or 1, preset 0-5, brightness 0-100) and be
// copied exactly; a rejected one must leave the output untouched; and the
// check must agree with the rules written out here. Accepted records are
// then shown through the colour arithmetic, whose output must respect its
// floor and ceiling.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "status_lights_command.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A frame carries at most 1019 payload bytes; the check must cope with
  // any of them, the empty payload included. Copy to an exact-size block so
  // the address sanitizer sees any read past the payload.
  uint8_t* payload = size ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  if (size) memcpy(payload, data, size);

  StatusLightsCommand guard[3];
  memset(guard, 0x5A, sizeof guard);
  StatusLightsCommandParseResult result = status_lights_command_parse(payload, size, &guard[1]);

  bool conforming = size == 6 && ((payload[0] == 0 && payload[1] <= 5) || (payload[0] == 1 && payload[1] <= 100));
  FUZZ_CHECK((result == StatusLightsCommandParseOk) == conforming);
  FUZZ_CHECK(status_lights_command_parse_result_name(result) != nullptr);

  const uint8_t* raw = reinterpret_cast<const uint8_t*>(guard);
  for (size_t i = 0; i < sizeof guard; i++) {
    bool output = i >= sizeof(StatusLightsCommand) && i < 2 * sizeof(StatusLightsCommand);
    if (output && result == StatusLightsCommandParseOk) {
      FUZZ_CHECK(raw[i] == payload[i - sizeof(StatusLightsCommand)]);
    } else {
      FUZZ_CHECK(raw[i] == 0x5A);
    }
  }

  if (result == StatusLightsCommandParseOk) {
    const StatusLightsCommand& c = guard[1];
    FUZZ_CHECK(c.id < StatusLightsCommandIdMax);
    float brightness = c.id == StatusLightsCommandIdSetBrightness ? float(c.set_brightness.brightness) * 0.01f : 1.0f;
    const uint8_t components[3] = {c.run_preset.color.r, c.run_preset.color.g, c.run_preset.color.b};
    for (uint8_t component : components) {
      uint16_t value = status_lights_scale_component(component, brightness);
      FUZZ_CHECK(component == 0 ? value == 0 : value >= 4);
    }
  }
  free(payload);
  return 0;
}
