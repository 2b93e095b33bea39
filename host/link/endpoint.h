// Endpoints of the link as every command line of the project writes them:
// "unix:PATH" (a UNIX stream socket) or "tcp:HOST:PORT" with a loopback HOST
// (127.0.0.0/8, "localhost" or "[::1]"): the link is a local debugging
// interface and is never offered to the network. Parsing is pure; connecting
// blocks until the connection is made or refused. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace velkor::host {

struct Endpoint {
  enum class Kind { kUnix, kTcp };
  Kind kind = Kind::kUnix;
  std::string path;  // kUnix
  std::string host;  // kTcp: a numeric loopback address ("127.0.0.1", "::1")
  uint16_t port = 0; // kTcp

  // Written back in the command-line form.
  std::string to_string() const;
};

struct EndpointParse {
  std::optional<Endpoint> endpoint;
  std::string error;  // set when endpoint is empty: why the text was refused
};

EndpointParse parse_endpoint(std::string_view text);

struct Connection {
  UniqueFd socket;    // a connected stream socket, blocking, close-on-exec
  std::string error;  // set when socket is invalid, e.g. "cannot connect to unix:/x: No such file or directory"
};

Connection connect_endpoint(const Endpoint& endpoint);

}  // namespace velkor::host
