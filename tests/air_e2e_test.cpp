// Two velkor-sim processes at once: each has its own network namespace with
// its own TAP, and a frame on one simulator's air is never heard on the
// other's; the host's own namespace has no TAP of ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One simulator, started and ended by its pid.
class Sim {
 public:
  Sim() {
    char tmpl[] = "/tmp/air-e2e-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      int err = open((dir_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      execl(VELKOR_SIM, VELKOR_SIM, "--state-dir", dir_.c_str(), "--run-for", "60000", nullptr);
      _exit(127);
    }
  }
  ~Sim() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    (void)system(("rm -rf " + dir_ + " " + dir_ + ".err").c_str());
  }

  // The namespace path the simulator wrote, once its air is up.
  std::string netns() {
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(dir_ + "/air.netns");
      std::string path;
      if (std::getline(in, path) && !path.empty()) return path;
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "no air after 30 s";
    return "";
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A packet socket on velkor0 inside `netns`, made on a thread of its own so
// the test's thread stays in the host's namespace.
int packet_socket_in(const std::string& netns) {
  int fd = -1;
  std::thread([&] {
    int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = int(if_nametoindex("velkor0"));
    if (addr.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

const std::string kMark = "only on the first simulator's air";

// Whether `fd` sees a frame carrying the mark within `ms`.
bool hears_mark(int fd, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 && std::string(buf, size_t(n)).find(kMark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(AirE2e, TwoSimulatorsHaveTheirOwnAirs) {
  if (geteuid() != 0) GTEST_SKIP() << "the air needs root for its namespace";
  Sim first, second;
  std::string a = first.netns(), b = second.netns();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  struct stat sa {}, sb {}, self {};
  ASSERT_EQ(stat(a.c_str(), &sa), 0);
  ASSERT_EQ(stat(b.c_str(), &sb), 0);
  ASSERT_EQ(stat("/proc/self/ns/net", &self), 0);
  EXPECT_NE(sa.st_ino, sb.st_ino) << "two namespaces";
  EXPECT_NE(sa.st_ino, self.st_ino) << "not the host's";
  EXPECT_EQ(if_nametoindex("velkor0"), 0u) << "no TAP of ours in the host's namespace";

  int on_a = packet_socket_in(a), on_b = packet_socket_in(b), also_a = packet_socket_in(a);
  ASSERT_GE(on_a, 0);
  ASSERT_GE(on_b, 0);
  ASSERT_GE(also_a, 0);
  std::string f(6, '\xff');
  f += std::string("\x02\x56\x4c\xff\x00\x01", 6) + "\x88\xb5" + kMark;
  ASSERT_EQ(send(on_a, f.data(), f.size(), 0), ssize_t(f.size()));
  EXPECT_TRUE(hears_mark(also_a, 2000)) << "the first air carries it";
  EXPECT_FALSE(hears_mark(on_b, 500)) << "the second air never does";
  close(on_a);
  close(on_b);
  close(also_a);
}
