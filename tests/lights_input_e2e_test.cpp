// Status lights, input and the start-up firmware-update hook end to end, in
// real time: velkor-sim and velkor-host as separate processes, the board
// driven and read through velkor-sim's board-control socket. Time limits
// only keep a broken build from hanging; nothing asserts a duration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "endpoint.h"
#include "board_control.h"
#include "process_run.h"
#include "status_lights_command.h"

namespace {

using velkor::testing::board;
using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

struct Levels {
  unsigned red = 0, green = 0, blue = 0;
  bool operator==(const Levels&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Levels& l) {
  return os << "(" << l.red << ", " << l.green << ", " << l.blue << ")";
}

// The reply of "leds": "red N PERMILLE\ngreen ...\nblue ...\nperiod N\nok\n".
Levels parse_leds(const std::string& reply) {
  Levels l;
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("red ([0-9]+) "))) l.red = std::stoul(m[1]);
  if (std::regex_search(reply, m, std::regex("green ([0-9]+) "))) l.green = std::stoul(m[1]);
  if (std::regex_search(reply, m, std::regex("blue ([0-9]+) "))) l.blue = std::stoul(m[1]);
  return l;
}

// The reply of "led-history": one "TIME RED GREEN BLUE PERIOD" line per change.
std::vector<Levels> parse_history(const std::string& reply) {
  std::vector<Levels> out;
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long t;
    Levels l;
    unsigned period;
    if (sscanf(line.c_str(), "%llu %u %u %u %u", &t, &l.red, &l.green, &l.blue, &period) == 5) out.push_back(l);
  }
  return out;
}

// What the LED shows for a colour component at a brightness (60000-count period).
unsigned counts(uint8_t component, float brightness) {
  return unsigned(uint32_t(status_lights_scale_component(component, brightness)) * 60000u >> 16);
}

