#include "netdev.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "commands.h"
#include "frame_assembler.h"
#include "wifi.h"

namespace velkor::host::tool {

using std::chrono::milliseconds;

const char* const kNetdevUsage =
    "usage: velkor-host [global options] netdev [--name IFACE]\n"
    "                   [--join SSID [--security MODE]\n"
    "                    [--passphrase-file F | --passphrase-stdin]]\n"
    "\n"
    "Bridges the device's Ethernet channel (2) to a TAP interface on this\n"
    "machine: the interface carries the station's MAC address, an MTU of 1005\n"
    "(so every frame to the device fits one link frame) and no IPv6 (the\n"
    "device's own IPv6 stack answers for that MAC address). IPv4, ARP and\n"
    "every other frame the device receives from its network arrive here;\n"
    "whatever this machine sends on the interface goes out through the\n"
    "device's station. Configure the interface with ip(8) as any other.\n"
    "Runs until SIGINT (Ctrl+C) or SIGTERM, then removes the interface and\n"
    "prints what it carried. Needs the right to create interfaces\n"
    "(CAP_NET_ADMIN in the network namespace, e.g. root or unshare -rn).\n"
    "\n"
    "Each session starts the device afresh, so the station joins here:\n"
    "  --join SSID            join this network once the link is up; the exit\n"
    "                         status is 1 when the join fails\n"
    "  --security MODE        as for wifi connect (default: wpa2 with a\n"
    "                         passphrase, else open)\n"
    "  --passphrase-file F    the passphrase is the first line of F\n"
    "  --passphrase-stdin     the passphrase is the first line of the input\n"
    "options:\n"
    "  --name IFACE           the interface's name (default velkor-wl0)\n"
    "  --help                 show this text\n";

// ------------------------------------------------------------- interface

namespace {

const char* const kDefaultName = "velkor-wl0";
constexpr milliseconds kChannelWait{20000};
constexpr milliseconds kAnswerWait{20000};
constexpr milliseconds kJoinWait{400000};  // three joins of up to 120 s each

struct NetdevOptions {
  std::string name = kDefaultName;
  std::optional<std::string> ssid;
  std::optional<uint8_t> security;
  std::optional<std::string> passphrase_file;
  bool passphrase_stdin = false;
};

bool valid_interface_name(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F && c != '/' && c != ':'; });
}

// The TAP interface: created down, configured, then brought up. Closing the
// descriptor removes it.
class TapInterface {
 public:
  // Creates the interface; an empty result with `error` set on failure.
  static std::optional<TapInterface> create(const std::string& name, std::string* error) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      *error = "cannot open /dev/net/tun: " + std::string(strerror(errno));
      return std::nullopt;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
      int e = errno;
      if (e == EPERM || e == EACCES)
        *error = "no right to create the interface " + name + " (needs CAP_NET_ADMIN: run as root or in unshare -rn)";
      else if (e == EBUSY || e == EEXIST)
        *error = "an interface named " + name + " exists already (--name chooses another)";
      else
        *error = "cannot create the interface " + name + ": " + strerror(e);
      return std::nullopt;
    }
    UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) {
      *error = "socket: " + std::string(strerror(errno));
      return std::nullopt;
    }
    return TapInterface(std::move(fd), std::move(control), ifr.ifr_name);
  }

  // Station MAC, MTU, IPv6 off, up.
  bool configure(const uint8_t mac[6], std::string* error) {
    ifreq ifr = request();
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    if (ioctl(control_.get(), SIOCSIFHWADDR, &ifr) != 0) return fail("SIOCSIFHWADDR", error);
    // The device's link-local address is the EUI-64 of this MAC: ours would
    // collide with it. (An MTU below IPv6's 1280 takes IPv6 off the
    // interface as well; this says so first.) A kernel without IPv6 has no
    // such file.
    std::string knob = "/proc/sys/net/ipv6/conf/" + name_ + "/disable_ipv6";
    if (::access(knob.c_str(), F_OK) == 0) {
      std::ofstream out(knob);
      out << "1\n";
      out.flush();
      if (!out) {
        *error = "cannot turn IPv6 off on " + name_ + " (" + knob + ")";
        return false;
      }
    }
    ifr = request();
    ifr.ifr_mtu = int(kNetdevMtu);
    if (ioctl(control_.get(), SIOCSIFMTU, &ifr) != 0) return fail("SIOCSIFMTU", error);
    ifr = request();
    if (ioctl(control_.get(), SIOCGIFFLAGS, &ifr) != 0) return fail("SIOCGIFFLAGS", error);
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (ioctl(control_.get(), SIOCSIFFLAGS, &ifr) != 0) return fail("SIOCSIFFLAGS", error);
    return true;
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  TapInterface(UniqueFd fd, UniqueFd control, std::string name)
      : fd_(std::move(fd)), control_(std::move(control)), name_(std::move(name)) {}

  ifreq request() const {
    ifreq ifr{};
    strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    return ifr;
  }
  bool fail(const char* what, std::string* error) const {
    *error = std::string(what) + " " + name_ + ": " + strerror(errno);
    return false;
  }

  UniqueFd fd_;
  UniqueFd control_;
  std::string name_;
};

