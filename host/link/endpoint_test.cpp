// Endpoint parsing (loopback only for TCP) and connecting.
#include "endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velkor::host {
namespace {

// Checks each field and then the text written back, which is the normal form and not always the
// input: "localhost" comes back as 127.0.0.1.
TEST(Endpoint, ParsesUnixAndLoopbackTcp) {
  struct Row {
    const char* text;
    Endpoint::Kind kind;
    const char* path_or_host;
    uint16_t port;
    const char* written;
  };
  const Row rows[] = {
      {"unix:/tmp/v/link.sock", Endpoint::Kind::kUnix, "/tmp/v/link.sock", 0, "unix:/tmp/v/link.sock"},
      {"unix:relative.sock", Endpoint::Kind::kUnix, "relative.sock", 0, "unix:relative.sock"},
      {"tcp:127.0.0.1:7000", Endpoint::Kind::kTcp, "127.0.0.1", 7000, "tcp:127.0.0.1:7000"},
      {"tcp:127.1.2.3:1", Endpoint::Kind::kTcp, "127.1.2.3", 1, "tcp:127.1.2.3:1"},
      {"tcp:localhost:65535", Endpoint::Kind::kTcp, "127.0.0.1", 65535, "tcp:127.0.0.1:65535"},
      {"tcp:[::1]:8080", Endpoint::Kind::kTcp, "::1", 8080, "tcp:[::1]:8080"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EndpointParse parsed = parse_endpoint(row.text);
    // Has to be an ASSERT: the lines below dereference the endpoint.
    ASSERT_TRUE(parsed.endpoint.has_value()) << parsed.error;
    EXPECT_TRUE(parsed.error.empty());
    EXPECT_EQ(parsed.endpoint->kind, row.kind);
    if (row.kind == Endpoint::Kind::kUnix) EXPECT_EQ(parsed.endpoint->path, row.path_or_host);
    else EXPECT_EQ(parsed.endpoint->host, row.path_or_host);
    // UNIX rows expect 0, the default that parse_unix leaves untouched.
    EXPECT_EQ(parsed.endpoint->port, row.port);
    EXPECT_EQ(parsed.endpoint->to_string(), row.written);
  }
}

// Each row should stop at a different check or at an edge of one, and the reason text shows which
// check refused it.
TEST(Endpoint, RefusesWhatIsNotALocalEndpointWithAReason) {
  struct Row {
    // A std::string rather than a C string, so that a row can hold a NUL byte; the explicit length
    // 8 in that row keeps the "\0b" after "unix:a".
    std::string text;
    const char* reason;  // a part of the error text
  };
  const Row rows[] = {
      {"/tmp/link.sock", "write unix:PATH or tcp:127.0.0.1:PORT"},
      {"udp:127.0.0.1:1", "write unix:PATH or tcp:127.0.0.1:PORT"},
      {"", "is not an endpoint"},
      {"unix:", "needs a socket path"},
      {"unix:" + std::string(200, 'a'), "at most 107 fit"},
      {std::string("unix:a\0b", 8), "NUL"},
      {"tcp:127.0.0.1", "needs HOST:PORT"},
      {"tcp:7000", "needs HOST:PORT"},
      {"tcp:127.0.0.1:0", "'0' is not a TCP port"},
      {"tcp:127.0.0.1:65536", "'65536' is not a TCP port"},
      {"tcp:127.0.0.1:+80", "'+80' is not a TCP port"},
      {"tcp:127.0.0.1:", "'' is not a TCP port"},
      {"tcp:10.0.0.1:7000", "only loopback addresses are allowed for tcp"},
      {"tcp:0.0.0.0:7000", "not '0.0.0.0'"},
      {"tcp:128.0.0.1:7000", "only loopback"},
      {"tcp:example.com:7000", "only loopback"},
      {"tcp:127.1:7000", "only loopback"},
      {"tcp:[::]:7000", "only loopback"},
      {"tcp::7000", "not ''"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EndpointParse parsed = parse_endpoint(row.text);
    EXPECT_FALSE(parsed.endpoint.has_value());
    EXPECT_NE(parsed.error.find(row.reason), std::string::npos) << parsed.error;
  }
}

// A temporary directory for sockets, removed with its contents.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array; path
    // then copies the result.
    char pattern[] = "/tmp/velkor-endpoint-test.XXXXXX";
    path = mkdtemp(pattern);
  }
  // Closing a bound UNIX socket leaves its file behind, so the directory would not be empty for a
  // plain rmdir.
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

TEST(Endpoint, ConnectsToAListeningUnixSocket) {
  // Declared before the sockets, so it is destroyed after them and the directory goes last.
  TempDir dir;
  std::string path = dir.path + "/link.sock";
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Fits with room to spare: the directory name has 32 characters and "/link.sock" 10, so 42 plus
  // the NUL.
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);

  // One thread can play both sides: the kernel completes the connection from the listen backlog,
  // so connect returns before accept is called.
  Connection c = connect_endpoint(*parse_endpoint("unix:" + path).endpoint);
  ASSERT_TRUE(c.socket.valid()) << c.error;
  UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  // One byte across shows that the accepted socket is the other end of this connection.
  ASSERT_EQ(::write(c.socket.get(), "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(accepted.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST(Endpoint, ConnectsToAListeningLoopbackPort) {
  UniqueFd server(::socket(AF_INET, SOCK_STREAM, 0));
  // sin_port stays 0, which makes bind pick a free port, so the test cannot collide with a port
  // already in use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  // Reads back the port that bind chose; it arrives in network order, hence ntohs below.
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  std::string text = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  Connection c = connect_endpoint(*parse_endpoint(text).endpoint);
  ASSERT_TRUE(c.socket.valid()) << c.error;
  UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
  EXPECT_TRUE(accepted.valid());
}

// Compares whole messages, so the endpoint's spelling and the system's error text both have to
// match.
TEST(Endpoint, ConnectFailureNamesTheEndpointAndTheCause) {
  TempDir dir;
  // The directory exists but the socket file does not, which gives ENOENT rather than a refused
  // connection.
  Connection missing = connect_endpoint(*parse_endpoint("unix:" + dir.path + "/absent.sock").endpoint);
  EXPECT_FALSE(missing.socket.valid());
  EXPECT_EQ(missing.error, "cannot connect to unix:" + dir.path + "/absent.sock: No such file or directory");

  // A port nobody listens on: bind one, learn its number, close it.
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Frees the port before the attempt. The probe never listened, so no connection could have been
  // queued on it.
  probe.reset();
  std::string text = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  Connection refused = connect_endpoint(*parse_endpoint(text).endpoint);
  EXPECT_FALSE(refused.socket.valid());
  EXPECT_EQ(refused.error, "cannot connect to " + text + ": Connection refused");
}

}  // namespace
}  // namespace velkor::host
