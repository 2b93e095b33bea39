// Board-control commands of the network processor, the world's access
// points, the common flash and the nvm3 store: the fault knobs and the
// world's changes while the device runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_control.h"
#include "nvm3_sim.h"
#include "nwp_sim.h"

namespace sim::nwp {

namespace {

using sim::board::CommandError;
using Args = std::vector<std::string>;

// Base 0 lets the prefix choose: "16" and "0x10" are both 16, and "010" is 8. An error leaves as a
// CommandError whose text names the argument through `what`.
uint64_t number(const std::string& text, uint64_t max, const char* what) {
  char* end = nullptr;
  // strtoull() sets errno on overflow but does not clear it, so an old value would reject a good
  // number.
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // The sign is tested separately because strtoull() accepts "-1" and wraps it to the largest
  // value. `*end` catches trailing text such as "12x".
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > max)
    throw CommandError{std::string(what) + " must be a number up to " + std::to_string(max) + ", not '" + text + "'"};
  return v;
}

// Decimal only. Overflow needs no errno check: strtol() then returns the limit of long, which lies
// outside the small ranges passed here.
int signed_number(const std::string& text, int lo, int hi, const char* what) {
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < lo || v > hi)
    throw CommandError{std::string(what) + " must be from " + std::to_string(lo) + " to " + std::to_string(hi)};
  return int(v);
}

bool on_off(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw CommandError{"say on or off, not '" + text + "'"};
}

// `n` counts the subcommand word as well, so "join-fail N" needs 2.
void need(const Args& a, size_t n, const char* usage) {
  if (a.size() != n) throw CommandError{std::string("usage: ") + usage};
}

// The fault knobs change a copy that is written back once at the end. A bad argument throws before
// that, so a rejected command leaves the faults as they were.
std::string nwp_command(const Args& a) {
  if (a.empty()) throw CommandError{"usage: nwp status|journal|script|start-failure|join-fail|deassociate|"
                                    "rng-busy|wrap-unavailable|info-unavailable|frames-refused ..."};
  const std::string& what = a[0];
  // Read first so that a command changes its own knob and writes the others back unchanged.
  Faults f = faults();
  if (what == "status") {
    StationState s = station();
    std::string out = std::string("initialised ") + (s.initialised ? "yes" : "no") + "\nassociated " +
                      (s.associated ? "yes " + s.ssid : std::string("no")) + "\nrejoining " +
                      (s.rejoining ? "yes" : "no") + "\nframes sent " + std::to_string(s.frames_sent) +
                      " received " + std::to_string(s.frames_received) + " dropped " +
                      std::to_string(s.frames_dropped) + "\nair " +
                      (air_netns_path().empty() ? std::string("nowhere") : air_interface() + " in " + air_netns_path()) +
                      "\n";
    return out;
  }
  if (what == "journal") {
    std::string out;
    // "0x", up to eight digits and the terminating zero take 11 bytes.
    char status[16];
    for (const auto& e : journal()) {
      snprintf(status, sizeof status, "0x%X", unsigned(e.status));
      // The separating space belongs to the arguments, so a call without any has no trailing
      // blank.
      out += e.call + " " + status + (e.args.empty() ? "" : " " + e.args) + "\n";
    }
    return out;
  }
  if (what == "script") {
    if (a.size() != 3 && a.size() != 4) throw CommandError{"usage: nwp script CALL STATUS [COUNT]"};
    // Without COUNT the status answers one call. Scripting is not part of `f`, so the write-back
    // at the end changes nothing for it.
    script_status(a[1], uint32_t(number(a[2], 0xFFFFFFFFu, "STATUS")),
                  a.size() == 4 ? unsigned(number(a[3], 1000000, "COUNT")) : 1);
  } else if (what == "start-failure") {
    need(a, 2, "nwp start-failure on|off");
    f.start_failure = on_off(a[1]);
  } else if (what == "join-fail") {
    need(a, 2, "nwp join-fail N");
    f.join_failures = unsigned(number(a[1], 1000000, "N"));
  } else if (what == "deassociate") {
    if (a.size() > 2) throw CommandError{"usage: nwp deassociate [REASON]"};
    // Reason 1 when none is given; the limit of 0x7F keeps the cast to a byte free of loss.
    uint8_t reason = a.size() == 2 ? uint8_t(number(a[1], 0x7F, "REASON")) : 1;
    // Acts on the station at once and sets no knob, so it returns without writing the faults back.
    // A station that is not associated is an error, not a silent success.
    if (!deassociate(reason)) throw CommandError{"the station is not associated"};
    return "";
  } else if (what == "scan-fail") {
    need(a, 2, "nwp scan-fail STATUS");
    f.scan_failure = uint32_t(number(a[1], 0xFFFFFFFFu, "STATUS"));
  } else if (what == "rng-busy") {
    need(a, 2, "nwp rng-busy N");
    f.trng_busy = unsigned(number(a[1], 1000000, "N"));
  } else if (what == "wrap-unavailable") {
    need(a, 2, "nwp wrap-unavailable on|off");
    f.wrap_unavailable = on_off(a[1]);
  } else if (what == "info-unavailable") {
    need(a, 2, "nwp info-unavailable on|off");
    f.info_unavailable = on_off(a[1]);
  } else if (what == "frames-refused") {
    need(a, 2, "nwp frames-refused N|on|off");
    // Both words also zero the count, so "off" ends a counted refusal that is still running.
    if (a[1] == "on" || a[1] == "off") {
      f.frames_refused_always = a[1] == "on";
      f.frames_refused = 0;
    } else {
      f.frames_refused = unsigned(number(a[1], 1000000, "N"));
    }
  } else {
    throw CommandError{"unknown nwp command '" + what + "'"};
  }
  // Reached by the commands that set a knob, and by script, for which the values are unchanged.
  set_faults(f);
  return "";
}

