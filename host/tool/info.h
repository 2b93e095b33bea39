// velkor-host info: the SoC information records the device sends on
// channel 9 once per boot (its firmware, the NWP, MAC addresses, the
// security configuration and the enclave check), shown as an aligned
// table. read_device_info is shared with `backup verify`.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "session.h"

namespace velkor::host::tool {

extern const char* const kInfoUsage;

// The properties received so far, in order. Records of the wrong size are
// counted and dropped; key and value are read only up to their field's end
// even when the device left no terminator.
struct DeviceInfoRecords {
  std::vector<std::pair<std::string, std::string>> properties;
  bool complete = false;  // the record marked last has arrived
  int malformed = 0;

  void on_record(std::span<const uint8_t> payload);
  // The value of `key`, or nullptr.
  const std::string* find(const std::string& key) const;
};

// The table: keys left-aligned in a column as wide as the longest, then
// the values.
std::string format_device_info(const DeviceInfoRecords& records);

// Opens the session's link, announces channel 9 and collects the records
// until the last one. 0 when complete; otherwise the command's exit status
// (reported on standard error under `command`).
int read_device_info(Session& session, const char* command, DeviceInfoRecords& records);

int info_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
