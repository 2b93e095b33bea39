// A command line on the device over channel 4, for velkor-host's `exec` and
// `shell`: opens the link inside the session, announces the channel, waits
// for the device's, asks for a command line (Spawn) and carries terminal
// bytes both ways in records of at most 63 bytes. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "session.h"

namespace velkor::host::tool {

class CliSession {
 public:
  // `on_output` receives every byte the device's command line prints, in
  // order, as it arrives.
  CliSession(Session& session, std::function<void(std::string_view)> on_output);

  // Opens the link and the command line within `limit`. False after a
  // failure, which is reported on standard error.
  bool open(std::chrono::milliseconds limit);

  // Queues `bytes` as Data records, waiting for room on the link. False
  // (reported) when the link fails or a stop is requested meanwhile.
  bool send_input(std::span<const uint8_t> bytes);
  // Asks the device to close the command line and waits up to `limit` for
  // its answer. True when the device confirmed.
  bool close(std::chrono::milliseconds limit);

  // The device has closed the command line (a Disconnect record came).
  bool device_closed() const { return device_closed_; }
  // Time since the device was last heard on the link (any frame; it sends
  // a heartbeat every 5 s while its link runs).
  std::chrono::milliseconds quiet_for() const;
  HostLink& link() { return *link_; }
  // Runs the link until `done`, a failure or `limit`; reports failures and
  // returns whether `done` became true.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::string_view waiting_for);
  // The exit status after run_until returned false.
  int failure_status() const { return failure_status_; }

 private:
  bool send_record(std::span<const uint8_t> record);

  Session& session_;
  std::function<void(std::string_view)> on_output_;
  HostLink* link_ = nullptr;
  bool device_closed_ = false;
  std::chrono::steady_clock::time_point last_heard_ = std::chrono::steady_clock::now();
  int failure_status_ = 1;
};

// The text without terminal control: escape sequences, carriage returns and
// bells removed, other bytes kept (for `exec --plain`).
std::string strip_terminal_controls(std::string_view text);

}  // namespace velkor::host::tool
