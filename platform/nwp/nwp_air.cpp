// The air: a TAP interface inside a network namespace of the simulator's
// own, so the Linux kernel on the other side answers neighbour discovery,
// ping and TCP as the access point's LAN would, and nothing leaves the
// machine. Namespace membership is per thread on Linux: only the air's own
// thread enters the new namespace (the simulator's sockets stay where they
// were), and the namespace lives as long as that thread. Without root, a
// helper process (a user namespace cannot be entered by a threaded process)
// makes a user namespace with the network namespace, opens the TAP there and
// hands it over; the namespace lives as long as the helper. Without either
// the air goes nowhere: frames sent are lost and none arrive.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "cpu_sim.h"
#include "nwp_config.h"
#include "nwp_internal.h"
#include "sim_file.h"

namespace sim::nwp {

namespace {

// The Linux side's own address on the LAN (the access point's side).
constexpr uint8_t kLanMac[6] = {0x02, 0x56, 0x4c, 0xff, 0x00, 0x01};

struct Air {
  std::mutex mutex;  // guards the fields below (not the thread's work)
  int tap_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::string netns_path;
  pid_t helper = -1;      // the user-namespace helper, when there is one
  int helper_link = -1;   // closing it ends the helper
};

Air& air() {
  static Air a;
  return a;
}

bool set_flags(int sock, const char* name, short flags, std::string* error) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
    if (error) *error = std::string("SIOCGIFFLAGS ") + name + ": " + strerror(errno);
    return false;
  }
  ifr.ifr_flags = short(ifr.ifr_flags | flags);
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) {
    if (error) *error = std::string("SIOCSIFFLAGS ") + name + ": " + strerror(errno);
    return false;
  }
  return true;
}

// The TAP, up, in the calling thread's network namespace. `error` may be
// null (in the helper after fork, where nothing may allocate).
int open_tap_here(std::string* error) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = std::string("cannot open /dev/net/tun (") + strerror(errno) + ")";
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, NWP_TAP_NAME, IFNAMSIZ - 1);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0 && sock >= 0;
  if (!ok && error) *error = std::string("cannot create the TAP interface (") + strerror(errno) + ")";
  if (ok) {
    ifreq hw{};
    strncpy(hw.ifr_name, NWP_TAP_NAME, IFNAMSIZ - 1);
    hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(hw.ifr_hwaddr.sa_data, kLanMac, 6);
    ok = ioctl(sock, SIOCSIFHWADDR, &hw) == 0;
    if (!ok && error) *error = std::string("cannot set the TAP's address (") + strerror(errno) + ")";
  }
  ok = ok && set_flags(sock, "lo", IFF_UP, error) && set_flags(sock, NWP_TAP_NAME, IFF_UP, error);
  if (sock >= 0) close(sock);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Without root: a helper process in a new user and network namespace opens
// the TAP and passes it back over a socket pair, then waits until the
// simulator closes its end. Returns the TAP or -1.
int open_tap_in_helper(std::string* error, pid_t* helper, int* link) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    int fd = -1;
    bool in_namespace = unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
    if (in_namespace) fd = open_tap_here(nullptr);
    char byte = fd >= 0 ? 1 : in_namespace ? 2 : 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    sendmsg(sv[1], &msg, 0);
    if (fd < 0) _exit(1);
    char wait_for_close;
    while (read(sv[1], &wait_for_close, 1) > 0) {
    }
    _exit(0);
  }
  close(sv[1]);
  if (pid < 0) {
    close(sv[0]);
    return -1;
  }
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int fd = -1;
  if (recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC) == 1 && byte == 1) {
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  if (fd < 0) {
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    *error += byte == 2 ? "; a user namespace cannot make a TAP here (/dev/net/tun refused)"
                        : "; no user namespace either";
    return -1;
  }
  *helper = pid;
  *link = sv[0];
  return fd;
}

// Whether a station with `mac` takes a frame addressed to `dst`.
bool for_station(const uint8_t* dst, const uint8_t mac[6]) { return (dst[0] & 1) || memcmp(dst, mac, 6) == 0; }

