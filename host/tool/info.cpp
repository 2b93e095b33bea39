/*
 * Turns the fixed-size payloads of channel 9 into key/value strings and prints them as a table.
 * info_main checks the command line and hands an empty record list to read_device_info, which
 * opens the link and waits. While it waits, the receive handler passes payloads to on_record, and
 * the complete flag set there ends the wait. The handler has to be installed before the session
 * opens, and the channel is announced once the link exists.
 */
#include "info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "sl_info.h"

namespace velkor::host::tool {

const char* const kInfoUsage =
    "usage: velkor-host [global options] info\n"
    "\n"
    "Shows what the device says about itself: its firmware (commit, branch,\n"
    "version, build date), the NWP's firmware and the MAC addresses, the\n"
    "chip's security configuration, and whether the crypto enclave check\n"
    "passed (sl_enclave_valid). The device sends these records on channel 9\n"
    "once per boot, when the host first opens the channel: velkor-host resets\n"
    "the device on attaching, so a session started with --no-reset gets them\n"
    "only if no host has read them since the device started.\n"
    "\n"
    "options:\n"
    "  --help  show this text\n"
    "\n"
    "exit status: 0 shown, 1 link failure or no records, 2 bad command line\n";

// Two text fields of 129 bytes and the one-byte last marker: 129 + 129 + 1 = 259. on_record copies
// payloads straight into this struct, so padding would shift the fields.
static_assert(sizeof(SlInfoIntercomFrame) == 259);

namespace {

// A field without a terminator yields its full SL_INFO_FIELD_SIZE characters, and an empty one
// yields an empty string.
std::string field(const char* bytes) { return std::string(bytes, strnlen(bytes, SL_INFO_FIELD_SIZE)); }

}  // namespace

void DeviceInfoRecords::on_record(std::span<const uint8_t> payload) {
  if (payload.size() != sizeof(SlInfoIntercomFrame)) {
    ++malformed;
    fprintf(stderr, "velkor-host: ignoring a channel-9 record of %zu bytes (not %zu)\n", payload.size(),
            sizeof(SlInfoIntercomFrame));
    return;
  }
  // The size check comes first, so a malformed record still counts after the list is complete.
  if (complete) return;  // one list per boot
  SlInfoIntercomFrame frame;
  memcpy(&frame, payload.data(), sizeof frame);
  properties.emplace_back(field(frame.key), field(frame.value));
  // The record marked last carries a property too, so it is stored before the flag ends the list.
  complete = frame.is_last != 0;
}

// With duplicate keys the first received wins. The pointer refers into properties and is invalid
// once that vector grows or is erased from.
const std::string* DeviceInfoRecords::find(const std::string& key) const {
  for (const auto& [k, v] : properties)
    if (k == key) return &v;
  return nullptr;
}

std::string format_device_info(const DeviceInfoRecords& records) {
  size_t width = 0;
  for (const auto& p : records.properties) width = std::max(width, p.first.size());
  std::string out;
  for (const auto& [key, value] : records.properties) {
    std::string line = key;
    // Pads the key with blanks: with a longest key of 18 characters, values start after 20.
    line.resize(width + 2, ' ');
    out += line + value + "\n";
  }
  return out;
}

int read_device_info(Session& session, const char* command, DeviceInfoRecords& records) {
  LinkEngine::Handlers handlers;
  handlers.receive = [&](Channel channel, std::span<const uint8_t> payload) {
    if (channel == Channel::kSlInfo) records.on_record(payload);
  };
  handlers.fault = Session::report_fault;
  HostLink* link = session.open(handlers);
  if (!link) return session.stop_requested() ? 0 : 1;
  link->engine().open_channel(Channel::kSlInfo);
  // The device sends once its link is up and the NWP has answered (or its
  // ten attempts are spent): the handshake, the boot and the NWP's start.
  constexpr milliseconds kRecordsWait{30000};
  SocketLink::Outcome outcome = link->run_until([&] { return records.complete; }, kRecordsWait);
  if (outcome == SocketLink::Outcome::kTimedOut) {
    if (records.properties.empty()) {
      fprintf(stderr,
              "velkor-host %s: the device sent no information records (it sends them once per boot; attach "
              "without --no-reset so it starts afresh)\n",
              command);
    } else {
      fprintf(stderr, "velkor-host %s: the device sent %zu information records but not the last one\n", command,
              records.properties.size());
    }
    return 1;
  }
  if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);
  return 0;
}

int info_main(Session& session, std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      fputs(kInfoUsage, stdout);
      return 0;
    }
    return command_usage_error("info", "unexpected '" + arg + "'");
  }
  DeviceInfoRecords records;
  // Status 0 alone does not prove a full list: a stop request before the link opens also gives 0,
  // and then nothing is printed.
  if (int status = read_device_info(session, "info", records); status != 0 || !records.complete) return status;
  fputs(format_device_info(records).c_str(), stdout);
  fflush(stdout);
  return 0;
}

}  // namespace velkor::host::tool
