// The BLE half of the NWP model seen from the simulator and from tests: the
// simulated central (a phone) that connects to the NWP's advertising set,
// pairs, exchanges the MTU, discovers and uses the GATT table, and the
// delivery of the NWP's BLE events.
//
// Any host thread may call these; each takes the BLE model's own lock and
// none calls firmware code. What the central does reaches the firmware as
// SDK events on "NwpEvents". Every reaction of the central (a notification,
// an indication, a read answer, a connection change, an error) is one text
// line, kept for `lines()` and passed to the line sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::nwp::ble {

// Resets the BLE side (power-on): no table, no advertising, no peer. The
// central's bond is loaded from `state_dir` (empty: none kept). Called by
// sim::nwp::configure().
void reset(const std::string& state_dir);

// Events are normally handed to the SDK's event thread. Tests without a
// kernel turn that off and run them on their own thread with run_events().
void set_manual_delivery(bool manual);
// Runs every queued event on the calling thread; returns how many ran.
size_t run_events();

// Where the central's lines go as they happen (besides lines()).
void set_line_sink(std::function<void(const std::string&)> sink);
std::vector<std::string> lines();  // the lines since the last take
std::vector<std::string> take_lines();

// ---------------------------------------------------------------- central
// Each returns "" when the action started, else the error text (which is
// also a line "error: ...").
std::string central_connect(const std::string& address = "");  // default: the world's phone
std::string central_pair();
std::string central_mtu(unsigned mtu);
std::string central_read(uint16_t handle, uint16_t offset = 0);
std::string central_write(uint16_t handle, const std::vector<uint8_t>& value);
std::string central_write_command(uint16_t handle, const std::vector<uint8_t>& value);
enum class Subscription { kOff, kNotify, kIndicate };
std::string central_subscribe(uint16_t handle, Subscription mode);
// kOn: confirm each indication at once; kWithhold: keep it unconfirmed until
// the mode returns to kOn; kOff: never confirm.
enum class Confirm { kOn, kOff, kWithhold };
void central_confirm(Confirm mode);
std::string central_disconnect();
// Deletes the central's bond (memory and state directory).
void central_forget();
// The GATT table as the central discovers it, one line per attribute:
// "service 0x0001..0x0005 1800", "  char 0x0002 value 0x0003 props 0x02 2A00",
// "    cccd 0x0004".
std::vector<std::string> central_discover();

// What the phone's controller supports, as its LE feature bits tell the
// NWP right after a connection (the remote-features event): LE 2M PHY and
// data length extension. `phy_event` false makes the phone's controller
// never finish a PHY update (no PHY-update event after rsi_ble_setphy), as
// some do. Kept until the next reset(); taken at the next connection.
struct CentralAbilities {
  bool le_2m = true;
  bool data_length = true;
  bool phy_event = true;
};
void central_abilities(const CentralAbilities& abilities);

// Notification buffers: while held, notifications stay in the NWP's buffers
// (so they fill); releasing delivers them and raises the more-data event.
void hold_notifications(bool hold);

// What the model holds, for tests and `central status`.
struct State {
  bool advertising = false;
  bool connected = false;
  bool encrypted = false;
  bool central_bonded = false;
  unsigned mtu = 23;
  std::vector<uint8_t> adv_data;
  std::vector<std::vector<uint8_t>> accept_list;  // each 6 bytes, LSB first
  uint8_t filter_policy = 0;
  uint8_t own_addr_type = 0;
  // The advertising set's other parameters as last set.
  uint16_t event_properties = 0;
  uint32_t interval_min = 0, interval_max = 0;  // 0.625 ms units
  uint8_t channel_map = 0;
  int8_t tx_power = 0;
  uint8_t primary_phy = 0, secondary_phy = 0;
  uint8_t peer_addr_type = 0;
  std::vector<uint8_t> peer_addr;  // 6 bytes, LSB first
  bool scan_request_notify = false;
  std::vector<std::vector<uint8_t>> resolving_list;
  bool address_resolution = false;
  unsigned notify_buffers_used = 0;
  bool indication_pending = false;
  bool request_outstanding = false;
};
State state();

// The central's address as text, most significant byte first.
std::string central_address();

// Installs the board-control command "central ...". Once.
void install_board_commands();

}  // namespace sim::nwp::ble
