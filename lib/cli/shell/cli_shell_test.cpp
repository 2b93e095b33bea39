// The shell on a pipe in virtual time: a test thread types on the other
// side of the pipe and reads what the shell draws.
#include "cli_shell.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "omek_stdio.h"

using velkor::testing::CoreTest;

namespace {

struct Screen {
  PipeSide* host;
  std::string out;
  // Types `keys`; a byte 0xFF is not sent but pauses 30 ms (longer than
  // the shell's lone-ESC window).
  void type(const std::string& keys, uint32_t settle = 50) {
    size_t start = 0;
    for (size_t i = 0; i <= keys.size(); i++) {
      if (i < keys.size() && keys[i] != '\xff') continue;
      pipe_send(host, keys.data() + start, i - start);
      if (i < keys.size()) omek_delay_tick(30);
      start = i + 1;
    }
    omek_delay_tick(settle);
    take();
  }
  void take() {
    char buf[256];
    size_t n;
    while ((n = pipe_bytes_available(host)) > 0) out.append(buf, pipe_receive(host, buf, n < sizeof buf ? n : sizeof buf));
  }
  std::string since(size_t mark) const { return out.substr(mark); }
};

std::vector<std::string> ran;  // "name:args" of every run

void record(PipeSide*, OmekString* args, void* context) {
  ran.push_back(std::string(static_cast<const char*>(context)) + ":" + omek_string_get_cstr(args));
  omek_printf("[%s]", static_cast<const char*>(context));
}

// Shell on one side of a pipe with the given commands; `script` types on
// the other side; then the pipe is closed and the shell joined.
struct Harness {
  static inline std::function<void(Screen&, CliShell*)> script;
  static inline std::vector<std::string> names;
  static void run() {
    CliRegistry* registry = cli_registry_alloc();
    for (const std::string& n : names)
      cli_registry_add_command_ex(registry, n.c_str(), CliCommandFlagDefault, record, (void*)n.c_str(), 2048);
    PipeSideBundle p = pipe_alloc(1024, 1);
    CliShell* shell = cli_shell_alloc([](void*) { omek_printf("MOTD"); }, nullptr, p.bobs_side, registry, nullptr);
    cli_shell_set_prompt(shell, "917");
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    Screen screen{p.alices_side, ""};
    omek_delay_tick(20);
    screen.take();
    script(screen, shell);
    pipe_free(p.alices_side);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
  }
};

class ShellTest : public CoreTest {
 protected:
  void run(std::vector<std::string> names, std::function<void(Screen&, CliShell*)> script) {
    ran.clear();
    Harness::names = std::move(names);
    Harness::script = std::move(script);
    run_in_thread("Host", Harness::run);
  }
};

TEST_F(ShellTest, BannerThenPromptAndHelpListsGlobalThenBuiltinsThreeToALine) {
  static std::string start, help;
  run({"one"}, [](Screen& s, CliShell*) {
    start = s.out;
    size_t mark = s.out.size();
    s.type("help\r");
    help = s.since(mark);
  });
  // Between the banner and the prompt: the cursor far right, then where is it
  // (the terminal's answer gives its width).
  EXPECT_EQ(start, "MOTD\033[999C\033[6n\r\n917>: ");
  char expected[512];
  snprintf(expected, sizeof expected,
           "help\r\nAvailable commands:\r\n\033[32m%-30s%-30s%-30s\r\n%-30s\033[0m\r\nFind out more: %s\r\n917>: ", "one",
           "help", "?", "exit", CLI_SHELL_HELP_URL);
  // The built-in registry's own order decides help ? exit; check the set.
  EXPECT_EQ(help.size(), std::string(expected).size()) << help;
  for (const char* name : {"one", "help", "?", "exit", "Available commands:", "Find out more: "})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  EXPECT_EQ(help.substr(0, help.find("\033[32m") + 5 + 30), std::string(expected).substr(0, help.find("\033[32m") + 5 + 30));
}

struct EditCase {
  const char* name;
  std::string keys;       // typed, then Enter
  std::string submitted;  // what the command received as "cmd:args", "" for nothing run
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
class ShellEditTest : public ShellTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(ShellEditTest, Submits) {
  static EditCase c;
  c = GetParam();
  run({"cmd", "cmx", "other"}, [](Screen& s, CliShell*) { s.type(c.keys + "\r"); });
  if (c.submitted.empty())
    EXPECT_TRUE(ran.empty());
  else
    EXPECT_EQ(ran, (std::vector<std::string>{c.submitted}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ShellEditTest,
    ::testing::Values(EditCase{"BareName", "cmd", "cmd:"},
                      EditCase{"ArgumentsAfterTheFirstSpace", "cmd a  b", "cmd:a  b"},
                      EditCase{"TrimmedEnds", "  cmd x  ", "cmd:x"},
                      EditCase{"InsertMidLine", "cd x\x1b[D\x1b[D\x1b[Dm", "cmd:x"},
                      EditCase{"BackspaceAndDel", "cmdd\x7f x\x08y", "cmd:y"},
                      EditCase{"BackspaceMidLine", "cmmd x\x1b[H\x1b[C\x1b[C\x7f", "cmd:x"},
                      EditCase{"HomeEndTilde", "md\x1b[1~c\x1b[4~ e", "cmd:e"},
                      EditCase{"CtrlWDeletesTheWordBeforeTheCursor", "cmd abc def\x17xyz", "cmd:abc xyz"},
                      EditCase{"CtrlWAtStartDeletesNothing", "cmd\x1b[H\x17", "cmd:"},
                      EditCase{"CtrlLeftFromStartStays", "\x1b[1;5Dcmd", "cmd:"},
                      EditCase{"CtrlLeftStopsAtEachRun", "cmd xx yy\x1b[1;5D\x1b[1;5Dq", "cmd:xxq yy"},
                      EditCase{"CtrlRightSkipsARun", "cmd xx\x1b[H\x1b[1;5C\x1b[1;5C\x1b[1;5C\x1b[Dq", "cmd:xqx"},
                      EditCase{"CtrlCDropsTheLine", "other\x03" "cmd", "cmd:"},
                      EditCase{"UnknownSequenceIsNotTyped", "cmd \x1b[3~z\x1b[15~", "cmd:z"},
                      EditCase{"TabCompletesTheOnlyMatch", "oth\t x", "other:x"},
                      EditCase{"TabAfterANameAndSpaceOffersNothing", "cmd \tq", "cmd:q"},
                      EditCase{"TabGridSelectWithRight", "cm\t\t\r", "cmx:"},
                      EditCase{"EscClosesTheGrid", "cm\t\x1b\xff" "d", "cmd:"},
                      EditCase{"AltKeyIsNotTyped", "cmd \x1b" "d", "cmd:"},
                      EditCase{"EmptyLineRunsNothing", "   ", ""},
                      EditCase{"UnknownCommand", "nope", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, UnknownCommandPrintsTheRedMessageAndAFreshPrompt) {
  static std::string shown;
  run({}, [](Screen& s, CliShell*) {
    size_t mark = s.out.size();
    s.type("nope x\r");
    shown = s.since(mark);
  });
  EXPECT_EQ(shown, "nope x\r\n\033[31mcould not find command `nope`, try `help`\033[0m\r\n917>: ");
}

TEST_F(ShellTest, TypedPercentSignsArePrintedAsData) {
  static std::string shown;
  run({}, [](Screen& s, CliShell*) {
    size_t mark = s.out.size();
    s.type("%s%n%x\r");
    shown = s.since(mark);
  });
  EXPECT_EQ(shown, "%s%n%x\r\n\033[31mcould not find command `%s%n%x`, try `help`\033[0m\r\n917>: ");
}

TEST_F(ShellTest, HistoryKeepsNineDistinctLinesNewestFirstAndRerunsMoveToTheFront) {
  static std::vector<std::string> runs;
  run({"c"}, [](Screen& s, CliShell*) {
    for (int i = 0; i < 10; i++) s.type("c " + std::to_string(i) + "\r");
    s.type("\x1b[A\r");                       // newest: c 9
    s.type("\x1b[A\x1b[A\x1b[A\r");           // the third newest: c 7, now moved to the front
    s.type("\x1b[A\x1b[A\r");                 // c 9 again (the list did not grow)
    for (int i = 0; i < 9; i++) s.type("\x1b[A", 5);
    s.type("\r");                              // the oldest kept: c 1 (c 0 fell out)
    s.type("\x1b[A\x7f" "X\r");               // editing a recalled line runs the edit...
    s.type("\x1b[A\x1b[A\r");                 // ...and leaves the stored earlier line unchanged
  });
  std::vector<std::string> expected;
  for (int i = 0; i < 10; i++) expected.push_back("c:" + std::to_string(i));
  expected.insert(expected.end(), {"c:9", "c:7", "c:9", "c:1", "c:X", "c:1"});
  EXPECT_EQ(ran, expected);
}

TEST_F(ShellTest, TabGridDrawsThreeColumnsAndReturnsTheCursorToTheLine) {
  static std::string grid, moved, closed;
  run({"aa", "ab", "ac", "ad"}, [](Screen& s, CliShell*) {
    s.type("a");
    size_t mark = s.out.size();
    s.type("\t");
    grid = s.since(mark);
    mark = s.out.size();
    s.type("\x1b[B");  // column 0, row 0 -> row 1 (ad)
    moved = s.since(mark);
    mark = s.out.size();
    s.type("\r");
    closed = s.since(mark);
  });
  // Four names in hash order: check the shape, not the order.
  EXPECT_EQ(grid.substr(0, 2), "\n\r");
  EXPECT_NE(grid.find("\033[7m"), std::string::npos);
  EXPECT_TRUE(grid.ends_with("\033[0J\033[2A\033[8G")) << grid;  // two rows up, column after "917>: a"
  EXPECT_NE(moved.find("\033[1B"), std::string::npos) << moved;
  EXPECT_TRUE(moved.ends_with("\033[2A\033[8G")) << moved;
  // Enter puts the highlighted name (the fourth, hash order) into the line
  // and clears the grid.
  EXPECT_TRUE(closed.starts_with("\033[7Ga")) << closed;
  EXPECT_NE(closed.find("\033[0J"), std::string::npos) << closed;
}

// A line wider than the terminal wraps: the cursor moves by rows and
// columns once the terminal said how wide it is. Prompt "917>: " is six
// columns; at width 20 index i of the line is on row (6 + i) / 20, column
// (6 + i) % 20 (from 0).
TEST_F(ShellTest, OnAWrappedLineTheCursorMovesByRowsOnceTheWidthIsKnown) {
  static std::string home, unasked, end_type, left_across, bs_across;
  run({"c"}, [](Screen& s, CliShell*) {
    s.type("\x1b[24;20R");                     // the answer to the start-up query
    s.type("c " + std::string(30, 'x'));       // 32 characters: ends on row 1, column 18
    size_t mark = s.out.size();
    s.type("\x1b[H");
    home = s.since(mark);                      // up one row, column 7
    mark = s.out.size();
    s.type("\x1b[1;5R");                       // nobody asked (Ctrl+F3 on some terminals)
    unasked = s.since(mark);
    mark = s.out.size();
    s.type("\x1b[F" "yy");                      // end, then two more: the second fills row 1
    end_type = s.since(mark);
    mark = s.out.size();
    for (int i = 0; i < 21; i++) s.type("\x1b[D", 5);  // index 34 -> 13: row 0, column 19
    left_across = s.since(mark);
    mark = s.out.size();
    s.type("\x1b[C\x7f");                       // right to 14 (row 1), delete index 13
    bs_across = s.since(mark);
    s.type("\r");
  });
  EXPECT_EQ(home, "\033[1A\033[7G");
  EXPECT_EQ(unasked, "");
  // After the second "y" the row is full: the cursor goes to the next row.
  EXPECT_EQ(end_type, "\033[1B\033[19Gyy\r\n");
  EXPECT_TRUE(left_across.ends_with("\033[1A\033[20G")) << left_across;
  // Back to index 13, the rest again with a blank after it (which fills
  // row 1), back to 13.
  EXPECT_EQ(bs_across, "\033[1B\033[1G\033[1A\033[20G" + std::string(18, 'x') + "yy \r\n\033[2A\033[20G");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], "c:" + std::string(29, 'x') + "yy");
}

TEST_F(ShellTest, CtrlDExitsWithoutAnotherPrompt) {
  static std::string shown;
  run({}, [](Screen& s, CliShell*) {
    size_t mark = s.out.size();
    s.type("\x04");
    shown = s.since(mark);
  });
  EXPECT_EQ(shown, "^D");
}

TEST_F(ShellTest, ALongPasteStopsAtTheCapWithOneBell) {
  static std::string pasted, retyped;
  run({"c"}, [](Screen& s, CliShell*) {
    std::string paste = "c " + std::string(400, 'x');
    size_t mark = s.out.size();
    for (size_t i = 0; i < paste.size(); i += 100) s.type(paste.substr(i, 100), 20);
    pasted = s.since(mark);
    // Another key, then a refused character again: the bell sounds again.
    mark = s.out.size();
    s.type("\x1b[Dy");
    retyped = s.since(mark);
    s.type("\r");
  });
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], "c:" + std::string(CLI_SHELL_LINE_MAX_LENGTH - 2, 'x'));
  EXPECT_EQ(std::count(pasted.begin(), pasted.end(), '\a'), 1) << pasted;
  EXPECT_EQ(std::count(retyped.begin(), retyped.end(), '\a'), 1) << retyped;
}

TEST_F(ShellTest, InputQueuedBeforeTheOtherSideClosesIsStillProcessed) {
  run({"c"}, [](Screen& s, CliShell*) { pipe_send(s.host, "c 1\rc 2\r", 8); });
  EXPECT_EQ(ran, (std::vector<std::string>{"c:1", "c:2"}));
}

}  // namespace
