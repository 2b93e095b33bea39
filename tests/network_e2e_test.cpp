// The data path end to end with the Linux kernel as the peer on the air
// (the simulator's namespace and TAP): after the client-up hook joined and
// brought the interface up, the firmware's link-local address (EUI-64 of the
// station MAC) answers neighbour discovery and ping -6; IPv4 and ARP from
// Linux go the host's way (counted drops here, no channel is open) and never
// to lwIP; no IPv6 frame goes the host's way. With the air's TAP in a bridge
// that snoops multicast, the firmware's MLD report for its solicited-node
// group is listed; a router advertisement gives it a global address that
// answers; replies that lwIP builds as chains of buffers (IPv6 fragments)
// arrive whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "lwip/ip6_addr.h"
#include "lwip/tcpip.h"
#include "lwip/tcp.h"
#include "netstat.h"
#include "network.h"
#include "omek_string.h"
#include "omek_thread.h"
#include "nwp_sim.h"
#include "omek_kernel.h"
#include "sl_nwp.h"
#include "wifi_net.h"

using velkor::testing::CoreTest;

namespace {

WifiNet net;

// Runs a shell command inside the air's namespace; its exit status.
int in_air(const std::string& command) {
  std::string line = "nsenter --net=" + sim::nwp::air_netns_path() + " sh -c '" + command + "' >/dev/null 2>&1";
  return system(line.c_str());
}

// What a shell command inside the air's namespace prints.
std::string air_output(const std::string& command) {
  std::string line = "nsenter --net=" + sim::nwp::air_netns_path() + " sh -c '" + command + "' 2>&1";
  std::string out;
  if (FILE* f = popen(line.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    pclose(f);
  }
  return out;
}

// Sends one router advertisement for 2001:db8:1::/64 (on-link,
// autonomous) to all nodes from the air's `interface`, with the kernel's
// own ICMPv6 socket in the air's namespace.
bool send_router_advertisement(const std::string& interface) {
  bool sent = false;
  std::thread sender([&] {
    int ns = open(sim::nwp::air_netns_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    int entered = setns(ns, CLONE_NEWNET);  // this thread only
    close(ns);
    if (entered != 0) return;
    int s = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (s < 0) return;
    int hops = 255;  // neighbour discovery's rule
    unsigned index = if_nametoindex(interface.c_str());
    setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    const uint8_t advertisement[] = {
        134, 0, 0, 0, 64, 0, 0x07, 0x08,  // type, code, checksum (the kernel's), hop limit, flags, router lifetime 1800 s
        0, 0, 0, 0, 0, 0, 0, 0,           // reachable time, retransmission timer
        3, 4, 64, 0xC0,                   // prefix information: 8 octets x 4, /64, on-link + autonomous
        0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0,  // valid 86400 s, preferred 14400 s, reserved
        0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
    to.sin6_scope_id = index;
    sent = sendto(s, advertisement, sizeof advertisement, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(sizeof advertisement);
    close(s);
  });
  sender.join();
  return sent;
}

std::string link_local_of(const sl_mac_address_t& mac) {
  char text[64];
  snprintf(text, sizeof text, "FE80::%X:%X:%X:%X", (mac.octet[0] ^ 0x02) << 8 | mac.octet[1],
           mac.octet[2] << 8 | 0xff, 0xfe00 | mac.octet[3], mac.octet[4] << 8 | mac.octet[5]);
  return text;
}

class NetworkE2eTest : public CoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the air needs root for its namespace";
    char tmpl[] = "/tmp/net-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nwp::Config config;
    config.state_dir = dir_;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    ASSERT_TRUE(sim::nwp::start_air());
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

// Brings the station up as the Wi-Fi service does: NWP started through the
// init hook, the interface created, a profile stored, sl_net_up.
sl_mac_address_t bring_up() {
  network_on_system_start();
  sl_wifi_device_configuration_t device{};
  EXPECT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &device, nullptr, nullptr), SL_STATUS_OK);
  sl_mac_address_t mac{};
  EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
  wifi_net_tcpip_init(&net, &mac);
  sl_net_wifi_client_profile_t profile{};
  memcpy(profile.config.ssid.value, "velkor-lab", 10);
  profile.config.ssid.length = 10;
  EXPECT_EQ(sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0, &profile), SL_STATUS_OK);
  EXPECT_EQ(sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0), SL_STATUS_OK);
  return mac;
}

// One tick of the device's time, taking at least a millisecond of the
// host's: the Linux peers at the other end live in real time, and an idle
// device left to itself runs thousands of times faster (the peers' seconds
// would be hours of the firmware's timers).
void tick_at_host_pace() {
  usleep(1000);
  omek_delay_tick(1);
}

// Runs `work` on a host thread while the firmware keeps serving frames, its
// time kept to the host's clock.
void while_firmware_serves(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread peer([&] {
    work();
    done = true;
  });
  while (!done) tick_at_host_pace();
  peer.join();
}

// Waits, a tick at a time at the host's pace, until the station holds a
// preferred address from 2001:db8:1::/64.
bool global_address_preferred_within(unsigned ticks) {
  ip6_addr_t prefix;
  ip6addr_aton("2001:db8:1::", &prefix);
  for (unsigned t = 0; t < ticks; ++t) {
    LOCK_TCPIP_CORE();
    bool found = false;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
      const ip6_addr_t* a = netif_ip6_addr(&net.netif, i);
      found |= ip6_addr_ispreferred(netif_ip6_addr_state(&net.netif, i)) && ip6_addr_netcmp_zoneless(a, &prefix);
    }
    UNLOCK_TCPIP_CORE();
    if (found) return true;
    tick_at_host_pace();
  }
  return false;
}

