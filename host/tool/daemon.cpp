/*
 * Shares one device link among several local processes through a unix socket, and provides the
 * commands that start and end that service. Daemon runs on callbacks from the link's run loop:
 * device events become messages for the clients, while what clients send waits in their own queues
 * until pump() gets it onto the link. ChannelBook decides who may use a channel. run() opens the
 * link before the control socket, and after a fault it replaces the link while clients and their
 * claims stay. No locks are taken, so the state relies on everything happening inside that loop.
 */
#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "commands.h"
#include "daemon_channels.h"
#include "daemon_client.h"
#include "daemon_protocol.h"

namespace velkor::host::tool {

const char* const kUpUsage =
    "usage: velkor-host (--link ENDPOINT | --spawn ...) up [--daemon] [--log FILE] [--no-reset]\n"
    "\n"
    "Owns the device's link for as long as it runs: synchronises, announces the\n"
    "channels its clients open, sends the heartbeats, and serves the other\n"
    "velkor-host commands, which attach to it whenever they are given the same\n"
    "--link (so a shell, a monitor and a wifi scan share one device). Its\n"
    "control socket (mode 0600) is host.sock in the simulator's state directory,\n"
    "or in $XDG_RUNTIME_DIR (else /tmp) for other links; the path is printed once.\n"
    "It logs the link's events on standard output.\n"
    "\n"
    "Channels: Input, StatusLights and Debug go to every client that opens them;\n"
    "the command line (Cli), WifiData, Ble and Matter to one client at a time (a\n"
    "second is refused with the holder's name); Wifi, CryptoBackup, TlsCrypto and\n"
    "SlInfo serve one client at a time and the others wait their turn. A client\n"
    "that ends gives its channels back.\n"
    "\n"
    "A link fault is reported to every client (one line) and in the log; then the\n"
    "daemon pulls the device's reset line and synchronises again.\n"
    "\n"
    "options:\n"
    "  --daemon     detach once serving; the log goes to FILE (default: the\n"
    "               control socket's path ending in .log instead of .sock)\n"
    "  --log FILE   with --daemon: where the log goes\n"
    "  --no-reset   after a link fault, end instead of resetting the device\n"
    "               (with --link, the global --no-reset also attaches without\n"
    "               a reset at the start)\n"
    "  --help       show this text\n"
    "\n"
    "SIGINT, SIGTERM or `velkor-host --link ENDPOINT down` end it: every client\n"
    "is told, and the control socket is removed.\n";

const char* const kDownUsage =
    "usage: velkor-host --link ENDPOINT down\n"
    "\n"
    "Ends the daemon (velkor-host up) that owns this link, and waits until it\n"
    "has gone: its clients are told and end, its control socket is removed.\n"
    "Exit status 1 when no daemon serves the link.\n";

// ---------------------------------------------------------------------------
// The daemon.

namespace {

// A client that reads this far behind what the daemon has for it (a monitor
// that is stopped, say) is let go rather than held in memory.
constexpr size_t kMaxClientBacklog = 8 * 1024 * 1024;
// Three of the device's 5 s heartbeat periods without a frame: its link is
// dead. Checked this often.
constexpr auto kQuietLimit = 3 * LinkEngine::kHeartbeatPeriod;
constexpr auto kQuietCheck = std::chrono::milliseconds(1000);
// Links in a row that end before synchronising before the daemon gives up.
constexpr int kResetAttempts = 3;
// Clients served at once; more are refused (each holds a socket and buffers).
constexpr size_t kMaxClients = 64;
// How long the daemon waits for its clients to take their goodbye.
constexpr auto kGoodbyeLimit = std::chrono::milliseconds(2000);

// Declared early because Daemon::run calls it ahead of its definition.
UniqueFd listen_control(const std::string& path, std::string& error);

struct UpOptions {
  bool detach = false;
  bool no_reset = false;
  // Set only together with detach; parse_up refuses the other combination.
  std::optional<std::string> log;
};

std::string channel_text(Channel c) { return std::string(channel_name(c)); }

class Daemon {
 public:
  Daemon(Session& session, bool reset_after_fault) : session_(session), reset_after_fault_(reset_after_fault) {}

  // The listener tells whether the socket file is ours. If listening failed, the path may belong
  // to another daemon, and after say_goodbye a new one may have taken it; in both cases listener_
  // is empty and the file is left alone.
  ~Daemon() {
    if (listener_) ::unlink(control_path_.c_str());
  }