// Each subcommand returns by itself: "" for a change, text for list. Errors are thrown as
// CommandError.
std::string ap_command(const Args& a) {
  if (a.empty()) throw CommandError{"usage: ap list|add|remove|rssi|passphrase ..."};
  const std::string& what = a[0];
  if (what == "list") {
    std::string out;
    for (const auto& ap : access_points())
      out += ap.ssid + " " + sim::world::format_bssid(ap.bssid) + " " + std::to_string(ap.rssi) + " " +
             sim::world::security_name(ap.security) + " " + std::to_string(ap.channel) + "\n";
    return out;
  }
  if (what == "add") {
    // The word "add" and five values make 6; the optional passphrase makes 7.
    if (a.size() != 6 && a.size() != 7)
      throw CommandError{"usage: ap add SSID BSSID RSSI SECURITY CHANNEL [PASSPHRASE]"};
    sim::world::AccessPoint ap;
    ap.ssid = a[1];
    if (!sim::world::parse_bssid(a[2], ap.bssid)) throw CommandError{"BSSID must be like 02:00:00:00:00:01"};
    ap.rssi = signed_number(a[3], -100, -10, "RSSI");
    if (!sim::world::parse_security(a[4], &ap.security)) throw CommandError{"unknown security '" + a[4] + "'"};
    ap.channel = uint8_t(signed_number(a[5], 1, 14, "CHANNEL"));
    if (a.size() == 7) ap.passphrase = a[6];
    // Runs once the whole record is filled in, after the single values have been parsed, and
    // nothing is added to the world if it fails. The message starts with the field at fault.
    std::string field, error;
    if (!sim::world::check_access_point(ap, &field, &error)) throw CommandError{field + ": " + error};
    add_access_point(ap);
    return "";
  }
  if (what == "remove") {
    need(a, 2, "ap remove SSID");
    if (!remove_access_point(a[1])) throw CommandError{"no access point '" + a[1] + "'"};
    return "";
  }
  if (what == "rssi") {
    need(a, 3, "ap rssi SSID DBM");
    // The number is parsed before the lookup, so a bad DBM is reported even when the SSID does not
    // exist either.
    if (!set_access_point_rssi(a[1], signed_number(a[2], -100, -10, "DBM")))
      throw CommandError{"no access point '" + a[1] + "'"};
    return "";
  }
  if (what == "passphrase") {
    need(a, 3, "ap passphrase SSID TEXT");
    // Checked here because this path changes one field and does not go through
    // check_access_point() as add does.
    if (a[2].size() < 8 || a[2].size() > 64) throw CommandError{"a passphrase has 8 to 64 characters"};
    if (!set_access_point_passphrase(a[1], a[2])) throw CommandError{"no access point '" + a[1] + "'"};
    return "";
  }
  throw CommandError{"unknown ap command '" + what + "'"};
}

