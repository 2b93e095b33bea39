// velkor_fake_device: a stand-in for velkor-sim in velkor-host's own tests.
// It takes velkor-sim's link options, listens on the link socket, plays the
// device's side of the link with a LinkEngine (no firmware behind it) and
// follows a small script. Its standard output is the "log": one line per
// event, which the tests read back.
//
//   velkor_fake_device --link unix:PATH [--board E] [--wait-for-host]
//                      [--state-dir DIR] [--commit HASH] [--script talk|corrupt]
//
// talk: after synchronisation announce Cli and send "hello" on it, then keep
// the link (heartbeats) until SIGTERM or the host goes. corrupt: the same,
// then a frame with a wrong check. --state-dir DIR gets the file "pid".
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "endpoint.h"
#include "link_engine.h"

using namespace velkor::host;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string link_text, state_dir, commit = "fa4e0001", script = "talk";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--link") link_text = value();
    else if (arg == "--board") value();
    else if (arg == "--wait-for-host") continue;
    else if (arg == "--state-dir") state_dir = value();
    else if (arg == "--commit") commit = value();
    else if (arg == "--script") script = value();
    else {
      fprintf(stderr, "velkor_fake_device: unknown option '%s'\n", arg.c_str());
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (!state_dir.empty()) std::ofstream(state_dir + "/pid") << getpid() << "\n";

  EndpointParse parsed = parse_endpoint(link_text);
  if (!parsed.endpoint || parsed.endpoint->kind != Endpoint::Kind::kUnix) {
    fprintf(stderr, "velkor_fake_device: --link needs unix:PATH\n");
    return 2;
  }
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, parsed.endpoint->path.c_str(), sizeof address.sun_path - 1);
  if (::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server.get(), 1) != 0) {
    perror("velkor_fake_device: bind");
    return 1;
  }
  UniqueFd peer;
  while (!peer && !g_stop) peer.reset(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return 0;
  printf("host connected\n");

  const auto start = std::chrono::steady_clock::now();
  auto now = [&] { return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start); };
  bool said_hello = false;
  LinkEngine* engine_ptr = nullptr;
  LinkEngine::Handlers handlers;
  handlers.synchronised = [&] {
    printf("synchronised\n");
    engine_ptr->open_channel(Channel::kCli);
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    engine_ptr->send(Channel::kCli, hello);
    said_hello = true;
  };
  handlers.device_ready = [](Channel c) { printf("host ready: %s\n", std::string(channel_name(c)).c_str()); };
  handlers.fault = [](const LinkFault& f) { printf("fault: %s\n", f.message.c_str()); };
  LinkEngine engine({commit, LinkEngine::Role::kDevice}, handlers, now());
  engine_ptr = &engine;

  bool corrupt_sent = false;
  // A link fault is final, but like the device it keeps the line: the host
  // sees its own handshake fail, not a hang-up, and leaves when it wants.
  while (!g_stop) {
    if (engine.failed()) {
      pollfd p{peer.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t drain[4096];
      if (::recv(peer.get(), drain, sizeof drain, 0) <= 0) {
        printf("host went away\n");
        break;
      }
      continue;
    }
    engine.on_time(now());
    auto out = engine.take_output();
    if (!write_all(peer.get(), out.data(), out.size())) break;
    if (said_hello && script == "corrupt" && !corrupt_sent) {
      IntercomFrame bad{};
      intercom_build_frame(&bad, IntercomChannelIdCli, "bad", 3);
      bad.check ^= 0x5555;
      if (!write_all(peer.get(), reinterpret_cast<const uint8_t*>(&bad), sizeof bad)) break;
      corrupt_sent = true;
      printf("corrupt frame sent\n");
    }
    pollfd p{peer.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t buffer[4096];
    ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      printf("host went away\n");
      break;
    }
    engine.on_time(now());
    engine.on_bytes(std::span<const uint8_t>(buffer, size_t(n)));
  }
  printf("fake device stopped\n");
  return 0;
}
