// Board-control command "central": drives the simulated phone. Each
// command answers what it did (or a CommandError); what the phone then
// sees (notifications, indications, read answers, connection changes,
// errors) arrives as its lines, which `central lines` takes.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_control.h"
#include "nwp_ble_sim.h"

namespace sim::nwp::ble {
namespace {

using sim::board::CommandError;
using Args = std::vector<std::string>;

// Parses with base 0, so `0x10` means 16 and `010` means 8. `*end` rejects trailing text, `errno`
// catches numbers too large for strtoul, and the upper bound keeps the cast to 16 bits lossless.
// Zero is refused because it is not a valid attribute handle.
uint16_t handle_arg(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end || errno || v == 0 || v > 0xFFFF)
    throw CommandError{"a handle is a number from 1 to 65535, not '" + text + "'"};
  return uint16_t(v);
}

// Takes two digits per byte, so `0A1B` becomes 0x0A, 0x1B. The limit of 1024 digits is 512 bytes,
// the longest attribute value ATT allows. Empty input and an odd count of digits are refused
// before the loop, so `substr` always yields a full pair.
std::vector<uint8_t> hex_arg(const std::string& text) {
  std::vector<uint8_t> out;
  if (text.empty() || text.size() % 2 || text.size() > 2 * 512) throw CommandError{"value must be hexadecimal bytes, like 0A1B"};
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long v = strtoul(pair.c_str(), &end, 16);
    // strtoul stops at the first character that is not a hex digit, so `zz` leaves `end` at the
    // start of the pair and `1g` leaves it on the `g`.
    if (*end) throw CommandError{"value must be hexadecimal bytes, like 0A1B"};
    out.push_back(uint8_t(v));
  }
  return out;
}

// Actions answer "ok" (the protocol's own line) or their error.
std::string result(const std::string& error, const std::string& /*what*/) {
  // An empty string from a `central_` action means success, and any other text becomes the
  // command's error. The second argument is ignored and only labels the action at the call site.
  if (!error.empty()) throw CommandError{error};
  return "";
}

// Ends every line with a newline, the last one included, so the protocol's `ok` starts on a line
// of its own. An empty list gives an empty answer.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The bounds count the subcommand word itself, so `mtu N` is exactly 2. Call it before indexing
// past `a[0]`.
void need(const Args& a, size_t lo, size_t hi, const char* usage) {
  if (a.size() < lo || a.size() > hi) throw CommandError{std::string("usage: central ") + usage};
}

