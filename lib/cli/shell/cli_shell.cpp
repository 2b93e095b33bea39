/*
 * Runs a command shell in its own thread, with one event loop driving everything after start-up.
 * Bytes arriving on the pipe pass through the ANSI parser to cli_shell_dispatch, which offers each
 * finished key to the completion list and then to the line editor; cli_shell_execute_command looks
 * a line's command up and runs it in place or in a temporary thread. The owner sets options before
 * cli_shell_start and joins before freeing. The shell thread builds the line editor, completions,
 * loop and built-in registry itself and tears them down when the loop stops, through `exit` or a
 * broken pipe.
 */
#include "cli_shell.h"

#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_log.h"
#include "omek_stdio.h"
#include "omek_thread.h"

#define TAG "CliShell"

namespace {

constexpr uint32_t kLoneEscapeTicks = 10;  // a lone ESC is the Esc key after this much silence
constexpr size_t kShellStack = 4096;
constexpr size_t kHelpColumns = 3;

typedef enum { CliShellComponentCompletions = 0, CliShellComponentLine = 1, CliShellComponentMAX = 2 } CliShellComponent;

// Lives on the stack of cli_shell_execute_command, which joins the command's thread before
// returning, so the borrowed pipe and arguments outlast their use.
struct CliCommandThreadData {
  CliRegistryCommand command;
  PipeSide* pipe;
  OmekString* args;
};

}  // namespace

// Set up in two stages: cli_shell_alloc stores what the owner gave, and shell_thread creates the
// loop, timer, completions and line, which are valid only while it runs.
struct CliShell {
  CliShellMotd motd;
  void* callback_context;
  bool free_pipe_on_exit;
  // The global registry belongs to the caller. The built-in one belongs to the shell thread, which
  // clears its slot after freeing it.
  CliRegistry* registries[CliShellRegistryIdMAX];
  const CliCommandExternalConfig* ext_config;
  OmekThread* thread;
  const char* prompt;
  OmekEventLoop* event_loop;
  CliAnsiParser ansi_parser;
  OmekEventLoopTimer* ansi_parsing_timer;
  CliShellCompletions* completions;
  CliShellLine* line;
  PipeSide* pipe;
  // Never reset, so a shell object can be started once and its options are frozen from then on.
  bool started;
};

namespace {

void on_data_arrived(PipeSide* pipe, void* context);
void on_broken(PipeSide* pipe, void* context);

// Makes the pipe both the thread's standard streams and a source of loop events. Everything the
// callbacks touch, such as the parser and its timer, must exist before this is called.
void install_pipe(CliShell* shell) {
  pipe_install_as_stdio(shell->pipe);
  pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
  pipe_set_callback_context(shell->pipe, shell);
  pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, OmekEventLoopEvent(0));
  pipe_set_broken_callback(shell->pipe, on_broken, OmekEventLoopEvent(0));
}

void detach_pipe(CliShell* shell) {
  // What the shell printed goes out before the pipe stops being its output.
  omek_fflush(OmekStreamStdout);
  // The subscription goes while the loop still exists, and the stream callbacks are cleared
  // because the pipe itself may be freed soon after.
  pipe_detach_from_event_loop(shell->pipe);
  omek_thread_set_stdout_callback(nullptr, nullptr);
  omek_thread_set_stdin_callback(nullptr, nullptr);
}

// Takes one byte per call, so a longer burst needs the loop to call again. Every byte restarts the
// one-shot timer, which thus fires only after a quiet spell.
void on_data_arrived(PipeSide*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  omek_event_loop_timer_start(shell->ansi_parsing_timer, kLoneEscapeTicks);
  int c = omek_getchar();
  omek_check(c >= 0);
  cli_shell_dispatch(shell, cli_ansi_parser_feed(&shell->ansi_parser, uint8_t(c)));
}

void on_key_timeout(void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // Bytes already waiting are the rest of a sequence whose reading was held
  // off the CPU (a loaded host under the real clock), not silence after a
  // lone ESC; their own arrival starts the window again.
  if (pipe_bytes_available(shell->pipe) > 0) return;
  cli_shell_dispatch(shell, cli_ansi_parser_feed_timeout(&shell->ansi_parser));
}

void on_broken(PipeSide* pipe, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // Input that came before the other side went away is still processed.
  if (pipe_bytes_available(pipe) > 0) return;
  // The loop can return to shell_thread only after this callback has finished; the teardown
  // happens there.
  omek_event_loop_stop(shell->event_loop);
}

