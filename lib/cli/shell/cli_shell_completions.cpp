// The completion list: command names that start with the word being typed,
// shown as a three-column grid under the prompt. The cursor goes back to
// the line after every redraw.
#include <string.h>

#include "cli_shell.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_stdio.h"

namespace {
constexpr size_t kColumns = 3;
// Must equal the width in the "%-30s" formats below, because redraw_cells computes a cell's screen
// column from it.
constexpr size_t kCellWidth = 30;
}  // namespace

// The list's state between key presses. `selected` indexes `variants`, in the order they are
// drawn: left to right, then down.
struct CliShellCompletions {
  CliRegistry* registries[CliShellRegistryIdMAX];
  CliShell* shell;
  CliShellLine* line;
  // Owned copies of the names, since a registry may drop its own once its lock is released.
  OmekString** variants;
  size_t variant_count;
  size_t selected;
  bool is_displaying;
};

namespace {

// Also leaves the array null, so that add_variant can start growing it from nothing.
void clear_variants(CliShellCompletions* c) {
  for (size_t i = 0; i < c->variant_count; i++) omek_string_free(c->variants[i]);
  omek_free(c->variants);
  c->variants = nullptr;
  c->variant_count = 0;
}

void add_variant(CliShellCompletions* c, const OmekString* name) {
  c->variants = static_cast<OmekString**>(omek_realloc(c->variants, (c->variant_count + 1) * sizeof(OmekString*)));
  c->variants[c->variant_count++] = omek_string_alloc_set(name);
}

size_t prompt_length(CliShellCompletions* c) { return cli_shell_line_prompt_length(c->line); }
size_t cursor(CliShellCompletions* c) { return cli_shell_line_get_line_position(c->line); }
size_t shown_length(CliShellCompletions* c) { return omek_string_size(cli_shell_line_get_selected(c->line)); }

// Number of cells in one column when n cells fill the grid row by row. For n = 7, column 0 has 3
// and columns 1 and 2 have 2.
size_t rows_of(size_t n, size_t column) { return n / kColumns + (column < n % kColumns ? 1 : 0); }

// Repaints just the two cells that changed, moving relative to the prompt line. From index 1 to
// index 3, the old cell is rewritten plain at column 31 of the first grid row, the new one
// highlighted at column 1 of the second, and the cursor then climbs two rows.
void redraw_cells(CliShellCompletions* c, size_t old_index) {
  size_t ox = old_index % kColumns, oy = old_index / kColumns;
  size_t nx = c->selected % kColumns, ny = c->selected / kColumns;
  omek_printf("\n\r");
  // Skipped for zero because terminals take a count of 0 as 1 and would move a row too far.
  if (oy > 0) omek_printf("\033[%zuB", oy);
  omek_printf("\033[%zuG%-30s", kCellWidth * ox + 1, omek_string_get_cstr(c->variants[old_index]));
  if (oy > 0) omek_printf("\033[%zuA", oy);
  omek_printf("\033[1G");
  if (ny > 0) omek_printf("\033[%zuB", ny);
  omek_printf("\033[%zuG\033[7m%-30s\033[0m", kCellWidth * nx + 1, omek_string_get_cstr(c->variants[c->selected]));
  omek_printf("\033[%zuA\033[%zuG", ny + 1, prompt_length(c) + shown_length(c) + 1);
}

void move(CliShellCompletions* c, CliShellCompletionsAction action) {
  size_t n = c->variant_count;
  if (n == 0) return;
  // With fewer names than columns the grid is narrower, and wrapping must not land in an empty
  // column.
  size_t columns = n < kColumns ? n : kColumns;
  size_t x = c->selected % kColumns, y = c->selected / kColumns;
  // Signed, so that Left from the first cell gives -1, which the wrap below can recognise.
  long next = long(c->selected);
  switch (action) {
    case CliShellCompletionsActionLeft: next = long(c->selected) - 1; break;
    case CliShellCompletionsActionRight: next = long(c->selected) + 1; break;
    case CliShellCompletionsActionUp:
      if (y > 0) {
        next = long(c->selected - kColumns);
      } else {
        // From the top row, Up goes to the bottom of the column on the left. With 7 names, index 1
        // goes to 6, and index 0 wraps to the last column, landing on 5.
        size_t column = x == 0 ? columns - 1 : x - 1;
        next = long((rows_of(n, column) - 1) * kColumns + column);
      }
      break;
    case CliShellCompletionsActionDown:
      // From the bottom of a column, Down goes to the top of the next one. With 7 names, index 6
      // goes to 1, and index 5, in the last column, to 0.
      if (y + 1 < rows_of(n, x)) {
        next = long(c->selected + kColumns);
      } else {
        next = long(x + 1 >= columns ? 0 : x + 1);
      }
      break;
    default: omek_crash("not a move");
  }
  // Right past the last name returns to the first, and Left before the first goes to the last.
  if (next > long(n) - 1) next = 0;
  if (next < 0) next = long(n) - 1;
  size_t old = c->selected;
  c->selected = size_t(next);
  if (c->selected != old) redraw_cells(c, old);
}

// Puts the selected name in place of the typed prefix; the list itself stays as it is.
void select_no_close(CliShellCompletions* c) {
  // This also covers a cursor among the arguments: no variants are gathered there, so the empty
  // segment at position 0 is never used for an insertion.
  if (c->variant_count == 0) return;
  CliShellCompletionSegment segment = cli_shell_completions_segment(c);
  OmekString* line = cli_shell_line_get_selected(c->line);
  const OmekString* variant = c->variants[c->selected];
  size_t end = segment.start + segment.length;
  if (end > omek_string_size(line)) end = omek_string_size(line);
  // The length the line would have afterwards is tested before anything changes; if it is too
  // long, the bell rings and the line stays as typed.
  if (omek_string_size(line) - (end - segment.start) + omek_string_size(variant) > CLI_SHELL_LINE_MAX_LENGTH) {
    omek_putchar(CliKeyBell);
    return;
  }
  omek_string_replace_at(line, segment.start, end - segment.start, omek_string_get_cstr(variant));
  omek_printf("\033[%zuG%s\033[0K", prompt_length(c) + 1, omek_string_get_cstr(line));
  // The segment ends at the cursor, so this lands right behind the inserted name. For "he x" with
  // the cursor at 2, choosing "help" gives "help x" and 2 + 4 - 2 = 4.
  long position = long(cursor(c)) + long(omek_string_size(variant)) - long(segment.length);
  cli_shell_line_set_line_position(c->line, position < 0 ? 0 : size_t(position));
}

// Draws the whole grid, or a notice when nothing matched; either way the list counts as displayed,
// so the next key can close it.
void full_rerender(CliShellCompletions* c) {
  omek_printf("\n\r");
  for (size_t i = 0; i < c->variant_count; i++) {
    if (i == c->selected) omek_printf("\033[7m");
    omek_printf("%-30s", omek_string_get_cstr(c->variants[i]));
    if (i == c->selected) omek_printf("\033[0m");
    if (i % kColumns == kColumns - 1) omek_printf("\r\n");
  }
  if (c->variant_count == 0) omek_printf("\033[31mno completions\033[0m");
  // Clears leftovers below, then climbs back to the prompt. A line break follows every third cell,
  // so 4 names leave the cursor in the second grid row and 4 / 3 + 1 = 2 rows up is the prompt
  // line.
  omek_printf("\033[0J\033[%zuA\033[%zuG", c->variant_count / kColumns + 1, prompt_length(c) + cursor(c) + 1);
  c->is_displaying = true;
}

void close(CliShellCompletions* c) {
  omek_check(c->is_displaying);
  // Erasing from the end of the shown text to the end of the screen removes the grid and leaves
  // the line alone.
  omek_printf("\033[%zuG\033[0J\033[%zuG", prompt_length(c) + shown_length(c) + 1, prompt_length(c) + cursor(c) + 1);
  c->is_displaying = false;
}

CliShellCompletions* self(void* context) { return static_cast<CliShellCompletions*>(context); }

// Returning false while the list is hidden lets the same key reach the line editor with its usual
// meaning.
bool when_shown(void* context, CliShellCompletionsAction action) {
  if (!self(context)->is_displaying) return false;
  cli_shell_completions_render(self(context), action);
  return true;
}
// Consumes Enter while the list is shown: the name is inserted, and running the line takes another
// Enter.
bool on_cr(CliKeyCombo, void* c) { return when_shown(c, CliShellCompletionsActionSelect); }
bool on_up(CliKeyCombo, void* c) { return when_shown(c, CliShellCompletionsActionUp); }
bool on_down(CliKeyCombo, void* c) { return when_shown(c, CliShellCompletionsActionDown); }
bool on_left(CliKeyCombo, void* c) { return when_shown(c, CliShellCompletionsActionLeft); }
bool on_right(CliKeyCombo, void* c) { return when_shown(c, CliShellCompletionsActionRight); }
bool on_esc(CliKeyCombo, void* c) { return when_shown(c, CliShellCompletionsActionClose); }
bool on_tab(CliKeyCombo, void* context) {
  CliShellCompletions* c = self(context);
  if (c->is_displaying) {
    cli_shell_completions_render(c, CliShellCompletionsActionRight);
  } else {
    // Completing a recalled line edits it: it becomes the line being typed.
    cli_shell_line_ensure_not_overwriting_history(c->line);
    cli_shell_completions_render(c, CliShellCompletionsActionOpen);
  }
  return true;
}
// Typing on closes the list but reports the key as unconsumed, so the line editor still receives
// it.
bool on_other(CliKeyCombo, void* context) {
  if (self(context)->is_displaying) cli_shell_completions_render(self(context), CliShellCompletionsActionClose);
  return false;
}

// These match without modifiers only; an arrow pressed together with one goes to on_other and
// closes the list.
constexpr CliShellKeyComboRecord kRecords[] = {
    {{CliModKeyNo, CliKeyCR}, on_cr},     {{CliModKeyNo, CliKeyUp}, on_up},
    {{CliModKeyNo, CliKeyDown}, on_down}, {{CliModKeyNo, CliKeyLeft}, on_left},
    {{CliModKeyNo, CliKeyRight}, on_right}, {{CliModKeyNo, CliKeyTab}, on_tab},
    {{CliModKeyNo, CliKeyEsc}, on_esc},
};
constexpr CliShellKeyComboSet kKeySet = {on_other, sizeof kRecords / sizeof kRecords[0], kRecords};

}  // namespace

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell, CliShellLine* line) {
  omek_check(registries != nullptr && line != nullptr);
  auto* c = static_cast<CliShellCompletions*>(omek_malloc(sizeof(CliShellCompletions)));
  for (size_t i = 0; i < CliShellRegistryIdMAX; i++) c->registries[i] = registries[i];
  c->shell = shell;
  c->line = line;
  return c;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
  omek_check(completions != nullptr);
  clear_variants(completions);
  omek_free(completions);
}

