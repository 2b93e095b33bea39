// The "netstat" command: lwIP's TCP and UDP tables or its memory-pool
// statistics, once or redrawn every second until Ctrl+C.
//
// Runs in the command's own thread (command registry); takes lwIP's core
// lock only while it formats, never while it prints or waits.
#pragma once

#include "cli.h"
#include "omek_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void netstat_cli_command_entry(PipeSide* pipe, OmekString* args, void* context);

#ifdef __cplusplus
}
#endif
