// Board control from a test: one line on the simulator's board-control
// socket and its reply, and a bounded wait for something the board or a
// program shows. The reply of a line that could not be sent says why in
// words a failed expectation prints.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "endpoint.h"

namespace velkor::testing {

// One line on the board-control socket; the reply up to "ok\n" or "error:".
inline std::string board(const std::string& socket_path, const std::string& line) {
  auto parsed = velkor::host::parse_endpoint("unix:" + socket_path);
  if (!parsed.endpoint) return "no endpoint: " + parsed.error;
  auto c = velkor::host::connect_endpoint(*parsed.endpoint);
  if (!c.socket.valid()) return "no connection: " + c.error;
  std::string out = line + "\n";
  if (write(c.socket.get(), out.data(), out.size()) != ssize_t(out.size())) return "write failed";
  std::string reply;
  char buf[4096];
  while (reply.find("ok\n") == std::string::npos && reply.find("error:") == std::string::npos) {
    ssize_t n = read(c.socket.get(), buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  return reply;
}

// Asks `ready` every 100 ms until it says yes or `patience` has passed (a
// loaded machine only takes longer; nothing is timed); its last answer.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::seconds patience = std::chrono::seconds(120)) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

}  // namespace velkor::testing
