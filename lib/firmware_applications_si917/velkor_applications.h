// What the firmware runs: the build-time tables of long-lived services,
// start-up hooks and shell commands, and the start-up that launches them.
// velkor_init runs once, in the Init thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "omek_thread.h"
#include "version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  OmekThreadCallback app;  // the service's entry, run with a null context
  const char* name;        // thread name
  const char* appid;
  size_t stack_size;       // bytes
} VelkorInternalApplication;

typedef struct {
  void (*callback)(void);
  size_t stack_size;  // bytes of the thread that runs it
} VelkorInternalOnStartHook;

typedef enum {
  CliCommandFlagDefault = 0,
  CliCommandFlagParallelUnsafe = 1,
  CliCommandFlagInsomniaSafe = 2,
  CliCommandFlagDontAttachStdio = 4,
  CliCommandFlagUseShellThread = 8,
  CliCommandFlagExclusive = 16,
  CliCommandFlagExternal = 32,
} CliCommandFlag;

typedef struct PipeSide PipeSide;
typedef struct OmekString OmekString;
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, OmekString* args, void* context);

typedef struct {
  CliCommandExecuteCallback callback;
  const char* name;
  size_t stack_size;
  CliCommandFlag flags;
} VelkorInternalCommandApplication;

// The tables, in start order. Rows appear as the services, hooks and
// commands are built.
extern const VelkorInternalApplication* const VELKOR_SERVICES;
extern const size_t VELKOR_SERVICES_COUNT;
extern const VelkorInternalOnStartHook* const VELKOR_ON_SYSTEM_START;
extern const size_t VELKOR_ON_SYSTEM_START_COUNT;
extern const VelkorInternalCommandApplication* const VELKOR_CLI_COMMANDS;
extern const size_t VELKOR_CLI_COMMANDS_COUNT;

// Version block, boot mode, services and hooks, "Startup complete".
void velkor_init(void);
void velkor_init_services(void);
void velkor_print_version(const char* target, const Version* version);

// Starts every hook of `hooks` in its own short-lived "Hook thread", freed
// once the reaper has collected it.
void velkor_run_startup_hooks(const VelkorInternalOnStartHook* hooks, size_t count);

#ifdef __cplusplus
}
#endif
