/*
 * Opens a command line on the device through the session's link and carries terminal bytes both
 * ways as records. open() comes first, because link_ is null until it succeeds; it installs the
 * handlers, waits for the device's side of the channel and then sends a Spawn record. After that,
 * incoming Data records go to the output callback, and a Disconnect record sets the flag that
 * close() waits for. Waiting goes through run_until, which turns each way of failing into an exit
 * status that the caller reads after a false return.
 */
#include "cli_session.h"

#include <cstdio>

#include "cli_intercom_record.h"

namespace velkor::host::tool {

CliSession::CliSession(Session& session, std::function<void(std::string_view)> on_output)
    : session_(session), on_output_(std::move(on_output)) {}

bool CliSession::open(std::chrono::milliseconds limit) {
  LinkEngine::Handlers handlers;
  handlers.fault = Session::report_fault;
  // Set by any frame, so a silent command line on a live link does not look like a dead device.
  handlers.frame = [this](const IntercomFrame&) { last_heard_ = std::chrono::steady_clock::now(); };
  handlers.receive = [this](Channel channel, std::span<const uint8_t> payload) {
    if (channel != Channel::kCli) return;
    CliIntercomRecord record;
    CliIntercomRecordError error = cli_intercom_record_parse(payload.data(), payload.size(), &record);
    // A record that does not parse is dropped on its own; the session and the records after it go
    // on.
    if (error != CliIntercomRecordOk) {
      fprintf(stderr, "velkor-host: dropping a command-line record of %zu bytes: %s\n", payload.size(),
              cli_intercom_record_error_text(error));
      return;
    }
    if (record.type == CliIntercomMessageTypeData)
      on_output_(std::string_view(reinterpret_cast<const char*>(record.payload), record.length));
    else if (record.type == CliIntercomMessageTypeDisconnect)
      device_closed_ = true;
  };
  link_ = session_.open(handlers);
  if (!link_) {
    // A stop asked for while the link was opening is no failure, so it gives 0.
    failure_status_ = session_.stop_requested() ? 0 : 1;
    return false;
  }
  link_->engine().open_channel(Channel::kCli);
  if (!run_until([this] { return link_->engine().device_ready(Channel::kCli); }, limit,
                 "the device's command-line channel"))
    return false;
  uint8_t spawn[CLI_INTERCOM_MAX_RECORD];
  size_t size = cli_intercom_record_build(CliIntercomMessageTypeSpawn, nullptr, 0, spawn);
  return send_record(std::span<const uint8_t>(spawn, size));
}

std::chrono::milliseconds CliSession::quiet_for() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_heard_);
}

bool CliSession::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                           std::string_view waiting_for) {
  SocketLink::Outcome outcome = link_->run_until(done, limit);
  if (outcome == SocketLink::Outcome::kDone) return true;
  if (outcome == SocketLink::Outcome::kTimedOut) {
    // The precision argument is needed because a string_view need not end in a null byte.
    fprintf(stderr, "velkor-host: timed out waiting for %.*s\n", int(waiting_for.size()), waiting_for.data());
    failure_status_ = 1;
    return false;
  }
  failure_status_ = session_.status_of(outcome);
  return false;
}

bool CliSession::send_record(std::span<const uint8_t> record) {
  while (!link_->engine().send(Channel::kCli, record)) {
    // A failed engine refuses records as a full one does, so this check comes before waiting for
    // room.
    if (link_->engine().failed()) {
      failure_status_ = 1;
      return false;
    }
    size_t need = record.size();
    if (!run_until([&] { return link_->engine().send_space() >= need; }, std::chrono::milliseconds(10000),
                   "room on the link"))
      return false;
  }
  return true;
}

bool CliSession::send_input(std::span<const uint8_t> bytes) {
  uint8_t record[CLI_INTERCOM_MAX_RECORD];
  // Input of two maximum payloads plus 5 bytes becomes two full records and one of 5. Empty input
  // sends nothing and returns true; after a failure, earlier pieces are already queued.
  for (size_t at = 0; at < bytes.size(); at += CLI_INTERCOM_MAX_PAYLOAD) {
    size_t n = std::min<size_t>(CLI_INTERCOM_MAX_PAYLOAD, bytes.size() - at);
    size_t size = cli_intercom_record_build(CliIntercomMessageTypeData, bytes.data() + at, n, record);
    if (!send_record(std::span<const uint8_t>(record, size))) return false;
  }
  return true;
}

bool CliSession::close(std::chrono::milliseconds limit) {
  if (device_closed_) return true;
  uint8_t record[CLI_INTERCOM_MAX_RECORD];
  size_t size = cli_intercom_record_build(CliIntercomMessageTypeDisconnect, nullptr, 0, record);
  if (!send_record(std::span<const uint8_t>(record, size))) return false;
  return run_until([this] { return device_closed_; }, limit, "the device to close the command line");
}

std::string strip_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Each branch leaves i on the last byte of the sequence and the loop's own increment steps
    // past it. For ESC [ 3 1 m r, i goes from 0 to 2, stops at 4 on the m, and the next round
    // reads r at 5.
    if (c == 0x1b) {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        // CSI: parameter and intermediate bytes up to the final byte.
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) i++;
      } else {
        i++;  // a two-byte escape
      }
      continue;
    }
    if (c == '\r' || c == '\a') continue;
    out.push_back(char(c));
  }
  return out;
}

}  // namespace velkor::host::tool