// `printed` carries over from one registry to the next, so the grid continues in the same row:
// after two global names, the first built-in completes the row of three. The lock is held while
// printing because the names belong to the registry.
void print_names(CliRegistry* registry, size_t* printed) {
  cli_registry_lock(registry);
  CliCommandDict* dict = cli_registry_get_commands(registry);
  for (size_t i = 0; i < cli_command_dict_size(dict); i++) {
    omek_printf("%-30s", omek_string_get_cstr(cli_command_dict_name_at(dict, i)));
    if (++*printed % kHelpColumns == 0) omek_printf("\r\n");
  }
  cli_registry_unlock(registry);
}

void builtin_help(PipeSide*, OmekString*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  omek_printf("Available commands:\r\n\033[32m");
  size_t printed = 0;
  print_names(shell->registries[CliShellRegistryIdGlobal], &printed);
  print_names(shell->registries[CliShellRegistryIdBuiltinCommands], &printed);
  if (shell->ext_config)
    omek_printf("\033[0m\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`");
  omek_printf("\033[0m\r\nFind out more: %s", CLI_SHELL_HELP_URL);
}

// Runs on the shell thread, inside a loop callback, so it can only ask the loop to stop; the shell
// ends after the command has returned.
void builtin_exit(PipeSide*, OmekString*, void* context) {
  auto* shell = static_cast<CliShell*>(context);
  cli_shell_line_set_about_to_exit(shell->line);
  omek_event_loop_stop(shell->event_loop);
}

// Standard streams are set per thread, so the pipe is installed here and not by the shell. A
// command that declines them still receives the pipe as its argument. The flush gets its output
// out before the shell prints again.
int32_t command_thread(void* context) {
  auto* data = static_cast<CliCommandThreadData*>(context);
  if (!(data->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(data->pipe);
  data->command.execute_callback(data->pipe, data->args, data->command.context);
  omek_fflush(OmekStreamStdout);
  return 0;
}

int32_t shell_thread(void* context) {
  auto* shell = static_cast<CliShell*>(context);
  // The other side left before the thread ran. Nothing has been allocated yet, so only the promise
  // to free the pipe remains to be kept.
  if (pipe_state(shell->pipe) == PipeStateBroken) {
    if (shell->free_pipe_on_exit) pipe_free(shell->pipe);
    return 0;
  }
  CliRegistry* builtins = cli_registry_alloc();
  // Stored before the completions are created, because they copy the registry pointers and would
  // not see a later change.
  shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;
  cli_registry_add_command(builtins, "help", CliCommandFlagUseShellThread, builtin_help, shell);
  cli_registry_add_command(builtins, "?", CliCommandFlagUseShellThread, builtin_help, shell);
  cli_registry_add_command(builtins, "exit", CliCommandFlagUseShellThread, builtin_exit, shell);
  // The line comes first since the completion list keeps a pointer to it.
  shell->line = cli_shell_line_alloc(shell);
  shell->completions = cli_shell_completions_alloc(shell->registries, shell, shell->line);
  cli_ansi_parser_init(&shell->ansi_parser);
  shell->event_loop = omek_event_loop_alloc();
  shell->ansi_parsing_timer =
      omek_event_loop_timer_alloc(shell->event_loop, on_key_timeout, OmekEventLoopTimerTypeOnce, shell);
  install_pipe(shell);

  OMEK_LOG_D(TAG, "Started");
  shell->motd(shell->callback_context);
  // The answer arrives later as ordinary input and reaches the line through cli_shell_dispatch
  // once the loop turns.
  cli_shell_line_ask_width(shell->line);
  cli_shell_line_prompt(shell->line);
  omek_fflush(OmekStreamStdout);
  omek_event_loop_run(shell->event_loop);
  OMEK_LOG_D(TAG, "Stopped");

  // Teardown order matters: completions refer to the line, the pipe and the timer must leave the
  // loop before it is freed, and the pipe goes last because the flushes still write to it.
  omek_fflush(OmekStreamStdout);
  cli_shell_completions_free(shell->completions);
  cli_shell_line_free(shell->line);
  detach_pipe(shell);
  omek_event_loop_timer_free(shell->ansi_parsing_timer);
  omek_event_loop_free(shell->event_loop);
  cli_registry_free(builtins);
  shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
  if (shell->free_pipe_on_exit) pipe_free(shell->pipe);
  return 0;
}

// A matching record whose action returns false does not end the search; later records and then the
// fallback get their turn. Modifiers must match exactly. The result says whether the key was
// consumed.
bool run_records(const CliShellKeyComboSet* set, CliKeyCombo combo, void* context) {
  for (size_t i = 0; i < set->count; i++) {
    const CliShellKeyComboRecord& r = set->records[i];
    if (r.combo.modifiers == combo.modifiers && r.combo.key == combo.key && r.action(combo, context)) return true;
  }
  return set->fallback != nullptr && set->fallback(combo, context);
}

}  // namespace

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
  omek_check(motd != nullptr && pipe != nullptr && registry != nullptr);
  auto* shell = static_cast<CliShell*>(omek_malloc(sizeof(CliShell)));
  shell->motd = motd;
  shell->callback_context = context;
  shell->pipe = pipe;
  shell->registries[CliShellRegistryIdGlobal] = registry;
  shell->ext_config = ext_config;
  shell->thread = omek_thread_alloc_ex("CliShell", kShellStack, shell_thread, shell);
  return shell;
}

