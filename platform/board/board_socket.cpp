/*
 * Serves board commands to several clients at once over a listening socket. One thread accepts
 * connections and gives each client a thread of its own, which cuts the incoming bytes into lines,
 * passes each to execute() and sends back the reply. All threads also watch one wake pipe, through
 * which stop() ends them before it closes the descriptors they use. The free functions at the end
 * act on a single shared object.
 */
#include "board_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "board_control.h"

namespace sim::board {
namespace {

// A line longer than this is refused and the client dropped: nothing in the
// protocol comes close.
constexpr size_t kMaxLine = 4096;

class BoardSocket {
 public:
  bool start(const Endpoint& endpoint, std::string* error, int inherited_fd) {
    // An inherited socket is already listening, so nothing is bound again and its socket file
    // stays untouched.
    fd_ = inherited_fd >= 0 ? inherited_fd : listen_endpoint(endpoint, error);
    if (fd_ < 0) return false;
    endpoint_ = endpoint;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // Must be set before the thread starts, because accept_loop() tests it at once and would
    // otherwise return.
    running_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    // The exchange lets one caller do the teardown; a second call, or one without a successful
    // start, returns here.
    if (!running_.exchange(false)) return;
    char c = 0;
    // Nobody reads this byte, so the pipe stays readable and the one write wakes the acceptor and
    // every client thread.
    ssize_t n = write(wake_[1], &c, 1);
    (void)n;
    // Once the acceptor has ended, no new client thread can be added to the list taken below.
    acceptor_.join();
    std::list<std::thread> clients;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clients.swap(clients_);
    }
    for (auto& t : clients) t.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    unlink_endpoint(endpoint_);
  }

 private:
  void accept_loop() {
    while (running_) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // The new thread owns the client's descriptor and closes it at the end of serve().
      clients_.emplace_back([this, client] { serve(client); });
    }
  }

  bool send_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a vanished
      // client into an error return instead of a SIGPIPE that would end the process.
      ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  // Lines need not match reads, so `pending` carries the unfinished rest over. If "leds\nsw"
  // arrives, "leds" runs now and "sw" waits until "itch off\n" completes it.
  void serve(int fd) {
    std::string pending;
    char buf[512];
    while (running_) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      // A hang-up or error also leads to read(), whose result of 0 or less ends the loop.
      if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      size_t nl;
      bool ok = true;
      while (ok && (nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "quit" || line == "quit\r") {
          ok = false;
          break;
        }
        ok = send_all(fd, execute(line));
        // A command that acts after its reply (reset) acts now that the
        // client has the reply.
        if (std::function<void()> action = take_after_reply_action()) {
          action();
          ok = false;
        }
      }
      if (!ok) break;
      // Only the unfinished rest is measured here: 4096 bytes without a newline may still wait for
      // more, 4097 may not.
      if (pending.size() > kMaxLine) {
        send_all(fd, "error: line too long\n");
        break;
      }
    }
    close(fd);
  }

 public:
  // fd_ keeps its old number after stop(), so running_ decides whether it still means anything.
  int listen_fd() const { return running_ ? fd_ : -1; }

 private:
  Endpoint endpoint_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> clients_;
};

BoardSocket& board_socket() {
  static BoardSocket s;
  return s;
}

}  // namespace

bool board_socket_start(const Endpoint& endpoint, std::string* error, int inherited_fd) {
  return board_socket().start(endpoint, error, inherited_fd);
}
int board_socket_listen_fd() { return board_socket().listen_fd(); }
void board_socket_stop() { board_socket().stop(); }

}  // namespace sim::board