// The one-letter codes are what the flash fault calls take for the operation.
char flash_op(const std::string& text) {
  if (text == "read") return 'r';
  if (text == "write") return 'w';
  if (text == "erase") return 'e';
  throw CommandError{"say read, write or erase, not '" + text + "'"};
}

// Each form is matched by its word count and keywords together, so a missing or extra word falls
// through to the usage text.
std::string flash_command(const Args& a) {
  if (a.size() == 1 && a[0] == "clear") {
    flash_clear_faults();
    return "";
  }
  if (a.size() == 2 && a[0] == "cut") {
    // A byte count may be 0x5000, one more than the highest ADDRESS accepted below, 0x4FFF.
    flash_cut_next_write(uint32_t(number(a[1], 0x5000, "BYTES")));
    return "";
  }
  if (a.size() == 4 && a[0] == "fail" && a[2] == "at") {
    flash_fail_at(flash_op(a[1]), uint32_t(number(a[3], 0x4FFF, "ADDRESS")));
    return "";
  }
  // Differs from the form above by its third word alone: "at" ties the fault to an address, "next"
  // to a number of operations.
  if (a.size() == 4 && a[0] == "fail" && a[2] == "next") {
    flash_fail_next(flash_op(a[1]), unsigned(number(a[3], 1000000, "N")));
    return "";
  }
  throw CommandError{"usage: flash fail read|write|erase at ADDRESS | flash fail read|write|erase next N | "
                     "flash cut BYTES | flash clear"};
}

// "fail" takes a number of writes, while "cut" takes nothing and concerns the next write alone.
std::string nvm3_command(const Args& a) {
  if (a.size() == 2 && a[0] == "fail") {
    sim::nvm3::fail_writes(unsigned(number(a[1], 1000000, "N")));
    return "";
  }
  if (a.size() == 1 && a[0] == "cut") {
    sim::nvm3::cut_next_write();
    return "";
  }
  throw CommandError{"usage: nvm3 fail N | nvm3 cut"};
}

}  // namespace

// The handlers receive the words after the command's name: "nwp join-fail 3" arrives as
// "join-fail" and "3", which is why they start at a[0].
void install_board_commands() {
  sim::board::add_command("nwp", "status|journal|script CALL STATUS [N]|start-failure on|off|join-fail N|"
                                 "deassociate [REASON]|scan-fail STATUS|rng-busy N|wrap-unavailable on|off|info-unavailable on|off|"
                                 "frames-refused N|on|off",
                          "the network processor: its state, call journal and fault knobs", nwp_command);
  sim::board::add_command("ap", "list|add SSID BSSID RSSI SECURITY CHANNEL [PASSPHRASE]|remove SSID|rssi SSID DBM|"
                                "passphrase SSID TEXT",
                          "the simulated world's Wi-Fi access points", ap_command);
  sim::board::add_command("flash", "fail read|write|erase at ADDRESS|fail read|write|erase next N|cut BYTES|clear",
                          "faults of the network processor's common flash (key storage)", flash_command);
  sim::board::add_command("nvm3", "fail N|cut", "faults of the nvm3 store: failed writes, a power cut mid-write",
                          nvm3_command);
}

}  // namespace sim::nwp
