/*
 * Runs a command's side of the control socket: works out its path, connects to a daemon of the
 * same user and exchanges messages with it. Calls such as open_channel and send only append to an
 * output buffer; run_until writes it out, reads what arrives and passes each message to handle,
 * which updates the state and calls the handlers. Faults, refusals and goodbyes are kept as flags,
 * which run_until checks at the top of its loop to choose its outcome.
 */
#include "daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velkor::host::tool {

namespace {

// No limit becomes -1, which lets poll sleep until something happens. Long waits are cut to a
// minute, which also keeps the value within int; run_until works out the remainder again, so
// 150000 ms is spent as 60000, 60000 and 30000.
int poll_timeout(std::optional<milliseconds> wait) {
  if (!wait) return -1;
  if (wait->count() <= 0) return 0;
  return wait->count() > 60000 ? 60000 : int(wait->count());
}

}  // namespace

// A unix link at /run/a/link.sock gives /run/a/host.sock, beside it. For other links the same
// endpoint text, user and runtime directory give the same path each time, so no lookup is needed.
std::string control_socket_for(const Endpoint& link) {
  constexpr std::string_view kLinkName = "/link.sock";
  if (link.kind == Endpoint::Kind::kUnix && link.path.ends_with(kLinkName))
    return link.path.substr(0, link.path.size() - kLinkName.size()) + "/host.sock";
  // FNV-1a of the endpoint's text names the socket of any other link.
  uint64_t hash = 1469598103934665603ull;
  for (char c : link.to_string()) hash = (hash ^ uint8_t(c)) * 1099511628211ull;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime && strlen(runtime) < 70 ? runtime : "/tmp";
  char name[48];
  snprintf(name, sizeof name, "/velkor-host-%u-%016llx.sock", unsigned(getuid()), (unsigned long long)hash);
  return dir + name;
}

UniqueFd connect_daemon(const std::string& path) {
  sockaddr_un address{};
  // The path must leave room for its terminating zero, which the memcpy below copies too.
  if (path.size() >= sizeof address.sun_path) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  // Only a daemon of our own user serves us (a socket in a shared /tmp
  // could be anyone's).
  if (!same_user(fd.get())) return {};
  return fd;
}

// Compares the user id the kernel recorded for the other end with our effective one. If it can't
// be read, the answer is no.
bool same_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

// Takes over a connected socket and queues the hello first, so it precedes anything else sent.
// Throws if the socket or the stop pipe can't be set up.
DaemonLink::DaemonLink(UniqueFd socket, std::string name, LinkEngine::Handlers handlers)
    : socket_(std::move(socket)), handlers_(std::move(handlers)) {
  int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    throw std::system_error(errno, std::generic_category(), "DaemonLink: fcntl");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "DaemonLink: pipe2");
  stop_read_.reset(pipe_fds[0]);
  stop_write_.reset(pipe_fds[1]);
  // Frames and wire data are asked for only when a handler exists to take them.
  std::vector<uint8_t> hello = {kProtocolVersion,
                                uint8_t((handlers_.frame ? kWantFrames : 0) | (handlers_.wire ? kWantWire : 0))};
  for (char c : name.substr(0, kMaxClientName)) hello.push_back(c >= ' ' && c <= '~' ? uint8_t(c) : uint8_t('?'));
  queue(encode_message(MessageType::kHello, 0, hello));
}

// Wakes run_until through the pipe. The result can be ignored when the pipe is full, because the
// bytes already in it ask for the same stop.
void DaemonLink::request_stop() {
  char byte = 1;
  ssize_t ignored = ::write(stop_write_.get(), &byte, 1);
  (void)ignored;
}

// Holds one descriptor at a time; an empty callback or a negative fd turns watching off.
void DaemonLink::watch(int fd, std::function<void()> on_readable) {
  watched_fd_ = on_readable ? fd : -1;
  on_watched_ = watched_fd_ >= 0 ? std::move(on_readable) : nullptr;
}

// Link time is carried forward on the steady clock from the last value the daemon gave: 250 ms
// after set_link_time(5000) this returns 5250.
milliseconds DaemonLink::now() const {
  return link_time_at_base_ +
         std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - time_base_);
}

void DaemonLink::set_link_time(uint32_t ms) {
  time_base_ = std::chrono::steady_clock::now();
  link_time_at_base_ = milliseconds(ms);
}