// Finds the part of the line that can be completed: from the first non-space up to the cursor. For
// "  help" with the cursor at 4 it is start 2, length 2. A space inside that stretch means the
// command name is finished and the cursor is among the arguments.
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
  const OmekString* editing = cli_shell_line_get_editing(completions->line);
  size_t end = cursor(completions);
  if (end > omek_string_size(editing)) end = omek_string_size(editing);
  size_t start = 0;
  while (start < end && omek_string_get_char(editing, start) == ' ') start++;
  for (size_t i = start; i < end; i++)
    if (omek_string_get_char(editing, i) == ' ') return {CliShellCompletionSegmentTypeArguments, 0, 0};
  return {CliShellCompletionSegmentTypeCommand, start, end - start};
}

// Rebuilds the list from nothing. An empty prefix matches every command, so Tab on an empty line
// lists them all; a name present in both registries appears twice.
void cli_shell_completions_fill_variants(CliShellCompletions* completions) {
  clear_variants(completions);
  CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
  if (segment.type == CliShellCompletionSegmentTypeArguments) return;
  OmekString* prefix = omek_string_alloc();
  omek_string_set_n(prefix, cli_shell_line_get_editing(completions->line), segment.start, segment.length);
  for (CliRegistry* registry : completions->registries) {
    // A shell without one of the registries simply contributes no names from it.
    if (!registry) continue;
    cli_registry_lock(registry);
    CliCommandDict* dict = cli_registry_get_commands(registry);
    for (size_t i = 0; i < cli_command_dict_size(dict); i++) {
      const OmekString* name = cli_command_dict_name_at(dict, i);
      // Copied while the lock is held, as the name may be freed once it is released.
      if (omek_string_start_with(name, prefix)) add_variant(completions, name);
    }
    cli_registry_unlock(registry);
  }
  omek_string_free(prefix);
}

