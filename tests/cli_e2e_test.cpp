// The command line end to end, in real time: velkor-host exec against a
// spawned velkor-sim, and velkor-host shell in a real terminal (tmux) driven
// with keys as a person would. Time limits only keep a broken build from
// hanging; no duration is asserted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "endpoint.h"
#include "process_run.h"

namespace {

using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

ToolRun exec(const TempDir& dir, std::vector<std::string> lines, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"--spawn", "--sim", VELKOR_SIM, "--sim-log", dir.path + "/sim.log", "exec"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), lines.begin(), lines.end());
  return run_program(VELKOR_HOST, args);
}

std::vector<unsigned long> figures(const std::string& text, const std::string& pattern) {
  std::vector<unsigned long> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoul((*it)[1]));
  return out;
}

TEST(CliEndToEnd, TopFreeAndFreeBlocksGiveConsistentFigures) {
  TempDir dir;
  ToolRun run = exec(dir, {"top 0", "free", "free_blocks"}, {"--plain"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
  // Threads with priorities and stacks (a name may hold spaces: "Hook thread";
  // a thread that is ending while top looks shows as Deleted).
  std::regex row("^(\\S+) +(\\S.*?) +(Running|Ready|Blocked|Suspended|Deleted) +(\\d+)   0x[0-9a-f]{8} +(\\d+) +(\\d+) +\\d+ +"
                 "[0-9.]+$");
  std::map<std::string, std::pair<int, unsigned long>> threads;
  std::istringstream lines(run.out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, row)) {
      threads[m[2]] = {std::stoi(m[4]), std::stoul(m[5])};
      EXPECT_LE(std::stoul(m[6]), std::stoul(m[5])) << l;  // stack minimum within the stack
    }
  }
  std::vector<unsigned long> count = figures(run.out, "Threads: (\\d+),");
  ASSERT_EQ(count.size(), 1u) << run.out;
  EXPECT_EQ(threads.size(), count[0]) << run.out;
  EXPECT_EQ(threads["(-_-)"].first, 0);
  EXPECT_EQ(threads["TimersSrv"].first, 30);
  EXPECT_EQ(threads["CliIntercomSrv"], (std::pair<int, unsigned long>{16, 2048}));
  EXPECT_EQ(threads["CliShell"], (std::pair<int, unsigned long>{16, 4096}));
  EXPECT_EQ(threads["CliIntercomTx"], (std::pair<int, unsigned long>{16, 1024}));
  EXPECT_EQ(threads["top"], (std::pair<int, unsigned long>{16, 2048}));
  // free <= total; the free blocks add up to about the free figure (the
  // two commands run in different threads a moment apart).
  std::vector<unsigned long> free = figures(run.out, "Free heap size: (\\d+)");
  std::vector<unsigned long> total = figures(run.out, "Total heap size: (\\d+)");
  std::vector<unsigned long> max = figures(run.out, "Maximum heap block: (\\d+)");
  std::vector<unsigned long> blocks = figures(run.out, "A [0-9A-F]{8} S (\\d+)");
  ASSERT_EQ(free.size(), 1u);
  ASSERT_EQ(total.size(), 1u);
  ASSERT_FALSE(blocks.empty());
  EXPECT_LE(free[0], total[0]);
  unsigned long sum = 0, largest = 0;
  for (unsigned long b : blocks) {
    sum += b;
    largest = std::max(largest, b);
  }
  EXPECT_LE(sum, total[0]);
  EXPECT_NEAR(double(sum), double(free[0]), 1024.0);
  EXPECT_NEAR(double(largest), double(max[0]), 1024.0);
}

