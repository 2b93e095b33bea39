// A velkor-host session: where the device is (a running velkor-sim, or one
// started for the session), the link to it, stop signals, and the end of the
// session (the link closed, a spawned simulator stopped). Every command runs
// inside one. When a daemon (`velkor-host up`) owns the --link, the session
// attaches to it instead of opening the link itself. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "sim_process.h"
#include "socket_link.h"
#include "tool_options.h"

namespace velkor::host::tool {

class Session {
 public:
  // Installs the stop-signal handlers (SIGINT, SIGTERM, SIGHUP).
  explicit Session(const ToolOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the link (attaches to the daemon that owns --link; else connects
  // to --link, or starts velkor-sim for --spawn) and runs `handlers` on it;
  // a stop signal makes the link's run_until return kStopRequested. Null
  // after a failure, which is reported on standard error.
  HostLink* open(LinkEngine::Handlers handlers);
  // The same, but always a link of our own (the daemon's).
  SocketLink* open_own(LinkEngine::Handlers handlers);
  // For the daemon after a fault: closes the link, pulls the reset line and
  // connects again with a new engine. Null after a failure (reported).
  SocketLink* reopen(LinkEngine::Handlers handlers);
  // The device's link endpoint: --link, or the spawned simulator's.
  std::optional<Endpoint> link_endpoint() const;
  // The spawned simulator's directory (empty without --spawn).
  const std::string& spawn_directory() const { return sim_.directory(); }

  // The control string the session synchronises with (--commit, or this
  // build's commit hash).
  const std::string& control() const { return control_; }
  bool stop_requested() const;
  // --no-reset: attach without pulling the reset line.
  bool no_reset() const { return options_.no_reset; }

  // Ends the session: closes the link and stops a spawned simulator (its end
  // is reported when `status` is a failure). Returns `status`.
  int finish(int status);

  // Reports a link fault on standard error (one line when there is no
  // detail to show).
  static void report_fault(const LinkFault& fault);
  // The usual end of a run_until that was meant to go on until stopped:
  // 0 for a stop request, 1 (reported) for anything else.
  int status_of(HostLink::Outcome outcome) const;

 private:
  UniqueFd attach(const Endpoint& link, std::optional<Endpoint> board, bool reset);
  SocketLink* start_link(UniqueFd socket, LinkEngine::Handlers handlers);

  const ToolOptions& options_;
  std::string control_;
  SimProcess sim_;
  std::unique_ptr<HostLink> link_;
};

}  // namespace velkor::host::tool
