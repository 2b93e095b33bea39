/*
 * Fills the command registry from the command table and implements the general shell commands,
 * which print through standard output. Most print once and return; `top` and `log` loop until the
 * pipe breaks or the next input character is ETX (Ctrl+C). For `log`, data crosses threads:
 * `log_sink` assembles lines in the logging thread and puts them in a stream buffer, which
 * `cli_command_log` empties into the pipe from its own thread.
 */
#include "cli_commands_common.h"
#include "cli_shell.h"

#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_stdio.h"
#include "omek_sync.h"
#include "omek_thread_list.h"
#include "version.h"

namespace {

constexpr int32_t kTopDefaultIntervalMs = 1000;
// Longest wait for log data before the `log` loop looks at the pipe again, so a quiet log delays
// Ctrl+C by no more than this.
constexpr uint32_t kLogPollTicks = 100;
// Log lines wait here between the logging thread and the pipe. The handler
// runs with the log mutex held, so it must never wait for the pipe: a line
// that does not fit whole is dropped and counted.
constexpr size_t kLogBufferBytes = 2048;
// Counts the newline too. Keep it below `kLogBufferBytes`: a line larger than the buffer could
// never be sent whole.
constexpr size_t kLogLineMax = 512;

}  // namespace

void cli_register_commands(CliRegistry* registry, const VelkorInternalCommandApplication* table, size_t count) {
  for (size_t i = 0; i < count; i++)
    cli_registry_add_command_ex(registry, table[i].name, table[i].flags, table[i].callback, nullptr,
                                table[i].stack_size);
}

void cli_on_system_start(void) {
  CliRegistry* registry = cli_registry_alloc();
  cli_register_commands(registry, VELKOR_CLI_COMMANDS, VELKOR_CLI_COMMANDS_COUNT);
  // Published last, so whoever opens the record finds the commands already registered.
  omek_record_create(RECORD_CLI, registry);
}

void cli_main_motd(void*) {
  omek_printf("\033[38;2;255;130;0m\r\n"
              "\033[97mWelcome to KADU Bar \033[93m917\033[97m Command Line Interface!\r\n"
              "Read the manual: %s\r\n"
              "Run `help` or `?` to list available commands\r\n\r\n\033[0m",
              CLI_SHELL_HELP_URL);
  const Version* version = version_get();
  if (version)
    omek_printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
                version_get_version(version), version_get_githash(version),
                version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
}

void cli_command_echo(PipeSide*, OmekString* args, void*) { omek_printf("%s\r\n", omek_string_get_cstr(args)); }

void cli_command_uptime(PipeSide*, OmekString*, void*) {
  // Whole seconds, split into fields below: 93784 s prints as 01d 02h 03m 04s.
  unsigned long s = (unsigned long)(omek_get_tick() / omek_kernel_get_tick_frequency());
  omek_printf("Uptime: %02lud %02luh %02lum %02lus", s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60);
}

void cli_command_free(PipeSide*, OmekString*, void*) {
  omek_printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
  omek_printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
  omek_printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
  omek_printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
  omek_printf("Pool free: %zu\r\n", memmgr_pool_get_free());
  omek_printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide*, OmekString*, void*) { memmgr_heap_printf_free_blocks(omek_printf); }

void cli_command_top(PipeSide* pipe, OmekString* args, void*) {
  int32_t interval = kTopDefaultIntervalMs;
  // Without a readable number the default is set again, so nothing a failed parse left behind is
  // used.
  if (!args_read_int_and_trim(args, &interval)) interval = kTopDefaultIntervalMs;
  OmekThreadList* list = omek_thread_list_alloc();
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    uint32_t tick = omek_get_tick();
    omek_thread_enumerate(list);
    // Redraws from the top left corner instead of clearing the screen; each line erases its own
    // tail with `\033[0K`. An interval of 0 prints at the current cursor position.
    if (interval != 0) omek_printf("\033[1;1H");
    unsigned long s = (unsigned long)(tick / omek_kernel_get_tick_frequency());
    omek_printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n", omek_thread_list_size(list),
                double(omek_thread_list_get_isr_time(list) * 100.0f), s / 3600, (s / 60) % 60, s % 60);
    omek_printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n", memmgr_get_total_heap(),
                memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
    omek_printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State", "Prio",
                "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < omek_thread_list_size(list); i++) {
      OmekThreadListItem* row = omek_thread_list_get_at(list, i);
      omek_printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n", row->app_id, row->name,
                  row->state, int(row->priority), (unsigned long)row->stack_address, (unsigned long)row->stack_size,
                  (unsigned long)row->stack_min_free, row->heap, double(row->cpu));
    }
    // Erases what is left below the table, such as old rows when fewer threads are listed than in
    // the last round.
    omek_printf("\033[0J");
    omek_fflush(OmekStreamStdout);
    // Zero or a negative interval gives a single pass.
    if (interval <= 0) break;
    omek_delay_tick(omek_ms_to_ticks(uint32_t(interval)));
  }
  omek_thread_list_free(list);
}

