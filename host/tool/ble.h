// velkor-host ble: the device's BLE peripheral on channel 5. status (the
// BLE service's state and the connected phone's address), init (the BLE
// stack and the six GATT services with the host's values), enable, disable
// and forget (the stored pairing): each one exchange of system frames; init
// adds one service Init per service and waits for each answer. serve (init
// and enable, then the host's side of the services: the phone's writes
// printed and acknowledged, value updates from standard input) and watch
// (the status reports as they arrive) run until stopped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ble_records.h"
#include "session.h"

namespace velkor::host::tool {

extern const char* const kBleUsage;

int ble_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
