/*
 * Drives a LinkEngine from a single poll loop. A pass of run_until gives the engine the current
 * time, sends what it has queued, sleeps until a descriptor is ready or a deadline is due, then
 * feeds it the received bytes and runs the watch callbacks. read_available and write_pending
 * report how they ended as a Step; on failure they leave a text in error_, and when the peer is
 * gone they also empty socket_, which later runs see as a closed link. A pipe lets request_stop
 * wake the sleeping poll.
 */
#include "socket_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velkor::host {

namespace {

// Reads per wake-up before time is looked at again, and their size.
constexpr int kReadsPerWake = 16;
// With 16 reads this caps one wake-up at 65536 bytes, so a busy peer cannot keep run_until from
// its writes, its limit and the watches.
constexpr size_t kReadSize = 4096;

// Reads errno, so it must be called directly after the failed call, before anything else can
// change it.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// No wait means sleep without limit (-1), and a deadline already past means do not sleep (0). The
// cap keeps the cast within int and costs only an extra pass: 90000 ms becomes a sleep of 60000,
// then one of about 30000.
int poll_timeout(std::optional<milliseconds> wait) {
  if (!wait) return -1;
  if (wait->count() <= 0) return 0;
  return wait->count() > 60000 ? 60000 : int(wait->count());
}

}  // namespace

SocketLink::SocketLink(UniqueFd socket, LinkEngine::Options options, LinkEngine::Handlers handlers)
    : socket_(std::move(socket)), start_(std::chrono::steady_clock::now()) {
  int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) < 0) throw_errno("SocketLink: fcntl");
  int pipe_fds[2];
  // Both ends are non-blocking for a reason: the drain loop in run_until ends when the pipe is
  // empty, and request_stop cannot hang when it is full.
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) throw_errno("SocketLink: pipe2");
  stop_read_.reset(pipe_fds[0]);
  stop_write_.reset(pipe_fds[1]);
  engine_.emplace(std::move(options), std::move(handlers), milliseconds(0));
}

SocketLink::~SocketLink() = default;

milliseconds SocketLink::now() const {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start_);
}

void SocketLink::request_stop() {
  // write(2) is async-signal-safe; a full pipe already holds a request.
  char byte = 1;
  ssize_t ignored = ::write(stop_write_.get(), &byte, 1);
  (void)ignored;
}

void SocketLink::close() { socket_.reset(); }

SocketLink::Outcome SocketLink::run_until(const std::function<bool()>& done, std::optional<milliseconds> limit) {
  std::optional<milliseconds> end;
  // Fixed once on the link's clock, so interrupted or repeated polls do not extend the limit.
  if (limit) end = now() + *limit;
  for (;;) {
    engine_->on_time(now());
    if (engine_->failed()) return Outcome::kFault;
    if (done && done()) return Outcome::kDone;
    // Tested before writing, since close() or an earlier run may have emptied socket_. A done()
    // that already holds still wins over the closed link.
    if (!socket_) {
      error_ = "the link is closed";
      return Outcome::kClosed;
    }
    Step step = write_pending();
    if (step == Step::kClosed) return Outcome::kClosed;
    if (step == Step::kError) return Outcome::kError;
    // Writing may be what the caller waits for (room to queue more).
    if (done && done()) return Outcome::kDone;

    milliseconds t = now();
    // Comes after the write and before the poll, so a limit of 0 still advances the engine's time
    // and sends queued bytes, but reads nothing and does not notice a stop request.
    if (end && t >= *end) return Outcome::kTimedOut;
    std::optional<milliseconds> wait;
    if (auto deadline = engine_->next_deadline()) wait = *deadline - t;
    // The nearer of the two ends the sleep: with an engine deadline in 500 ms and 200 ms left of
    // the limit, the wait is 200.
    if (end && (!wait || *end - t < *wait)) wait = *end - t;

    // Rebuilt on each pass because callbacks may have changed watches_. Slots 0 and 1 are the
    // socket and the stop pipe; watch i sits at 2 + i.
    std::vector<pollfd> fds(2 + watches_.size());
    // POLLOUT is asked for only while output is queued; an idle socket is nearly always writable
    // and would turn the loop into a busy spin.
    fds[0] = {socket_.get(), short(POLLIN | (engine_->has_output() ? POLLOUT : 0)), 0};
    fds[1] = {stop_read_.get(), POLLIN, 0};
    for (size_t i = 0; i < watches_.size(); ++i) fds[2 + i] = {watches_[i].fd, watches_[i].events, 0};
    int rc = ::poll(fds.data(), fds.size(), poll_timeout(wait));
    if (rc < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("poll: ") + std::strerror(errno);
      return Outcome::kError;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      // Empties the pipe, so several requests made before this point end one run and not the next
      // one too.
      while (::read(stop_read_.get(), drain, sizeof drain) > 0) {
      }
      return Outcome::kStopRequested;
    }
    // Hang-ups and errors also go through recv, which hands over bytes still buffered before it
    // reports the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      step = read_available();
      if (engine_->failed()) return Outcome::kFault;
      if (step == Step::kClosed) return Outcome::kClosed;
      if (step == Step::kError) return Outcome::kError;
    }
    // A handler may change the watches: each is looked up again before it runs.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (fds[i].events | POLLHUP | POLLERR))) continue;
      auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.fd == fds[i].fd; });
      if (it == watches_.end()) continue;
      std::function<void(short)> on_ready = it->on_ready;  // the handler may remove its own watch
      on_ready(fds[i].revents);
    }
  }
}

