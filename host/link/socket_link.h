// SocketLink: runs a LinkEngine over a connected stream socket in real time,
// on the caller's thread. run_until() polls the socket, feeds the engine the
// bytes read and the time since the link began, and writes what it yields;
// the socket's flow control (the simulated UART stops reading while its FIFO
// is full) holds the writes back, and the engine queues meanwhile. Closing the
// link (or destroying it) closes the socket, which the device sees as its CTS
// dropping. Only request_stop() may be called from another thread or a
// signal handler.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_link.h"
#include "link_engine.h"
#include "unique_fd.h"

namespace velkor::host {

class SocketLink : public HostLink {
 public:
  // Takes the connected socket and starts the engine (time 0 is now).
  // Throws std::system_error if the socket cannot be made non-blocking or
  // the stop pipe cannot be created.
  SocketLink(UniqueFd socket, LinkEngine::Options options, LinkEngine::Handlers handlers);
  ~SocketLink();

  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  LinkEngine& engine() override { return *engine_; }
  const LinkEngine& engine() const { return *engine_; }

  // Time since the link began.
  milliseconds now() const;

  // Moves bytes and time until `done()` holds (checked before each wait and
  // after each step), `limit` has passed (no limit when empty), or one of the
  // other outcomes ends the run. An engine that has already failed gives
  // kFault at once; a closed link gives kClosed.
  Outcome run_until(const std::function<bool()>& done, std::optional<milliseconds> limit = std::nullopt) override;

  // Makes the current or the next run_until return kStopRequested.
  // Async-signal-safe and thread-safe.
  void request_stop() override;

  // Closes the socket; later runs return kClosed.
  void close();

  // Also watches `fd` (not owned) in run_until: whenever it is readable (or
  // hung up), `on_readable` runs on the caller's thread, between engine
  // steps; it reads the fd itself and may send on the engine. A negative fd
  // stops all watching. For tools that bridge another input (a terminal)
  // onto the link without a second thread.
  void watch(int fd, std::function<void()> on_readable) override;
  // Watches `fd` for `events` (POLLIN, POLLOUT) beside the others; `on_ready`
  // gets what poll reported. An empty `on_ready` stops watching `fd`. A
  // handler may add and remove watches.
  void watch_events(int fd, short events, std::function<void(short revents)> on_ready);

  // Text of the last kClosed or kError outcome.
  const std::string& error() const override { return error_; }

 private:
  enum class Step { kContinue, kClosed, kError };
  Step read_available();
  Step write_pending();

  UniqueFd socket_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  struct Watch {
    int fd;
    short events;
    std::function<void(short)> on_ready;
  };
  std::vector<Watch> watches_;
  std::chrono::steady_clock::time_point start_;
  std::optional<LinkEngine> engine_;
  std::string error_;
};


}  // namespace velkor::host