  // Opens the link, then the control socket beside it, and serves until
  // stopped; says on `ready` (when valid) where it serves. Returns the exit
  // status.
  int run(UniqueFd ready);

 private:
  // One attached process. drop() destroys it, so a reference or pointer to it must not be used
  // after a call that may drop it; look the id up again.
  struct Client {
    ClientId id;
    UniqueFd fd;
    std::string name;
    // Until this is true the client gets no broadcasts, and any message other than a hello ends
    // it.
    bool hello = false;
    uint8_t flags = 0;
    MessageReader reader{MessageReader::Side::kDaemon};
    // Bytes before out_head have been sent and the rest wait. With 100 bytes here and out_head at
    // 60, 40 are unsent, and those 40 count towards the backlog limit.
    std::vector<uint8_t> out;
    size_t out_head = 0;
    std::deque<std::pair<Channel, std::vector<uint8_t>>> pending;  // to the link
    // The sum of the payload sizes in pending; the two must change together, since the send window
    // is checked against this number.
    size_t pending_bytes = 0;
  };

  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  LinkEngine::Handlers link_handlers();
  void watch_all();
  void accept_clients();
  void on_client(ClientId id, short revents);
  void handle(Client& c, const Message& m);
  void claim(Client& c, Channel channel);
  void grant(ClientId id, Channel channel);
  void drop(ClientId id, const std::string& why);
  void deliver(Client& c, std::vector<uint8_t> bytes);
  void flush(Client& c);
  void rewatch(Client& c);
  void broadcast(const std::vector<uint8_t>& bytes, uint8_t want = 0);
  bool wanted(uint8_t want) const;  // does any client ask for frames / wire bytes
  void pump();
  void say_goodbye(const std::string& line);
  Client* find(ClientId id);

  Session& session_;
  UniqueFd listener_;
  std::string control_path_;
  bool reset_after_fault_;
  // Borrowed from the session. Null before run() opens it and after a failed reopen, which is why
  // rewatch(), drop() and pump() test it.
  SocketLink* link_ = nullptr;
  std::map<ClientId, std::unique_ptr<Client>> clients_;
  // Ids count up and are not handed out again when a client leaves, so a late callback finds
  // nobody rather than a newer client.
  ClientId next_id_ = 1;
  ChannelBook book_;
  // The channels the device has opened on the current link. A client that attaches later learns
  // them from its welcome message, having missed the broadcasts.
  std::bitset<kChannelCount> device_ready_;
  bool stop_ = false;
  // Ids rather than pointers: a client that leaves by another way first is harmless here, because
  // drop() ignores an unknown id.
  std::vector<ClientId> doomed_;
  bool synchronised_once_ = false;  // since the link was last opened
  int unsynchronised_runs_ = 0;     // links in a row that never synchronised
  std::chrono::steady_clock::time_point last_heard_;  // the last frame from the device  // clients to drop once the current step is over
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Prefixes the time since the daemon started: 12045 ms shows as 12.045. Text beyond 1023
// characters is cut off.
void Daemon::log(const char* format, ...) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  printf("%6lld.%03lld  %s\n", (long long)(ms / 1000), (long long)(ms % 1000), text);
  fflush(stdout);
}

Daemon::Client* Daemon::find(ClientId id) {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.get();
}

// Builds the handlers for the first link and again for each reopened one. They may call deliver()
// while walking over clients, because deliver() marks a client for dropping but does not remove
// it.
LinkEngine::Handlers Daemon::link_handlers() {
  LinkEngine::Handlers h;
  h.synchronised = [this] {
    log("synchronised with the device (commit %s)", session_.control().c_str());
    synchronised_once_ = true;
    broadcast(encode_u32(MessageType::kSynchronised, uint32_t(link_->now().count())));
  };
  h.device_ready = [this](Channel channel) {
    // Recorded before the broadcast, so that clients who attach afterwards are told as well.
    device_ready_.set(channel_number(channel));
    log("the device opened channel %s", channel_text(channel).c_str());
    broadcast(encode_message(MessageType::kDeviceReady, uint8_t(channel_number(channel))));
  };
  h.receive = [this](Channel channel, std::span<const uint8_t> payload) {
    // Encoded once and copied to each receiver that the book names for this channel.
    std::vector<uint8_t> message = encode_message(MessageType::kReceive, uint8_t(channel_number(channel)), payload);
    for (ClientId id : book_.receivers(channel))
      if (Client* c = find(id)) deliver(*c, message);
  };
  h.frame = [this](const IntercomFrame& frame) {
    // Must stay ahead of the early return below: the silence check in run() needs this time even
    // when no client watches frames.
    last_heard_ = std::chrono::steady_clock::now();
    if (!wanted(kWantFrames)) return;
    // The frame travels as the raw bytes of the struct, so the daemon and its clients must agree
    // on its layout.
    broadcast(encode_message(MessageType::kFrame, 0,
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&frame), sizeof frame)),
              kWantFrames);
  };
  h.wire = [this](bool sent, std::span<const uint8_t> bytes) {
    if (!wanted(kWantWire)) return;
    // Longer runs of bytes are split to fit a message. The field that otherwise carries the
    // channel number says the direction here: 1 for sent, 0 for received.
    for (size_t at = 0; at < bytes.size(); at += kMaxMessagePayload)
      broadcast(encode_message(MessageType::kWire, sent ? 1 : 0,
                               bytes.subspan(at, std::min(kMaxMessagePayload, bytes.size() - at))),
                kWantWire);
  };
  h.fault = [this](const LinkFault& fault) {
    // The detail, which may have several lines, goes to the log only; clients get the one-line
    // message.
    log("link fault: %s", fault.message.c_str());
    if (!fault.detail.empty()) {
      fputs(fault.detail.c_str(), stdout);
      if (fault.detail.back() != '\n') fputc('\n', stdout);
      fflush(stdout);
    }
    broadcast(encode_text(MessageType::kFault, 0, fault.message));
  };
  return h;
}

