/*
 * Talks to a line-based control socket and reports results as text, where an empty string means
 * there is nothing to complain about. other_host_on_link and pulse_reset each open their own
 * connection and use ask for one command and its reply; pulse_reset then keeps the connection
 * open, because its closing is the sign that the restart happened. Waiting is bounded by
 * steady-clock deadlines, so changes to the wall clock do not matter.
 */
#include "board_reset.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velkor::host::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Sends `command` and reads the reply up to its final "ok" or "error:" line.
// Empty optional when the connection failed; `error` says why.
std::optional<std::string> ask(int fd, const std::string& command, Clock::time_point give_up, std::string& error) {
  std::string line = command + "\n";
  // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that would end
  // the process. A partial send counts as failure too.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
    error = std::string("cannot send to board control: ") + strerror(errno);
    return std::nullopt;
  }
  std::string reply;
  char buf[256];
  for (;;) {
    // Tested on the collected text before each wait, since a reply may arrive in pieces and a
    // finished one must not wait for more.
    if (reply.ends_with("ok\n") || (reply.find("error: ") != std::string::npos && reply.ends_with("\n")))
      return reply;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The test on `left` must come first: a negative timeout would make poll wait forever.
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
      error = "board control did not answer '" + command + "'";
      return std::nullopt;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      error = "board control closed the connection before answering '" + command + "'";
      return std::nullopt;
    }
    reply.append(buf, size_t(n));
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::optional<Endpoint> board_beside(const Endpoint& link) {
  constexpr std::string_view kLinkName = "/link.sock";
  if (link.kind != Endpoint::Kind::kUnix || !link.path.ends_with(kLinkName)) return std::nullopt;
  Endpoint board = link;
  // /tmp/a/link.sock becomes /tmp/a/board.sock. The suffix includes the slash, so
  // /tmp/a/mylink.sock does not match.
  board.path = link.path.substr(0, link.path.size() - kLinkName.size()) + "/board.sock";
  return board;
}

std::string other_host_on_link(const Endpoint& board, std::chrono::milliseconds settle) {
  const Clock::time_point give_up = Clock::now() + settle;
  for (;;) {
    Connection c = connect_endpoint(board);
    if (!c.socket) return "";  // no board control to ask: the link itself will tell
    std::string error;
    // Each question has its own five seconds, so the last round can run past `settle`.
    auto reply = ask(c.socket.get(), "link", Clock::now() + std::chrono::seconds(5), error);
    if (!reply || reply->find("host connected") == std::string::npos) return "";
    // Checked only after an answer, so even a zero `settle` asks once.
    if (Clock::now() >= give_up)
      return "another host is connected to the device's link (velkor-sim serves one host at a time)";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string pulse_reset(const Endpoint& board, std::chrono::milliseconds limit) {
  const Clock::time_point give_up = Clock::now() + limit;
  Connection c = connect_endpoint(board);
  if (!c.socket) return "cannot pull the device's reset line: " + c.error;
  std::string error;
  auto reply = ask(c.socket.get(), "reset", give_up, error);
  if (!reply) return "cannot pull the device's reset line: " + error;
  // ask also returns refusals, so a reply alone does not mean success.
  if (!reply->ends_with("ok\n")) return "board control refused the reset: " + first_line(*reply);
  // The connection closes when the simulator starts again.
  char buf[64];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    pollfd p{c.socket.get(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return "the device did not restart after its reset";
    ssize_t n = read(c.socket.get(), buf, sizeof buf);
    // End of stream or a hard error such as a reset connection means the other side is gone. Bytes
    // that still arrive are ignored, and the wait goes on under the same deadline.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return "";
  }
}

size_t drop_pending_input(int socket) {
  size_t dropped = 0;
  char buf[4096];
  for (;;) {
    // MSG_DONTWAIT ends the loop once the socket is empty; data arriving later is not dropped.
    ssize_t n = recv(socket, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      dropped += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return dropped;
  }
}

}  // namespace velkor::host::tool