void DaemonLink::open_channel(Channel channel) {
  if (opened_.test(channel_number(channel))) return;
  opened_.set(channel_number(channel));
  queue(encode_message(MessageType::kOpen, uint8_t(channel_number(channel))));
}

void DaemonLink::release_channel(Channel channel) {
  unsigned n = channel_number(channel);
  if (!opened_.test(n)) return;
  opened_.reset(n);
  // Forgets an unfinished wait as well, or device_ready would stay false after the channel is
  // opened again.
  waiting_.reset(n);
  queue(encode_message(MessageType::kClose, uint8_t(n)));
}

// A channel the device has announced still counts as not ready while we queue for it behind
// another client.
bool DaemonLink::device_ready(Channel channel) const {
  unsigned n = channel_number(channel);
  return device_ready_.test(n) && !waiting_.test(n);
}

size_t DaemonLink::send_space() const {
  if (!synchronised()) return 0;
  return unaccepted_ >= kClientSendWindow ? 0 : kClientSendWindow - unaccepted_;
}

// All or nothing: on false no byte is queued and the caller can try again once run_until has taken
// in a kAccepted. Only payload bytes count against the window.
bool DaemonLink::send(Channel channel, std::span<const uint8_t> payload) {
  if (!synchronised() || payload.size() > send_space()) return false;
  queue(encode_message(MessageType::kSend, uint8_t(channel_number(channel)), payload));
  unaccepted_ += payload.size();
  return true;
}

// Bytes before out_head_ are already sent. The buffer is emptied only when all of it is, so a
// partly sent message keeps its tail and order.
void DaemonLink::queue(std::vector<uint8_t> bytes) {
  if (out_head_ == out_.size()) {
    out_.clear();
    out_head_ = 0;
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void DaemonLink::handle(const Message& m) {
  if (failed_) return;  // as on a link of our own: a fault is final
  switch (m.type) {
    case MessageType::kWelcome: {
      welcomed_ = true;
      // Bit n stands for channel n, low byte first: payload bytes 0x05 and 0x01 mark channels 0, 2
      // and 8.
      device_ready_ = std::bitset<kChannelCount>(unsigned(m.payload[1]) | unsigned(m.payload[2]) << 8);
      set_link_time(read_u32(std::span(m.payload).subspan(3)));
      // The link may have synchronised before we connected, so the handlers are called here for
      // what we missed. State is set first, so a handler can already send.
      if (m.payload[0]) {
        synchronised_ = true;
        if (handlers_.synchronised) handlers_.synchronised();
        for (unsigned c = 0; c < kChannelCount; ++c)
          if (device_ready_.test(c) && handlers_.device_ready) handlers_.device_ready(Channel(c));
      }
      break;
    }
    case MessageType::kSynchronised:
      set_link_time(read_u32(m.payload));
      synchronised_ = true;
      if (handlers_.synchronised) handlers_.synchronised();
      break;
    case MessageType::kDeviceReady:
      device_ready_.set(m.channel);
      if (handlers_.device_ready) handlers_.device_ready(Channel(m.channel));
      break;
    case MessageType::kReceive:
      if (handlers_.receive) handlers_.receive(Channel(m.channel), m.payload);
      break;
    case MessageType::kFrame:
      if (handlers_.frame) {
        IntercomFrame frame;
        static_assert(sizeof frame == kFrameSize);
        memcpy(&frame, m.payload.data(), sizeof frame);
        handlers_.frame(frame);
      }
      break;
    case MessageType::kWire:
      if (handlers_.wire) handlers_.wire(m.channel == 1, m.payload);
      break;
    case MessageType::kFault:
      failed_ = true;
      if (handlers_.fault) handlers_.fault(LinkFault{LinkFault::Kind::kFraming, std::string(m.text()), {}});
      break;
    case MessageType::kRefused: refused_ = std::string(m.text()); break;
    case MessageType::kWaiting:
      waiting_.set(m.channel);
      fprintf(stderr, "velkor-host: %.*s\n", int(m.payload.size()), reinterpret_cast<const char*>(m.payload.data()));
      break;
    // No handler is called when our turn comes; a caller sees it through device_ready.
    case MessageType::kGranted:
      if (waiting_.test(m.channel)) fprintf(stderr, "velkor-host: the %s channel is ours now\n",
                                            std::string(channel_name(Channel(m.channel))).c_str());
      waiting_.reset(m.channel);
      break;
    case MessageType::kAccepted: {
      size_t n = read_u32(m.payload);
      // Clamped because the count is unsigned: with 600 outstanding, accepting 400 leaves 200,
      // while accepting 700 leaves 0 instead of wrapping.
      unaccepted_ = n > unaccepted_ ? 0 : unaccepted_ - n;
      break;
    }
    case MessageType::kBye:
      // The daemon ends (velkor-host down): the command ends as if stopped.
      ended_ = true;
      fprintf(stderr, "velkor-host: %.*s\n", int(m.payload.size()), reinterpret_cast<const char*>(m.payload.data()));
      break;
    default: break;  // the reader lets no other type through
  }
}

// Limited to 16 reads of 8192 bytes, so a steady stream can't keep run_until from its stop and
// time checks. Whole messages are handled before a reader failure or a close is reported.
DaemonLink::Step DaemonLink::read_available() {
  std::array<uint8_t, 8192> buffer;
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      reader_.feed(std::span<const uint8_t>(buffer.data(), size_t(n)));
      while (std::optional<Message> m = reader_.next()) handle(*m);
      if (reader_.failed()) {
        error_ = "the daemon sent something unexpected (" + reader_.error() + ")";
        return Step::kError;
      }
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      if (error_.empty()) error_ = "the daemon closed the connection";
      socket_.reset();
      return Step::kClosed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kContinue;
    if (errno == EINTR) continue;
    error_ = std::string("reading from the daemon: ") + strerror(errno);
    return Step::kError;
  }
  return Step::kContinue;
}

DaemonLink::Step DaemonLink::write_pending() {
  while (out_head_ < out_.size()) {
    // MSG_NOSIGNAL makes a vanished daemon show up as EPIPE instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(socket_.get(), out_.data() + out_head_, out_.size() - out_head_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_head_ += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kContinue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      if (error_.empty()) error_ = "the daemon closed the connection";
      socket_.reset();
      return Step::kClosed;
    }
    error_ = std::string("writing to the daemon: ") + strerror(errno);
    return Step::kError;
  }
  return Step::kContinue;
}

