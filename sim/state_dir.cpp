/*
 * Gives one process exclusive use of a directory through a flock on sim.lock, which also holds the
 * owner's pid for the refusal message. Opening creates the directory if needed; adopting takes
 * over a lock descriptor inherited through a reset; both end in the same locking step. Whether
 * this object created the directory is remembered, and that alone decides if a failed start may
 * remove it.
 */
#include "state_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace sim {
namespace {

// Removes a directory we created, with its lock file and what the board's
// models wrote at start-up (the NWP's flash, secret and information, the
// nvm3 store, the air's namespace name, the phone's bond); anything else in
// it keeps it.
void discard_created(const std::string& path) {
  for (const char* name : {"sim.lock", "nwp-flash.bin", "nwp-secret", "nwp-info.json", "nvm3.store", "air.netns",
                           "ble-central-bond"})
    unlink((path + "/" + name).c_str());
  rmdir(path.c_str());
}

}  // namespace

bool StateDir::open(const std::string& path, std::string* error) {
  // An existing path is fine at this point; stat() below sorts out one that is not a directory.
  bool created = mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    *error = "cannot create the state directory " + path + ": " + strerror(errno);
    return false;
  }
  created_ = created;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  std::string lock_path = path + "/sim.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + lock_path + ": " + strerror(errno);
    if (created) discard_created(path);
    return false;
  }
  // Set before locking, because lock() takes the directory for its messages and clean-up from
  // path_.
  path_ = path;
  if (!lock(fd, lock_path, error)) {
    path_.clear();
    return false;
  }
  return true;
}

bool StateDir::adopt(const std::string& path, int lock_fd, std::string* error) {
  int flags = fcntl(lock_fd, F_GETFD);
  if (flags < 0) {
    *error = "the state directory's lock was not handed over";
    return false;
  }
  fcntl(lock_fd, F_SETFD, flags | FD_CLOEXEC);
  path_ = path;
  // An flock belongs to the open file description, which survives the exec, so locking again
  // succeeds at once.
  return lock(lock_fd, path + "/sim.lock", error);
}

// For a start that fails after locking. An adopted directory stays, since adopt() leaves created_
// alone; a second call does nothing.
void StateDir::discard() {
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
  if (created_) discard_created(path_);
  created_ = false;
}

// Takes ownership of fd: kept in lock_fd_ on success, closed on failure.
bool StateDir::lock(int fd, const std::string& lock, std::string* error) {
  const std::string& path = path_;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    std::string who = n > 0 ? std::string(pid, size_t(n)) : std::string("?");
    while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
    *error = "the state directory " + path + " is used by another simulator (pid " + who + ")";
    close(fd);
    if (created_) discard_created(path);
    return false;
  }
  std::string me = std::to_string(getpid()) + "\n";
  // Emptied first, so a shorter pid leaves no digits of a longer one behind.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) < 0) {
    *error = "cannot write " + lock + ": " + strerror(errno);
    close(fd);
    if (created_) discard_created(path);
    return false;
  }
  lock_fd_ = fd;
  return true;
}

StateDir::~StateDir() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace sim
