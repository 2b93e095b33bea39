// velkor-host backup: the device's key area (both key-storage partitions
// of the NWP common flash, 20480 bytes) over the crypto backup channel 6.
// `read` saves it to a file (0600, never over an existing file unless
// asked), `write` restores such a file (erase, then the blocks that hold
// data), `wipe` erases it, `verify` reports the device's enclave check.
// Long transfers show their progress on standard error.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "output_file.h"
#include "session.h"
#include "tool_options.h"

namespace velkor::host::tool {

struct BackupOptions {
  enum class Action { kRead, kWrite, kWipe, kVerify } action = Action::kRead;
  std::optional<OutputFile> output;  // read: -o FILE
  std::string input;                 // write: FILE
  bool quiet = false;                // no progress lines
};

extern const char* const kBackupUsage;

Parsed<BackupOptions> parse_backup_options(std::span<const std::string> args);

int backup_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
