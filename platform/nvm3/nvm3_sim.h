// Control of the nvm3 stand-in by the simulator and by tests: where the
// store lives, its capacity, and its fault knobs. Any host thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::nvm3 {

struct Config {
  std::string directory;                      // state directory; the file is NVM3_STORE_FILE in it
  size_t capacity = 0;                        // 0: NVM3_DEFAULT_CAPACITY
};

// Sets where nvm3_initDefault() opens the store and closes any open one.
void configure(const Config& config);

// The next `count` changes (write, counter write, delete) fail with
// ECODE_NVM3_ERR_WRITE_FAILED and change nothing.
void fail_writes(unsigned count);

// The next change is cut by a power loss: only a prefix of the new file
// reaches the disk, the call answers WRITE_FAILED and the store closes (every
// later call answers NOT_OPENED) until nvm3_initDefault() opens it again, as
// after a reboot.
void cut_next_write();

// Path of the store file (empty before configure()).
std::string store_path();

// What the last opening found: "" for a sound or missing file, else why the
// file was refused.
std::string last_corruption();

// Lock hook calls seen since configure(): begins and ends.
struct LockCounts {
  unsigned begins = 0, ends = 0;
};
LockCounts lock_counts();

}  // namespace sim::nvm3