void SocketLink::watch(int fd, std::function<void()> on_readable) {
  // Either condition drops every watch, including those added through watch_events. To stop a
  // single descriptor, call watch_events with an empty handler.
  if (fd < 0 || !on_readable) {
    watches_.clear();
    return;
  }
  watch_events(fd, POLLIN, [on_readable = std::move(on_readable)](short) { on_readable(); });
}

// The descriptor is the key: a second call for the same fd replaces its events and handler, so
// watches_ holds at most one entry per fd.
void SocketLink::watch_events(int fd, short events, std::function<void(short)> on_ready) {
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.fd == fd; });
  if (!on_ready) {
    if (it != watches_.end()) watches_.erase(it);
    return;
  }
  if (it != watches_.end()) {
    it->events = events;
    it->on_ready = std::move(on_ready);
  } else {
    watches_.push_back({fd, events, std::move(on_ready)});
  }
}

SocketLink::Step SocketLink::read_available() {
  std::array<uint8_t, kReadSize> buffer;
  for (int i = 0; i < kReadsPerWake && !engine_->failed(); ++i) {
    ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      // Time moves first, so the engine handles these bytes at their arrival time and not at that
      // of the last pass.
      engine_->on_time(now());
      engine_->on_bytes(std::span<const uint8_t>(buffer.data(), size_t(n)));
      continue;
    }
    if (n == 0) {
      error_ = "the other side closed the link";
      socket_.reset();
      return Step::kClosed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kContinue;
    // An interrupted read uses up one of the 16 tries; anything left unread makes the next poll
    // return at once.
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) {
      error_ = "the other side reset the link";
      socket_.reset();
      return Step::kClosed;
    }
    error_ = std::string("reading the link: ") + std::strerror(errno);
    return Step::kError;
  }
  return Step::kContinue;
}

SocketLink::Step SocketLink::write_pending() {
  while (engine_->has_output()) {
    auto bytes = engine_->output();
    // MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a SIGPIPE that would by
    // default end the process. A send may be partial: if 600 of 1024 bytes are taken, only those
    // 600 are consumed and the loop offers the rest.
    ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      engine_->consume_output(size_t(n));
      continue;
    }
    // The socket is full. The bytes stay queued in the engine, and has_output() makes run_until
    // poll for room.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kContinue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      error_ = "the other side closed the link";
      socket_.reset();
      return Step::kClosed;
    }
    error_ = std::string("writing the link: ") + std::strerror(errno);
    return Step::kError;
  }
  return Step::kContinue;
}

// Without a default case, compilers that check enum switches can point out an outcome added later;
// "?" is left for values outside the enum.
std::string_view to_string(HostLink::Outcome outcome) {
  switch (outcome) {
    case HostLink::Outcome::kDone: return "done";
    case HostLink::Outcome::kTimedOut: return "timed out";
    case HostLink::Outcome::kStopRequested: return "stop requested";
    case HostLink::Outcome::kClosed: return "closed";
    case HostLink::Outcome::kFault: return "link fault";
    case HostLink::Outcome::kError: return "socket error";
  }
  return "?";
}

}  // namespace velkor::host
