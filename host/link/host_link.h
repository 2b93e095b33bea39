// What a velkor-host command holds of the link: the channels (LinkPort) and
// the loop that moves bytes and time (HostLink). Two kinds implement it: a
// SocketLink that owns the device's link itself, and a daemon attachment
// that shares the link a running `velkor-host up` owns. Commands see no
// difference. Main thread only, except request_stop().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link_frame.h"

namespace velkor::host {

using std::chrono::milliseconds;

// The channels of the link as a command uses them.
class LinkPort {
 public:
  virtual ~LinkPort() = default;

  // Announces `channel` to the device (once; later calls do nothing).
  virtual void open_channel(Channel channel) = 0;
  virtual bool channel_open(Channel channel) const = 0;
  // Done with `channel` for now: over a daemon, another client may have it
  // (what arrives there no longer comes here). On a link of our own the
  // channel stays announced (the device has no way to take it back), so
  // this does nothing.
  virtual void release_channel(Channel channel) { (void)channel; }
  // True once the device has announced `channel` (and, over a daemon, the
  // channel is ours to use).
  virtual bool device_ready(Channel channel) const = 0;
  // Queues `payload` on `channel`, all or nothing: false when not
  // synchronised, failed, or beyond send_space().
  virtual bool send(Channel channel, std::span<const uint8_t> payload) = 0;
  virtual size_t send_space() const = 0;
  // Bytes sent that have not yet left for the device.
  virtual bool has_output() const = 0;
  virtual bool synchronised() const = 0;
  virtual bool failed() const = 0;
  // Time since the link began.
  virtual milliseconds now() const = 0;
};

class HostLink {
 public:
  enum class Outcome {
    kDone,           // the predicate became true
    kTimedOut,       // the time limit passed first
    kStopRequested,  // request_stop() was called (the request is used up)
    kClosed,         // the peer closed the connection
    kFault,          // the link reported a fault
    kError,          // a socket error, or a refusal (error())
  };

  virtual ~HostLink() = default;

  virtual LinkPort& engine() = 0;

  // Moves bytes and time until `done()` holds (checked before each wait and
  // after each step), `limit` has passed (no limit when empty), or one of the
  // other outcomes ends the run.
  virtual Outcome run_until(const std::function<bool()>& done, std::optional<milliseconds> limit = std::nullopt) = 0;

  // Makes the current or the next run_until return kStopRequested.
  // Async-signal-safe and thread-safe.
  virtual void request_stop() = 0;

  // Also watches `fd` (not owned) in run_until: whenever it is readable (or
  // hung up), `on_readable` runs on the caller's thread between steps. A
  // negative fd stops all watching.
  virtual void watch(int fd, std::function<void()> on_readable) = 0;

  // Text of the last kClosed or kError outcome.
  virtual const std::string& error() const = 0;
};

std::string_view to_string(HostLink::Outcome outcome);

}  // namespace velkor::host
