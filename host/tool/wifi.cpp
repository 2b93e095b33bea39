/*
 * Runs one Wi-Fi action against the device and turns the reply into text and an exit status.
 * wifi_main checks the arguments and reads the passphrase before it opens the link, waits until
 * the device has the control channel open, sends one fixed-size request, then runs the link until
 * on_record has put the matching response into the shared Exchange. Watching sends nothing;
 * on_record prints the reports as they arrive. Secret and the request each hold the passphrase and
 * are wiped separately.
 */
#include "wifi.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "commands.h"

namespace velkor::host::tool {

using std::chrono::milliseconds;

const char* const kWifiUsage =
    "usage: velkor-host [global options] wifi ACTION\n"
    "\n"
    "actions:\n"
    "  init                         print the station's MAC address\n"
    "  scan                         list the access points the device sees\n"
    "  connect SSID [--security MODE] [--passphrase-file F | --passphrase-stdin]\n"
    "                               join a network; the exit status is 0 when\n"
    "                               connected, 1 otherwise. MODE: open, wpa, wpa2\n"
    "                               (default with a passphrase), wep, wpa-wpa2,\n"
    "                               wpa3, wpa3-transition. The passphrase is never\n"
    "                               taken from the command line.\n"
    "  disconnect                   leave the network\n"
    "  watch                        print state changes and link reports until\n"
    "                               SIGINT or SIGTERM\n"
    "\n"
    "options:\n"
    "  --help  show this text\n";

namespace {

// Indexed by the status byte of a response, so the order must follow the numeric status values.
const char* const kStatusTexts[] = {"ok",
                                    "error",
                                    "timed out",
                                    "already connected",
                                    "already disconnected",
                                    "scan not possible",
                                    "access point not found",
                                    "authentication failed",
                                    "configuration failed"};
// Indexed by the security mode byte. The last entry is for printing only: wifi_security_from_text
// stops before it, so a new selectable mode must go ahead of it.
const char* const kSecurityTexts[] = {"open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition", "unsupported"};
const char* const kStateTexts[] = {"disconnected", "connected", "reconnecting"};

// The passphrase's bytes, wiped when they go.
struct Secret {
  std::string text;
  // The volatile pointer keeps the writes from being dropped as dead stores just before the
  // string's memory is released.
  ~Secret() {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); i++) p[i] = 0;
  }
};

// Takes the first line of the chosen source. With neither source it succeeds and leaves the text
// empty, which wifi_main reads as a network without a passphrase.
bool read_passphrase(const std::optional<std::string>& file, bool from_stdin, Secret* out, std::string* error) {
  std::string& text = out->text;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      *error = "cannot read the passphrase file " + *file;
      return false;
    }
    std::getline(in, text);
  } else if (from_stdin) {
    std::getline(std::cin, text);
  }
  // getline removes only the line feed, so a file with CRLF endings would otherwise add a carriage
  // return to the passphrase.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // This bound keeps wifi_main's memcpy inside the passphrase field; a text of exactly the field's
  // size passes.
  if (text.size() > WIFI_PASSPHRASE_FIELD_SIZE) {
    *error = "the passphrase is longer than 64 characters";
    return false;
  }
  return true;
}

// State shared by wifi_main, which sets what to wait for, and on_record, which fills in the answer
// while the link runs.
struct Exchange {
  Session& session;
  HostLink* link = nullptr;
  std::optional<WifiResponse> answer;
  uint8_t awaited = 0xFF;
  bool watching = false;
};

void on_record(Exchange& x, std::span<const uint8_t> payload) {
  // Only an exact size is accepted, so the memcpy below fills the whole record and reads nothing
  // past the payload.
  if (payload.size() != sizeof(WifiResponse)) {
    fprintf(stderr, "velkor-host wifi: a record of %zu bytes, expected %zu\n", payload.size(), sizeof(WifiResponse));
    return;
  }
  WifiResponse r;
  memcpy(&r, payload.data(), sizeof r);
  if (x.watching && r.type == WifiRequestTypeBackendInfo) {
    printf("%s\n", format_backend_info(r).c_str());
    // Stdout is usually block buffered when piped; without the flush a reader would see the
    // reports late.
    fflush(stdout);
    return;
  }
  // The first response of the awaited type wins. Others are dropped, such as a link report that
  // arrives during a connect.
  if (r.type == x.awaited && !x.answer) x.answer = r;
}

}  // namespace

std::string wifi_status_text(uint8_t status) {
  if (status < std::size(kStatusTexts)) return kStatusTexts[status];
  return "status " + std::to_string(status);
}

