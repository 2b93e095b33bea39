#include "host_link.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "board_control.h"
#include "byte_ring.h"
#include "link_capture_tap.h"
#include "soc_gpio_sim.h"
#include "uart_model.h"

namespace sim::board {
namespace {

using sim::soc::UartPort;

// USART0's CTS pad (HP 56).
constexpr unsigned kCtsPad = 56;

class HostLink final : public sim::soc::UartLine {
 public:
  bool start(const Endpoint& endpoint, std::string* error, int inherited_listen_fd, int inherited_peer_fd) {
    listen_fd_ = inherited_listen_fd >= 0 ? inherited_listen_fd : listen_endpoint(endpoint, error);
    if (listen_fd_ < 0) return false;
    endpoint_ = endpoint;
    if (inherited_peer_fd >= 0) {
      // The host stayed on the wire while the board was reset.
      peer_fd_ = inherited_peer_fd;
      host_rts_ = true;
      fprintf(stderr, "velkor-sim: host still connected on %s\n", endpoint_.text().c_str());
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = std::string("pipe: ") + strerror(errno);
      return false;
    }
    running_ = true;
    sim::soc::uart_attach_line(UartPort::kUsart0, this);
    if (inherited_peer_fd >= 0) cts_changed();
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { write_loop(); });
    return true;
  }

  int hand_over_peer() {
    std::lock_guard<std::mutex> lock(accept_mutex_);
    accepting_ = false;
    return peer_fd();
  }

  void resume_accepting() {
    std::lock_guard<std::mutex> lock(accept_mutex_);
    accepting_ = true;
  }

  void stop() {
    if (!running_.exchange(false)) return;
    poke();
    // The writer may be blocked in send() to a host that does not read:
    // shutting the socket down ends that send, so stopping never waits on
    // the peer.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (peer_fd_ >= 0) shutdown(peer_fd_, SHUT_RDWR);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out_cv_.notify_all();
      connected_cv_.notify_all();
    }
    reader_.join();
    writer_.join();
    close_peer();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
    unlink_endpoint(endpoint_);
  }

  bool wait_for_host() {
    std::unique_lock<std::mutex> lock(mutex_);
    connected_cv_.wait(lock, [&] { return peer_fd_ >= 0 || !running_; });
    return peer_fd_ >= 0;
  }

  void set_host_rts(bool asserted) {
    host_rts_ = asserted;
    cts_changed();
  }

