// A command's attachment to `velkor-host up`: where the daemon of a link
// listens, and DaemonLink, the HostLink a Session hands its command when a
// daemon owns the link. The command's handlers run as they would on a link
// of its own: synchronised, device_ready, receive on the channels it opened
// (and holds), frame and wire when it asked for them, fault once. A channel
// another client holds ends the run with kError and a line naming the
// holder; a request/response channel in use is waited for. Main thread only,
// except request_stop().
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "daemon_protocol.h"
#include "endpoint.h"
#include "host_link.h"
#include "link_engine.h"
#include "unique_fd.h"

namespace velkor::host::tool {

// The daemon's control socket for `link`: STATE_DIR/host.sock beside a
// velkor-sim's unix:STATE_DIR/link.sock, else a name derived from the
// endpoint in $XDG_RUNTIME_DIR (or /tmp).
std::string control_socket_for(const Endpoint& link);

// Connects to the daemon listening at `path`; invalid when none answers
// (no socket, a stale one, or one of another user).
UniqueFd connect_daemon(const std::string& path);

// Whether the peer of a connected unix socket runs as our user.
bool same_user(int socket);

class DaemonLink : public HostLink, public LinkPort {
 public:
  // Says hello as `name` over the connected `socket`. Throws
  // std::system_error when the stop pipe cannot be made.
  DaemonLink(UniqueFd socket, std::string name, LinkEngine::Handlers handlers);

  LinkPort& engine() override { return *this; }
  Outcome run_until(const std::function<bool()>& done, std::optional<milliseconds> limit = std::nullopt) override;
  void request_stop() override;
  void watch(int fd, std::function<void()> on_readable) override;
  const std::string& error() const override { return error_; }

  void open_channel(Channel channel) override;
  void release_channel(Channel channel) override;
  bool channel_open(Channel channel) const override { return opened_.test(channel_number(channel)); }
  bool device_ready(Channel channel) const override;
  bool send(Channel channel, std::span<const uint8_t> payload) override;
  size_t send_space() const override;
  bool has_output() const override { return out_head_ < out_.size() || unaccepted_ > 0; }
  bool synchronised() const override { return synchronised_ && !failed_ && !ended_; }
  bool failed() const override { return failed_; }
  milliseconds now() const override;

 private:
  enum class Step { kContinue, kClosed, kError };
  Step read_available();
  Step write_pending();
  void queue(std::vector<uint8_t> bytes);
  void handle(const Message& message);
  void set_link_time(uint32_t ms);

  UniqueFd socket_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  int watched_fd_ = -1;
  std::function<void()> on_watched_;
  LinkEngine::Handlers handlers_;
  MessageReader reader_{MessageReader::Side::kClient};
  std::vector<uint8_t> out_;
  size_t out_head_ = 0;
  size_t unaccepted_ = 0;
  bool welcomed_ = false;
  bool synchronised_ = false;
  bool failed_ = false;
  bool ended_ = false;       // the daemon said goodbye
  std::optional<std::string> refused_;
  std::bitset<kChannelCount> opened_;
  std::bitset<kChannelCount> device_ready_;
  std::bitset<kChannelCount> waiting_;  // asked for, held by another client
  std::chrono::steady_clock::time_point time_base_ = std::chrono::steady_clock::now();
  milliseconds link_time_at_base_{0};
  std::string error_;
};

}  // namespace velkor::host::tool