std::string wifi_security_text(uint8_t mode) {
  if (mode < std::size(kSecurityTexts)) return kSecurityTexts[mode];
  return "mode " + std::to_string(mode);
}

// The match is exact and case sensitive, and `mode` is left unwritten when no name fits.
bool wifi_security_from_text(const std::string& text, uint8_t* mode) {
  for (size_t i = 0; i + 1 < std::size(kSecurityTexts); i++)
    if (text == kSecurityTexts[i]) {
      *mode = uint8_t(i);
      return true;
    }
  return false;
}

std::string format_scan_table(const WifiResponse& response) {
  std::string out;
  char line[128];
  snprintf(line, sizeof line, "%-32s  %-15s  %8s\n", "SSID", "SECURITY", "RSSI");
  out += line;
  size_t count = std::min<size_t>(response.scan_results.count, WIFI_SCAN_RESULTS_MAX);
  for (size_t i = 0; i < count; i++) {
    const WifiScanResult& e = response.scan_results.data[i];
    // A name that fills the field may have no terminating zero, so its length is bounded by the
    // field.
    std::string ssid(e.ssid, strnlen(e.ssid, WIFI_SSID_MAX));
    // Control characters in a network's name would otherwise reach the terminal and break up the
    // table.
    for (char& c : ssid)
      if (c < 0x20 || c == 0x7F) c = '?';
    // The record holds the signal strength without its sign: 55 means -55 dBm, which gives (-55 +
    // 90) / 10 = 3 and the bar "###..". The clamp keeps both repeat counts below from going
    // negative.
    int dbm = -int(e.rssi);
    // Five steps from -90 dBm (none) to -40 dBm (all).
    int bars = std::clamp((dbm + 90) / 10, 0, 5);
    snprintf(line, sizeof line, "%-32s  %-15s  %4d dBm  %s%s\n", ssid.c_str(), wifi_security_text(e.security_mode).c_str(),
             dbm, std::string(size_t(bars), '#').c_str(), std::string(size_t(5 - bars), '.').c_str());
    out += line;
  }
  return out;
}

std::string format_backend_info(const WifiResponse& response) {
  const WifiBackendInfo& i = response.backend_info;
  std::string state = i.state < std::size(kStateTexts) ? kStateTexts[i.state] : "state " + std::to_string(i.state);
  char line[160];
  // The link details are printed only for a connected state with an ok status. Otherwise the
  // status gives the reason: state 0 with status 7 prints "disconnected (authentication failed)".
  if (i.state != WifiBackendStateConnected || response.status != WifiStatusOk) {
    snprintf(line, sizeof line, "%s (%s)", state.c_str(), wifi_status_text(response.status).c_str());
    return line;
  }
  snprintf(line, sizeof line, "%s  bssid %02x:%02x:%02x:%02x:%02x:%02x  rssi %d dBm  channel %u", state.c_str(),
           i.bssid[0], i.bssid[1], i.bssid[2], i.bssid[3], i.bssid[4], i.bssid[5], int(i.rssi), unsigned(i.channel));
  return line;
}