bool Daemon::wanted(uint8_t want) const {
  for (const auto& [id, c] : clients_)
    if (c->hello && (c->flags & want)) return true;
  return false;
}

// With want at 0 the message goes to each client that has said hello; otherwise only to those
// whose flags share a bit with it.
void Daemon::broadcast(const std::vector<uint8_t>& bytes, uint8_t want) {
  for (auto& [id, c] : clients_)
    if (c->hello && (want == 0 || (c->flags & want))) deliver(*c, bytes);
}

void Daemon::deliver(Client& c, std::vector<uint8_t> bytes) {
  if (!c.fd) return;
  // Callers may be iterating over clients_, so a client that is too far behind is only noted here,
  // once, and run() drops it between steps. For example, 8388000 unsent bytes plus a message of
  // 1000 make 8389000, above the limit of 8388608, so this message is not queued.
  if (c.out.size() - c.out_head + bytes.size() > kMaxClientBacklog) {
    if (std::find(doomed_.begin(), doomed_.end(), c.id) == doomed_.end()) doomed_.push_back(c.id);
    return;
  }
  // Everything queued has been sent, so the buffer starts again from its beginning instead of
  // growing behind out_head.
  if (c.out_head == c.out.size()) {
    c.out.clear();
    c.out_head = 0;
  }
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  flush(c);
}

// Sends until the queue is empty, the socket takes no more or the client turns out to be gone. It
// does not remove the client, so it may be called inside loops over clients_.
void Daemon::flush(Client& c) {
  while (c.fd && c.out_head < c.out.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE that would end the
    // daemon; MSG_DONTWAIT keeps one slow client from holding up the rest.
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_head, c.out.size() - c.out_head, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_head += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The client has gone; its end is noticed when its socket reads as closed.
    c.out.clear();
    // With nothing left to send, rewatch() stops asking for POLLOUT on the broken socket.
    c.out_head = 0;
    break;
  }
  // Needed after each attempt, because what to wait for depends on whether bytes are left.
  rewatch(c);
}

void Daemon::rewatch(Client& c) {
  if (!link_ || !c.fd) return;
  ClientId id = c.id;
  // POLLOUT is asked for only while bytes wait; a socket with room would otherwise wake the loop
  // without end. The callback keeps the id, not a pointer, since the client may be gone when it
  // runs.
  link_->watch_events(c.fd.get(), short(POLLIN | (c.out_head < c.out.size() ? POLLOUT : 0)),
                      [this, id](short revents) { on_client(id, revents); });
}

// Called once for each link that is opened, since the watches are registered through the link.
// Clients that stayed attached across a reset are picked up again here.
void Daemon::watch_all() {
  link_->watch_events(listener_.get(), POLLIN, [this](short) { accept_clients(); });
  for (auto& [id, c] : clients_) rewatch(*c);
}