TEST(CliEndToEnd, EchoFiftyTimesLeavesTheFreeHeapWhereItWas) {
  TempDir dir;
  std::vector<std::string> lines = {"echo hi", "echo hi", "free"};
  for (int i = 0; i < 50; i++) lines.push_back("echo hi");
  lines.push_back("free");
  ToolRun run = exec(dir, lines, {"--plain"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<unsigned long> free = figures(run.out, "Free heap size: (\\d+)");
  ASSERT_EQ(free.size(), 2u) << run.out;
  // Other services run meanwhile and may hold a small block (a message in
  // flight, a timer) at either reading; a leak of even one heap block per
  // echo would take 50 blocks (at least 800 bytes).
  EXPECT_LE(free[0], free[1] + 256) << "echo leaks";
  size_t his = 0;
  for (size_t at = run.out.find("\nhi\n"); at != std::string::npos; at = run.out.find("\nhi\n", at + 1)) his++;
  EXPECT_EQ(his, 52u);
}

TEST(CliEndToEnd, ExecPrintsTheTranscriptWithEscapesUnlessPlain) {
  TempDir dir;
  ToolRun run = exec(dir, {"nope"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "917>: nope\r\n\033[31mcould not find command `nope`, try `help`\033[0m\r\n");
}

TEST(CliEndToEnd, ExecFailsClearlyWithoutADevice) {
  TempDir dir;
  ToolRun run = run_program(VELKOR_HOST, {"--link", "unix:" + dir.path + "/none.sock", "exec", "free"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("velkor-host: "), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
}

TEST(CliEndToEnd, ExecOfExitEndsAtTheDevicesDisconnect) {
  TempDir dir;
  ToolRun run = exec(dir, {"exit", "free"}, {"--plain"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "917>: exit\n");
}

// ---------------------------------------------------------------------------
// A person at a terminal: tmux on a private socket runs bash, which runs
// velkor-host shell.

class Tmux {
 public:
  Tmux() : socket_("velkor-cli-" + std::to_string(getpid())) {}
  ~Tmux() { run("kill-server"); }
  std::string run(const std::string& args) {
    std::string command = "tmux -L " + socket_ + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  void keys(const std::string& keys) { run("send-keys -t t " + keys); }
  void literal(const std::string& text) { run("send-keys -t t -l '" + text + "'"); }
  std::string screen() { return run("capture-pane -p -t t"); }
  std::pair<int, int> cursor() {
    std::string xy = run("display-message -p -t t '#{cursor_x} #{cursor_y}'");
    int x = -1, y = -1;
    sscanf(xy.c_str(), "%d %d", &x, &y);
    return {x, y};
  }
  // Polls the screen until `ready` holds (or 30 s passed).
  bool wait_for(const std::function<bool(const std::string&)>& ready) {
    for (int i = 0; i < 300; i++) {
      if (ready(screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool wait_text(const std::string& text) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // The screen line the cursor is on.
  std::string cursor_line() {
    std::string s = screen();
    int y = cursor().second;
    std::istringstream in(s);
    std::string line;
    for (int i = 0; i <= y && std::getline(in, line); i++) {
    }
    return line;
  }

 private:
  std::string socket_;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(CliTerminal, APersonUsesTheShellInARealTerminal) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
  TempDir dir;
  Tmux tmux;
  tmux.run("new-session -d -s t -x 200 -y 50 'bash --norc --noprofile'");
  const std::string host = std::string(VELKOR_HOST) + " --spawn --sim " + VELKOR_SIM + " --sim-log " + dir.path +
                           "/sim.log shell";
  tmux.literal("PS1='$ '; clear; stty -g > " + dir.path + "/stty.before; " + host +
               "; stty -g > " + dir.path + "/stty.after; echo AFTER-$?");
  tmux.keys("Enter");

  // Banner and prompt.
  ASSERT_TRUE(tmux.wait_text("917>:")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Welcome to KADU Bar 917 Command Line Interface!"), std::string::npos);
  EXPECT_EQ(tmux.cursor_line(), "917>:");  // capture-pane trims trailing blanks
  EXPECT_EQ(tmux.cursor().first, 6);

  // help
  tmux.literal("help");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("Find out more:")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("free_blocks"), std::string::npos);

  // Editing in mid-line: "eco hi", four steps left, insert "h".
  tmux.run("send-keys -t t C-l");
  ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("Available") == std::string::npos; }));
  tmux.literal("eco hi");
  tmux.keys("Left Left Left Left");
  tmux.literal("h");
  // The cursor stays after "ech".
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) {
    return tmux.cursor_line() == "917>: echo hi" && tmux.cursor().first == 9;
  })) << tmux.screen() << tmux.cursor().first;
  tmux.keys("End");
  tmux.literal(" there");
  tmux.keys("Home");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) {
    return tmux.cursor_line() == "917>: echo hi there" && tmux.cursor().first == 6;
  })) << tmux.screen() << tmux.cursor().first;
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("\nhi there\n")) << tmux.screen();

  // Ctrl+W deletes the word before the cursor.
  tmux.literal("echo abc def");
  tmux.keys("C-w");
  tmux.literal("xyz");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("\nabc xyz\n")) << tmux.screen();

  // History: Up recalls the last line.
  tmux.keys("Up");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) { return tmux.cursor_line() == "917>: echo abc xyz"; }))
      << tmux.screen();
  tmux.keys("C-c");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) { return tmux.cursor_line() == "917>:"; })) << tmux.screen();

  // The Tab grid under the prompt, and the cursor back on the line.
  tmux.run("send-keys -t t C-l");
  tmux.literal("f");
  tmux.keys("Tab");
  ASSERT_TRUE(tmux.wait_text("free_blocks")) << tmux.screen();
  // The grid is drawn below; the cursor comes back to the line, after "f".
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) {
    return tmux.cursor_line() == "917>: f" && tmux.cursor().first == 7;
  })) << tmux.screen() << tmux.cursor().first;
  const int y = tmux.cursor().second;
  std::string grid = tmux.screen();
  EXPECT_TRUE(std::regex_search(grid, std::regex("(^|\\s)free(\\s|$)"))) << grid;
  const std::string grid_row = grid.substr(grid.find("\n", grid.find("917>: f")) + 1, 40);
  tmux.keys("Tab");  // highlight moves right
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) { return tmux.cursor_line().starts_with("917>: free"); }))
      << tmux.screen() << tmux.cursor_line();
  EXPECT_EQ(tmux.cursor().second, y);
  // The grid is gone once a name was picked.
  EXPECT_TRUE(tmux.wait_for([&](const std::string& screen) {
    return screen.find(grid_row.substr(0, 20)) == std::string::npos;
  })) << tmux.screen();
  tmux.keys("C-c");

  // top redraws in place; Ctrl+C brings the prompt back. What reaches the
  // terminal is copied to a file, to see the redraws happen.
  const std::string raw = dir.path + "/pane.raw";
  tmux.run("pipe-pane -t t 'cat >> " + raw + "'");
  tmux.literal("top 300");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) { return occurrences(read_file(raw), "Threads:") >= 3; }))
      << tmux.screen();
  tmux.run("pipe-pane -t t");
  std::string top = tmux.screen();
  EXPECT_EQ(occurrences(top, "Threads:"), 1u) << top;
  EXPECT_TRUE(top.starts_with("Threads:")) << top;
  tmux.keys("C-c");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) { return tmux.cursor_line() == "917>:"; })) << tmux.screen();

  // log debug streams until Ctrl+C.
  tmux.run("send-keys -t t C-l");
  tmux.literal("log debug");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("Press CTRL+C to stop...")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Current log level: debug"), std::string::npos);
  tmux.keys("C-c");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) { return tmux.cursor_line() == "917>:"; })) << tmux.screen();

  // exit leaves the terminal as it was.
  tmux.literal("exit");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("AFTER-0")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("velkor-host: the command line is closed"), std::string::npos);
  std::string before = velkor::testing::read_file(dir.path + "/stty.before");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, velkor::testing::read_file(dir.path + "/stty.after"));
  tmux.literal("echo still-usable");
  tmux.keys("Enter");
  EXPECT_TRUE(tmux.wait_text("\nstill-usable\n")) << tmux.screen();
}