// What `netstat args` prints in this thread.
std::string netstat(const char* args) {
  static std::string out;
  out.clear();
  omek_thread_set_stdout_callback([](const char* d, size_t n, void*) { out.append(d, n); }, nullptr);
  OmekString* a = omek_string_alloc_set_str(args);
  netstat_cli_command_entry(nullptr, a, nullptr);
  omek_string_free(a);
  omek_thread_stdout_flush();
  omek_thread_set_stdout_callback(nullptr, nullptr);
  return out;
}

}  // namespace

TEST_F(NetworkE2eTest, LinkLocalAnswersLinuxAndTrafficSplitsByProtocol) {
  run_in_thread("WifiSrv", [this] {
    sl_mac_address_t mac = bring_up();
    std::string address = link_local_of(mac);
    EXPECT_NE(log_.find("IPv6 link-local addr: " + address), std::string::npos) << log_;
    EXPECT_NE(log_.find("IPv6 address is valid"), std::string::npos) << log_;
    uint32_t drops_before = net.rx_drop_count;

    std::string tap = sim::nwp::air_interface();
    int ping6 = -1;
    while_firmware_serves([&] {
      ping6 = in_air("sysctl -qw net.ipv6.conf." + tap + ".accept_dad=0; ip link set " + tap + " up; sleep 1; ping -6 -c 3 -i 0.2 -w 6 " + address + "%" + tap);
    });
    EXPECT_EQ(ping6, 0) << "ping -6 " << address;
    EXPECT_EQ(net.rx_drop_count, drops_before) << "an IPv6 frame went the host's way";

    // IPv4 from Linux: its ARP requests go to the host path (no channel is
    // open here, so each is a counted drop), never to lwIP.
    while_firmware_serves([&] {
      in_air("ip addr add 192.0.2.1/24 dev " + tap + " && ping -c 2 -W 1 192.0.2.2");
    });
    EXPECT_GT(net.rx_drop_count, drops_before) << "no ARP request reached the host path";
    EXPECT_NE(log_.find("RX: Dropped packet ("), std::string::npos);

    // netstat: the pools by name, a listener's row, the usage for a bad option.
    std::string pools = netstat("-s");
    for (const char* name : {"RAW_PCB", "UDP_PCB", "TCP_PCB", "TCP_PCB_LISTEN", "TCP_SEG", "FRAG_PBUF", "NETBUF",
                             "NETCONN", "TCPIP_MSG_API", "TCPIP_MSG_INPKT", "SYS_TIMEOUT", "ND6_QUEUE",
                             "IP6_REASSDATA", "MLD6_GROUP", "PBUF_REF/ROM", "PBUF_POOL"}) {
      EXPECT_NE(pools.find(std::string("\r\n") + name + " "), std::string::npos) << name << "\n" << pools;
    }
    EXPECT_EQ(netstat(""), "Proto  Recv-Q Send-Q Local Address          Foreign Address        State\033[0K\r\n");
    LOCK_TCPIP_CORE();
    struct tcp_pcb* bound = tcp_new_ip_type(IPADDR_TYPE_V6);
    EXPECT_EQ(tcp_bind(bound, IP6_ADDR_ANY, 5540), ERR_OK);
    bound = tcp_listen(bound);
    UNLOCK_TCPIP_CORE();
    std::string table = netstat("");
    EXPECT_NE(table.find("TCP    0      0      *:5540                 *:*                    LISTEN\033[0K\r\n"),
              std::string::npos) << table;
    std::string usage = netstat("-x");
    EXPECT_EQ(usage.rfind("Unknown argument: -x\r\nUsage: netstat [options]\r\n", 0), 0u) << usage;
    EXPECT_NE(usage.find("  -h, --help          Show this help message\r\n"), std::string::npos);
    EXPECT_EQ(sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE), SL_STATUS_OK);
  }, 4000000);
}