void Daemon::accept_clients() {
  // Takes all waiting connections in one go. The listener is non-blocking, so accept4 fails once
  // none is left and the loop ends.
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // With 64 clients attached, the next one is closed at once, before it gets an id or any state.
    if (!same_user(fd) || clients_.size() >= kMaxClients) {
      log("refused a client: %s", clients_.size() >= kMaxClients ? "too many clients" : "of another user");
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->id = next_id_++;
    c->fd.reset(fd);
    // Taken before the pointer is moved into the map; the Client itself does not move, so the
    // reference stays good.
    Client& ref = *c;
    clients_.emplace(ref.id, std::move(c));
    rewatch(ref);
  }
}

void Daemon::on_client(ClientId id, short revents) {
  Client* c = find(id);
  if (!c) return;
  if (revents & POLLOUT) flush(*c);
  // A hang-up or an error is also handled by reading: recv then returns 0 or fails, and the client
  // is dropped below.
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  uint8_t buffer[8192];
  // At most 16 reads of 8192 bytes, 128 KiB, for each wake-up, so a busy client cannot keep the
  // loop from the others; the rest stays in the socket for a later turn.
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(c->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      c->reader.feed(std::span<const uint8_t>(buffer, size_t(n)));
      while (std::optional<Message> m = c->reader.next()) {
        handle(*c, *m);
        // handle() may have dropped the client, which destroys c together with its reader, so its
        // id is looked up before either is touched again.
        if (!find(id)) return;
      }
      // Complete messages that came ahead of the malformed one have been handled by now.
      if (c->reader.failed()) {
        drop(id, "sent a malformed message (" + c->reader.error() + ")");
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    drop(id, "detached");
    return;
  }
  // handle() only queues what is to be sent, so this passes it on without waiting for the next
  // step of the run loop.
  pump();
}

// Acts on one message. It may drop the client, after which c no longer exists; each path that does
// so returns at once.
void Daemon::handle(Client& c, const Message& m) {
  if (!c.hello && m.type != MessageType::kHello) {
    drop(c.id, "spoke before saying hello");
    return;
  }
  switch (m.type) {
    case MessageType::kHello: {
      if (c.hello) {
        drop(c.id, "said hello twice");
        return;
      }
      Hello hello = parse_hello(m);
      c.hello = true;
      c.flags = hello.flags;
      c.name = hello.name;
      log("client attached: %s", c.name.c_str());
      uint16_t ready = uint16_t(device_ready_.to_ulong());
      uint32_t now = uint32_t(link_->now().count());
      // Seven bytes: whether the link is synchronised, the ready channels as a 16-bit mask, and
      // the link's time as 32 bits, both with the low byte first. With channels 4 and 9 ready the
      // mask is 0x0210 and goes out as 0x10, 0x02.
      const uint8_t welcome[7] = {uint8_t(link_->engine().synchronised() ? 1 : 0),
                                  uint8_t(ready), uint8_t(ready >> 8),
                                  uint8_t(now), uint8_t(now >> 8), uint8_t(now >> 16), uint8_t(now >> 24)};
      deliver(c, encode_message(MessageType::kWelcome, 0, welcome));
      return;
    }
    case MessageType::kOpen: claim(c, Channel(m.channel)); return;
    case MessageType::kClose: {
      Channel channel = Channel(m.channel);
      // If another client was waiting for the channel, the book names it as the next holder and it
      // is told straight away.
      if (std::optional<ClientId> next = book_.release(c.id, channel)) grant(*next, channel);
      return;
    }
    case MessageType::kSend: {
      Channel channel = Channel(m.channel);
      // A send on a channel the client does not hold is answered with a refusal and its payload is
      // discarded, but the client stays attached.
      if (!book_.holds(c.id, channel)) {
        std::optional<ClientId> holder = book_.holder(channel);
        Client* h = holder ? find(*holder) : nullptr;
        deliver(c, encode_text(MessageType::kRefused, m.channel,
                               "the " + channel_text(channel) + " channel is not ours" +
                                   (h ? " (held by " + h->name + ")" : " (open it first)")));
        return;
      }
      // The window counts bytes the link has not yet taken; pump() gives room back and reports it
      // with kAccepted. A client that goes past it has broken the protocol and is dropped.
      if (c.pending_bytes + m.payload.size() > kClientSendWindow) {
        drop(c.id, "sent beyond its window");
        return;
      }
      c.pending_bytes += m.payload.size();
      c.pending.emplace_back(channel, m.payload);
      return;
    }
    case MessageType::kStop:
      log("stopping at the request of %s", c.name.c_str());
      stop_ = true;
      // The flag ends run_until as done and this call ends it as a requested stop; run() leaves
      // its loop for either outcome.
      link_->request_stop();
      return;
    default: return;  // the reader lets only client messages through
  }
}

// Asks the book for the channel and tells the client the answer: granted now, refused, or waiting,
// in which case grant() follows when the channel is released.
void Daemon::claim(Client& c, Channel channel) {
  switch (book_.claim(c.id, channel)) {
    case ChannelBook::Claim::kGranted:
      // Opened on our side of the link before the client hears that it may send.
      link_->engine().open_channel(channel);
      log("%s opened channel %s", c.name.c_str(), channel_text(channel).c_str());
      deliver(c, encode_message(MessageType::kGranted, uint8_t(channel_number(channel))));
      return;
    case ChannelBook::Claim::kRefused: {
      // Relies on the book having a holder whenever it refuses or makes a client wait.
      Client* h = find(*book_.holder(channel));
      std::string line = "the device's " + channel_text(channel) + " channel is held by " +
                         (h ? h->name : std::string("another client"));
      log("%s refused: %s", c.name.c_str(), line.c_str());
      deliver(c, encode_text(MessageType::kRefused, uint8_t(channel_number(channel)), line));
      return;
    }
    case ChannelBook::Claim::kWaiting: {
      Client* h = find(*book_.holder(channel));
      std::string line = "waiting for the " + channel_text(channel) + " channel, in use by " +
                         (h ? h->name : std::string("another client"));
      deliver(c, encode_text(MessageType::kWaiting, uint8_t(channel_number(channel)), line));
      return;
    }
  }
}

// Does not open the channel on the link: the earlier holder's claim did that, and run() repeats it
// for claimed channels after a reset.
void Daemon::grant(ClientId id, Channel channel) {
  Client* c = find(id);
  if (!c) return;
  log("channel %s goes to %s", channel_text(channel).c_str(), c->name.c_str());
  deliver(*c, encode_message(MessageType::kGranted, uint8_t(channel_number(channel))));
}

// Takes the client out of the map first, so nothing done below can reach it, but keeps it alive to
// the end for its name and socket. An unknown id is ignored.
void Daemon::drop(ClientId id, const std::string& why) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  std::unique_ptr<Client> c = std::move(it->second);
  clients_.erase(it);
  // The watch must go while the descriptor is still open, since the system may give the same
  // number to the next connection.
  if (link_) link_->watch_events(c->fd.get(), 0, nullptr);
  log("client %s: %s", c->name.empty() ? ("#" + std::to_string(id)).c_str() : c->name.c_str(), why.c_str());
  // Gives up all the client's claims; each channel that somebody waited for goes to its next
  // holder.
  for (auto [channel, next] : book_.release_all(id)) grant(next, channel);
}

