// The simulator's state directory: where the board keeps what survives a
// power cycle (the network processor's flash, the nvm3 store...) and its
// sockets by default. One simulator per directory: a lock held for the
// simulator's life refuses a second one.
#pragma once

#include <string>

namespace sim {

class StateDir {
 public:
  // Creates the directory (0700) if needed and takes its lock. On failure
  // returns false with `error` set (another simulator holds it: its pid).
  bool open(const std::string& path, std::string* error);
  const std::string& path() const { return path_; }
  ~StateDir();

 private:
  std::string path_;
  int lock_fd_ = -1;
};

}  // namespace sim