// `a` holds the words after `central`. Each branch returns its answer or throws, and the throw at
// the bottom is reached only by a subcommand that matched nothing.
std::string central_command(const Args& a) {
  if (a.empty())
    throw CommandError{"usage: central status|connect [ADDRESS]|pair|mtu N|discover|read HANDLE [OFFSET]|write HANDLE HEX|"
                       "write-cmd HANDLE HEX|subscribe HANDLE notify|indicate|off|confirm on|off|withhold|"
                       "hold-notifications on|off|abilities [no-]2m [no-]dle [no-]phy-event|disconnect|forget|lines"};
  const std::string& what = a[0];
  if (what == "connect") {
    need(a, 1, 2, "connect [ADDRESS]");
    return result(central_connect(a.size() == 2 ? a[1] : ""), "connecting");
  }
  if (what == "pair") return result(central_pair(), "pairing");
  if (what == "mtu") {
    need(a, 2, 2, "mtu N");
    char* end = nullptr;
    unsigned long v = strtoul(a[1].c_str(), &end, 10);
    if (a[1].empty() || *end) throw CommandError{"MTU must be a number"};
    // The clamp comes before the narrowing to `unsigned`. Where `unsigned long` is 64 bits wide,
    // 4294967319 would otherwise wrap to 23; here it becomes 100000.
    return result(central_mtu(unsigned(std::min(v, 100000ul))), "mtu requested");
  }
  if (what == "discover") return join(central_discover());
  if (what == "read") {
    need(a, 2, 3, "read HANDLE [OFFSET]");
    uint16_t offset = 0;
    if (a.size() == 3) {
      char* end = nullptr;
      unsigned long v = strtoul(a[2].c_str(), &end, 0);
      if (a[2].empty() || *end || v > 0xFFFF) throw CommandError{"offset must be a number up to 65535"};
      offset = uint16_t(v);
    }
    return result(central_read(handle_arg(a[1]), offset), "read sent");
  }
  if (what == "write" || what == "write-cmd") {
    need(a, 3, 3, "write|write-cmd HANDLE HEX");
    // The value is parsed before the handle, so a line with both wrong reports the value.
    auto value = hex_arg(a[2]);
    uint16_t handle = handle_arg(a[1]);
    return what == "write" ? result(central_write(handle, value), "write sent")
                           : result(central_write_command(handle, value), "command sent");
  }
  if (what == "subscribe") {
    need(a, 3, 3, "subscribe HANDLE notify|indicate|off");
    // A throw expression may stand as the last arm of a conditional, so an unknown word leaves
    // here before the handle is parsed or anything is sent.
    Subscription mode = a[2] == "notify"     ? Subscription::kNotify
                        : a[2] == "indicate" ? Subscription::kIndicate
                        : a[2] == "off"      ? Subscription::kOff
                                             : throw CommandError{"say notify, indicate or off"};
    return result(central_subscribe(handle_arg(a[1]), mode), "subscription written");
  }
  if (what == "confirm") {
    need(a, 2, 2, "confirm on|off|withhold");
    Confirm mode = a[1] == "on" ? Confirm::kOn : a[1] == "off" ? Confirm::kOff : a[1] == "withhold" ? Confirm::kWithhold
                                                                                                  : throw CommandError{"say on, off or withhold"};
    central_confirm(mode);
    return "";
  }
  if (what == "hold-notifications") {
    need(a, 2, 2, "hold-notifications on|off");
    if (a[1] != "on" && a[1] != "off") throw CommandError{"say on or off"};
    hold_notifications(a[1] == "on");
    return "";
  }
  if (what == "abilities") {
    need(a, 1, 4, "abilities [no-]2m [no-]dle [no-]phy-event");
    // Starts from a fresh object on every call, so an ability that isn't named gets its default,
    // not what an earlier `abilities` line set. If a word is repeated, the last one wins.
    CentralAbilities abilities;
    for (size_t i = 1; i < a.size(); i++) {
      bool on = !a[i].starts_with("no-");
      std::string name = on ? a[i] : a[i].substr(3);
      if (name == "2m") abilities.le_2m = on;
      else if (name == "dle") abilities.data_length = on;
      else if (name == "phy-event") abilities.phy_event = on;
      else throw CommandError{"say 2m, dle or phy-event, each with or without no-"};
    }
    // Reached only after every word was understood; one bad word leaves the phone's abilities
    // untouched.
    central_abilities(abilities);
    return "";
  }
  if (what == "disconnect") return result(central_disconnect(), "disconnecting");
  if (what == "forget") {
    central_forget();
    return "";
  }
  // Taking the lines also removes them, so the next `lines` shows just what happened since this
  // one.
  if (what == "lines") return join(take_lines());
  if (what == "status") {
    // The flags and the MTU come from this one copy of the state; the address is asked for
    // separately, and only while connected.
    State s = state();
    return std::string("advertising ") + (s.advertising ? "yes" : "no") + "\nconnected " +
           (s.connected ? "yes " + central_address() : std::string("no")) + "\nencrypted " + (s.encrypted ? "yes" : "no") +
           "\nbonded " + (s.central_bonded ? "yes" : "no") + "\nmtu " + std::to_string(s.mtu) + "\n";
  }
  throw CommandError{"unknown central command '" + what + "'"};
}

}  // namespace

// `central_command` is local to this file and is reached through this registration, so call this
// before executing any `central` line.
void install_board_commands() {
  sim::board::add_command("central",
                          "status|connect [ADDRESS]|pair|mtu N|discover|read HANDLE [OFFSET]|write HANDLE HEX|"
                          "write-cmd HANDLE HEX|subscribe HANDLE notify|indicate|off|confirm on|off|withhold|"
                          "hold-notifications on|off|disconnect|forget|lines",
                          "the simulated BLE phone: connect, pair, discover and use the GATT table", central_command);
}

}  // namespace sim::nwp::ble