// Moves frames from the interface onto the link on the link's own loop (no
// thread of its own): the interface is watched while the link has room, and
// each wake reads what is there, a few frames at a time. A frame that finds
// the link full is held and the watch dropped until the link has room again;
// meanwhile the kernel's queue for the interface holds or drops.
class TapBridge {
 public:
  TapBridge(int tap_fd, HostLink& link) : tap_fd_(tap_fd), link_(link), buffer_(65536) {}
  ~TapBridge() { link_.watch(-1, nullptr); }
  TapBridge(const TapBridge&) = delete;
  TapBridge& operator=(const TapBridge&) = delete;

  // Sends the held frame if the link has room for it now, and watches the
  // interface exactly while no frame is held.
  void step() {
    if (held_ && send(*held_)) held_.reset();
    bool watch = !held_ && error_.empty();
    if (watch == watching_) return;
    watching_ = watch;
    if (watch)
      link_.watch(tap_fd_, [this] { read_frames(); });
    else
      link_.watch(-1, nullptr);
  }
  // step() has something to do: a frame was held while the interface was
  // watched, the held frame fits now, or reading failed.
  bool wants_step() const {
    if (!error_.empty()) return true;
    if (!held_) return false;
    return watching_ || held_->size() <= link_.engine().send_space();
  }
  const std::string& error() const { return error_; }
  uint64_t sent() const { return sent_; }
  uint64_t refused() const { return refused_; }

 private:
  static constexpr int kFramesPerWake = 16;

  bool send(std::span<const uint8_t> frame) {
    LinkPort& engine = link_.engine();
    if (frame.size() > engine.send_space() || !engine.send(Channel::kWifiData, frame)) return false;
    sent_++;
    return true;
  }

  // Runs between the link's steps while the interface is readable.
  void read_frames() {
    for (int i = 0; i < kFramesPerWake && !held_ && error_.empty(); ++i) {
      ssize_t n = ::read(tap_fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        error_ = std::string("reading the interface: ") + strerror(errno);
        return;
      }
      // The MTU keeps frames within one link frame; a frame outside
      // (shorter than a header, or longer) cannot travel.
      if (size_t(n) < FrameAssembler::kEthernetHeader || size_t(n) > FrameAssembler::kPiece) {
        refused_++;
        continue;
      }
      std::span<const uint8_t> frame(buffer_.data(), size_t(n));
      if (!send(frame)) held_.emplace(frame.begin(), frame.end());
    }
  }

  int tap_fd_;
  HostLink& link_;
  std::vector<uint8_t> buffer_;
  std::optional<std::vector<uint8_t>> held_;  // read, waiting for room on the link
  bool watching_ = false;
  std::string error_;
  uint64_t sent_ = 0;
  uint64_t refused_ = 0;
};

// The passphrase's bytes, wiped when they go.
struct Secret {
  std::string text;
  ~Secret() {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); i++) p[i] = 0;
  }
};

struct NetdevParse {
  std::optional<NetdevOptions> options;
  int status = 0;  // when there are no options: 0 (help shown) or 2
};