void cli_shell_completions_render(CliShellCompletions* c, CliShellCompletionsAction action) {
  omek_check(c != nullptr);
  switch (action) {
    case CliShellCompletionsActionOpen:
      omek_check(!c->is_displaying);
      cli_shell_completions_fill_variants(c);
      c->selected = 0;
      // A single match is inserted straight away and the list never opens, so `is_displaying`
      // stays false.
      if (c->variant_count == 1)
        select_no_close(c);
      else
        full_rerender(c);
      break;
    case CliShellCompletionsActionFullRerender: full_rerender(c); break;
    case CliShellCompletionsActionClose: close(c); break;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight: move(c, action); break;
    case CliShellCompletionsActionSelectNoClose: select_no_close(c); break;
    case CliShellCompletionsActionSelect:
      // Inserted before closing, because close() computes the erase position and the cursor column
      // from the updated line. With no variants this step does nothing and Enter merely closes the
      // notice.
      select_no_close(c);
      close(c);
      break;
  }
  // Cursor movements have no line ending to push them out, so each action is flushed before the
  // shell waits for the next key.
  omek_fflush(OmekStreamStdout);
}

// Does nothing while the list is hidden, so it can be called after any redraw of the line.
void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
  if (completions->is_displaying) cli_shell_completions_render(completions, CliShellCompletionsActionFullRerender);
}

bool cli_shell_completions_is_displaying(CliShellCompletions* c) { return c->is_displaying; }
size_t cli_shell_completions_variant_count(CliShellCompletions* c) { return c->variant_count; }
size_t cli_shell_completions_selected(CliShellCompletions* c) { return c->selected; }
const CliShellKeyComboSet* cli_shell_completions_key_combo_set(void) { return &kKeySet; }