// done is tested before the time limit, so a condition already met wins even with a limit of zero.
// Such a limit still writes what the socket accepts but returns before reading.
HostLink::Outcome DaemonLink::run_until(const std::function<bool()>& done, std::optional<milliseconds> limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (failed_) return Outcome::kFault;
    if (refused_) {
      error_ = *refused_;
      return Outcome::kError;
    }
    if (ended_) return Outcome::kStopRequested;
    if (!socket_) {
      if (error_.empty()) error_ = "the daemon closed the connection";
      return Outcome::kClosed;
    }
    if (done && done()) return Outcome::kDone;
    Step step = write_pending();
    if (step == Step::kClosed) return Outcome::kClosed;
    if (step == Step::kError) return Outcome::kError;
    // Asked again because writing may have made it true, and poll could otherwise sleep with
    // nothing left to wake it.
    if (done && done()) return Outcome::kDone;

    std::optional<milliseconds> wait;
    if (limit) {
      auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      if (spent >= *limit) return Outcome::kTimedOut;
      wait = *limit - spent;
    }
    std::array<pollfd, 3> fds{};
    // POLLOUT is requested only while bytes are unsent; an idle socket is nearly always writable
    // and would make the loop spin.
    fds[0] = {socket_.get(), short(POLLIN | (out_head_ < out_.size() ? POLLOUT : 0)), 0};
    fds[1] = {stop_read_.get(), POLLIN, 0};
    fds[2] = {watched_fd_, POLLIN, 0};  // poll skips a negative fd
    int rc = ::poll(fds.data(), fds.size(), poll_timeout(wait));
    if (rc < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("poll: ") + strerror(errno);
      return Outcome::kError;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      // Empties the pipe so that several requests count as one stop and don't end the next
      // run_until too. The pipe is non-blocking, so the loop ends once it is empty.
      while (::read(stop_read_.get(), drain, sizeof drain) > 0) {
      }
      return Outcome::kStopRequested;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      step = read_available();
      if (step == Step::kError) return Outcome::kError;
      // What came before the end (a fault, a goodbye) is acted on above.
      if (step == Step::kClosed && !failed_ && !ended_) return Outcome::kClosed;
    }
    if (watched_fd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && on_watched_) on_watched_();
  }
}

}  // namespace velkor::host::tool
