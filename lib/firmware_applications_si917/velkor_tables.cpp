// The build-time tables. A service, hook or command joins its table when it
// is built.
#include "intercom.h"
#include "velkor_applications.h"

namespace {
// Services in start order; each finds the others through their records.
const VelkorInternalApplication services[] = {
    {intercom_srv, "IntercomSrv", "intercom", 2048},
};
// Placeholder rows keep the arrays non-empty; the counts say how many are real.
const VelkorInternalOnStartHook hooks[] = {{nullptr, 0}};
const VelkorInternalCommandApplication commands[] = {{nullptr, nullptr, 0, CliCommandFlagDefault}};
}  // namespace

const VelkorInternalApplication* const VELKOR_SERVICES = services;
const size_t VELKOR_SERVICES_COUNT = sizeof services / sizeof services[0];
const VelkorInternalOnStartHook* const VELKOR_ON_SYSTEM_START = hooks;
const size_t VELKOR_ON_SYSTEM_START_COUNT = 0;
const VelkorInternalCommandApplication* const VELKOR_CLI_COMMANDS = commands;
const size_t VELKOR_CLI_COMMANDS_COUNT = 0;
