// velkor-host wifi: the device's Wi-Fi station on channel 1. init (MAC),
// scan (a table of SSID, security and RSSI, in the device's order), connect
// (the outcome in words and in the exit status; the passphrase only from a
// file or standard input, never the command line), disconnect, and watch
// (state changes and link reports until SIGINT or SIGTERM).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "session.h"
#include "wifi_records.h"

namespace velkor::host::tool {

extern const char* const kWifiUsage;

// "ok", "access point not found", "authentication failed", ...
std::string wifi_status_text(uint8_t status);
// "open", "wpa2", ..., "unsupported"; "mode N" for values outside.
std::string wifi_security_text(uint8_t mode);
// The security mode named on the command line (as wifi_security_text
// prints it); false for an unknown name.
bool wifi_security_from_text(const std::string& text, uint8_t* mode);
// The scan table: a header line, then one line per valid entry (at most
// 28, whatever `count` says) with SSID, security, "-NN dBm" and a bar.
std::string format_scan_table(const WifiResponse& response);
// One line for a link report: state, and BSSID, RSSI and channel while
// connected.
std::string format_backend_info(const WifiResponse& response);

int wifi_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
