// The general commands through a real shell on a pipe, in virtual time: the
// registry as the start-up hook fills it, the banner, and the exact output
// of each command.
#include <functional>
#include <regex>
#include <string>

#include "cli_commands_common.h"
#include "cli_shell.h"
#include "core_fixture.h"
#include "memmgr.h"
#include "network.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_stdio.h"

using velkor::testing::CoreTest;

namespace {

// Tests the shell's general commands by running a real shell on one end of a pipe while the test
// plays the terminal on the other. A test hands a script to the fixture, which sets up registry,
// pipe and shell, collects the banner, runs the script and then takes the shell down. The script
// types keys, gets back the text that followed them and leaves it in static locals, which the test
// checks after the session has returned. Waits are counted in simulated ticks, so the expected
// redraws or seconds can be worked out beforehand.
struct Terminal {
  PipeSide* host;
  std::string out;
  // Returns only what was read during this call, cut from `out` at its old length, while `out`
  // keeps the whole session. Nothing detects that a command has finished: `settle` is waited in
  // full, so it must cover the command's run time. Empty keys simply read for that long.
  std::string run(const std::string& keys, uint32_t settle = 100) {
    size_t mark = out.size();
    pipe_send(host, keys.data(), keys.size());
    // Read while waiting, as a terminal does, so a long output never stalls
    // on a full pipe.
    for (uint32_t waited = 0; waited < settle; waited += 10) {
      omek_delay_tick(10);
      take();
    }
    take();
    return out.substr(mark);
  }
  // Empties the pipe without asking for more than is already waiting, capped at the buffer: 1000
  // waiting bytes come as 512 and then 488. The receive fills `buf` before append copies from it,
  // since arguments are evaluated before the call.
  void take() {
    char buf[512];
    size_t n;
    while ((n = pipe_bytes_available(host)) > 0) out.append(buf, pipe_receive(host, buf, n < sizeof buf ? n : sizeof buf));
  }
};

class CliCommandsTest : public CoreTest {
 protected:
  // Static because the thread body in session() is a lambda without captures and could not reach a
  // local or a parameter.
  static inline std::function<void(Terminal&)> script;
  // `limit`: ticks the system may run until it is quiet (a test that starts
  // lwIP, whose timers never rest, gives a small one).
  void session(std::function<void(Terminal&)> body, uint64_t limit = 1000000000) {
    script = std::move(body);
    run_in_thread("Host", [] {
      cli_on_system_start();
      // The registry comes from the start-up hook above, so the lookup has to follow it.
      auto* registry = static_cast<CliRegistry*>(omek_record_open(RECORD_CLI));
      PipeSideBundle p = pipe_alloc(1024, 1);
      CliShell* shell = cli_shell_alloc(cli_main_motd, nullptr, p.bobs_side, registry, nullptr);
      cli_shell_set_prompt(shell, "917");
      cli_shell_free_pipe_on_exit(shell);
      cli_shell_start(shell);
      Terminal t{p.alices_side, ""};
      // Gives the banner and the first prompt time to arrive; taking them here keeps them out of
      // what the script's first run() returns.
      omek_delay_tick(50);
      t.take();
      script(t);
      // The scripts never type `exit`, so closing the host's end is what lets the shell finish. It
      // must come before the join, and the shell may be freed only after the join.
      pipe_free(p.alices_side);
      cli_shell_join(shell);
      cli_shell_free(shell);
    }, limit);
  }
};

TEST_F(CliCommandsTest, BannerThenVersionThenPrompt) {
  static std::string banner;
  session([](Terminal& t) { banner = t.out; });
  // This part is fixed and compared literally; the version, hash and build date that follow change
  // between builds and are matched by pattern below.
  const std::string head =
      "\033[38;2;255;130;0m\r\n\033[97mWelcome to KADU Bar \033[93m917\033[97m Command Line Interface!\r\n"
      "Read the manual: " CLI_SHELL_HELP_URL "\r\nRun `help` or `?` to list available commands\r\n\r\n\033[0m"
      "Firmware version: ";
  EXPECT_EQ(banner.substr(0, head.size()), head);
  // The two escapes before the prompt move the cursor far right and ask for its position. Terminal
  // never answers, and the prompt must come all the same.
  EXPECT_TRUE(std::regex_search(banner, std::regex("Firmware version: \\S+ r\\d+ \\([0-9a-f]{8}(-dirty)? built on "
                                                   "\\d{4}-\\d\\d-\\d\\d\\)\r\n\033\\[999C\033\\[6n\r\n917>: $")))
      << banner;
}

TEST_F(CliCommandsTest, HelpListsTheTableThenTheBuiltins) {
  static std::string help;
  session([](Terminal& t) { help = t.run("help\r"); });
  for (const char* name : {"top", "free", "echo", "uptime", "log", "free_blocks", "crypto", "device_info", "netstat", "help", "?", "exit"}) {
    char cell[40];
    // Padding to the 30-character cell keeps `free` from being found inside `free_blocks`. Three
    // such cells make the 90 characters a line that the pattern below expects.
    snprintf(cell, sizeof cell, "%-30s", name);
    EXPECT_NE(help.find(cell), std::string::npos) << name;
  }
  // Twelve names: four full lines.
  EXPECT_TRUE(std::regex_search(help, std::regex("^help\r\nAvailable commands:\r\n\033\\[32m(.{90}\r\n){4}\033\\[0m\r\n"
                                                 "Find out more: ")))
      << help;
}

struct OutputCase {
  const char* name;
  const char* line;
  const char* expected;  // a regular expression for the whole output after the echoed line
};
// GoogleTest finds this overload and prints a case by its name instead of dumping the bytes of the
// struct.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
class CliCommandOutputTest : public CliCommandsTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(CliCommandOutputTest, Prints) {
  static OutputCase c;
  static std::string out;
  c = GetParam();
  session([](Terminal& t) { out = t.run(std::string(c.line) + "\r", 300); });
  // Skips the echoed line and its line break: for `echo` that is 4 + 2 = 6 characters. The rest
  // must match as a whole, prompt included, so stray output fails the case too.
  std::string after = out.substr(std::string(c.line).size() + 2);
  EXPECT_TRUE(std::regex_match(after, std::regex(c.expected))) << after;
}

// Parentheses and dots that stand for themselves are escaped because each expectation is a regular
// expression. EchoPercent checks that the text is not used as a format string, and Uptime can
// expect zero seconds because the session is still under 1000 ticks old.
INSTANTIATE_TEST_SUITE_P(
    Commands, CliCommandOutputTest,
    ::testing::Values(
        OutputCase{"Echo", "echo hi  there", "hi  there\r\n\r\n917>: "},
        OutputCase{"EchoNothing", "echo", "\r\n\r\n917>: "},
        OutputCase{"EchoPercent", "echo %s%d", "%s%d\r\n\r\n917>: "},
        OutputCase{"Uptime", "uptime", "Uptime: 00d 00h 00m 00s\r\n917>: "},
        OutputCase{"Free", "free",
                   "Free heap size: \\d+\r\nTotal heap size: \\d+\r\nMinimum heap size: \\d+\r\n"
                   "Maximum heap block: \\d+\r\nPool free: 0\r\nMaximum pool block: 0\r\n\r\n917>: "},
        OutputCase{"FreeBlocks", "free_blocks", "(A [0-9A-F]{8} S \\d+\r\n)+\r\n917>: "},
        OutputCase{"LogHelpForAnUnknownLevel", "log loud",
                   "<log> — start logging using the current level from the system settings\r\n"
                   "<log error> — only critical errors and other important messages\r\n"
                   "<log warn> — non-critical errors and warnings including <log error>\r\n"
                   "<log info> — non-critical information including <log warn>\r\n"
                   "<log default> — the default system log level \\(equivalent to <log info>\\)\r\n"
                   "<log debug> — debug information including <log info> \\(may impact system performance\\)\r\n"
                   "<log trace> — system traces including <log debug> \\(may impact system performance\\)\r\n"
                   "\r\n917>: "},
        OutputCase{"TopOnce", "top 0",
                   "Threads: \\d+, ISR Time: \\d+\\.\\d\\d%, Uptime: 0h0m0s\033\\[0K\r\n"
                   "Heap: total \\d+, free \\d+, minimum \\d+, max block \\d+\033\\[0K\r\n\033\\[0K\r\n"
                   "AppID             Name                 State       Prio  Stack start  Stack  Stack Min    Heap  "
                   "%CPU\033\\[0K\r\n"
                   "(\\S+ +\\S+ +\\S+ +\\d+   0x[0-9a-f]{8} +\\d+ +\\d+ +\\d+ +\\d+\\.\\d\033\\[0K\r\n)+"
                   "\033\\[0J\r\n917>: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliCommandsTest, UptimeAfterADayAnHourAMinuteAndASecond) {
  static std::string out;
  session([](Terminal& t) {
    // Waits up to an absolute tick, whatever start-up has used: 90061000 ms is 86400 + 3600 + 60 +
    // 1 seconds. The short settle time after it stays well within that second.
    omek_delay_tick(90061000 - omek_get_tick());
    out = t.run("uptime\r", 10);
  });
  EXPECT_EQ(out, "uptime\r\nUptime: 01d 01h 01m 01s\r\n917>: ");
}

TEST_F(CliCommandsTest, FreeFiguresAreConsistentAndFreeBlocksAddUp) {
  static std::string free_out, blocks_out;
  session([](Terminal& t) {
    free_out = t.run("free\r");
    blocks_out = t.run("free_blocks\r");
  });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(free_out, m, std::regex("Free heap size: (\\d+)\r\nTotal heap size: (\\d+)\r\n"
                                                        "Minimum heap size: (\\d+)\r\nMaximum heap block: (\\d+)")));
  unsigned long free = std::stoul(m[1]), total = std::stoul(m[2]), minimum = std::stoul(m[3]), max = std::stoul(m[4]);
  EXPECT_LE(free, total);
  EXPECT_LE(minimum, free);
  EXPECT_LE(max, free);
  unsigned long sum = 0, largest = 0;
  std::regex block("S (\\d+)\r\n");
  for (auto it = std::sregex_iterator(blocks_out.begin(), blocks_out.end(), block); it != std::sregex_iterator(); ++it) {
    unsigned long size = std::stoul((*it)[1]);
    sum += size;
    largest = std::max(largest, size);
  }
  EXPECT_GT(sum, 0u);
  // Compared with the total and not with the free figure, because the two commands look at the
  // heap at different moments.
  EXPECT_LE(sum, total);
  EXPECT_GT(largest, 0u);
}

TEST_F(CliCommandsTest, EchoFiftyTimesLeavesTheHeapWhereItWas) {
  static size_t before = 0, after = 0;
  session([](Terminal& t) {
    // The first run puts the line into the history; later runs move it to
    // the front without growing it.
    t.run("echo hi\r");
    t.run("echo hi\r");
    before = memmgr_get_free_heap();
    for (int i = 0; i < 50; i++) t.run("echo hi\r", 20);
    after = memmgr_get_free_heap();
  });
  // Exact equality: even one small block kept per echo would show up fifty times over.
  EXPECT_EQ(before, after);
}

TEST_F(CliCommandsTest, TopRedrawsInPlaceUntilCtrlC) {
  static std::string out, after;
  session([](Terminal& t) {
    // With a refresh every 200 ticks, 700 ticks hold three full intervals, enough for the three
    // cursor-home sequences counted below.
    out = t.run("top 200\r", 700);
    // Waits longer than one refresh, so top gets to read the Ctrl+C, and a further redraw would be
    // caught by the `Threads:` check.
    after = t.run("\x03", 300);
  });
  size_t homes = 0;
  for (size_t at = out.find("\033[1;1H"); at != std::string::npos; at = out.find("\033[1;1H", at + 1)) homes++;
  EXPECT_GE(homes, 3u);
  EXPECT_NE(out.find(" CliShell "), std::string::npos);
  EXPECT_NE(out.find(" top "), std::string::npos);
  EXPECT_NE(out.find(" (-_-) "), std::string::npos);
  EXPECT_TRUE(after.ends_with("\r\n917>: ")) << after;
  EXPECT_EQ(after.find("Threads:"), std::string::npos);
}

// netstat -c redraws the pool statistics in place every second until Ctrl+C
// and then gives the prompt back.
TEST_F(CliCommandsTest, NetstatContinuousRedrawsUntilCtrlC) {
  static std::string out, after;
  session([](Terminal& t) {
    // Has to run before the command, which reports lwIP's pools; it is also why this session
    // passes the small limit of 20000 ticks.
    network_on_system_start();
    out = t.run("netstat -c -s\r", 3500);
    // More than one redraw period, so a redraw after Ctrl+C would fall inside the wait and fail
    // the last check.
    after = t.run("\x03", 1500);
  }, 20000);
  size_t homes = 0;
  for (size_t at = out.find("\033[1;1H"); at != std::string::npos; at = out.find("\033[1;1H", at + 1)) homes++;
  EXPECT_GE(homes, 3u) << out;
  EXPECT_NE(out.find("\r\nPBUF_POOL "), std::string::npos) << out;
  EXPECT_NE(out.find("\033[0J"), std::string::npos);
  EXPECT_TRUE(after.ends_with("\r\n917>: ")) << after;
  EXPECT_EQ(after.find("PBUF_POOL"), std::string::npos) << "redrawn after Ctrl+C";
}

// Keys typed while top runs are read at its next refresh together with a
// Ctrl+C after them, not one per refresh.
TEST_F(CliCommandsTest, KeysTypedDuringTopDoNotDelayCtrlC) {
  static std::string after;
  session([](Terminal& t) {
    t.run("top 200\r", 500);
    // Nine keys at one per 200-tick refresh would take about 1800 ticks, so the prompt could not
    // be back within these 300.
    after = t.run("abcdefgh\x03", 300);
  });
  EXPECT_TRUE(after.ends_with("\r\n917>: ")) << after;
  size_t redraws = 0;
  for (size_t at = after.find("Threads:"); at != std::string::npos; at = after.find("Threads:", at + 1)) redraws++;
  EXPECT_LE(redraws, 1u) << after;
}

TEST_F(CliCommandsTest, LogStreamsAtTheGivenLevelAndRestoresTheLevelAfterCtrlC) {
  static std::string start, streamed, stopped;
  static OmekLogLevel during = OmekLogLevelNone, after = OmekLogLevelNone;
  session([](Terminal& t) {
    // Starts from a level other than the one requested, so that the restored level can be told
    // from trace.
    omek_log_set_level(OmekLogLevelInfo);
    start = t.run("log trace\r");
    during = omek_log_get_level();
    OMEK_LOG_T("Probe", "traced %d", 7);
    OMEK_LOG_D("Probe", "debugged");
    // Sends nothing and only collects the two lines logged above, which are still unread.
    streamed = t.run("", 300);
    stopped = t.run("\x03", 300);
    after = omek_log_get_level();
  });
  EXPECT_EQ(start, "log trace\r\nCurrent log level: trace\r\nUse <log ?> to list available log levels\r\n"
                   "Press CTRL+C to stop...\r\n");
  EXPECT_EQ(during, OmekLogLevelTrace);
  EXPECT_NE(streamed.find("[T][Probe] \x1b[0mtraced 7\r\n"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("[D][Probe] \x1b[0mdebugged\r\n"), std::string::npos) << streamed;
  EXPECT_EQ(after, OmekLogLevelInfo);
  EXPECT_TRUE(stopped.ends_with("\r\n917>: ")) << stopped;
}

TEST_F(CliCommandsTest, LogDropsWhatItCannotHoldAndNeverStallsTheLogger) {
  static std::string stopped;
  static uint32_t took = 0;
  session([](Terminal& t) {
    t.run("log\r");
    // The host reads nothing while a burst far larger than the pipe and the
    // log buffer is logged: the logging thread must not wait.
    uint32_t start = omek_get_tick();
    for (int i = 0; i < 400; i++) OMEK_LOG_I("Burst", "line %d of a burst that nobody reads yet", i);
    took = omek_get_tick() - start;
    // Reads what was held back during the burst first, so that the text after Ctrl+C has room to
    // arrive.
    t.run("", 500);
    stopped = t.run("\x03", 300);
  });
  EXPECT_EQ(took, 0u);  // simulated time: logging never blocked
  // The 400 lines come to over 15,000 characters against a pipe of 1024 bytes, so some must be
  // lost, and the count is reported once the command is stopped.
  EXPECT_TRUE(std::regex_search(stopped, std::regex("\r\n\\d+ log lines dropped\r\n"))) << stopped;
}

}  // namespace
