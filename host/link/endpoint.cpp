/*
 * Turns endpoint text into an Endpoint and an Endpoint into a connected stream socket.
 * parse_endpoint picks a parser by prefix, and each parser returns either a filled Endpoint or a
 * refusal with its reason. connect_endpoint does no name lookup: it relies on the numeric host
 * that parsing stores, and it reports failures with the endpoint written back by to_string. No
 * state is shared between calls.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace velkor::host {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";

EndpointParse refuse(std::string error) { return {std::nullopt, std::move(error)}; }

// Takes plain decimal digits only, so a sign or a space is refused. Leading zeros pass within the
// five characters: "00080" gives 80.
std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits reach at most 99999, so value cannot overflow before the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return uint16_t(value);
}

// The numeric loopback address written as `host`, or nothing.
std::optional<std::string> loopback_address(std::string_view host) {
  if (host == "localhost") return "127.0.0.1";
  // IPv6 is accepted in this one spelling. The brackets are dropped because inet_pton wants the
  // bare address; to_string puts them back.
  if (host == "[::1]") return "::1";
  std::string text(host);
  in_addr v4{};
  // inet_pton accepts only the four-part dotted decimal form, no shorthand.
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
  return text;
}

EndpointParse parse_unix(std::string_view path) {
  if (path.empty()) return refuse("unix: needs a socket path, as in unix:/tmp/velkor/link.sock");
  // The socket address ends the path at its first NUL, so a longer text would silently name
  // another socket.
  if (path.find('\0') != std::string_view::npos) return refuse("the socket path holds a NUL byte");
  // Using >= keeps one byte for the terminating NUL: with a 108-byte sun_path, 107 bytes fit.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return refuse("the socket path is " + std::to_string(path.size()) + " bytes long; at most " +
                  std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " fit in a UNIX socket address");
  Endpoint e;
  e.kind = Endpoint::Kind::kUnix;
  e.path = std::string(path);
  return {e, {}};
}

EndpointParse parse_tcp(std::string_view rest) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return refuse("tcp: needs HOST:PORT, as in tcp:127.0.0.1:7000");
  std::string_view host = rest.substr(0, colon);
  std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return refuse("'" + std::string(port_text) + "' is not a TCP port (1-65535)");
  auto address = loopback_address(host);
  if (!address)
    return refuse("only loopback addresses are allowed for tcp (127.x.x.x, localhost or [::1]), not '" +
                  std::string(host) + "'");
  Endpoint e;
  e.kind = Endpoint::Kind::kTcp;
  e.host = *address;
  e.port = *port;
  return {e, {}};
}

// The error code comes in as a value, so building the message or closing the caller's socket
// cannot change it.
Connection connect_failed(const Endpoint& endpoint, int error) {
  return {UniqueFd(), "cannot connect to " + endpoint.to_string() + ": " + std::strerror(error)};
}

}  // namespace

std::string Endpoint::to_string() const {
  if (kind == Kind::kUnix) return std::string(kUnixPrefix) + path;
  // Without brackets the port could not be told from the address: "::1" with port 8080 is written
  // "[::1]:8080".
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(kTcpPrefix) + shown + ":" + std::to_string(port);
}

EndpointParse parse_endpoint(std::string_view text) {
  if (text.starts_with(kUnixPrefix)) return parse_unix(text.substr(kUnixPrefix.size()));
  if (text.starts_with(kTcpPrefix)) return parse_tcp(text.substr(kTcpPrefix.size()));
  return refuse("'" + std::string(text) + "' is not an endpoint: write unix:PATH or tcp:127.0.0.1:PORT");
}

Connection connect_endpoint(const Endpoint& endpoint) {
  if (endpoint.kind == Endpoint::Kind::kUnix) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return connect_failed(endpoint, errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An Endpoint can also be filled in by hand, without parse_unix, so the length is checked
    // again before the copy. The zeroed address supplies the terminating NUL.
    if (endpoint.path.size() >= sizeof address.sun_path) return connect_failed(endpoint, ENAMETOOLONG);
    std::memcpy(address.sun_path, endpoint.path.data(), endpoint.path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return connect_failed(endpoint, errno);
    return {std::move(fd), {}};
  }
  // Only an IPv6 address contains a colon here, because host holds no port.
  bool v6 = endpoint.host.find(':') != std::string::npos;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return connect_failed(endpoint, errno);
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(endpoint.port);
    // A host that is not numeric, such as a hand-set "localhost", fails with EINVAL instead of
    // being looked up.
    if (inet_pton(AF_INET6, endpoint.host.c_str(), &address.sin6_addr) != 1) return connect_failed(endpoint, EINVAL);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) return connect_failed(endpoint, EINVAL);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) return connect_failed(endpoint, errno);
  // Frames are written whole; do not let Nagle hold the tail of one back.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {std::move(fd), {}};
}

}  // namespace velkor::host
