// The simulated world around the board: the Wi-Fi access points on the air
// and how the air behaves. Read from a JSON file (velkor-sim --world FILE)
// or the built-in default; a file at fault is refused with its line and
// field. Host code only; the NWP model keeps the live copy (nwp_sim.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::world {

// Security of an access point, numbered as the NWP reports it
// (sl_wifi_security_t).
enum class Security : uint8_t {
  kOpen = 0, kWpa = 1, kWpa2 = 2, kWep = 3, kWpaEnterprise = 4, kWpa2Enterprise = 5,
  kWpaWpa2Mixed = 6, kWpa3 = 7, kWpa3Transition = 8, kWpa3Enterprise = 9, kWpa3TransitionEnterprise = 10,
};

struct AccessPoint {
  std::string ssid;        // 1..32 bytes
  uint8_t bssid[6] = {};
  int rssi = -50;          // dBm, -100..-10
  Security security = Security::kOpen;
  std::string passphrase;  // empty for open networks
  uint8_t channel = 1;     // 1..14
};

struct Air {
  uint32_t scan_ms = 250;  // how long a scan takes
  uint32_t join_ms = 120;  // how long a successful join takes
};

struct World {
  std::vector<AccessPoint> access_points;
  Air air;
};

// The world the main job uses: 32 access points, among them the open
// "velkor-lab" and the WPA2 "velkor-home" (passphrase in default_world_json()).
World default_world();
// Its JSON text (what --world accepts, as an example of the format).
const char* default_world_json();

// Parses a world document. On failure returns false with `error`
// "line N: FIELD: what is wrong".
bool parse_world(const std::string& text, World* out, std::string* error);
// Reads and parses a file; errors are prefixed with the file name.
bool load_world_file(const std::string& path, World* out, std::string* error);

// Text forms used by the world file and board control.
bool parse_security(const std::string& text, Security* out);
const char* security_name(Security s);
bool parse_bssid(const std::string& text, uint8_t out[6]);
std::string format_bssid(const uint8_t bssid[6]);
// Checks one access point's fields (also for board control's "ap add").
bool check_access_point(const AccessPoint& ap, std::string* field, std::string* error);

}  // namespace sim::world
