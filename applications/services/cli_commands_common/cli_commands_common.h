// The global command registry (record "cli"), filled at start from the
// command table; the banner every shell prints; and the general commands
// top, free, free_blocks, echo, uptime and log. Commands run in their own
// thread with the shell's pipe as standard input and output.
#pragma once

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

// Start-up hook: makes the registry, registers every row of the command
// table in order, publishes it as the record "cli".
void cli_on_system_start(void);
// Registers `count` rows of `table` into `registry` (no context).
void cli_register_commands(CliRegistry* registry, const VelkorInternalCommandApplication* table, size_t count);
// The banner; `context` is ignored.
void cli_main_motd(void* context);

void cli_command_top(PipeSide* pipe, OmekString* args, void* context);
void cli_command_free(PipeSide* pipe, OmekString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, OmekString* args, void* context);
void cli_command_echo(PipeSide* pipe, OmekString* args, void* context);
void cli_command_uptime(PipeSide* pipe, OmekString* args, void* context);
void cli_command_log(PipeSide* pipe, OmekString* args, void* context);

#ifdef __cplusplus
}
#endif