// A line wider than the terminal: 40 columns, "917>: " and a 61-character
// command wrap onto two rows. Home, the arrows, typing and Backspace act
// where the characters show, and what runs is what the screen shows.
TEST(CliTerminal, ALineWiderThanTheTerminalIsEditedWhereItShows) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
  TempDir dir;
  Tmux tmux;
  constexpr size_t kWidth = 40;
  tmux.run("new-session -d -s t -x " + std::to_string(kWidth) + " -y 20 'bash --norc --noprofile'");
  const std::string host = std::string(VELKOR_HOST) + " --spawn --sim " + VELKOR_SIM + " --sim-log " + dir.path +
                           "/sim.log shell";
  tmux.literal("PS1='$ '; clear; " + host);
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("917>:")) << tmux.screen();
  tmux.run("send-keys -t t C-l");  // a clean screen: the prompt on the first row
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) { return tmux.cursor() == std::pair<int, int>{6, 0}; }))
      << tmux.screen();

  // The prompt and line as the terminal should show them, 40 columns a row.
  auto shows = [&](const std::string& line) {
    std::string text = "917>: " + line, rows;
    for (size_t at = 0; at < text.size(); at += kWidth) rows += text.substr(at, kWidth) + "\n";
    return tmux.screen().starts_with(rows);
  };
  const std::string digits = "0123456789012345678901234567890123456789012345678901234";  // 55
  tmux.literal("cho " + digits);
  tmux.keys("Home");
  tmux.literal("e");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) {
    return shows("echo " + digits) && tmux.cursor() == std::pair<int, int>{7, 0};
  })) << tmux.screen() << tmux.cursor().first << "," << tmux.cursor().second;

  // From the end, 30 steps left crosses back onto the first row (index 30,
  // column 36); a character goes in there, and one is taken out on the
  // second row.
  tmux.keys("End");
  for (int i = 0; i < 30; i++) tmux.keys("Left");
  tmux.literal("X");
  std::string edited = "echo " + digits;
  edited.insert(30, "X");
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) {
    return shows(edited) && tmux.cursor() == std::pair<int, int>{37, 0};
  })) << tmux.screen() << tmux.cursor().first << "," << tmux.cursor().second;
  for (int i = 0; i < 5; i++) tmux.keys("Right");
  tmux.keys("BSpace");
  edited.erase(35, 1);
  ASSERT_TRUE(tmux.wait_for([&](const std::string&) {
    return shows(edited) && tmux.cursor() == std::pair<int, int>{1, 1};
  })) << tmux.screen() << tmux.cursor().first << "," << tmux.cursor().second;

  tmux.keys("Enter");
  const std::string out = edited.substr(5);
  ASSERT_TRUE(tmux.wait_for([&](const std::string& screen) {
    std::string flat;
    for (char c : screen) if (c != '\n') flat += c;
    return flat.find(out + "917>:") != std::string::npos;
  })) << tmux.screen();
  tmux.run("send-keys -t t C-d");
}

