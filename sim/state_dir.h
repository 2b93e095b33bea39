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
  // Takes over the lock a simulator before a reset held on `path` (the same
  // process, through exec): `lock_fd` is that lock's open file.
  bool adopt(const std::string& path, int lock_fd, std::string* error);
  // Undoes open() when the simulator refuses to start: a directory that
  // open() created goes away again (if nothing else was put in it).
  void discard();
  const std::string& path() const { return path_; }
  int lock_fd() const { return lock_fd_; }
  ~StateDir();

 private:
  bool lock(int fd, const std::string& lock_path, std::string* error);

  std::string path_;
  int lock_fd_ = -1;
  bool created_ = false;
};

}  // namespace sim