// Lengths from the NWP's descriptor and frames from the host that cannot be
// Ethernet frames are dropped and counted, never read past their end.
TEST_F(NetworkE2eTest, ImpossibleLengthsAreCountedDrops) {
  run_in_thread("WifiSrv", [this] {
    network_on_system_start();
    sl_mac_address_t mac = {{0x02, 0x56, 0x4b, 0x00, 0x00, 0x01}};
    wifi_net_tcpip_init(&net, &mac);
    struct Row {
      const char* label;
      uint16_t length;
    };
    const Row rows[] = {{"beyond the buffer", 2000}, {"beyond an Ethernet frame", 1515}, {"shorter than a header", 13},
                        {"empty", 0}};
    uint32_t invalid = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      auto buffer = std::make_unique<sl_wifi_buffer_t>();
      buffer->descriptor[0] = uint8_t(row.length);
      buffer->descriptor[1] = uint8_t(row.length >> 8);
      EXPECT_EQ(sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, buffer.get()), SL_STATUS_OK);
      EXPECT_EQ(net.rx_invalid_count, ++invalid);
      EXPECT_EQ(net.rx_drop_count, 0u) << "nothing went on to the host";
    }
    const uint8_t short_frame[13] = {};
    wifi_net_intercom_rx_callback(short_frame, sizeof short_frame, &net);
    EXPECT_EQ(net.tx_invalid_count, 1u);
    EXPECT_EQ(net.tx_drop_count, 0u) << "the NWP never saw it";
  });
}

TEST_F(NetworkE2eTest, MldReportRouterAdvertisementAndChainedReplies) {
  std::string tap = sim::nwp::air_interface();
  // The access point's LAN as a bridge that snoops multicast, before the
  // station joins (the report goes out as the address is created).
  ASSERT_EQ(in_air("ip link add br0 type bridge mcast_snooping 1 && sysctl -qw net.ipv6.conf.br0.accept_dad=0 && "
                   "sysctl -qw net.ipv6.conf." + tap + ".accept_dad=0 && ip link set " + tap + " master br0 && "
                   "ip link set " + tap + " up && ip link set br0 up && "
                   "ip -6 addr add 2001:db8:1::1/64 dev br0 nodad"), 0);
  run_in_thread("WifiSrv", [this, tap] {
    sl_mac_address_t mac = bring_up();
    std::string address = link_local_of(mac);
    char group[32];
    snprintf(group, sizeof group, "ff02::1:ff%02x:%x", mac.octet[3], mac.octet[4] << 8 | mac.octet[5]);
    std::string groups = air_output("bridge mdb show dev br0");
    EXPECT_NE(groups.find(std::string("port ") + tap + " grp " + group), std::string::npos) << group << "\n" << groups;

    // The global address from the advertised prefix, with the same
    // interface identifier as the link-local address.
    std::string global = "2001:db8:1:0:" + address.substr(address.find("::") + 2);
    int ping_global = -1;
    bool advertised = false;
    while_firmware_serves([&] { advertised = send_router_advertisement("br0"); });
    ASSERT_TRUE(advertised);
    // The new address answers once duplicate detection has passed (a second
    // or so of the device's time).
    ASSERT_TRUE(global_address_preferred_within(5000)) << "no preferred address from the advertised prefix";
    while_firmware_serves([&] { ping_global = in_air("ping -6 -c 3 -i 0.3 -w 15 " + global); });
    EXPECT_EQ(ping_global, 0) << "ping -6 " << global;

    // 2000 bytes of echo: the request arrives in two fragments (lwIP puts it
    // together from pool buffers), the reply leaves in two fragments, each
    // an IPv6 header buffer chained to the data it refers to.
    std::string chained;
    while_firmware_serves([&] { chained = air_output("ping -6 -c 3 -i 0.3 -w 15 -s 2000 " + address + "%br0"); });
    EXPECT_NE(chained.find("3 received"), std::string::npos) << chained;
    EXPECT_NE(chained.find("2008 bytes from"), std::string::npos) << chained;
    EXPECT_EQ(chained.find("wrong data"), std::string::npos) << chained;
    EXPECT_EQ(sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE), SL_STATUS_OK);
  }, 4000000);
}
