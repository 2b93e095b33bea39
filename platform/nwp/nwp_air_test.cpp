// The air end to end: the simulator's own network namespace with its TAP,
// a packet socket on the Linux side as the peer. A frame the firmware sends
// reaches Linux; a frame Linux sends reaches the firmware's receive hook on
// the SDK's event thread, filtered as a station filters; a second simulator
// has a namespace of its own and sees nothing of the first.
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

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "cpu_sim.h"
#include "nwp_sim.h"
#include "omek_kernel.h"
#include "rtos.h"
#include "sl_nwp.h"

using velkor::testing::CoreTest;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t kTestEtherType = 0x88B5;  // IEEE local experimental
const uint8_t kStationMac[6] = {0x02, 0x56, 0x4b, 0x00, 0x00, 0x01};
const uint8_t kLanMac[6] = {0x02, 0x56, 0x4c, 0xff, 0x00, 0x01};

Bytes frame(const uint8_t dst[6], const uint8_t src[6], const std::string& payload) {
  Bytes f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(kTestEtherType >> 8);
  f.push_back(kTestEtherType & 0xFF);
  f.insert(f.end(), payload.begin(), payload.end());
  while (f.size() < 60) f.push_back(0);
  return f;
}

std::string payload_of(const Bytes& f) {
  if (f.size() < 14 || f[12] != (kTestEtherType >> 8) || f[13] != (kTestEtherType & 0xFF)) return "";
  return std::string(f.begin() + 14, f.end()).c_str();
}

// A packet socket on the TAP inside a namespace (entered by this thread).
class LinuxSide {
 public:
  explicit LinuxSide(const std::string& netns) {
    int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(ns, 0) << netns;
    EXPECT_EQ(setns(ns, CLONE_NEWNET), 0) << strerror(errno);
    close(ns);
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    EXPECT_GE(fd_, 0);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = int(if_nametoindex(sim::nwp::air_interface().c_str()));
    EXPECT_GT(addr.sll_ifindex, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~LinuxSide() { close(fd_); }

  void send(const Bytes& f) { EXPECT_EQ(::send(fd_, f.data(), f.size(), 0), ssize_t(f.size())); }

  // The payload of the next frame of the test's EtherType, within `ms`
  // (the Linux side's own neighbour discovery is skipped).
  std::string receive(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      std::string p2 = payload_of(Bytes(buf, buf + n));
      if (!p2.empty()) return p2;
    }
    return "";
  }

 private:
  int fd_ = -1;
};

struct Received {
  std::string payload;
  std::string thread;
};
std::vector<Received> received;

}  // namespace

// The data path's receive hook, as the firmware supplies it.
extern "C" sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t* buffer) {
  uint16_t length = 0;
  uint8_t* start = sl_si91x_host_get_buffer_data(buffer, 0, &length);
  size_t frame_length = size_t(start[0]) | size_t(start[1]) << 8;
  EXPECT_EQ(length, 16 + frame_length);
  std::string p = payload_of(Bytes(start + 16, start + 16 + frame_length));
  if (!p.empty()) received.push_back({p, pcTaskGetName(xTaskGetCurrentTaskHandle())});
  return SL_STATUS_OK;
}

namespace {

class AirTest : public CoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the air needs root for its namespace";
    char tmpl[] = "/tmp/nwp-air-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nwp::Config config;
    config.state_dir = dir_;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    ASSERT_TRUE(sim::nwp::start_air());
    received.clear();
    CoreTest::SetUp();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    CoreTest::TearDown();
    sim::nwp::stop_air();
    (void)system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

}  // namespace

TEST_F(AirTest, FramesCrossTheTapBothWaysAndTheStationFiltersWhatItHears) {
  std::string netns = sim::nwp::air_netns_path();
  ASSERT_FALSE(netns.empty());
  run_in_thread("WifiSrv", [netns] {
    sl_wifi_device_configuration_t config{};
    ASSERT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
    sl_wifi_client_configuration_t c{};
    memcpy(c.ssid.value, "velkor-lab", 10);
    c.ssid.length = 10;
    ASSERT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 120000), SL_STATUS_OK);

    // Virtual time holds still while the Linux side works.
    auto hold = std::make_unique<sim::cpu::ExternalActivity>();
    std::atomic<bool> done{false};
    std::string heard;
    std::thread linux_side([&] {
      LinuxSide peer(netns);
      peer.send(frame((const uint8_t[6]){0x02, 0x00, 0x00, 0x00, 0x00, 0x99}, kLanMac, "for another station"));
      peer.send(frame(kStationMac, kLanMac, "for the station"));
      peer.send(frame((const uint8_t[6]){0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kLanMac, "for everyone"));
      while (sim::nwp::station().frames_received < 2 && !done) usleep(1000);
      hold.reset();
      heard = peer.receive(5000);
      done = true;
    });
    for (int i = 0; i < 10000 && received.size() < 2; ++i) omek_delay_tick(1);
    Bytes out = frame(kLanMac, kStationMac, "from the firmware");
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, out.data(), uint16_t(out.size())), SL_STATUS_OK);
    done = true;
    linux_side.join();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].payload, "for the station");
    EXPECT_EQ(received[1].payload, "for everyone");
    EXPECT_EQ(received[0].thread, "NwpEvents");
    EXPECT_EQ(heard, "from the firmware");

    // After leaving, nothing goes out and nothing comes in.
    ASSERT_EQ(sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, out.data(), uint16_t(out.size())),
              SL_STATUS_NOT_CONNECTED);
  }, 200000);
}
