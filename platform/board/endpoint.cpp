/*
 * Converts endpoint text to an Endpoint and back, and opens the listening socket it describes.
 * parse_endpoint() enforces the limits that the listeners rely on, above all that a UNIX path fits
 * its address structure. listen_endpoint() then picks the UNIX or the TCP variant, and
 * unlink_endpoint() removes the socket file once serving is over. Failures in parsing and
 * listening are reported as text through `error`.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace sim::board {

// Gives the same form that parse_endpoint() reads; the messages below use it to name the endpoint.
std::string Endpoint::text() const {
  return kind == Kind::kUnix ? "unix:" + path : "tcp:127.0.0.1:" + std::to_string(port);
}

std::optional<Endpoint> parse_endpoint(const std::string& text, std::string* error) {
  Endpoint e;
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  if (text.rfind("unix:", 0) == 0) {
    e.kind = Endpoint::Kind::kUnix;
    e.path = text.substr(5);
    if (e.path.empty()) {
      *error = "'" + text + "': the UNIX socket path is empty";
      return std::nullopt;
    }
    // Equal length is refused too, because the terminating NUL needs a byte. On Linux the field
    // has 108 bytes, so 107 characters is the longest path.
    if (e.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      *error = "'" + text + "': a UNIX socket path must be shorter than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path)) + " bytes";
      return std::nullopt;
    }
    return e;
  }
  const std::string tcp = "tcp:127.0.0.1:";
  if (text.rfind(tcp, 0) == 0) {
    std::string port = text.substr(tcp.size());
    // The order matters: std::stoul() throws on text without digits and on overflow, so it runs
    // only on one to five digits. "99999" gets that far and fails the range check, while "00080"
    // is accepted as 80.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      *error = "'" + text + "': the port must be a number from 1 to 65535";
      return std::nullopt;
    }
    e.kind = Endpoint::Kind::kTcp;
    e.port = uint16_t(std::stoul(port));
    return e;
  }
  if (text.rfind("tcp:", 0) == 0)
    *error = "'" + text + "': only tcp:127.0.0.1:PORT is allowed (the board listens on loopback only)";
  else
    *error = "'" + text + "' is not an endpoint (unix:PATH or tcp:127.0.0.1:PORT)";
  return std::nullopt;
}

static int listen_unix(const Endpoint& e, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the NUL as well. There is no length check here, so the path must already satisfy the
  // limit in parse_endpoint().
  memcpy(addr.sun_path, e.path.c_str(), e.path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  struct stat st;
  // lstat() looks at the name itself, so a symbolic link counts as a file in the way, even if it
  // points to a socket.
  if (lstat(e.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = e.text() + ": a file that is not a socket is in the way";
      close(fd);
      return -1;
    }
    // Someone answering means the endpoint is in use; silence means a stale
    // file from a simulator that died.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      *error = e.text() + " is in use by another process";
      close(fd);
      return -1;
    }
    // bind() fails on a name that exists, so the stale file has to go first.
    unlink(e.path.c_str());
  }
  mode_t old = umask(0177);  // the socket file is created 0600
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The umask belongs to the whole process, so it is put back straight after bind(), before the
  // result is examined.
  umask(old);
  // The mode is set before listen(), so no client can connect until it is in place. The chain
  // stops at the first failure, which leaves errno describing that call.
  if (rc != 0 || chmod(e.path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
    *error = e.text() + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

static int listen_tcp(const Endpoint& e, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(e.port);
  // Binding to the loopback address keeps the port out of reach of other machines.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = e.text() + (errno == EADDRINUSE ? " is in use by another process" : std::string(": ") + strerror(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, 4) != 0) {
    *error = e.text() + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int listen_endpoint(const Endpoint& endpoint, std::string* error) {
  return endpoint.kind == Endpoint::Kind::kUnix ? listen_unix(endpoint, error) : listen_tcp(endpoint, error);
}

// A TCP endpoint leaves nothing in the file system, so there is nothing to remove for it.
void unlink_endpoint(const Endpoint& endpoint) {
  if (endpoint.kind == Endpoint::Kind::kUnix) unlink(endpoint.path.c_str());
}

}  // namespace sim::board
