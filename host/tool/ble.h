// velkor-host ble: the device's BLE peripheral on channel 5. status (the
// BLE service's state and the connected phone's address), init (the BLE
// stack and the six GATT services with the host's values), enable, disable
// and forget (the stored pairing). Each action is one exchange of system
// frames; init adds one service Init per service and waits for each answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ble_intercom_frame.h"
#include "session.h"

namespace velkor::host::tool {

extern const char* const kBleUsage;

// "reset", "initialization", "ready", "advertising", "connectable",
// "connected", "error"; "status N" outside.
std::string ble_status_text(uint8_t status);

// A channel-5 frame: the header and `data`.
std::vector<uint8_t> ble_frame(uint8_t command, uint8_t source, uint8_t type, std::span<const uint8_t> data = {},
                               uint16_t service_index = 0, uint32_t num = 0);

// The values `ble init` gives the six services (what the command line left
// unset keeps these defaults).
struct BleInitValues {
  std::string name = "Velkor";
  uint16_t appearance = 0;
  std::string serial = "0000000000";
  std::string hardware = "1";
  std::string software = "1";
  uint8_t battery = 100;
};

// The Init pack of service `index` (0-5): a Request entry with a value for
// every characteristic.
std::vector<uint8_t> ble_init_pack(uint8_t index, const BleInitValues& values);

int ble_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
