// The line editor: the line being typed (slot 0) and up to nine earlier
// command lines, newest first. Earlier lines are never edited: a change to
// a recalled line first copies it into slot 0.
//
// A line longer than the terminal is wide wraps onto further rows, where a
// column alone no longer places the cursor. The editor asks the terminal
// for its width (ESC[999C ESC[6n: the cursor as far right as it goes, then
// its position) when the shell starts and on Ctrl+L, and moves over
// wrapped rows by rows and columns. Until a terminal answers, lines are
// taken not to wrap, which is all a terminal without the query can expect.
#include <string.h>

#include "cli_shell.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_stdio.h"

struct CliShellLine {
  size_t history_position;
  size_t line_position;
  OmekString* history[CLI_SHELL_HISTORY_SLOTS];
  size_t history_entries;
  CliShell* shell;
  bool about_to_exit;
  // The bell for a full line sounded: the rest of a paste is refused
  // quietly, until another key is pressed.
  bool full_line_bell_rung;
  // Terminal columns, 0 while unknown; a width query is out.
  size_t width;
  bool width_asked;
};

namespace {

constexpr const char* kTrimmed = " \n\r\t";

OmekString* shown(CliShellLine* line) { return line->history[line->history_position]; }

size_t shown_length(CliShellLine* line) { return omek_string_size(shown(line)); }

void flush() { omek_fflush(OmekStreamStdout); }

struct Prompt {
  char text[CLI_SHELL_PROMPT_MAX + 1];
  size_t length;
};

Prompt prompt_of(CliShellLine* line) {
  Prompt p;
  p.length = cli_shell_line_format_prompt(line, p.text, sizeof p.text);
  return p;
}

void bell() { omek_putchar(CliKeyBell); }

// --- the cursor over wrapped rows ---------------------------------------

// Where index `index` of the shown line is on the terminal, counting rows
// from the prompt's row and columns from 0.
struct Place {
  size_t row, column;
};

Place place_of(CliShellLine* line, size_t index) {
  size_t offset = cli_shell_line_prompt_length(line) + index;
  if (line->width == 0) return {0, offset};
  return {offset / line->width, offset % line->width};
}

// Whether a shown line of `length` characters with the cursor at its end
// reaches past the prompt's row.
bool wraps(CliShellLine* line, size_t length) {
  return line->width != 0 && cli_shell_line_prompt_length(line) + length >= line->width;
}

// Text was printed up to index `index`. When that filled the last column
// of a row, a terminal keeps the cursor there until the next character;
// take it to the start of the next row so that it is where place_of says.
void settle_after_print(CliShellLine* line, size_t index) {
  size_t offset = cli_shell_line_prompt_length(line) + index;
  if (line->width != 0 && offset > 0 && offset % line->width == 0) omek_printf("\r\n");
}

// Moves the cursor from index `from` to index `to` of the shown line.
void move_cursor(CliShellLine* line, size_t from, size_t to) {
  Place a = place_of(line, from), b = place_of(line, to);
  if (b.row < a.row) omek_printf("\033[%zuA", a.row - b.row);
  if (b.row > a.row) omek_printf("\033[%zuB", b.row - a.row);
  omek_printf("\033[%zuG", b.column + 1);
}

// The line behind a key action other than a refused character: the next
// refused character rings again.
CliShellLine* key_context(void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  line->full_line_bell_rung = false;
  return line;
}

void clear_editing(CliShellLine* line) {
  omek_string_set_str(line->history[0], "");
  line->history_position = 0;
  line->line_position = 0;
}

bool on_etx(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  if (wraps(line, shown_length(line))) move_cursor(line, line->line_position, shown_length(line));
  clear_editing(line);
  omek_printf("^C");
  cli_shell_line_prompt(line);
  flush();
  return true;
}

bool on_eot(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  line->about_to_exit = true;
  omek_printf("^D");
  OmekString* exit = omek_string_alloc_set_str("exit");
  cli_shell_execute_command(line->shell, exit);
  omek_string_free(exit);
  flush();
  return true;
}

bool on_cr(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  OmekString* current = shown(line);
  // Output goes below the whole line, not over its later rows.
  size_t shown_end = omek_string_size(current);
  bool below = wraps(line, shown_end);
  if (below) move_cursor(line, line->line_position, shown_end);
  // A line that filled its last row exactly already has the cursor on a
  // fresh row.
  bool on_fresh_row = below && place_of(line, shown_end).column == 0;
  omek_string_trim(current, kTrimmed);
  if (omek_string_empty(current)) {
    line->line_position = 0;
    cli_shell_line_prompt(line);
    flush();
    return true;
  }
  OmekString* command = omek_string_alloc_set(current);
  if (line->history_position == 0) {
    for (size_t i = 1; i < line->history_entries; i++) {
      if (omek_string_equal(line->history[i], current)) {
        line->history_position = i;
        break;
      }
    }
  }
  if (line->history_position > 0) {
    // Re-running an earlier line moves it to the front instead of
    // duplicating it.
    size_t p = line->history_position;
    OmekString* earlier = line->history[p];
    for (size_t i = p; i + 1 < line->history_entries; i++) line->history[i] = line->history[i + 1];
    line->history_entries--;
    line->history[line->history_entries] = nullptr;
    omek_string_move(line->history[0], earlier);
  }
  if (line->history_entries == CLI_SHELL_HISTORY_SLOTS) {
    omek_string_free(line->history[CLI_SHELL_HISTORY_SLOTS - 1]);
    line->history[CLI_SHELL_HISTORY_SLOTS - 1] = nullptr;
    line->history_entries--;
  }
  for (size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
  line->history[0] = omek_string_alloc();
  line->history_entries++;
  line->line_position = 0;
  line->history_position = 0;
  if (!on_fresh_row) omek_printf("\r\n");
  cli_shell_execute_command(line->shell, command);
  omek_string_free(command);
  if (!line->about_to_exit) cli_shell_line_prompt(line);
  flush();
  return true;
}

bool history_move(CliShellLine* line, bool older) {
  size_t position = line->history_position;
  if (older && position + 1 < line->history_entries) position++;
  if (!older && position > 0) position--;
  if (position != line->history_position) {
    bool was_wrapped = wraps(line, shown_length(line));
    if (was_wrapped) move_cursor(line, line->line_position, 0);
    line->history_position = position;
    Prompt p = prompt_of(line);
    if (was_wrapped || wraps(line, shown_length(line))) {
      omek_printf("\033[1G%s%s\033[0J", p.text, omek_string_get_cstr(shown(line)));
      settle_after_print(line, shown_length(line));
    } else {
      omek_printf("\033[1G%s%s\033[0K", p.text, omek_string_get_cstr(shown(line)));
    }
    line->line_position = shown_length(line);
    flush();
  }
  return true;
}
bool on_up(CliKeyCombo, void* context) { return history_move(key_context(context), true); }
bool on_down(CliKeyCombo, void* context) { return history_move(key_context(context), false); }

bool on_left(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  if (line->line_position > 0) {
    line->line_position--;
    if (wraps(line, shown_length(line))) move_cursor(line, line->line_position + 1, line->line_position);
    else omek_printf("\033[1D");
    flush();
  }
  return true;
}

bool on_right(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  if (line->line_position < shown_length(line)) {
    line->line_position++;
    if (wraps(line, shown_length(line))) move_cursor(line, line->line_position - 1, line->line_position);
    else omek_printf("\033[1C");
    flush();
  }
  return true;
}

bool on_home(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  size_t from = line->line_position;
  line->line_position = 0;
  if (wraps(line, shown_length(line))) move_cursor(line, from, 0);
  else omek_printf("\033[%zuG", cli_shell_line_prompt_length(line) + 1);
  flush();
  return true;
}

bool on_end(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  size_t from = line->line_position;
  line->line_position = shown_length(line);
  if (wraps(line, shown_length(line))) move_cursor(line, from, line->line_position);
  else omek_printf("\033[%zuG", cli_shell_line_prompt_length(line) + line->line_position + 1);
  flush();
  return true;
}

void clamp_cursor(CliShellLine* line) {
  size_t length = omek_string_size(line->history[0]);
  if (line->line_position > length) line->line_position = length;
}

bool on_backspace(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  clamp_cursor(line);
  if (line->line_position == 0) {
    bell();
  } else {
    OmekString* text = line->history[0];
    bool wrapped = wraps(line, omek_string_size(text));
    line->line_position--;
    if (wrapped) move_cursor(line, line->line_position + 1, line->line_position);
    omek_string_replace_at(text, line->line_position, 1, "");
    const char* rest = omek_string_get_cstr(text) + line->line_position;
    size_t after = strlen(rest);
    if (wrapped) {
      // The rest again, a blank over its old last character, and back.
      omek_printf("%s ", rest);
      size_t end = omek_string_size(text) + 1;
      settle_after_print(line, end);
      move_cursor(line, end, line->line_position);
    } else {
      omek_printf("\033[1D%s\033[0K", rest);
      if (after > 0) omek_printf("\033[%zuD", after);
    }
  }
  flush();
  return true;
}

bool on_form_feed(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  Prompt p = prompt_of(line);
  // A redraw is also where a resized terminal is measured again.
  omek_printf("\033[2J\033[3J\033[1;1H");
  cli_shell_line_ask_width(line);
  if (wraps(line, shown_length(line))) {
    omek_printf("\033[1G%s%s", p.text, omek_string_get_cstr(shown(line)));
    settle_after_print(line, shown_length(line));
    move_cursor(line, shown_length(line), line->line_position);
  } else {
    omek_printf("\033[1G%s%s\033[%zuG", p.text, omek_string_get_cstr(shown(line)), p.length + line->line_position + 1);
  }
  flush();
  return true;
}

bool skip_word(CliShellLine* line, CliSkipDirection direction) {
  size_t from = line->line_position;
  line->line_position = cli_shell_line_skip_run(shown(line), line->line_position, direction);
  if (wraps(line, shown_length(line))) move_cursor(line, from, line->line_position);
  else omek_printf("\033[%zuG", cli_shell_line_prompt_length(line) + line->line_position + 1);
  flush();
  return true;
}
bool on_ctrl_left(CliKeyCombo, void* context) {
  return skip_word(key_context(context), CliSkipDirectionLeft);
}
bool on_ctrl_right(CliKeyCombo, void* context) {
  return skip_word(key_context(context), CliSkipDirectionRight);
}

bool on_etb(CliKeyCombo, void* context) {
  auto* line = key_context(context);
  cli_shell_line_ensure_not_overwriting_history(line);
  clamp_cursor(line);
  OmekString* text = line->history[0];
  size_t start = cli_shell_line_skip_run(text, line->line_position, CliSkipDirectionLeft);
  size_t old_length = omek_string_size(text);
  size_t removed = line->line_position - start;
  if (wraps(line, old_length)) {
    move_cursor(line, line->line_position, start);
    omek_string_replace_at(text, start, removed, "");
    line->line_position = start;
    omek_printf("%s%*s", omek_string_get_cstr(text) + start, int(removed), "");
    settle_after_print(line, old_length);
    move_cursor(line, old_length, start);
    flush();
    return true;
  }
  omek_string_replace_at(text, start, removed, "");
  line->line_position = start;
  size_t column = cli_shell_line_prompt_length(line) + start + 1;
  omek_printf("\033[%zuG%s\033[0K\033[%zuG", column, omek_string_get_cstr(text) + start, column);
  flush();
  return true;
}

bool on_printable(CliKeyCombo combo, void* context) {
  auto* line = static_cast<CliShellLine*>(context);
  if (combo.modifiers == CliModKeyNo && combo.key == CliKeyUnrecognized) {
    // A key we do not know, or a character outside ASCII: refused aloud
    // rather than dropped silently.
    line->full_line_bell_rung = false;
    bell();
    flush();
    return true;
  }
  if (combo.modifiers != CliModKeyNo || combo.key < 32 || combo.key > 126) return false;
  cli_shell_line_ensure_not_overwriting_history(line);
  clamp_cursor(line);
  OmekString* text = line->history[0];
  if (omek_string_size(text) >= CLI_SHELL_LINE_MAX_LENGTH) {
    // Once per paste, not once per refused character.
    if (!line->full_line_bell_rung) bell();
    line->full_line_bell_rung = true;
    flush();
    return true;
  }
  line->full_line_bell_rung = false;
  char c = char(combo.key);
  if (line->line_position == omek_string_size(text)) {
    omek_string_push_back(text, c);
    omek_putchar(c);
    settle_after_print(line, line->line_position + 1);
  } else {
    const char insert[2] = {c, 0};
    omek_string_replace_at(text, line->line_position, 0, insert);
    size_t length = omek_string_size(text);
    if (wraps(line, length)) {
      // Insert mode shifts one row only: the rest is printed again.
      omek_printf("%s", omek_string_get_cstr(text) + line->line_position);
      settle_after_print(line, length);
      move_cursor(line, length, line->line_position + 1);
    } else {
      omek_printf("\033[4h%c\033[4l", c);
    }
  }
  line->line_position++;
  flush();
  return true;
}

constexpr CliShellKeyComboRecord kRecords[] = {
    {{CliModKeyNo, CliKeyETX}, on_etx},
    {{CliModKeyNo, CliKeyEOT}, on_eot},
    {{CliModKeyNo, CliKeyCR}, on_cr},
    {{CliModKeyNo, CliKeyUp}, on_up},
    {{CliModKeyNo, CliKeyDown}, on_down},
    {{CliModKeyNo, CliKeyLeft}, on_left},
    {{CliModKeyNo, CliKeyRight}, on_right},
    {{CliModKeyNo, CliKeyHome}, on_home},
    {{CliModKeyNo, CliKeyEnd}, on_end},
    {{CliModKeyNo, CliKeyBackspace}, on_backspace},
    {{CliModKeyNo, CliKeyDEL}, on_backspace},
    {{CliModKeyNo, CliKeyFF}, on_form_feed},
    {{CliModKeyCtrl, CliKeyLeft}, on_ctrl_left},
    {{CliModKeyCtrl, CliKeyRight}, on_ctrl_right},
    {{CliModKeyNo, CliKeyETB}, on_etb},
};

constexpr CliShellKeyComboSet kKeySet = {on_printable, sizeof kRecords / sizeof kRecords[0], kRecords};

}  // namespace

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
  auto* line = static_cast<CliShellLine*>(omek_malloc(sizeof(CliShellLine)));
  line->shell = shell;
  line->history[0] = omek_string_alloc();
  line->history_entries = 1;
  return line;
}