NetdevParse parse_netdev_options(std::span<const std::string> args) {
  NetdevOptions o;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    if (arg == "--help" || arg == "-h") {
      fputs(kNetdevUsage, stdout);
      return {};
    } else if (arg == "--name" && has_value) {
      o.name = args[++i];
      if (!valid_interface_name(o.name))
        return {std::nullopt, command_usage_error("netdev", "an interface name has 1 to 15 printable characters, no '/' or ':'")};
    } else if (arg == "--join" && has_value) {
      o.ssid = args[++i];
      if (o.ssid->empty() || o.ssid->size() > WIFI_SSID_MAX)
        return {std::nullopt, command_usage_error("netdev", "an SSID has 1 to 32 characters")};
    } else if (arg == "--security" && has_value) {
      uint8_t mode;
      if (!wifi_security_from_text(args[++i], &mode))
        return {std::nullopt, command_usage_error("netdev", "unknown security '" + args[i] + "'")};
      o.security = mode;
    } else if (arg == "--passphrase-file" && has_value) {
      o.passphrase_file = args[++i];
    } else if (arg == "--passphrase-stdin") {
      o.passphrase_stdin = true;
    } else {
      return {std::nullopt, command_usage_error("netdev", "unexpected '" + arg + "'")};
    }
  }
  if (o.passphrase_file && o.passphrase_stdin)
    return {std::nullopt, command_usage_error("netdev", "one of --passphrase-file and --passphrase-stdin")};
  if (!o.ssid && (o.security || o.passphrase_file || o.passphrase_stdin))
    return {std::nullopt, command_usage_error("netdev", "--security and the passphrase go with --join")};
  return {o};
}

bool read_passphrase(const NetdevOptions& o, Secret* out, std::string* error) {
  if (o.passphrase_file) {
    std::ifstream in(*o.passphrase_file, std::ios::binary);
    if (!in) {
      *error = "cannot read the passphrase file " + *o.passphrase_file;
      return false;
    }
    std::getline(in, out->text);
  } else if (o.passphrase_stdin) {
    std::getline(std::cin, out->text);
  }
  if (!out->text.empty() && out->text.back() == '\r') out->text.pop_back();
  if (out->text.size() > WIFI_PASSPHRASE_FIELD_SIZE) {
    *error = "the passphrase is longer than 64 characters";
    return false;
  }
  return true;
}

void wipe(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; i++) p[i] = 0;
}

std::string mac_text(const uint8_t* mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// What the bridge has carried, printed at the end.
struct Counters {
  uint64_t to_interface = 0;       // frames written to the interface
  uint64_t interface_refused = 0;  // frames the interface did not take
};

}  // namespace

