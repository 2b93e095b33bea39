// The build-time tables. A service, hook or command joins its table when it
// is built.
#include "ble.h"
#include "cli_commands_common.h"
#include "cli_intercom.h"
#include "crypto_backup.h"
#include "crypto_command.h"
#include "device_info.h"
#include "input.h"
#include "intercom.h"
#include "netstat.h"
#include "network.h"
#include "nvm.h"
#include "sl_info.h"
#include "startup_dfu_hook.h"
#include "status_lights.h"
#include "supervisor.h"
#include "tls_crypto.h"
#include "velkor_applications.h"
#include "wifi.h"

namespace {
// Services in start order. A service may start before those it uses
// exist: it reaches them through their records, which wait until created.
const VelkorInternalApplication services[] = {
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048},
    {intercom_srv, "IntercomSrv", "intercom", 2048},
    {input_srv, "InputSrv", "input", 1024},
    // Answers the host's certificate and signature requests on channel 7.
    {tls_crypto_srv, "TlsCryptoSrv", "tls_crypto", 1024},
    // Polls the device TLS key once "wifi" exists; halts on a broken key.
    {supervisor_srv, "Supervisor", "supervisor", 2048},
    // Waits for "network" and the host link; creates "wifi" once the NWP
    // start-up was attempted (the NVM hook and the key services wait for it).
    {wifi_srv, "WifiSrv", "wifi", 4096},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024},
    // Opens channel 5 once the host link is up; the radio waits for the
    // host's Init and Enable.
    {ble_srv, "BleSrv", "ble", 4096},
};
const VelkorInternalOnStartHook hooks[] = {
    {startup_dfu_hook_on_system_start, 1024},
    {cli_on_system_start, 512},
    // Starts lwIP, then publishes "network" (the Wi-Fi service waits for it).
    {network_on_system_start, 512},
    // Channel 6: the host's raw backup and restore of the key area.
    {crypto_backup_server_init, 1024},
    // Waits for "wifi" (the network processor started), then publishes "nvm".
    {nvm_on_system_start, 2560},
    // The property registry "device_info"; then the properties to the host
    // on channel 9 (waits for the link and for "wifi").
    {device_info_on_system_start, 1024},
    {sl_info_on_system_start, 1024},
};
const VelkorInternalCommandApplication commands[] = {
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {crypto_command, "crypto", 4096, CliCommandFlagDefault},
    {cli_command_device_info, "device_info", 2048, CliCommandFlagDefault},
    {netstat_cli_command_entry, "netstat", 2048, CliCommandFlagDefault},
};
}  // namespace

const VelkorInternalApplication* const VELKOR_SERVICES = services;
const size_t VELKOR_SERVICES_COUNT = sizeof services / sizeof services[0];
const VelkorInternalOnStartHook* const VELKOR_ON_SYSTEM_START = hooks;
const size_t VELKOR_ON_SYSTEM_START_COUNT = sizeof hooks / sizeof hooks[0];
const VelkorInternalCommandApplication* const VELKOR_CLI_COMMANDS = commands;
const size_t VELKOR_CLI_COMMANDS_COUNT = sizeof commands / sizeof commands[0];