void cli_shell_line_free(CliShellLine* line) {
  omek_check(line != nullptr);
  for (size_t i = 0; i < line->history_entries; i++) omek_string_free(line->history[i]);
  omek_free(line);
}

OmekString* cli_shell_line_get_selected(CliShellLine* line) { return shown(line); }
OmekString* cli_shell_line_get_editing(CliShellLine* line) { return line->history[0]; }

size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t length) {
  omek_check(line != nullptr && buffer != nullptr && length > 0);
  const char* prompt = cli_shell_get_prompt(line->shell);
  if (prompt == nullptr) prompt = "";
  OmekString* formatted = omek_string_alloc();
  omek_string_printf(formatted, "%s>: ", prompt);
  size_t n = omek_string_size(formatted);
  if (n > CLI_SHELL_PROMPT_MAX) n = CLI_SHELL_PROMPT_MAX;
  if (n >= length) n = length - 1;
  memcpy(buffer, omek_string_get_cstr(formatted), n);
  buffer[n] = 0;
  omek_string_free(formatted);
  return n;
}

size_t cli_shell_line_prompt_length(CliShellLine* line) { return prompt_of(line).length; }

void cli_shell_line_prompt(CliShellLine* line) { omek_printf("\r\n%s", prompt_of(line).text); }