// Passes what clients sent to the link as its queue has room, oldest
// client first, and acknowledges what went.
void Daemon::pump() {
  // Before synchronisation the payloads stay in pending, and a later call sends them.
  if (!link_ || !link_->engine().synchronised()) return;
  for (auto& [id, c] : clients_) {
    size_t accepted = 0;
    while (!c->pending.empty()) {
      auto& [channel, payload] = c->pending.front();
      // A refused payload stays at the front, so the next attempt starts with it and the client's
      // order is kept.
      if (!link_->engine().send(channel, payload)) break;
      accepted += payload.size();
      // Must come before pop_front(), which destroys the payload that this reference names.
      c->pending_bytes -= payload.size();
      c->pending.pop_front();
    }
    // One message covers the whole round. With payloads of 100, 200 and 50 where the link refuses
    // the third, it reports 300 and pending_bytes falls from 350 to 50.
    if (accepted > 0) deliver(*c, encode_u32(MessageType::kAccepted, uint32_t(accepted)));
    if (!c->pending.empty()) return;  // the link's queue is full
  }
}

void Daemon::say_goodbye(const std::string& line) {
  log("%s", line.c_str());
  ::unlink(control_path_.c_str());
  // The socket file and the listener go before the goodbye, so no new client can attach to a
  // daemon that is ending.
  listener_.reset();
  broadcast(encode_text(MessageType::kBye, 0, line));
  // One deadline for all clients together, not one for each, so the wait stays near two seconds
  // however many are attached.
  const auto give_up = std::chrono::steady_clock::now() + kGoodbyeLimit;
  for (auto& [id, c] : clients_) {
    while (c->fd && c->out_head < c->out.size() && std::chrono::steady_clock::now() < give_up) {
      pollfd p{c->fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
      size_t before = c->out_head;
      flush(*c);
      // The peer is gone and flush() made no progress, so waiting longer would gain nothing.
      if (p.revents & (POLLHUP | POLLERR) && c->out_head == before) break;
    }
  }
  clients_.clear();
}

// Serves until stopped. A stop that was asked for gives 0; a link or socket that cannot be opened,
// or a link given up after a fault, gives 1.
int Daemon::run(UniqueFd ready) {
  link_ = session_.open_own(link_handlers());
  if (!link_) return session_.stop_requested() ? 0 : 1;
  std::string error;
  // The endpoint is read only after the link is open; before that it may be unset, a case up_main
  // allows for.
  control_path_ = control_socket_for(*session_.link_endpoint());
  listener_ = listen_control(control_path_, error);
  if (!listener_) {
    fprintf(stderr, "velkor-host up: %s\n", error.c_str());
    return 1;
  }
  log("link %s open", session_.link_endpoint()->to_string().c_str());
  if (ready) {
    log("serving clients on %s", control_path_.c_str());
    (void)!::write(ready.get(), control_path_.data(), control_path_.size());
    // Closing the pipe ends the parent's read, and the path written just before tells it that the
    // daemon serves.
    ready.reset();
  } else {
    fprintf(stderr, "velkor-host up: serving clients on %s\n", control_path_.c_str());
  }
  for (;;) {
    watch_all();
    // Claims outlive a link, but a newly opened one has not announced their channels. On the first
    // pass there are none.
    for (Channel channel : book_.claimed()) link_->engine().open_channel(channel);
    // Starts the silence clock afresh, so that time spent on a reset does not count against the
    // new link.
    last_heard_ = std::chrono::steady_clock::now();
    HostLink::Outcome outcome;
    bool quiet = false;
    // A timeout here is no failure; it only brings the loop round once a second to check how long
    // the device has been silent.
    do {
      outcome = link_->run_until(
          [this] {
            // Between steps: clients the daemon gave up on go, and what
            // clients sent moves on as the link's queue drains.
            while (!doomed_.empty()) {
              ClientId id = doomed_.back();
              // Removed before drop(), which may add to doomed_ itself: granting a freed channel
              // sends a message to a client that may be too far behind as well.
              doomed_.pop_back();
              drop(id, "does not read what it is sent; let go");
            }
            pump();
            return stop_;
          },
          kQuietCheck);
      // Silence counts only on a synchronised link.
      quiet = link_->engine().synchronised() && std::chrono::steady_clock::now() - last_heard_ > kQuietLimit;
    } while (outcome == HostLink::Outcome::kTimedOut && !quiet);
    if (quiet) {
      // A device whose own link has failed says nothing more: its silence
      // is the fault we see.
      std::string what = "the device has not been heard for " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kQuietLimit).count()) +
                         " s (its link is dead)";
      log("link fault: %s", what.c_str());
      broadcast(encode_text(MessageType::kFault, 0, what));
    }
    if (outcome == HostLink::Outcome::kStopRequested || outcome == HostLink::Outcome::kDone) break;
    // A fault was announced by the fault handler and silence just above, so only the remaining
    // endings are reported here and clients hear of each once.
    if (outcome != HostLink::Outcome::kFault && !quiet) {
      std::string what = "the device's link ended: " + (link_->error().empty() ? std::string(to_string(outcome))
                                                                                : link_->error());
      log("%s", what.c_str());
      broadcast(encode_text(MessageType::kFault, 0, what));
    }
    // Which channels the device has open belonged to the link that ended; it announces them again
    // on the next one.
    device_ready_.reset();
    for (auto& [id, c] : clients_) {
      // Sends still waiting are discarded, not replayed to the reset device, and no kAccepted is
      // sent for them.
      c->pending.clear();
      c->pending_bytes = 0;
    }
    if (!reset_after_fault_) {
      say_goodbye("the daemon ends: the device's link failed and it does not reset it (--no-reset)");
      return 1;
    }
    // Three links in a row that never synchronise count 1, 2, 3 and end the daemon; one that did
    // sets the count back to 0.
    unsynchronised_runs_ = synchronised_once_ ? 0 : unsynchronised_runs_ + 1;
    if (unsynchronised_runs_ >= kResetAttempts) {
      // Resets that do not bring a device we can synchronise with (one
      // built from another commit, say) are not tried again and again.
      say_goodbye("the daemon ends: the device did not synchronise after " + std::to_string(kResetAttempts) +
                  " resets");
      return 1;
    }
    // Cleared before the reopen, because the new link's handler sets it again.
    synchronised_once_ = false;
    log("pulling the device's reset line");
    // Clients wait meanwhile: the reset takes a few seconds at most.
    for (auto& [id, c] : clients_) flush(*c);
    link_ = session_.reopen(link_handlers());
    // link_ is null from here on, and say_goodbye() copes with that: it uses the sockets directly,
    // and rewatch() returns early.
    if (!link_) {
      say_goodbye("the daemon ends: it could not reset the device");
      return 1;
    }
  }
  say_goodbye("the daemon stopped");
  return 0;
}