// Fatal after start, because the shell thread reads the prompt without a lock.
void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
  omek_check(shell != nullptr && !shell->started);
  shell->prompt = prompt;
}

// The shell thread does the freeing, so with a shell that was never started the pipe remains the
// caller's.
void cli_shell_free_pipe_on_exit(CliShell* shell) {
  omek_check(shell != nullptr && !shell->started);
  shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
  omek_check(shell != nullptr && !shell->started);
  shell->started = true;
  omek_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
  omek_check(shell != nullptr);
  omek_thread_join(shell->thread);
}

void cli_shell_free(CliShell* shell) {
  omek_check(shell != nullptr);
  omek_thread_free(shell->thread);
  omek_free(shell);
}

const char* cli_shell_get_prompt(CliShell* shell) {
  omek_check(shell != nullptr);
  return shell->prompt;
}

void cli_shell_dispatch(CliShell* shell, CliAnsiParserResult result) {
  if (!result.is_done || result.result.key == CliKeyUnrecognized) return;
  // The report answers a query and is no key press. Sent through the key sets, it would reach the
  // completions' fallback and close an open list.
  if (result.result.key == CliKeyCursorReport) {
    cli_shell_line_cursor_report(shell->line, result.column);
    return;
  }
  // An open list gets first claim on Enter, Esc, Tab and the arrows; what it does not consume goes
  // to the line editor.
  if (run_records(cli_shell_completions_key_combo_set(), result.result, shell->completions)) return;
  run_records(cli_shell_line_key_combo_set(), result.result, shell->line);
}

void cli_shell_execute_command(CliShell* shell, const OmekString* command_line) {
  omek_check(shell != nullptr && command_line != nullptr);
  OmekString* name = omek_string_alloc();
  OmekString* args = omek_string_alloc();
  // The first space separates name from arguments: "echo hi there" gives "echo" and "hi there".
  // Further spaces stay in the arguments, and a leading space would make the name empty.
  size_t space = omek_string_search_char(command_line, ' ', 0);
  if (space == OMEK_STRING_FAILURE) {
    omek_string_set(name, command_line);
  } else {
    omek_string_set_n(name, command_line, 0, space);
    omek_string_set_n(args, command_line, space + 1, omek_string_size(command_line));
  }
  CliRegistryCommand command;
  // The global registry is asked first, so a global command hides a built-in of the same name. The
  // result is a copy, and no registry lock is held while the command runs.
  bool found = cli_registry_get_command(shell->registries[CliShellRegistryIdGlobal], name, &command) ||
               cli_registry_get_command(shell->registries[CliShellRegistryIdBuiltinCommands], name, &command);
  if (!found) {
    omek_printf("\033[31mcould not find command `%s`, try `help`\033[0m", omek_string_get_cstr(name));
  } else if (command.run_semaphore && omek_semaphore_acquire(command.run_semaphore, 0) != OmekStatusOk) {
    omek_printf("\033[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\033[0m",
                omek_string_get_cstr(name));
  } else {
    if (command.flags & CliCommandFlagUseShellThread) {
      // Called directly, with the pipe already serving as the standard streams. The built-ins
      // depend on this, as they work on the shell's own line and loop.
      command.execute_callback(shell->pipe, args, command.context);
    } else {
      // The shell's loop does not turn while it waits for the command, so
      // its subscriptions stay (this runs inside the pipe's own callback,
      // where dropping and re-adding them would pull the subscription out
      // from under the loop); only the standard streams are handed over.
      omek_fflush(OmekStreamStdout);
      omek_thread_set_stdout_callback(nullptr, nullptr);
      omek_thread_set_stdin_callback(nullptr, nullptr);
      CliCommandThreadData data{command, shell->pipe, args};
      OmekThread* thread =
          omek_thread_alloc_ex(omek_string_get_cstr(name), command.stack_depth, command_thread, &data);
      omek_thread_start(thread);
      // Until this returns, `data`, `args` and the name used for the thread must stay alive.
      omek_thread_join(thread);
      omek_thread_free(thread);
      pipe_install_as_stdio(shell->pipe);
    }
    // Reached after a run that took the permit; the refused branch above never gets here.
    if (command.run_semaphore) omek_semaphore_release(command.run_semaphore);
  }
  omek_string_free(name);
  omek_string_free(args);
}
