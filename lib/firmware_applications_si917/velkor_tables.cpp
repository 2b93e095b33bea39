// The build-time tables. A service, hook or command joins its table when it
// is built.
#include "cli_commands_common.h"
#include "cli_intercom.h"
#include "input.h"
#include "intercom.h"
#include "netstat.h"
#include "network.h"
#include "nvm.h"
#include "startup_dfu_hook.h"
#include "status_lights.h"
#include "velkor_applications.h"

namespace {
// Services in start order; each finds the others through their records.
const VelkorInternalApplication services[] = {
    {intercom_srv, "IntercomSrv", "intercom", 2048},
    // After "intercom"; both before the start-up firmware-update hook,
    // which opens "input", "input_events" and "status_lights".
    {input_srv, "InputSrv", "input", 1024},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024},
    // Waits for "cli" (filled by the start-up hook) and "intercom".
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048},
};
// Placeholder rows keep the arrays non-empty; the counts say how many are real.
const VelkorInternalOnStartHook hooks[] = {
    {startup_dfu_hook_on_system_start, 1024},
    {cli_on_system_start, 512},
    // Starts lwIP, then publishes "network" (the Wi-Fi service waits for it).
    {network_on_system_start, 512},
    // Waits for "wifi" (the network processor started), then publishes "nvm".
    {nvm_on_system_start, 2560},
};
const VelkorInternalCommandApplication commands[] = {
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {netstat_cli_command_entry, "netstat", 2048, CliCommandFlagDefault},
};
}  // namespace

const VelkorInternalApplication* const VELKOR_SERVICES = services;
const size_t VELKOR_SERVICES_COUNT = sizeof services / sizeof services[0];
const VelkorInternalOnStartHook* const VELKOR_ON_SYSTEM_START = hooks;
const size_t VELKOR_ON_SYSTEM_START_COUNT = sizeof hooks / sizeof hooks[0];
const VelkorInternalCommandApplication* const VELKOR_CLI_COMMANDS = commands;
const size_t VELKOR_CLI_COMMANDS_COUNT = sizeof commands / sizeof commands[0];