// ---------------------------------------------------------------------------
// The control socket.

// Binds `path` as a listening socket only we may connect to. A socket file
// that no daemon answers on any more is replaced.
UniqueFd listen_control(const std::string& path, std::string& error) {
  sockaddr_un address{};
  // The comparison leaves room for the final null byte: on Linux sun_path has 108 bytes, so a path
  // of 107 characters fits and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    error = "the control socket path " + path + " is too long for a unix socket";
    return {};
  }
  // Asked before the unlink below, which would otherwise take the socket file away from a daemon
  // that is still serving.
  if (connect_daemon(path)) {
    error = "a daemon already serves this link (control socket " + path + ")";
    return {};
  }
  ::unlink(path.c_str());
  // Non-blocking is what lets accept_clients() loop until nobody is waiting.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::string("socket: ") + strerror(errno);
    return {};
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The mask is process-wide, so it is put back right after bind. It clears all but the owner's
  // read and write bits: 0777 without 0177 is 0600.
  mode_t old_mask = ::umask(0177);  // the socket is born 0600
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Kept aside so that a later call cannot replace the reason bind failed.
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    error = "cannot bind the control socket " + path + ": " + strerror(bind_errno);
    return {};
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    // The message is built before the unlink, which could change errno; the file is removed
    // because bind had already created it.
    error = "cannot listen on the control socket " + path + ": " + strerror(errno);
    ::unlink(path.c_str());
    return {};
  }
  return fd;
}

