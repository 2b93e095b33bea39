// The build-time tables. A service, hook or command joins its table when it
// is built.
#include "velkor_applications.h"

namespace {
// Placeholder rows keep the arrays non-empty; the counts say how many are real.
const VelkorInternalApplication services[] = {{nullptr, nullptr, nullptr, 0}};
const VelkorInternalOnStartHook hooks[] = {{nullptr, 0}};
const VelkorInternalCommandApplication commands[] = {{nullptr, nullptr, 0, CliCommandFlagDefault}};
}  // namespace

const VelkorInternalApplication* const VELKOR_SERVICES = services;
const size_t VELKOR_SERVICES_COUNT = 0;
const VelkorInternalOnStartHook* const VELKOR_ON_SYSTEM_START = hooks;
const size_t VELKOR_ON_SYSTEM_START_COUNT = 0;
const VelkorInternalCommandApplication* const VELKOR_CLI_COMMANDS = commands;
const size_t VELKOR_CLI_COMMANDS_COUNT = 0;