TEST(CliTerminal, CtrlDOnTheDeviceEndsTheSessionAndRestoresTheTerminal) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
  TempDir dir;
  Tmux tmux;
  tmux.run("new-session -d -s t -x 120 -y 40 'bash --norc --noprofile'");
  const std::string host = std::string(VELKOR_HOST) + " --spawn --sim " + VELKOR_SIM + " --sim-log " + dir.path +
                           "/sim.log shell";
  tmux.literal("stty -g > " + dir.path + "/stty.before; " + host + "; stty -g > " + dir.path +
               "/stty.after; echo AFTER-$?");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("917>:")) << tmux.screen();
  tmux.keys("C-d");
  ASSERT_TRUE(tmux.wait_text("AFTER-0")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("917>: ^D"), std::string::npos) << tmux.screen();
  EXPECT_EQ(velkor::testing::read_file(dir.path + "/stty.before"), velkor::testing::read_file(dir.path + "/stty.after"));
}

}  // namespace

namespace {

// Leaving a shell whose device is gone: Ctrl+] at any time, and on its own
// once the device has been quiet for three heartbeat periods. The spawned
// simulator's log goes to a file (named once) instead of the terminal.
TEST(CliTerminal, AShellLeavesOnCtrlBracketAndWhenTheDeviceFallsSilent) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
  TempDir dir;
  Tmux tmux;
  tmux.run("new-session -d -s t -x 200 -y 50 'bash --norc --noprofile'");
  const std::string board = "unix:" + dir.path + "/board.sock";
  const std::string host = std::string(VELKOR_HOST) + " --spawn --sim " + VELKOR_SIM + " --state-dir " + dir.path +
                           "/state -- --board " + board + " -- shell";
  tmux.literal("PS1='$ '; clear; stty -g > " + dir.path + "/stty.before; " + host + "; stty -g > " + dir.path +
               "/stty.after; echo AFTER-$?");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("917>:")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("velkor-host: the simulator's log goes to " + dir.path + "/state/sim.log"),
            std::string::npos)
      << tmux.screen();
  EXPECT_EQ(tmux.screen().find("[I][SvcStartup]"), std::string::npos) << "the log is not on the terminal";
  EXPECT_NE(read_file(dir.path + "/state/sim.log").find("Startup complete"), std::string::npos);
  tmux.literal("echo typed");
  tmux.keys("C-]");
  ASSERT_TRUE(tmux.wait_text("AFTER-0")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("\nvelkor-host: left the command line (Ctrl+])"), std::string::npos) << tmux.screen();
  EXPECT_EQ(read_file(dir.path + "/stty.before"), read_file(dir.path + "/stty.after"));

  // The device's transmitter stopped for good (our RTS off): its link times
  // out and dies while the socket stays open.
  tmux.run("send-keys -t t C-l");
  tmux.literal(host + "; echo AFTER-$?");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("917>:")) << tmux.screen();
  auto parsed = velkor::host::parse_endpoint(board);
  ASSERT_TRUE(parsed.endpoint);
  auto control = velkor::host::connect_endpoint(*parsed.endpoint);
  ASSERT_TRUE(control.socket.valid()) << control.error;
  ASSERT_EQ(write(control.socket.get(), "rts off\n", 8), 8);
  tmux.literal("free");  // goes to a device that will never answer
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("AFTER-1") != std::string::npos; }) ||
              tmux.wait_text("AFTER-1"))
      << tmux.screen();
  // The reason, at the start of a line of the restored terminal.
  EXPECT_TRUE(std::regex_search(tmux.screen(), std::regex("(^|\n)velkor-host: the device has not been heard for")))
      << tmux.screen();
}

}  // namespace