// An empty result means the command is finished and status holds its exit code: 0 after the help,
// 2 after a usage error.
std::optional<UpOptions> parse_up(std::span<const std::string> args, int& status) {
  UpOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      fputs(kUpUsage, stdout);
      status = 0;
      return std::nullopt;
    }
    if (a == "--daemon") {
      o.detach = true;
    } else if (a == "--no-reset") {
      o.no_reset = true;
    } else if (a == "--log" && i + 1 < args.size() && !args[i + 1].empty()) {
      o.log = args[++i];
    } else {
      // `--log` also ends up here when it is the last argument or an empty name follows it.
      status = command_usage_error("up", a == "--log" ? "--log needs a file" : "unexpected argument '" + a + "'");
      return std::nullopt;
    }
  }
  // Checked after the loop, so the two options may come in either order.
  if (o.log && !o.detach) {
    status = command_usage_error("up", "--log goes with --daemon (in the foreground the log is standard output)");
    return std::nullopt;
  }
  return o;
}

// Detaches: the parent waits until the child serves (or fails) and ends;
// the child goes on in a session of its own with its output in `log_path`.
// Returns in the child with the pipe to report readiness on; in the parent
// it exits.
UniqueFd detach(const std::string& log_path) {
  // Opened before the fork, so that a bad path is reported on the user's terminal.
  UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) {
    fprintf(stderr, "velkor-host up: cannot open the log %s: %s\n", log_path.c_str(), strerror(errno));
    exit(1);
  }
  off_t log_start = ::lseek(log.get(), 0, SEEK_END);
  int ready[2];
  // Close-on-exec matters for the write end: a program started by the child would otherwise keep
  // it open, and the parent would go on waiting after the child had died.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    perror("velkor-host up: pipe");
    exit(1);
  }
  // Text still buffered would otherwise be copied by the fork and printed twice.
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    perror("velkor-host up: fork");
    exit(1);
  }
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(log.get(), STDOUT_FILENO);
    ::dup2(log.get(), STDERR_FILENO);
    return UniqueFd(ready[1]);
  }
  ::close(ready[1]);
  char line[512];
  ssize_t n = 0, got;
  // Reads to the end of the pipe, which comes when the child closes its end or exits; the parent's
  // own write end had to be closed for that. At most 511 bytes are kept, leaving room for the null
  // byte.
  while ((got = ::read(ready[0], line + n, sizeof line - 1 - size_t(n))) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) n += got;
  line[n] = '\0';
  // Any text means the child is serving, and the text is its control socket's path.
  if (n > 0) {
    fprintf(stderr, "velkor-host up: daemon (pid %d) serving clients on %s; its log: %s\n", int(pid), line,
            log_path.c_str());
    exit(0);
  }
  // The child ended before serving: what it said is in the log.
  fprintf(stderr, "velkor-host up: the daemon did not start; its log %s says:\n", log_path.c_str());
  char buffer[4096];
  ssize_t r;
  while ((r = ::pread(log.get(), buffer, sizeof buffer, log_start)) > 0) {
    fwrite(buffer, 1, size_t(r), stderr);
    log_start += r;
  }
  exit(1);
}

}  // namespace

