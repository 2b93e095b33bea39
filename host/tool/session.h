// A velkor-host session: where the device is (a running velkor-sim, or one
// started for the session), the link to it, stop signals, and the end of the
// session (the link closed, a spawned simulator stopped). Every command runs
// inside one. Main thread only.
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

  // Opens the link (connects to --link, or starts velkor-sim for --spawn)
  // and starts a link engine on it with `handlers`; a stop signal makes the
  // link's run_until return kStopRequested. Null after a failure, which is
  // reported on standard error.
  SocketLink* open(LinkEngine::Handlers handlers);

  // The control string the session synchronises with (--commit, or this
  // build's commit hash).
  const std::string& control() const { return control_; }
  bool stop_requested() const;

  // Ends the session: closes the link and stops a spawned simulator (its end
  // is reported when `status` is a failure). Returns `status`.
  int finish(int status);

  // Reports a link fault on standard error (one line when there is no
  // detail to show).
  static void report_fault(const LinkFault& fault);
  // The usual end of a run_until that was meant to go on until stopped:
  // 0 for a stop request, 1 (reported) for anything else.
  int status_of(SocketLink::Outcome outcome) const;

 private:
  UniqueFd attach();

  const ToolOptions& options_;
  std::string control_;
  SimProcess sim_;
  std::unique_ptr<SocketLink> link_;
};

}  // namespace velkor::host::tool
