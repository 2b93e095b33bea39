// velkor-host wifi against velkor-sim over the real socket, as a person
// would use them: a scan of the default world, a join of velkor-home with
// the passphrase in a file, and the Linux kernel in the simulator's air
// namespace pinging the firmware's link-local address.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "process_run.h"
#include "simulator_process.h"

using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;

namespace {

constexpr const char* kPassphrase = "velkor-home-passphrase";

TEST(WifiEndToEnd, ScanShowsTheDefaultWorldsAccessPoints) {
  auto run = run_program(VELKOR_HOST, {"--spawn", "wifi", "scan"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("SSID"), std::string::npos);
  EXPECT_TRUE(std::regex_search(run.out, std::regex("velkor-lab +open +-42 dBm")));
  EXPECT_TRUE(std::regex_search(run.out, std::regex("velkor-home +wpa2 +-51 dBm")));
  EXPECT_TRUE(std::regex_search(run.out, std::regex("neighbour-07 +unsupported")));
  size_t lines = std::count(run.out.begin(), run.out.end(), '\n');
  EXPECT_EQ(lines, 1u + 28u) << run.out;
}

using Simulator = velkor::testing::SimulatorProcess;

// The device serves one host session per power-on (the link handshake runs
// once), so each session has a simulator of its own.
TEST(WifiEndToEnd, ConnectWithAPassphraseFileAndPingTheLinkLocalAddress) {
  TempDir refused_dir;
  std::string wrong = refused_dir.path + "/wrong";
  std::ofstream(wrong) << "not-the-passphrase\n";
  velkor::testing::ToolRun refused;
  std::string refused_log;
  {
    Simulator sim(refused_dir.path);
    refused = run_program(VELKOR_HOST, {"--link", sim.link(), "wifi", "connect", "velkor-home", "--passphrase-file", wrong});
    refused_log = sim.log();
  }
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("not connected to velkor-home: authentication failed"), std::string::npos) << refused.out;

  TempDir dir;
  Simulator sim(dir.path);

  std::string file = dir.path + "/passphrase";
  std::ofstream(file) << kPassphrase << "\n";
  auto run = run_program(VELKOR_HOST, {"--link", sim.link(), "wifi", "connect", "velkor-home", "--passphrase-file", file});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("connected to velkor-home"), std::string::npos);

  std::smatch address;
  std::string err = sim.err(), log = sim.out();
  // The host's reset powers the device up again, and the air with it: the
  // namespace named last is the live one.
  std::string netns;
  std::regex named("nsenter --net=([^) ]+)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), named); it != std::sregex_iterator(); ++it)
    netns = (*it)[1].str();
  ASSERT_FALSE(netns.empty()) << err;
  ASSERT_TRUE(std::regex_search(log, address, std::regex("IPv6 link-local addr: ([0-9A-Fa-f:]+)"))) << log;
  auto ping = run_program("/usr/bin/nsenter", {"--net=" + netns, "ping", "-6", "-c", "2", "-W", "2",
                                               address[1].str() + "%velkor0"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_NE(ping.out.find("2 received"), std::string::npos) << ping.out;

  for (const std::string& text : {sim.log(), refused_log, run.out, run.err, refused.out, refused.err}) {
    EXPECT_EQ(text.find(kPassphrase), std::string::npos);
    EXPECT_EQ(text.find("not-the-passphrase"), std::string::npos);
  }
}

}  // namespace