int wifi_main(Session& session, std::span<const std::string> args) {
  for (const std::string& arg : args)
    if (arg == "--help" || arg == "-h") {
      fputs(kWifiUsage, stdout);
      return 0;
    }
  if (args.empty()) return command_usage_error("wifi", "what to do? (init, scan, connect, disconnect, watch)");
  const std::string& action = args[0];
  WifiRequest request{};
  Secret passphrase;
  if (action == "init") {
    request.type = WifiRequestTypeInit;
  } else if (action == "scan") {
    request.type = WifiRequestTypeScan;
  } else if (action == "disconnect") {
    request.type = WifiRequestTypeDisconnect;
  } else if (action == "watch") {
    // A placeholder that is not sent: watching returns before the send.
    request.type = 0xFF;
  } else if (action == "connect") {
    if (args.size() < 2) return command_usage_error("wifi", "connect needs an SSID");
    const std::string& ssid = args[1];
    if (ssid.empty() || ssid.size() > WIFI_SSID_MAX) return command_usage_error("wifi", "an SSID has 1 to 32 characters");
    std::optional<std::string> file;
    bool from_stdin = false;
    // Stays empty unless --security is given, because the default depends on the passphrase, which
    // is read after the loop.
    std::optional<uint8_t> mode;
    for (size_t i = 2; i < args.size(); i++) {
      // An option that comes last has no value and falls through to the "unexpected" error;
      // otherwise ++i steps over the value.
      if (args[i] == "--passphrase-file" && i + 1 < args.size()) {
        file = args[++i];
      } else if (args[i] == "--passphrase-stdin") {
        from_stdin = true;
      } else if (args[i] == "--security" && i + 1 < args.size()) {
        uint8_t m;
        if (!wifi_security_from_text(args[++i], &m)) return command_usage_error("wifi", "unknown security '" + args[i] + "'");
        mode = m;
      } else {
        return command_usage_error("wifi", "unexpected '" + args[i] + "'");
      }
    }
    if (file && from_stdin) return command_usage_error("wifi", "one of --passphrase-file and --passphrase-stdin");
    std::string error;
    if (!read_passphrase(file, from_stdin, &passphrase, &error)) return command_usage_error("wifi", error);
    request.type = WifiRequestTypeConnect;
    WifiCredentials& c = request.connect.credentials;
    memcpy(c.ssid, ssid.data(), ssid.size());
    memcpy(c.passphrase, passphrase.text.data(), passphrase.text.size());
    c.security_mode = mode.value_or(passphrase.text.empty() ? WifiSecurityModeOpen : WifiSecurityModeWpa2);
  } else {
    return command_usage_error("wifi", "unknown action '" + action + "'");
  }
  // Checked after the action is known, so a wrong action name is reported before its extra
  // arguments.
  if (args.size() > 1 && action != "connect") return command_usage_error("wifi", "unexpected '" + args[1] + "'");

  Exchange x{session};
  x.awaited = request.type;
  x.watching = action == "watch";
  LinkEngine::Handlers handlers;
  // Captures x by reference, so x must stay in scope while the link runs. Records of other
  // channels are ignored.
  handlers.receive = [&](Channel channel, std::span<const uint8_t> payload) {
    if (channel == Channel::kWifiControl) on_record(x, payload);
  };
  handlers.fault = Session::report_fault;
  x.link = session.open(handlers);
  HostLink* link = x.link;
  // The request has its own copy of the passphrase, which Secret's destructor does not reach. Each
  // exit below that can follow a connect request must call this first.
  auto wipe_request = [&] {
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&request);
    for (size_t i = 0; i < sizeof request; i++) p[i] = 0;
  };
  if (!link) {
    wipe_request();
    // A stop requested while opening is a normal end; any other missing link is a failure.
    return session.stop_requested() ? 0 : 1;
  }
  link->engine().open_channel(Channel::kWifiControl);
  SocketLink::Outcome outcome =
      link->run_until([&] { return link->engine().device_ready(Channel::kWifiControl); }, milliseconds(20000));
  if (outcome == SocketLink::Outcome::kTimedOut) {
    wipe_request();
    fprintf(stderr, "velkor-host wifi: the device did not open its Wi-Fi control channel\n");
    return 1;
  }
  if (outcome != SocketLink::Outcome::kDone) {
    wipe_request();
    return session.status_of(outcome);
  }
  if (x.watching) return session.status_of(link->run_until(nullptr));
  bool sent = link->engine().send(Channel::kWifiControl,
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&request), sizeof request));
  // Wiped before the result is looked at, so the passphrase does not stay in the request during
  // the long wait below.
  wipe_request();
  if (!sent) {
    fprintf(stderr, "velkor-host wifi: the link refused the request\n");
    return 1;
  }
  // A connect may take three joins of up to 120 s each.
  outcome = link->run_until([&] { return x.answer.has_value(); }, milliseconds(400000));
  if (outcome != SocketLink::Outcome::kDone) {
    if (outcome == SocketLink::Outcome::kTimedOut) fprintf(stderr, "velkor-host wifi: no answer from the device\n");
    return outcome == SocketLink::Outcome::kTimedOut ? 1 : session.status_of(outcome);
  }
  const WifiResponse& r = *x.answer;
  if (action == "scan" && r.status == WifiStatusOk) {
    fputs(format_scan_table(r).c_str(), stdout);
  } else if (action == "init" && r.status == WifiStatusOk) {
    printf("mac %02x:%02x:%02x:%02x:%02x:%02x\n", r.hw_address[0], r.hw_address[1], r.hw_address[2], r.hw_address[3],
           r.hw_address[4], r.hw_address[5]);
  } else if (action == "connect") {
    // The success format uses only the SSID; printf ignores the surplus status text.
    printf(r.status == WifiStatusOk ? "connected to %s\n" : "not connected to %s: %s\n", args[1].c_str(),
           wifi_status_text(r.status).c_str());
  } else if (action == "disconnect" && r.status == WifiStatusOk) {
    printf("disconnected\n");
  } else {
    // Failed init, scan and disconnect requests all end here, for example "scan failed: timed
    // out".
    printf("%s failed: %s\n", action.c_str(), wifi_status_text(r.status).c_str());
  }
  fflush(stdout);
  return r.status == WifiStatusOk ? 0 : 1;
}

}  // namespace velkor::host::tool