void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
  if (line->history_position == 0) return;
  omek_string_set(line->history[0], shown(line));
  line->history_position = 0;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) { line->about_to_exit = true; }
size_t cli_shell_line_get_line_position(CliShellLine* line) { return line->line_position; }
void cli_shell_line_set_line_position(CliShellLine* line, size_t position) { line->line_position = position; }

void cli_shell_line_full_rerender(CliShellLine* line) {
  Prompt p = prompt_of(line);
  if (wraps(line, shown_length(line))) {
    omek_printf("\033[1G%s%s\033[0J", p.text, omek_string_get_cstr(shown(line)));
    settle_after_print(line, shown_length(line));
    move_cursor(line, shown_length(line), line->line_position);
    return;
  }
  omek_printf("\033[1G%s%s\033[0K\033[%zuG", p.text, omek_string_get_cstr(shown(line)),
              p.length + line->line_position + 1);
}

void cli_shell_line_ask_width(CliShellLine* line) {
  omek_printf("\033[999C\033[6n");
  line->width_asked = true;
}

void cli_shell_line_cursor_report(CliShellLine* line, size_t column) {
  // Only the answer to our own query: Ctrl+F3 reads the same as a report of
  // row 1, column 5 on some terminals.
  if (!line->width_asked) return;
  line->width_asked = false;
  if (column > 0) line->width = column;
}