  bool connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_fd_ >= 0;
  }

  int listen_fd() const { return running_ ? listen_fd_ : -1; }
  int peer_fd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_fd_;
  }

  // --- UartLine (CPU held) ---

  // While nothing waits before them, the bytes go straight onto the socket
  // (without blocking); what the socket does not take now waits in out_ for
  // the writer, which is woken once for the whole batch.
  void on_transmit(const uint8_t* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer_fd_ < 0) return;  // nobody on the wire
    link_capture_bytes(true, data, size);
    if (out_.empty()) {
      size_t sent = send_now(data, size);
      if (sent == kPeerGone) return;  // the reader notices the closed peer
      data += sent;
      size -= sent;
      if (size == 0) return;
    }
    bool was_empty = out_.empty();
    if (out_.room() < size) out_.grow(std::max(out_.capacity() * 2, out_.size() + size));
    out_.push(data, size);
    if (was_empty) out_cv_.notify_one();
    if (out_.size() >= kHostLinkMaxBacklog) backlogged_ = true;
  }

  bool clear_to_send() override { return cts_level(); }

 private:
  bool cts_level() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_fd_ >= 0 && host_rts_ && !backlogged_;
  }

  // Tells the UART (through a model event) and the CTS pad: driven low
  // while the host asserts its RTS, high while it holds it off, floating
  // (the pad's pull-up reads high) while nobody is connected.
  void cts_changed() {
    bool connected_now = connected();
    using sim::soc::PinDrive;
    PinDrive drive = !connected_now ? PinDrive::kFloat : host_rts_ ? PinDrive::kLow : PinDrive::kHigh;
    sim::soc::pin_drive(sim::soc::PinDomain::kHp, kCtsPad, drive);
    sim::soc::uart_line_changed(UartPort::kUsart0);
  }

  // Room again on USART0's side: a read loop held off looks again now
  // rather than at its next 20 ms check.
  void on_peer_room() override { poke(); }

  static constexpr size_t kPeerGone = SIZE_MAX;

  // What the host's socket takes of `data` without waiting, or kPeerGone
  // when the socket failed. mutex_ held.
  size_t send_now(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = send(peer_fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return kPeerGone;
    }
    return done;
  }

  void poke() {
    char c = 0;
    ssize_t n = write(wake_[1], &c, 1);
    (void)n;
  }

  void close_peer() {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = peer_fd_;
      peer_fd_ = -1;
      out_.clear();
      backlogged_ = false;
    }
    if (fd >= 0) {
      close(fd);
      fprintf(stderr, "velkor-sim: host disconnected from %s\n", endpoint_.text().c_str());
      cts_changed();
    }
  }

  void accept_peer() {
    std::unique_lock<std::mutex> accept_lock(accept_mutex_);
    if (!accepting_) {
      // A reset is handing the sockets over: the host stays queued for
      // the next start.
      accept_lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (connected()) {  // one host at a time: both sides hear why
      static const char kBusy[] = "velkor-sim: refused: another host is connected to this link\n";
      ssize_t n = send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;
      close(fd);
      fprintf(stderr, "velkor-sim: refused a second host on %s (one host at a time)\n", endpoint_.text().c_str());
      return;
    }
    if (endpoint_.kind == Endpoint::Kind::kTcp) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peer_fd_ = fd;
      host_rts_ = true;
      connected_cv_.notify_all();
    }
    accept_lock.unlock();
    fprintf(stderr, "velkor-sim: host connected on %s\n", endpoint_.text().c_str());
    cts_changed();
  }

  // Reads the host only while USART0's receiver has room on the host's
  // side: that is our RTS holding the host off.
  void read_loop() {
    std::vector<uint8_t> buf(sim::soc::kUartPeerBuffer);
    while (running_) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = peer_fd_;
      }
      size_t room = sim::soc::kUartPeerBuffer - sim::soc::uart_peer_pending(UartPort::kUsart0);
      // While USART0 holds the host off (its FIFO full, for ever once the
      // firmware's link has failed) nothing is read, but a hang-up and a
      // second host are still noticed; room is looked for again when the
      // receiver has freed half of it (on_peer_room), and every 20 ms.
      bool held_off = fd >= 0 && room == 0;
      pollfd fds[3] = {{wake_[0], POLLIN, 0},
                       {listen_fd_, POLLIN, 0},
                       {fd, short(held_off ? POLLRDHUP : POLLIN | POLLRDHUP), 0}};
      int n = poll(fds, fd >= 0 ? 3 : 2, held_off ? 20 : -1);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept_peer();
      if (fd < 0) continue;
      if (held_off) {
        if (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR)) close_peer();
        continue;
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) {
        ssize_t got = read(fd, buf.data(), room);
        if (got > 0) {
          sim::soc::uart_peer_send(UartPort::kUsart0, buf.data(), size_t(got));
          link_capture_bytes(false, buf.data(), size_t(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_peer();
      }
    }
  }

  void write_loop() {
    std::vector<uint8_t> chunk;
    while (true) {
      int fd;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        out_cv_.wait(lock, [&] { return !out_.empty() || !running_; });
        if (!running_) return;
        fd = peer_fd_;
        chunk.resize(out_.size());
        out_.peek(chunk.data(), chunk.size());
      }
      size_t done = 0;
      while (done < chunk.size()) {
        ssize_t n = send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the reader notices the closed peer
        done += size_t(n);
      }
      bool cleared = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_fd_ == fd) {
          out_.drop(done);
          if (done < chunk.size()) out_.clear();
          if (backlogged_ && out_.size() < kHostLinkMaxBacklog / 2) {
            backlogged_ = false;
            cleared = true;
          }
        }
      }
      if (cleared) cts_changed();
    }
  }

  Endpoint endpoint_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::atomic<bool> host_rts_{true};
  std::mutex mutex_;
  // Held from the accept until the host's socket is stored, and by the
  // hand-over (accept_mutex_ before mutex_).
  std::mutex accept_mutex_;
  bool accepting_ = true;
  std::condition_variable out_cv_, connected_cv_;
  int peer_fd_ = -1;
  // Bytes for the host not yet on its socket: twice the backlog that stops
  // our transmitter, grown (never dropped) should a burst go beyond.
  sim::ByteRing out_{2 * kHostLinkMaxBacklog};
  bool backlogged_ = false;
  std::thread reader_, writer_;
};

HostLink& link() {
  static HostLink l;
  return l;
}

}  // namespace

bool host_link_start(const Endpoint& endpoint, std::string* error, int inherited_listen_fd, int inherited_peer_fd) {
  return link().start(endpoint, error, inherited_listen_fd, inherited_peer_fd);
}
int host_link_listen_fd() { return link().listen_fd(); }
int host_link_peer_fd() { return link().peer_fd(); }
int host_link_hand_over_peer_fd() { return link().hand_over_peer(); }
void host_link_resume_accepting() { link().resume_accepting(); }
void host_link_stop() { link().stop(); }
bool host_link_wait_for_host() { return link().wait_for_host(); }
void host_link_set_host_rts(bool asserted) { link().set_host_rts(asserted); }
bool host_link_host_connected() { return link().connected(); }

void install_host_link_commands() {
  add_command("rts", "on|off", "the host's RTS line (off: our transmitter stops)", [](const std::vector<std::string>& a) {
    if (a.size() != 1 || (a[0] != "on" && a[0] != "off")) throw CommandError{"usage: rts on|off"};
    host_link_set_host_rts(a[0] == "on");
    return std::string();
  });
  add_command("link", "", "the host link's state: host connected, CTS", [](const std::vector<std::string>& a) {
    if (!a.empty()) throw CommandError{"usage: link"};
    return std::string("host ") + (host_link_host_connected() ? "connected" : "absent") + "\n" + "cts " +
           (link().clear_to_send() ? "asserted" : "deasserted") + "\n";
  });
}

}  // namespace sim::board
