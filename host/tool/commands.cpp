/*
 * Holds the table that ties each command's name to its summary and its entry function, and looks
 * rows up by name. The table is constant and static, so the spans and pointers handed out stay
 * valid for the life of the program.
 */
#include "commands.h"

#include <cstdio>

#include "backup.h"
#include "info.h"
#include "ble.h"
#include "daemon.h"
#include "input_watch.h"
#include "lights.h"
#include "cli_tool.h"
#include "monitor.h"
#include "tls.h"
#include "netdev.h"
#include "wifi.h"

namespace velkor::host::tool {

namespace {

// Only `shell` sets the last field; the other rows keep the default, false.
const Command kCommands[] = {
    {"monitor", "print every frame the device sends", monitor_main},
    {"shell", "open the device's command line in this terminal", shell_main, true},
    {"exec", "run command lines on the device and print what they print", exec_main},
    {"lights", "set the status light: a preset, a colour, the brightness", lights_main},
    {"input", "watch the buttons, switch and encoder (input watch)", input_main},
    {"wifi", "the device's Wi-Fi station: init, scan, connect, disconnect, watch", wifi_main},
    {"tls", "the device's TLS identities: fetch a certificate, have a file signed", tls_main},
    {"info", "what the device says about itself (channel 9) as a table", info_main},
    {"backup", "the device's key area: read to a file, write back, wipe, verify", backup_main},
    {"ble", "the device's BLE peripheral: status, init, enable, disable, forget, serve, watch", ble_main},
    {"up", "own the link for as long as it runs; the other commands attach to it", up_main},
    {"down", "end the daemon (up) of this --link", down_main},
    {"netdev", "bridge the device's Ethernet channel to a TAP interface here", netdev_main},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

// The match is exact and case-sensitive; an unknown name gives null, which the caller must check.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// The result is the exit status for a bad command line, so a command can report and leave in one
// statement: `return command_usage_error(...)`.
int command_usage_error(std::string_view command, const std::string& message) {
  fprintf(stderr, "velkor-host %.*s: %s\n(velkor-host %.*s --help tells the usage)\n", int(command.size()),
          command.data(), message.c_str(), int(command.size()), command.data());
  return 2;
}

}  // namespace velkor::host::tool
