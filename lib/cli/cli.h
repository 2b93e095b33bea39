// The command registry (command name -> function, context, flags, stack of
// the thread that runs it), the argument readers commands share, and two
// command utilities. A registry is shared by every shell: all access to its
// map is under its recursive mutex, and iteration holds it from
// cli_registry_lock to cli_registry_unlock. Argument readers have no shared
// state. Threads only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_string.h"
#include "omek_sync.h"
#include "pipe.h"
#include "velkor_applications.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_REGISTRY_DEFAULT_STACK 4096u

typedef struct {
  void* context;
  CliCommandExecuteCallback execute_callback;
  CliCommandFlag flags;
  size_t stack_depth;            // bytes of the thread that runs the command
  OmekSemaphore* run_semaphore;  // Exclusive commands only; lives as long as the entry
} CliRegistryCommand;

// Name -> command, in the map's own (hash) order.
typedef struct CliCommandDict CliCommandDict;
typedef struct CliRegistry CliRegistry;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
// Registers or replaces `name`. Fatal checks: registry, name and callback
// given; not UseShellThread together with DontAttachStdio; no space in name.
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
// Removes `name`: true when it was registered.
bool cli_registry_delete_command(CliRegistry* registry, const char* name);
// Copies the registered value of `name` into `out`: true, or false with
// `out` untouched.
bool cli_registry_get_command(CliRegistry* registry, const OmekString* name, CliRegistryCommand* out);
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
// For iteration between lock and unlock.
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);
size_t cli_command_dict_size(const CliCommandDict* dict);
// The name at `index` in iteration order. Fatal check: index < size.
const OmekString* cli_command_dict_name_at(const CliCommandDict* dict, size_t index);

// "%s: illegal option -- %s\r\nusage: %s %s" with `arg`, "usage: %s %s"
// without. Fatal check: cmd and usage given.
void cli_print_usage(const char* cmd, const char* usage, const char* arg);
// True when the pipe broke; otherwise consumes the waiting bytes up to the
// first Ctrl+C (ETX) and tells whether there was one. Never waits.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

// Argument readers. Words are separated by single spaces.
size_t args_get_first_word_length(const OmekString* args);
size_t args_length(const OmekString* args);
bool args_read_int_and_trim(OmekString* args, int32_t* value);
bool args_read_string_and_trim(OmekString* args, OmekString* value);
bool args_read_hex_bytes(OmekString* args, uint8_t* bytes, size_t bytes_count);

#ifdef __cplusplus
}
#endif
