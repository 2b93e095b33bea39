// Inside the NWP model: the one model object and the helpers its parts
// share. Not for use outside platform/nwp.
//
// Locking rule: `Model::mutex` guards every field and is held only for
// short stretches that call no firmware or kernel function (a kernel call is
// a preemption point, and a task parked while holding a host mutex would
// stop the CPU). Work that needs the firmware heap or blocks the caller
// (crypto, joins) copies what it needs under the mutex and runs outside it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nwp_sim.h"
#include "sl_nwp.h"

namespace sim::nwp::detail {

struct Event {
  enum class Kind { kScanDone, kModuleState, kFrame, kBle } kind = Kind::kScanDone;
  sl_status_t status = SL_STATUS_OK;
  sl_wifi_module_state_stats_t report{};
  std::vector<uint8_t> frame;
};

struct Callback {
  sl_wifi_callback_function_t function = nullptr;
  void* arg = nullptr;
};

struct Info {
  sl_wifi_firmware_version_t version{};
  uint8_t wifi_mac[6] = {};
  uint8_t ble_address[6] = {};  // least significant byte first
  uint8_t mbr[SL_SI91X_MBR_SIZE] = {};
};

struct Joined {
  std::string ssid;
  sl_wifi_security_t security = SL_WIFI_OPEN;
  std::string passphrase;
};

struct Model {
  std::mutex mutex;
  Config config;
  std::deque<JournalEntry> journal;
  std::map<std::string, std::pair<uint32_t, unsigned>> scripts;
  Faults faults;

  // Common flash.
  int flash_fd = -1;
  std::map<char, std::set<uint32_t>> flash_fail_at;
  std::map<char, unsigned> flash_fail_next;
  std::optional<uint32_t> flash_cut;
  bool powered_off = false;
  void (*power_cut_action)() = nullptr;

  // The device-unique wrapping secret and the information record.
  uint8_t secret[32] = {};
  Info info;

  // Wi-Fi station.
  bool initialised = false;
  bool scanning = false;
  std::vector<sl_wifi_extended_scan_result_t> stored_results;
  std::map<int, sl_net_wifi_client_profile_t> profiles;
  std::map<int, std::string> credentials;
  sl_wifi_advanced_client_configuration_t rejoin{0xFFFFFFFFu, 5, 40, 0};
  Callback scan_callback, stats_callback;
  bool associated = false;
  std::optional<Joined> joined;  // what to rejoin while associated or rejoining
  uint8_t bssid[6] = {};
  uint8_t channel = 0;
  bool rejoining = false;
  uint32_t rejoin_attempts = 0;
  uint64_t rejoin_event = 0;
  uint64_t beacon_loss_event = 0;
  uint64_t frames_sent = 0, frames_received = 0, frames_dropped = 0;
  // Bumped whenever the station changes course; scheduled work of an older
  // generation (a scan, a rejoin, a beacon loss) does nothing.
  uint64_t generation = 0;
  // The same for scans, which joins and leaves do not cancel.
  uint64_t scan_generation = 0;

  // Events for the SDK's event thread.
  std::deque<Event> events;
};

Model& model();

// Runs one SDK call: journals it, answers a scripted status or a powered-off
// NWP without running `body`, else runs `body` (without the mutex held).
sl_status_t call(const char* name, const std::function<sl_status_t()>& body);
// The same, journalling the call's arguments as text.
sl_status_t call(const char* name, std::string args, const std::function<sl_status_t()>& body);

// Wakes the event thread for the BLE side's queued events (any host
// thread, mutex not held).
void post_ble_event();

// Whether the NWP answers commands at all (started and powered). Call with
// the mutex held.
bool answering(const Model& m);

// Queues an event for the SDK's event thread and raises the NWP interrupt.
// Any host thread, mutex not held. A frame that finds the queue full is
// dropped (counted) and false is returned.
bool post_event(Event event);
// Takes the next event (event thread).
std::optional<Event> take_event();

// Firmware side: starts the SDK's event thread and the NWP interrupt
// (once per boot); forgets them for a new boot.
void start_event_thread();
void forget_event_thread();

// The access point of `ssid` in the live world (mutex held), or null.
const sim::world::AccessPoint* find_ap(const Model& m, const std::string& ssid);

// Wi-Fi state changes caused by the world (mutex not held).
void lose_link(uint8_t reason);
void access_points_changed(const std::string& ssid);

// Parts set up by configure() (mutex held).
bool open_flash(Model& m, std::string* error);
void close_flash(Model& m);
bool load_secret(Model& m, std::string* error);
bool load_info(Model& m, std::string* error);
void reset_wifi(Model& m);

// The air: hands a frame to the Linux side (false when refused).
bool air_send(const uint8_t* frame, size_t size);
// Reseeds the random generator (crypto part); mutex not held.
void reset_random(std::optional<uint64_t> seed);
// Simulated time now, in microseconds (0 before the kernel runs).
uint64_t now_us();

}  // namespace sim::nwp::detail
