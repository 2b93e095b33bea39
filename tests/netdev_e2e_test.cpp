// The whole device between two Linux network stacks: velkor-sim's air (its
// namespace and TAP, the access point's LAN) on one side, velkor-host netdev
// (a TAP in a private namespace of its own, the host's side of channel 2) on
// the other. IPv4 ping and a TCP transfer each way (iperf3) cross the
// firmware; large pings make the device split host-bound frames over two link
// frames, which netdev puts together again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "process_run.h"

using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;

namespace {

using namespace std::chrono_literals;

// Generous bounds for outcomes that come on their own (a loaded machine, the
// ILP32 build under qemu); nothing here measures time.
constexpr auto kStartBound = 240s;

// Starts `argv` with standard output and error in files of `dir`, in a new
// network namespace when `own_netns`.
pid_t start(const std::string& dir, const std::string& name, std::vector<std::string> argv, bool own_netns) {
  pid_t pid = fork();
  if (pid == 0) {
    if (own_netns && unshare(CLONE_NEWNET) != 0) _exit(126);
    freopen((dir + "/" + name + ".out").c_str(), "w", stdout);
    freopen((dir + "/" + name + ".err").c_str(), "w", stderr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits until `ready()` or the process ends; false when it ended (status in
// *status) or the bound passed.
bool wait_for(pid_t pid, const std::function<bool()>& ready, int* status) {
  const auto give_up = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < give_up) {
    if (ready()) return true;
    if (waitpid(pid, status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs `command` (a shell line) in the network namespace at `netns`.
velkor::testing::ToolRun in_netns(const std::string& netns, const std::string& command) {
  return run_program("/usr/bin/nsenter", {"--net=" + netns, "sh", "-c", command});
}

class NetdevEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the air and the interface need root for their namespaces";
    sim_ = start(dir_.path, "sim", {VELKOR_SIM, "--state-dir", dir_.path + "/state", "--wait-for-host"}, false);
    int status = 0;
    ASSERT_TRUE(wait_for(sim_, [&] { return access((dir_.path + "/state/link.sock").c_str(), F_OK) == 0; }, &status))
        << read_file(dir_.path + "/sim.err");
  }
  void TearDown() override {
    for (pid_t pid : {netdev_, sim_})
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
  }

  // Starts netdev in a namespace of its own, joined to velkor-lab; true once
  // its interface is up.
  bool start_netdev() {
    netdev_ = start(dir_.path, "netdev",
                    {VELKOR_HOST, "--link", "unix:" + dir_.path + "/state/link.sock", "netdev", "--join", "velkor-lab"},
                    true);
    int status = 0;
    bool up = wait_for(netdev_, [&] { return netdev_out().find("velkor-wl0 up: mac ") != std::string::npos; }, &status);
    if (!up) netdev_ = -1;
    return up;
  }
  // Ends netdev as Ctrl+C does; its exit status.
  int stop_netdev() {
    kill(netdev_, SIGINT);
    int status = 0;
    waitpid(netdev_, &status, 0);
    netdev_ = -1;
    return exit_status(status);
  }

  std::string netdev_out() const { return read_file(dir_.path + "/netdev.out"); }
  std::string netdev_err() const { return read_file(dir_.path + "/netdev.err"); }
  std::string host_netns() const { return "/proc/" + std::to_string(netdev_) + "/ns/net"; }
  // The live air: the host's reset powers the device up again, and the air
  // with it, so the namespace named last is the one.
  std::string air_netns() const {
    std::string err = read_file(dir_.path + "/sim.err"), netns;
    std::regex named("nsenter --net=([^) ]+)");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), named); it != std::sregex_iterator(); ++it)
      netns = (*it)[1].str();
    return netns;
  }

  TempDir dir_;
  pid_t sim_ = -1;
  pid_t netdev_ = -1;
};

TEST_F(NetdevEndToEnd, PingAndTcpEachWayBetweenTheHostAndTheAir) {
  ASSERT_TRUE(start_netdev()) << netdev_out() << netdev_err();
  EXPECT_NE(netdev_out().find("connected to velkor-lab"), std::string::npos);
  std::string air = air_netns(), host = host_netns();
  ASSERT_FALSE(air.empty());

  auto setup_host = in_netns(host, "ip addr add 192.0.2.2/24 dev velkor-wl0 && ip link set lo up && "
                                   "ip -o -6 addr show dev velkor-wl0 && ip -o link show dev velkor-wl0");
  ASSERT_EQ(setup_host.status, 0) << setup_host.err;
  EXPECT_EQ(setup_host.out.find("inet6"), std::string::npos) << "IPv6 off: " << setup_host.out;
  EXPECT_NE(setup_host.out.find(" mtu 1005 "), std::string::npos) << setup_host.out;
  std::smatch mac;
  std::string announced = netdev_out();
  ASSERT_TRUE(std::regex_search(announced, mac, std::regex("velkor-wl0 up: mac ([0-9a-f:]{17})")));
  EXPECT_NE(setup_host.out.find("link/ether " + mac[1].str()), std::string::npos) << "the station's MAC";
  auto setup_air = in_netns(air, "ip addr add 192.0.2.1/24 dev velkor0 && ip link set velkor0 up && ip link set lo up");
  ASSERT_EQ(setup_air.status, 0) << setup_air.err;

  // Small pings, then pings whose answers are longer than one link frame
  // (the host's requests leave in two fragments that each fit one).
  auto ping = in_netns(host, "ping -c 3 -i 0.3 -W 5 192.0.2.1 && ping -c 3 -i 0.3 -W 5 -s 1400 192.0.2.1");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_NE(ping.out.find("1408 bytes from 192.0.2.1"), std::string::npos) << ping.out;

  // TCP each way: the host sends, then the air sends (-R).
  std::string pidfile = dir_.path + "/iperf-server.pid";
  auto server = in_netns(air, "iperf3 -s -D -p 5201 -I " + pidfile + " --logfile " + dir_.path + "/iperf-server.log");
  ASSERT_EQ(server.status, 0) << server.err;
  for (const char* direction : {"", " -R"}) {
    SCOPED_TRACE(*direction ? "air to host" : "host to air");
    velkor::testing::ToolRun client;
    for (int attempt = 0; attempt < 50; attempt++) {  // until the server listens
      client = in_netns(host, std::string("iperf3 -c 192.0.2.1 -p 5201 -n 300K --connect-timeout 10000") + direction);
      if (client.out.find("Connection refused") == std::string::npos &&
          client.err.find("Connection refused") == std::string::npos)
        break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_NE(client.out.find("iperf Done."), std::string::npos) << client.out;
  }
  in_netns(air, "kill $(cat " + pidfile + ")");

  EXPECT_EQ(stop_netdev(), 0) << netdev_err();
  std::string out = netdev_out();
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(out, counts, std::regex("velkor-wl0 removed: (\\d+) frames to the device \\((\\d+) too "
                                                         "long or short\\), (\\d+) from the device \\((\\d+) not put "
                                                         "together, (\\d+) not taken by the interface\\)")))
      << out;
  EXPECT_GT(std::stoull(counts[1]), 300u);
  EXPECT_EQ(counts[2], "0");
  EXPECT_GT(std::stoull(counts[3]), 300u);
  EXPECT_EQ(counts[4], "0");
  EXPECT_EQ(counts[5], "0");
}

// Without the right to create an interface (a user namespace of its own,
// with no one mapped), netdev says so in one line before it starts anything.
TEST(NetdevCommand, NoRightToCreateAnInterfaceIsOneLine) {
  if (run_program("/usr/bin/unshare", {"--user", "/bin/true"}).status != 0)
    GTEST_SKIP() << "no user namespaces here";
  auto run = run_program("/usr/bin/unshare", {"--user", VELKOR_HOST, "--link", "unix:/nonexistent/link.sock", "netdev"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("velkor-host netdev: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("CAP_NET_ADMIN"), std::string::npos) << run.err;
}

TEST(NetdevCommand, HelpAndBadOptions) {
  auto help = run_program(VELKOR_HOST, {"netdev", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: velkor-host [global options] netdev [--name IFACE]", 0), 0u) << help.out;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"netdev", "--name", "much-too-long-a-name"},
                                             {"netdev", "--security", "wpa2"},
                                             {"netdev", "--bogus"}}) {
    std::vector<std::string> all = {"--link", "unix:/nonexistent/link.sock"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = run_program(VELKOR_HOST, all);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_NE(run.err.find("velkor-host netdev --help tells the usage"), std::string::npos) << run.err;
  }
}

}  // namespace