int up_main(Session& session, std::span<const std::string> args) {
  int status = 0;
  std::optional<UpOptions> options = parse_up(args, status);
  // Help and usage errors end here, before the device or any daemon is touched.
  if (!options) return status;
  // Before anything touches the device: a daemon already serving this link
  // keeps it.
  std::optional<Endpoint> link = session.link_endpoint();
  // Without an endpoint there is nothing to look up yet. listen_control() asks again later, since
  // another daemon may start in between.
  if (link) {
    std::string path = control_socket_for(*link);
    if (connect_daemon(path)) {
      fprintf(stderr, "velkor-host up: a daemon already serves %s (control socket %s)\n", link->to_string().c_str(),
              path.c_str());
      return 1;
    }
  }
  UniqueFd ready;
  if (options->detach) {
    std::string log_path;
    if (options->log) {
      log_path = *options->log;
    } else if (link) {
      log_path = control_socket_for(*link);
      // Swaps the five characters of ".sock" for ".log": host.sock becomes host.log. The control
      // path must therefore end in ".sock".
      log_path.replace(log_path.size() - 5, 5, ".log");
    } else {
      const char* tmp = getenv("TMPDIR");
      // An empty TMPDIR counts as unset. The process id, taken before the fork and so the
      // parent's, keeps the logs of separate runs apart.
      log_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-host-up-" + std::to_string(getpid()) + ".log";
    }
    // Only the child returns from this call, so the device is opened by the process that goes on
    // to serve it.
    ready = detach(log_path);
  }
  // Either way of saying --no-reset, to this command or globally, is enough to forbid resets after
  // a fault.
  Daemon daemon(session, !options->no_reset && !session.no_reset());
  return daemon.run(std::move(ready));
}

int down_main(Session& session, std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      fputs(kDownUsage, stdout);
      return 0;
    }
    return command_usage_error("down", "unexpected argument '" + a + "'");
  }
  std::optional<Endpoint> link = session.link_endpoint();
  // The control socket's path is derived from the endpoint, so without one there is no daemon to
  // look for.
  if (!link) return command_usage_error("down", "say which link's daemon to end: --link ENDPOINT");
  const std::string path = control_socket_for(*link);
  UniqueFd fd = connect_daemon(path);
  if (!fd) {
    fprintf(stderr, "velkor-host down: no daemon serves %s\n", link->to_string().c_str());
    return 1;
  }
  std::string name = "down (pid " + std::to_string(getpid()) + ")";
  // The payload is the protocol version, a flags byte and the name without a terminator. Flags of
  // 0 ask for neither frames nor wire bytes.
  std::vector<uint8_t> hello = {kProtocolVersion, 0};
  hello.insert(hello.end(), name.begin(), name.end());
  std::vector<uint8_t> out = encode_message(MessageType::kHello, 0, hello);
  std::vector<uint8_t> stop = encode_message(MessageType::kStop, 0);
  // Both messages go in one write without waiting for the welcome. The hello must come first,
  // because the daemon drops a client that starts with anything else.
  out.insert(out.end(), stop.begin(), stop.end());
  if (::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
    fprintf(stderr, "velkor-host down: cannot reach the daemon at %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  // The daemon closes every connection once it has ended its link; a
  // spawned simulator is stopped by then too. The bound only keeps a daemon
  // that hangs from holding us for ever.
  constexpr int kEndLimitMs = 60000;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndLimitMs);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // The time left is tested first, because poll takes a negative timeout to mean waiting without
    // limit.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) {
      fprintf(stderr, "velkor-host down: the daemon at %s has not ended\n", path.c_str());
      return 1;
    }
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // What the daemon sends meanwhile is read and ignored; only the end of the connection, or an
    // error on it, counts as its end.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  fprintf(stderr, "velkor-host down: the daemon of %s has ended\n", link->to_string().c_str());
  return 0;
}

}  // namespace velkor::host::tool
