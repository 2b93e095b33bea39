// The host link end to end, in real time, with the simulator and the host
// as separate processes over the link socket: velkor-sim-test (velkor-sim
// with the test-only exerciser on the Debug channel) and velkor-host, or
// our own host code where a test needs a host that misbehaves. Time limits
// only keep a broken build from hanging.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "board_control.h"
#include "endpoint.h"
#include "process_run.h"
#include "sim_process.h"
#include "socket_link.h"
#include "version.h"

namespace {

using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Seconds since the link began, of every monitor line containing `what`.
std::vector<double> times_of(const std::string& out, const std::string& what) {
  std::vector<double> times;
  std::regex line("^ *([0-9]+\\.[0-9]{3})  (.*)$");
  std::smatch m;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    std::string l = out.substr(start, end - start);
    if (std::regex_match(l, m, line) && l.find(what) != std::string::npos) times.push_back(std::stod(m[1]));
    start = end + 1;
  }
  return times;
}

ToolRun spawn_monitor(const TempDir& dir, std::vector<std::string> extra,
                      const std::function<bool(const std::string&)>& until) {
  std::vector<std::string> args = {"--spawn", "--sim", VELKOR_SIM_TEST, "--sim-log", dir.path + "/sim.log"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"monitor", "--open", "Debug"});
  return run_program(VELKOR_HOST, args, until);
}

TEST(LinkEndToEnd, SynchronisesAnnouncesBothWaysAndSplitsALongPayload) {
  TempDir dir;
  ToolRun r = spawn_monitor(dir, {}, [](const std::string& out) { return out.find(" 462 bytes") != std::string::npos; });
  std::string log = read_file(dir.path + "/sim.log");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("synchronised with the device (commit " + std::string(version_get_githash(nullptr)) + ")"),
            std::string::npos) << r.err;
  // The device announced the Debug channel, then its 2500-byte greeting came
  // as two full frames and the rest, in order.
  size_t ready = r.out.find("ChannelReady Debug");
  size_t first = r.out.find("Debug          1019 bytes");
  size_t second = r.out.find("Debug          1019 bytes", first + 1);
  size_t last = r.out.find("Debug           462 bytes");
  ASSERT_NE(ready, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  ASSERT_NE(last, std::string::npos) << r.out;
  EXPECT_LT(ready, first);
  EXPECT_LT(second, last);
  EXPECT_NE(log.find("[D][IntercomMeta] \x1b[0mOTHER side ready: Debug\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[D][IntercomMeta] \x1b[0mTHIS side ready: Debug\r\n"), std::string::npos) << log;
}

TEST(LinkEndToEnd, HeartbeatEveryFiveSeconds) {
  TempDir dir;
  ToolRun r = spawn_monitor(dir, {}, [](const std::string& out) { return count(out, "Heartbeat") >= 3; });
  EXPECT_EQ(r.status, 0) << r.err;
  // The period itself is checked in virtual time (LinkTest); over the real
  // socket they keep coming, in order, each one a line of its own.
  std::vector<double> beats = times_of(r.out, "Heartbeat");
  ASSERT_GE(beats.size(), 3u) << r.out;
  EXPECT_TRUE(std::is_sorted(beats.begin(), beats.end())) << r.out;
}

// A simulator of our own for the hosts that misbehave.
class RawHost : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor::host::tool::SimSpawn spawn;
    spawn.sim_path = VELKOR_SIM_TEST;
    spawn.log_file = dir_.path + "/sim.log";
    std::string error;
    link_ = sim_.start(spawn, error, [] { return false; });
    ASSERT_TRUE(link_.valid()) << error;
  }

  std::string log() const { return read_file(dir_.path + "/sim.log"); }

  // Waits (bounded) for the simulator's log to show `text`.
  bool log_shows(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // One line on the board-control socket; returns the reply.
  std::string board(const std::string& line) {
    return velkor::testing::board(sim_.directory() + "/board.sock", line);
  }

  TempDir dir_;
  velkor::host::tool::SimProcess sim_;
  velkor::host::UniqueFd link_;
};

// The simulator stays up after the host gives up, so the device's own
// failure is waited for rather than raced against the host's exit.
TEST_F(RawHost, AHostWithAnotherCommitFailsTheHandshakeOnBothSides) {
  velkor::host::LinkEngine::Options options;
  options.control_string = "0badc0de";
  options.boot_allowance = std::chrono::milliseconds(10000);
  velkor::host::SocketLink link(std::move(link_), options, {});
  ASSERT_EQ(link.run_until([] { return false; }, std::chrono::milliseconds(20000)),
            velkor::host::SocketLink::Outcome::kFault);
  ASSERT_TRUE(link.engine().fault());
  EXPECT_EQ(link.engine().fault()->kind, velkor::host::LinkFault::Kind::kSync);
  EXPECT_EQ(link.engine().fault()->message, "Handshake failure, possible version mismatch");
  EXPECT_TRUE(log_shows("[E][Intercom] \x1b[0mFailed to sync with the other side\r\n")) << log();
  EXPECT_NE(log().find("[E][IntercomSync] \x1b[0mHandshake failure, possible version mismatch\r\n"),
            std::string::npos)
      << log();
}

TEST_F(RawHost, AHostThatDeassertsRtsDuringATransmitEndsTheLink) {
  velkor::host::LinkEngine::Options options;
  options.control_string = version_get_githash(nullptr);
  options.boot_allowance = std::chrono::milliseconds(10000);
  velkor::host::SocketLink link(std::move(link_), options, {});
  ASSERT_EQ(link.run_until([&] { return link.engine().synchronised(); }, std::chrono::milliseconds(20000)),
            velkor::host::SocketLink::Outcome::kDone);
  EXPECT_EQ(board("rts off"), "ok\n");
  // The next heartbeat cannot leave; a second later the device gives up.
  link.run_until([&] { return log().find("Other side is not responding") != std::string::npos; },
                 std::chrono::milliseconds(15000));
  std::string l = log();
  EXPECT_NE(l.find("[E][Intercom] \x1b[0mOther side is not responding\r\n"), std::string::npos) << l;
  EXPECT_NE(l.find("[E][Intercom] \x1b[0mUnrecoverable error encountered. Suspending service...\r\n"),
            std::string::npos);
}

// A host that synchronises by hand, then sends a frame whose check is wrong.
TEST_F(RawHost, ACorruptFrameEndsTheLinkWithADump) {
  const std::string control = version_get_githash(nullptr);
  int fd = link_.get();
  // The device sends character i and waits for ours.
  for (char expected : control) {
    char c = 0;
    do {
      ASSERT_EQ(read(fd, &c, 1), 1);
    } while (c != expected);
    ASSERT_EQ(write(fd, &c, 1), 1);
  }
  uint8_t frame[1024] = {4, 3, 0, 'a', 'b', 'c'};
  frame[1022] = 0x61;  // the right check is 0x8461
  frame[1023] = 0x85;
  ASSERT_EQ(write(fd, frame, sizeof frame), ssize_t(sizeof frame));
  ASSERT_TRUE(log_shows("Corrupt frame received")) << log();
  ASSERT_TRUE(log_shows("check: 0x8561")) << log();
  std::string l = log();
  EXPECT_NE(l.find("[E][Intercom] \x1b[0mCorrupt frame received\r\n"), std::string::npos);
  EXPECT_NE(l.find("chan : 4\r\nsize : 3\r\ndata : \r\n61 62 63 00 "), std::string::npos) << l;
}

}  // namespace