// velkor-host --spawn with velkor-sim's board socket where the test finds it.
std::vector<std::string> spawn_args(const TempDir& dir, std::vector<std::string> command) {
  std::vector<std::string> args = {"--spawn", "--sim", VELKOR_SIM, "--sim-log", dir.path + "/sim.log",
                                   "--", "--board", "unix:" + dir.path + "/board.sock"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

TEST(InputEndToEnd, InputWatchSeesWhatIsDoneOnTheBoard) {
  TempDir dir;
  const std::string sock = dir.path + "/board.sock";
  int step = 0;
  ToolRun r = run_program(VELKOR_HOST, spawn_args(dir, {"input", "watch"}), [&](const std::string& out) {
    switch (step) {
      case 0:  // the device sends once the host has announced the channel
        if (read_file(dir.path + "/sim.log").find("OTHER side ready: Input") == std::string::npos) return false;
        EXPECT_EQ(board(sock, "press ok"), "ok\n");
        step = 1;
        return false;
      case 1:  // one thing at a time: a contact is reported once debounced, the encoder at once
        if (out.find("button ok press") == std::string::npos) return false;
        EXPECT_EQ(board(sock, "release ok"), "ok\n");
        step = 2;
        return false;
      case 2:
        if (out.find("button ok release") == std::string::npos) return false;
        EXPECT_EQ(board(sock, "switch apps"), "ok\n");
        step = 3;
        return false;
      case 3:
        if (out.find("switch apps") == std::string::npos) return false;
        EXPECT_EQ(board(sock, "turn -5"), "ok\n");
        step = 4;
        return false;
      default: return out.find("encoder -") != std::string::npos;
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("watching input"), std::string::npos) << r.err;
  // Each event on a line of its own with its time since the link began; the
  // switch position first, sent when the link came up.
  std::regex line("^ *[0-9]+\\.[0-9]{3}  (.*)$");
  std::vector<std::string> events;
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    events.push_back(m[1]);
  }
  ASSERT_GE(events.size(), 5u) << r.out;
  EXPECT_EQ(events[0], "switch off");
  EXPECT_EQ(events[1], "button ok press");
  EXPECT_EQ(events[2], "button ok release");
  EXPECT_EQ(events[3], "switch apps");
  EXPECT_TRUE(std::regex_match(events[4], std::regex("encoder -[1-5]"))) << events[4];
}

struct LightsCase {
  const char* label;
  std::vector<std::string> command;
  Levels expected;
};

TEST(LightsEndToEnd, LightsSetsTheLedLevelsReadOnTheBoard) {
  const LightsCase cases[] = {
      {"full red", {"lights", "static", "red", "--keep"}, {59999, 0, 0}},
      {"orange at half brightness",
       {"lights", "static", "ffa500", "--brightness", "50", "--keep"},
       {counts(255, 0.5f), counts(165, 0.5f), 0}},
      {"white at 0 % keeps the floor", {"lights", "static", "white", "--brightness", "0", "--keep"}, {3, 3, 3}},
  };
  for (const LightsCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string leds;
    int polls = 0;
    ToolRun r = run_program(VELKOR_HOST, spawn_args(dir, c.command), [&](const std::string& out) {
      if (out.find("sent: ") == std::string::npos) return false;
      // Sent is not yet shown: the device takes the records in its own time.
      leds = board(dir.path + "/board.sock", "leds");
      return parse_leds(leds) == c.expected || ++polls == 100;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_leds(leds), c.expected) << leds << read_file(dir.path + "/sim.log") << r.err;
    EXPECT_NE(leds.find("period 60000"), std::string::npos) << leds;
  }
}

// Lit and dark steps the board's history shows for a blue blink, counting
// only dark steps that follow a lit one.
struct BlinkSteps {
  int lit = 0, dark_after_lit = 0;
  bool enough() const { return lit >= 2 && dark_after_lit >= 1; }
};

BlinkSteps count_blink_steps(const std::string& history) {
  BlinkSteps steps;
  for (const Levels& l : parse_history(history)) {
    if (l == Levels{0, 0, 59999}) steps.lit++;
    if (steps.lit > 0 && l == Levels{0, 0, 0}) steps.dark_after_lit++;
  }
  return steps;
}

TEST(LightsEndToEnd, BlinkAlternatesColourAndDarkOnTheBoard) {
  TempDir dir;
  std::string history;
  int looks = 0;
  ToolRun r = run_program(VELKOR_HOST, spawn_args(dir, {"lights", "blink", "blue", "--keep"}),
                          [&](const std::string& out) {
                            if (out.find("sent: blink #0000ff") == std::string::npos) return false;
                            // The board's history, read until a few of the
                            // half-second steps show (bounded, not timed:
                            // a loaded machine only takes longer).
                            history = board(dir.path + "/board.sock", "led-history");
                            return count_blink_steps(history).enough() || ++looks >= 300;
                          });
  EXPECT_EQ(r.status, 0) << r.err;
  BlinkSteps steps = count_blink_steps(history);
  EXPECT_GE(steps.lit, 2) << history;
  EXPECT_GE(steps.dark_after_lit, 1) << history;
}

TEST(LightsEndToEnd, HelpIsTruthfulAndABadPresetIsAUsageError) {
  ToolRun help = run_program(VELKOR_HOST, {"lights", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: velkor-host [global options] lights PRESET [COLOR] [--brightness N]"),
            std::string::npos) << help.out;
  ToolRun watch_help = run_program(VELKOR_HOST, {"input", "--help"});
  EXPECT_EQ(watch_help.status, 0);
  EXPECT_NE(watch_help.out.find("usage: velkor-host [global options] input watch"), std::string::npos);
  // The command line is checked before anything connects.
  ToolRun bad = run_program(VELKOR_HOST, {"--link", "unix:/nonexistent/link.sock", "lights", "sparkle"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("'sparkle' is not a preset"), std::string::npos) << bad.err;
  ToolRun bad_watch = run_program(VELKOR_HOST, {"--link", "unix:/nonexistent/link.sock", "input", "listen"});
  EXPECT_EQ(bad_watch.status, 2);
}

// velkor-sim started by the test with --wait-for-host, so the board can be
// set up (a button held) through board control before power-on, and so the
// device outlives a velkor-host session.
class OwnSim : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  void start_sim() {
    int log = open((dir_.path + "/sim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    std::vector<std::string> args = {VELKOR_SIM, "--wait-for-host", "--state-dir", dir_.path + "/state",
                                     "--link", "unix:" + dir_.path + "/link.sock",
                                     "--board", "unix:" + board_path()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(log, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(log);
    ASSERT_TRUE(wait_for([&] { return access(board_path().c_str(), F_OK) == 0; })) << "no board socket";
  }

  std::string board_path() const { return dir_.path + "/board.sock"; }

  // The device's tick count, from board control `clock`.
  uint64_t device_tick() const {
    std::string reply = board(board_path(), "clock");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(reply, m, std::regex("tick ([0-9]+)\n"))) << reply;
    return m.empty() ? 0 : std::stoull(m[1]);
  }
  std::string log() const { return read_file(dir_.path + "/sim.log"); }

  // Polls `done` for up to 20 s.
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir dir_;
  pid_t pid_ = -1;
};

using LightsOverLink = OwnSim;
using HeldAtPowerOn = OwnSim;

// Without --keep the command ends once its records are on their way; the
// device still takes them after the host has gone (until its link fails).
TEST_F(LightsOverLink, RecordsReachTheDeviceWhenTheCommandEndsAtOnce) {
  start_sim();
  ToolRun r = run_program(VELKOR_HOST, {"--link", "unix:" + dir_.path + "/link.sock", "lights", "fade", "00ff80",
                                        "--brightness", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent: fade #00ff80 at 30 %\n");
  const std::string preset_line = "[D][StatusLights] \x1b[0mPreset 2, colour r=0 g=255 b=128\r\n";
  ASSERT_TRUE(wait_for([&] { return log().find(preset_line) != std::string::npos; })) << log();
  std::string l = log();
  size_t brightness = l.find("[D][StatusLights] \x1b[0mBrightness 30 %\r\n");
  ASSERT_NE(brightness, std::string::npos) << l;
  EXPECT_LT(brightness, l.find(preset_line));
  // The fade shows green and half as much blue, never red.
  std::vector<Levels> h = parse_history(board(board_path(), "led-history"));
  bool green = false;
  for (const Levels& lv : h) {
    EXPECT_EQ(lv.red, 0u);
    green = green || lv.green > 0;
  }
  EXPECT_TRUE(green) << board(board_path(), "led-history");
}

// A host that connects (asserting CTS, which powers the device on) and then
// never answers the handshake: the link never comes up, so the device stays
// in update mode.
TEST_F(HeldAtPowerOn, StartHeldShowsTheUpdateWarningThenHoldsTheDeviceInRed) {
  start_sim();
  EXPECT_EQ(board(board_path(), "press start"), "ok\n");
  auto parsed = velkor::host::parse_endpoint("unix:" + dir_.path + "/link.sock");
  ASSERT_TRUE(parsed.endpoint);
  velkor::host::Connection host;
  ASSERT_TRUE(wait_for([&] {
    host = velkor::host::connect_endpoint(*parsed.endpoint);
    return host.socket.valid();
  })) << host.error;
  ASSERT_TRUE(wait_for([&] { return log().find("waiting for the host link") != std::string::npos; })) << log();
  std::string l = log();
  EXPECT_NE(l.find("[I][StartupDfuHook] \x1b[0mStart/Pause held at power-on, hold 3 s for firmware update mode\r\n"),
            std::string::npos) << l;
  EXPECT_NE(l.find("[I][StartupDfuHook] \x1b[0mFirmware update mode: waiting for the host link\r\n"), std::string::npos);
  // The warning blinked orange (255, 165, 0) before the red.
  std::vector<Levels> h = parse_history(board(board_path(), "led-history"));
  const Levels orange{59999, counts(165, 1.0f), 0};
  EXPECT_NE(std::find(h.begin(), h.end(), orange), h.end());
  ASSERT_TRUE(wait_for([&] { return parse_leds(board(board_path(), "leds")) == Levels{59999, 0, 0}; }))
      << board(board_path(), "leds");
  // Letting go no longer matters: the device stays held in red. The check
  // waits until the firmware has run well past the button's debounce in its
  // own time (the tick count only moves as the firmware runs).
  uint64_t released_at = device_tick();
  EXPECT_EQ(board(board_path(), "release start"), "ok\n");
  ASSERT_TRUE(wait_for([&] { return device_tick() >= released_at + 500; })) << board(board_path(), "clock");
  EXPECT_EQ(parse_leds(board(board_path(), "leds")), (Levels{59999, 0, 0}));
  EXPECT_EQ(log().find("Firmware update mode left"), std::string::npos);
}

}  // namespace