size_t cli_shell_line_width(CliShellLine* line) { return line->width; }

CliCharClass cli_shell_line_char_class(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_') return CliCharClassWord;
  if (u == ' ') return CliCharClassSpace;
  return CliCharClassOther;
}

size_t cli_shell_line_skip_run(const OmekString* string, size_t position, CliSkipDirection direction) {
  size_t length = omek_string_size(string);
  if (length == 0) return position;
  if (position > length) position = length;
  if (direction == CliSkipDirectionLeft) {
    if (position == 0) return position;
    CliCharClass run = cli_shell_line_char_class(omek_string_get_char(string, position - 1));
    position--;
    while (position > 0 && cli_shell_line_char_class(omek_string_get_char(string, position - 1)) == run) position--;
    return position;
  }
  if (position == length) return position;
  CliCharClass run = cli_shell_line_char_class(omek_string_get_char(string, position));
  position++;
  while (position < length && cli_shell_line_char_class(omek_string_get_char(string, position)) == run) position++;
  return position;
}

const CliShellKeyComboSet* cli_shell_line_key_combo_set(void) { return &kKeySet; }

size_t cli_shell_line_history_entries(CliShellLine* line) { return line->history_entries; }

const OmekString* cli_shell_line_history_at(CliShellLine* line, size_t index) {
  omek_check(index < line->history_entries);
  return line->history[index];
}
