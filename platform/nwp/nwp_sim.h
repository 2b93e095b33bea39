// The network processor model seen from the simulator and from tests: its
// state directory and world, the call journal and per-call scripted
// statuses, the fault knobs, the simulated world's access points, and the
// air (a TAP interface in a private network namespace).
//
// Any host thread may call these (each takes the model's own lock; none
// calls firmware code). Events they cause reach the firmware through the
// NWP interrupt and the SDK's event thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world.h"

namespace sim::nwp {

struct Config {
  std::string state_dir;  // where the secret, flash and information live (created as needed)
  sim::world::World world = sim::world::default_world();
  bool air = true;        // open the air (a namespace and TAP) at start()
  // Seeds the random generator (and with it ECDSA's blinding) so that runs
  // in virtual time repeat exactly; unset: seeded from the host.
  std::optional<uint64_t> random_seed;
};

// Sets the model up from the state directory (the flash file, the device
// secret and the information record are created on first use) and resets
// every knob, the journal and the Wi-Fi state. A second call replaces the
// first (as a new power-on). Returns false with `error` on a state file that
// cannot be created.
bool configure(const Config& config, std::string* error);

// Opens the air. Prints one line on standard error: where the namespace is,
// or why the air goes nowhere. Returns whether the air is up.
bool start_air();
void stop_air();

// The air's namespace as a path for nsenter --net=PATH (empty when the air
// is down), and the TAP's name inside it.
std::string air_netns_path();
std::string air_interface();

// ---------------------------------------------------------------- journal
// The last NWP_JOURNAL_MAX calls are kept.
struct JournalEntry {
  std::string call;       // the SDK function's name
  uint32_t status;        // what it answered
  std::string args = {};  // its arguments as text (BLE calls; keys never appear)
};
std::vector<JournalEntry> journal();
void clear_journal();

// The next `count` calls of `call` answer `status` without doing anything
// (count 0 clears the script of that call).
void script_status(const std::string& call, uint32_t status, unsigned count = 1);

// ------------------------------------------------------------------ knobs
struct Faults {
  bool start_failure = false;     // sl_wifi_init answers TIMEOUT
  unsigned join_failures = 0;     // the next joins answer JOIN_FAILURE
  unsigned trng_busy = 0;         // the next get_random_num calls answer TRNG_BUSY
  bool wrap_unavailable = false;  // sl_si91x_wrap answers WRAP_UNAVAILABLE
  bool info_unavailable = false;  // version, BLE address and MAC reads fail
  unsigned frames_refused = 0;    // the next frames answer TRANSMIT_BUSY
  bool frames_refused_always = false;
  uint32_t scan_failure = 0;      // the next scan completes with this status (fail indication)
};
Faults faults();
void set_faults(const Faults& faults);

// The station loses its access point with `reason` (a module state report
// 0x90 follows; the NWP then rejoins by its rejoin configuration).
// False when not associated.
bool deassociate(uint8_t reason);

// Common flash faults. Operations: 'r' read, 'w' write, 'e' erase.
void flash_fail_at(char op, uint32_t address);    // every `op` touching address fails
void flash_fail_next(char op, unsigned count);    // the next `count` of `op` fail
void flash_cut_next_write(uint32_t landed_bytes); // the next write lands only a prefix, then the power goes
void flash_clear_faults();
// Whether a cut write has taken the power (the NWP then answers nothing).
bool powered_off();
// What happens when the power goes; default: the model stops answering.
// velkor-sim makes it end the process.
void on_power_cut(void (*action)());

// --------------------------------------------------------------- the world
// Changes to the access points while running; false for an unknown SSID.
void add_access_point(const sim::world::AccessPoint& ap);
bool remove_access_point(const std::string& ssid);
bool set_access_point_rssi(const std::string& ssid, int rssi);
bool set_access_point_passphrase(const std::string& ssid, const std::string& passphrase);
std::vector<sim::world::AccessPoint> access_points();

// The station as the model sees it.
struct StationState {
  bool initialised = false;
  bool associated = false;
  bool rejoining = false;
  std::string ssid;
  uint64_t frames_sent = 0, frames_received = 0, frames_dropped = 0;
};
StationState station();

// Installs the board-control commands of the NWP and the world ("nwp ...",
// "ap ...", "flash ..."). Once, while the board is built.
void install_board_commands();

}  // namespace sim::nwp