namespace {

// State of one running `log` command. A line may arrive in several pieces, so the partial line is
// kept here between handler calls.
struct LogSink {
  OmekStreamBuffer* buffer;
  char line[kLogLineMax];
  size_t line_length;
  bool line_truncated;
  uint32_t dropped;
};

// Runs in the logging thread with the log mutex held: never waits.
void log_sink(const char* data, size_t size, void* context) {
  auto* sink = static_cast<LogSink*>(context);
  // Copies only what fits: with 500 bytes held and 40 arriving, 12 are taken and the line is
  // marked truncated, which drops it at its newline.
  size_t room = kLogLineMax - sink->line_length;
  size_t take = size < room ? size : room;
  memcpy(sink->line + sink->line_length, data, take);
  sink->line_length += take;
  if (take < size) sink->line_truncated = true;
  // Only a newline at the end of a piece completes the line; the size test also keeps `data[size -
  // 1]` in bounds.
  if (size == 0 || data[size - 1] != '\n') return;
  // Space is checked first because a send with zero timeout could otherwise store half a line.
  if (sink->line_truncated || omek_stream_buffer_spaces_available(sink->buffer) < sink->line_length) {
    sink->dropped++;
  } else {
    omek_stream_buffer_send(sink->buffer, sink->line, sink->line_length, 0);
  }
  // Reset after a drop as well, so the next line starts empty.
  sink->line_length = 0;
  sink->line_truncated = false;
}

const char* const kLogHelp[] = {
    "<log> — start logging using the current level from the system settings",
    "<log error> — only critical errors and other important messages",
    "<log warn> — non-critical errors and warnings including <log error>",
    "<log info> — non-critical information including <log warn>",
    "<log default> — the default system log level (equivalent to <log info>)",
    "<log debug> — debug information including <log info> (may impact system performance)",
    "<log trace> — system traces including <log debug> (may impact system performance)",
};

}  // namespace

void cli_command_log(PipeSide* pipe, OmekString* args, void*) {
  OmekLogLevel previous = omek_log_get_level();
  bool level_set = false;
  if (!omek_string_empty(args)) {
    OmekLogLevel level;
    // An unknown level, such as `?`, prints the help and returns before the level is changed or
    // anything is allocated.
    if (!omek_log_level_from_string(omek_string_get_cstr(args), &level)) {
      for (const char* line : kLogHelp) omek_printf("%s\r\n", line);
      return;
    }
    omek_log_set_level(level);
    level_set = true;
  }
  const char* name = "?";
  omek_log_level_to_string(omek_log_get_level(), &name);
  omek_printf("Current log level: %s\r\n", name);
  auto* sink = static_cast<LogSink*>(omek_malloc(sizeof(LogSink)));
  sink->buffer = omek_stream_buffer_alloc(kLogBufferBytes, 1);
  OmekLogHandler handler{log_sink, sink};
  // From here `log_sink` can run at once, so the sink and its buffer must already exist.
  omek_log_add_handler(handler);
  omek_printf("Use <log ?> to list available log levels\r\n");
  omek_printf("Press CTRL+C to stop...\r\n");
  omek_fflush(OmekStreamStdout);
  char chunk[128];
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    size_t n = omek_stream_buffer_receive(sink->buffer, chunk, sizeof chunk, kLogPollTicks);
    // Waiting here holds up only this command: meanwhile the buffer fills and further lines are
    // counted as dropped.
    if (n > 0) pipe_send(pipe, chunk, n);
  }
  // Must come before the frees below, since the handler writes to both the sink and its buffer.
  omek_log_remove_handler(handler);
  if (sink->dropped > 0) omek_printf("\r\n%lu log lines dropped\r\n", (unsigned long)sink->dropped);
  omek_stream_buffer_free(sink->buffer);
  omek_free(sink);
  // Restored only if this command set it; without an argument, a level changed elsewhere in the
  // meantime stays.
  if (level_set) omek_log_set_level(previous);
}