int netdev_main(Session& session, std::span<const std::string> args) {
  NetdevParse parsed = parse_netdev_options(args);
  if (!parsed.options) return parsed.status;
  const NetdevOptions& options = *parsed.options;
  Secret passphrase;
  std::string error;
  if (options.ssid && !read_passphrase(options, &passphrase, &error)) return command_usage_error("netdev", error);

  // The interface first: without the right to create it there is nothing
  // to start the device for.
  std::optional<TapInterface> tap = TapInterface::create(options.name, &error);
  if (!tap) {
    fprintf(stderr, "velkor-host netdev: %s\n", error.c_str());
    return 1;
  }

  FrameAssembler assembler;
  Counters counters;
  bool bridging = false;
  std::optional<WifiResponse> answer;
  uint8_t awaited = 0xFF;
  LinkEngine::Handlers handlers;
  handlers.receive = [&](Channel channel, std::span<const uint8_t> payload) {
    if (channel == Channel::kWifiData) {
      std::optional<std::span<const uint8_t>> frame = assembler.add(payload);
      if (!frame || !bridging) return;
      ssize_t n = ::write(tap->fd(), frame->data(), frame->size());
      if (n == ssize_t(frame->size()))
        counters.to_interface++;
      else
        counters.interface_refused++;
    } else if (channel == Channel::kWifiControl && payload.size() == sizeof(WifiResponse)) {
      WifiResponse r;
      memcpy(&r, payload.data(), sizeof r);
      if (r.type == awaited && !answer) answer = r;
    }
  };
  handlers.fault = Session::report_fault;
  HostLink* link = session.open(handlers);
  if (!link) return session.stop_requested() ? 0 : 1;
  LinkPort& engine = link->engine();
  engine.open_channel(Channel::kWifiControl);
  engine.open_channel(Channel::kWifiData);

  // One request on the Wi-Fi control channel and its answer; the exit status
  // when it could not be had.
  auto exchange = [&](WifiRequest& request, milliseconds limit) -> std::optional<int> {
    answer.reset();
    awaited = request.type;
    bool sent = engine.send(Channel::kWifiControl,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&request), sizeof request));
    wipe(&request, sizeof request);
    if (!sent) {
      fprintf(stderr, "velkor-host netdev: the link refused the request\n");
      return 1;
    }
    SocketLink::Outcome outcome = link->run_until([&] { return answer.has_value(); }, limit);
    if (outcome == SocketLink::Outcome::kTimedOut) {
      fprintf(stderr, "velkor-host netdev: no answer from the device\n");
      return 1;
    }
    if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);
    return std::nullopt;
  };

  SocketLink::Outcome outcome = link->run_until(
      [&] { return engine.device_ready(Channel::kWifiControl) && engine.device_ready(Channel::kWifiData); },
      kChannelWait);
  if (outcome == SocketLink::Outcome::kTimedOut) {
    fprintf(stderr, "velkor-host netdev: the device did not open its Wi-Fi channels\n");
    return 1;
  }
  if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);

  WifiRequest request{};
  request.type = WifiRequestTypeInit;
  if (std::optional<int> status = exchange(request, kAnswerWait)) return *status;
  if (answer->status != WifiStatusOk) {
    fprintf(stderr, "velkor-host netdev: the station did not start: %s\n", wifi_status_text(answer->status).c_str());
    return 1;
  }
  uint8_t mac[6];
  memcpy(mac, answer->hw_address, sizeof mac);
  if (!tap->configure(mac, &error)) {
    fprintf(stderr, "velkor-host netdev: %s\n", error.c_str());
    return 1;
  }
  bridging = true;

  if (options.ssid) {
    request = {};
    request.type = WifiRequestTypeConnect;
    WifiCredentials& c = request.connect.credentials;
    memcpy(c.ssid, options.ssid->data(), options.ssid->size());
    memcpy(c.passphrase, passphrase.text.data(), passphrase.text.size());
    c.security_mode = options.security.value_or(passphrase.text.empty() ? WifiSecurityModeOpen : WifiSecurityModeWpa2);
    std::optional<int> failed = exchange(request, kJoinWait);
    explicit_bzero(&request, sizeof request);  // the passphrase
    if (failed) return *failed;
    if (answer->status != WifiStatusOk) {
      fprintf(stderr, "velkor-host netdev: not connected to %s: %s\n", options.ssid->c_str(),
              wifi_status_text(answer->status).c_str());
      return 1;
    }
    printf("connected to %s\n", options.ssid->c_str());
  }
  // Nothing more to ask on the control channel: over a daemon, `wifi`
  // commands in other terminals may have it while we bridge.
  engine.release_channel(Channel::kWifiControl);
  printf("%s up: mac %s, mtu %zu, bridging the device's channel 2 until Ctrl+C\n", tap->name().c_str(),
         mac_text(mac).c_str(), kNetdevMtu);
  fflush(stdout);

  int status = 0;
  {
    TapBridge bridge(tap->fd(), *link);
    for (;;) {
      bridge.step();
      if (!bridge.error().empty()) {
        fprintf(stderr, "velkor-host netdev: %s\n", bridge.error().c_str());
        status = 1;
        break;
      }
      outcome = link->run_until([&] { return bridge.wants_step(); });
      if (outcome == SocketLink::Outcome::kDone) continue;
      if (outcome == SocketLink::Outcome::kStopRequested) {
        if (session.stop_requested()) break;
        continue;
      }
      status = session.status_of(outcome);
      break;
    }
    printf("%s removed: %llu frames to the device (%llu too long or short), %llu from the device "
           "(%llu not put together, %llu not taken by the interface)\n",
           tap->name().c_str(), (unsigned long long)bridge.sent(), (unsigned long long)bridge.refused(),
           (unsigned long long)counters.to_interface, (unsigned long long)assembler.dropped(),
           (unsigned long long)counters.interface_refused);
  }
  tap.reset();
  fflush(stdout);
  return status;
}

}  // namespace velkor::host::tool
