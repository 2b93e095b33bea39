// The shell: an interactive command interpreter bound to one side of a pipe,
// in a thread of its own ("CliShell") with an event loop. Incoming bytes
// become key combinations that go to the completion list and then to the
// line editor; submitted lines run commands of the global registry or of the
// shell's built-ins ("help", "?", "exit"). Its only terminal is the pipe,
// driven with ANSI/VT100 sequences. Allocation, start, join and free are for
// the owner; everything else runs in the shell thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "cli.h"
#include "cli_ansi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest edited line in bytes; keys beyond it ring the bell, so a paste
// cannot exhaust the heap.
#define CLI_SHELL_LINE_MAX_LENGTH 256u
// Where help and the banner send the reader.
#define CLI_SHELL_HELP_URL "https://velkor.dev/docs/cli"
#define CLI_SHELL_HISTORY_SLOTS 10u
#define CLI_SHELL_PROMPT_MAX 30u

typedef struct CliShell CliShell;
typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;
typedef void (*CliShellMotd)(void* context);

typedef struct {
  const char* search_directory;
  const char* fal_prefix;
  const char* appid;
} CliCommandExternalConfig;

typedef enum {
  CliShellRegistryIdGlobal = 0,
  CliShellRegistryIdBuiltinCommands = 1,
  CliShellRegistryIdMAX = 2,
} CliShellRegistryId;

typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);
typedef struct {
  CliKeyCombo combo;
  CliShellKeyComboAction action;
} CliShellKeyComboRecord;
typedef struct {
  CliShellKeyComboAction fallback;
  size_t count;
  const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

// Fatal checks: motd, pipe and registry given.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
// Before start only; the text is referenced, not copied.
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);
// After join.
void cli_shell_free(CliShell* shell);
const char* cli_shell_get_prompt(CliShell* shell);
// Runs one command line (shell thread).
void cli_shell_execute_command(CliShell* shell, const OmekString* command_line);

// The key dispatch, for the shell thread and for tests: feeds one parser
// result to the components.
void cli_shell_dispatch(CliShell* shell, CliAnsiParserResult result);

// ---------------------------------------------------------------------------
// Line editor (shell thread).
typedef enum { CliCharClassWord = 0, CliCharClassSpace = 1, CliCharClassOther = 2 } CliCharClass;
typedef enum { CliSkipDirectionLeft = 0, CliSkipDirectionRight = 1 } CliSkipDirection;

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
OmekString* cli_shell_line_get_selected(CliShellLine* line);
OmekString* cli_shell_line_get_editing(CliShellLine* line);
// Formats "%s>: " into `buffer`; the length.
size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t length);
size_t cli_shell_line_prompt_length(CliShellLine* line);
void cli_shell_line_prompt(CliShellLine* line);
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
void cli_shell_line_set_about_to_exit(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
void cli_shell_line_full_rerender(CliShellLine* line);
// Asks the terminal for its width (the cursor far right, then a position
// query); the answer comes back as a cursor report.
void cli_shell_line_ask_width(CliShellLine* line);
// The terminal's cursor report: after a width query, its column is the
// terminal's width. Unasked reports are ignored.
void cli_shell_line_cursor_report(CliShellLine* line, size_t column);
// Terminal columns as last reported, 0 while unknown.
size_t cli_shell_line_width(CliShellLine* line);
CliCharClass cli_shell_line_char_class(char c);
size_t cli_shell_line_skip_run(const OmekString* string, size_t position, CliSkipDirection direction);
const CliShellKeyComboSet* cli_shell_line_key_combo_set(void);
// History slots in use (1 + earlier lines) and slot `index`.
size_t cli_shell_line_history_entries(CliShellLine* line);
const OmekString* cli_shell_line_history_at(CliShellLine* line, size_t index);

// ---------------------------------------------------------------------------
// Completion list (shell thread).
typedef enum {
  CliShellCompletionsActionOpen = 0,
  CliShellCompletionsActionClose = 1,
  CliShellCompletionsActionUp = 2,
  CliShellCompletionsActionDown = 3,
  CliShellCompletionsActionLeft = 4,
  CliShellCompletionsActionRight = 5,
  CliShellCompletionsActionSelect = 6,
  CliShellCompletionsActionSelectNoClose = 7,
  CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

typedef enum {
  CliShellCompletionSegmentTypeCommand = 0,
  CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
  CliShellCompletionSegmentType type;
  size_t start;
  size_t length;
} CliShellCompletionSegment;

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions);
void cli_shell_completions_fill_variants(CliShellCompletions* completions);
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action);
void cli_shell_completions_full_rerender(CliShellCompletions* completions);
bool cli_shell_completions_is_displaying(CliShellCompletions* completions);
size_t cli_shell_completions_variant_count(CliShellCompletions* completions);
size_t cli_shell_completions_selected(CliShellCompletions* completions);
const CliShellKeyComboSet* cli_shell_completions_key_combo_set(void);

#ifdef __cplusplus
}
#endif