void receive(const uint8_t* frame, size_t size) {
  auto& m = detail::model();
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!m.associated || size < SL_WIFI_FRAME_MIN || size > SL_WIFI_FRAME_MAX || !for_station(frame, m.info.wifi_mac)) {
      ++m.frames_dropped;
      return;
    }
  }
  detail::Event e;
  e.kind = detail::Event::Kind::kFrame;
  e.frame.assign(frame, frame + size);
  sim::cpu::ExternalActivity busy;  // virtual time waits for the delivery
  detail::post_event(std::move(e));
}

void air_thread(std::promise<std::string> ready) {
  std::string error;
  char path[96];
  int fd = -1;
  pid_t helper = -1;
  int helper_link = -1;
  if (unshare(CLONE_NEWNET) == 0) {
    fd = open_tap_here(&error);
    snprintf(path, sizeof path, "/proc/%d/task/%d/ns/net", int(getpid()), int(gettid()));
  } else {
    error = std::string("cannot create a network namespace (") + strerror(errno) + ")";
    fd = open_tap_in_helper(&error, &helper, &helper_link);
    snprintf(path, sizeof path, "/proc/%d/ns/net", int(helper));
  }
  if (fd < 0) {
    ready.set_value(error);
    return;
  }
  int wake;
  {
    std::lock_guard<std::mutex> guard(air().mutex);
    air().tap_fd = fd;
    air().netns_path = path;
    air().helper = helper;
    air().helper_link = helper_link;
    wake = air().wake[0];
  }
  ready.set_value("");
  uint8_t frame[2048];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = read(fd, frame, sizeof frame);
    if (n > 0) receive(frame, size_t(n));
  }
}

}  // namespace

namespace detail {

bool air_send(const uint8_t* frame, size_t size) {
  std::lock_guard<std::mutex> guard(air().mutex);
  if (air().tap_fd < 0) return true;  // the air goes nowhere
  ssize_t n = write(air().tap_fd, frame, size);
  return n == ssize_t(size);  // a full TAP queue refuses; nothing is kept for later
}

}  // namespace detail

bool start_air() {
  Air& a = air();
  std::string state_dir;
  {
    std::lock_guard<std::mutex> guard(detail::model().mutex);
    state_dir = detail::model().config.state_dir;
  }
  if (a.thread.joinable()) return !air_netns_path().empty();
  if (pipe2(a.wake, O_CLOEXEC) != 0) return false;
  std::promise<std::string> ready;
  auto result = ready.get_future();
  a.thread = std::thread(air_thread, std::move(ready));
  std::string error = result.get();
  if (!error.empty()) {
    fprintf(stderr, "velkor-sim: the air goes nowhere: %s; run as root for a real air\n", error.c_str());
    return false;
  }
  std::string path = air_netns_path();
  pid_t helper;
  {
    std::lock_guard<std::mutex> guard(a.mutex);
    helper = a.helper;
  }
  if (helper < 0)
    fprintf(stderr, "velkor-sim: the air is %s in network namespace %s (nsenter --net=%s)\n", NWP_TAP_NAME,
            path.c_str(), path.c_str());
  else
    fprintf(stderr,
            "velkor-sim: the air is %s in network namespace %s of user namespace helper %d "
            "(nsenter -t %d --user --net --preserve-credentials)\n",
            NWP_TAP_NAME, path.c_str(), int(helper), int(helper));
  if (!state_dir.empty()) {
    std::string text = path + "\n", err;
    sim::file::write_atomic(state_dir + "/air.netns", std::vector<uint8_t>(text.begin(), text.end()), 0644, &err);
  }
  return true;
}

void stop_air() {
  Air& a = air();
  if (!a.thread.joinable()) return;
  char c = 0;
  (void)!write(a.wake[1], &c, 1);
  a.thread.join();
  std::lock_guard<std::mutex> guard(a.mutex);
  if (a.tap_fd >= 0) close(a.tap_fd);
  if (a.helper_link >= 0) close(a.helper_link);
  if (a.helper > 0) waitpid(a.helper, nullptr, 0);
  a.helper = -1;
  a.helper_link = -1;
  close(a.wake[0]);
  close(a.wake[1]);
  a.tap_fd = a.wake[0] = a.wake[1] = -1;
  a.netns_path.clear();
}

std::string air_netns_path() {
  std::lock_guard<std::mutex> guard(air().mutex);
  return air().netns_path;
}

std::string air_interface() { return NWP_TAP_NAME; }

}  // namespace sim::nwp
