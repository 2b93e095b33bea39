// Local socket endpoints of the simulated board, written `unix:PATH` or
// `tcp:127.0.0.1:PORT` on every command line of the project. Only loopback
// addresses are accepted: the board never listens beyond this machine.
//
// Simulator code only (host threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim::board {

struct Endpoint {
  enum class Kind { kUnix, kTcp } kind = Kind::kUnix;
  std::string path;   // kUnix
  uint16_t port = 0;  // kTcp (on 127.0.0.1)
  std::string text() const;
};

// Parses an endpoint; on failure returns nullopt and sets `error` to a
// sentence for the user.
std::optional<Endpoint> parse_endpoint(const std::string& text, std::string* error);

// A listening socket on `endpoint` (a UNIX socket gets mode 0600). Refuses
// an endpoint another process is serving ("in use"); a stale UNIX socket
// file left by a dead process is replaced. Returns the fd, or -1 with
// `error` set.
int listen_endpoint(const Endpoint& endpoint, std::string* error);

// Removes the UNIX socket file of an endpoint we listened on.
void unlink_endpoint(const Endpoint& endpoint);

}  // namespace sim::board
