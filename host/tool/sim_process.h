// SimProcess: a velkor-sim started for one velkor-host session. It runs in a
// private temporary directory that holds its link and board sockets (under
// TMPDIR, or /tmp when TMPDIR is too long for a socket address), its log
// (standard output) goes to a file or to our standard error, and it is
// stopped with the session: SIGTERM, then SIGKILL after a grace period, on
// every exit path (the destructor; and the kernel sends it SIGTERM should
// velkor-host itself die). Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "endpoint.h"

namespace velkor::host::tool {

struct SimSpawn {
  std::string sim_path;                  // the velkor-sim executable
  std::optional<std::string> state_dir;  // --state-dir DIR
  std::optional<std::string> log_file;   // the simulator's standard output; our standard error when empty
  bool messages_to_log = false;          // the simulator's standard error goes to log_file too
  bool log_in_state_dir = false;         // unless log_file: STATE_DIR/sim.log, said once on standard error
  std::vector<std::string> extra_args;   // passed after our own options
  std::chrono::milliseconds start_timeout{20000};  // for the link socket to accept a connection
};

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts the simulator and waits until its link socket accepts a
  // connection, which is returned. On failure returns an invalid socket and
  // sets `error` (the simulator is stopped). `cancelled` is polled while
  // waiting; when it returns true the start is abandoned with the error
  // "interrupted".
  UniqueFd start(const SimSpawn& spawn, std::string& error, const std::function<bool()>& cancelled);

  // Stops the simulator (if running) and removes the temporary directory.
  // Returns its exit status as a text for reports ("exited with status 0",
  // "killed by signal 9"), empty when nothing ran.
  std::string stop();

  pid_t pid() const { return pid_; }
  const std::string& directory() const { return dir_; }

 private:
  // Non-blocking check whether the child has ended; fills `status_text`.
  bool reaped();

  pid_t pid_ = -1;
  std::string dir_;
  std::string status_text_;
};

// The velkor-sim beside the running executable.
std::string default_sim_path();

// Text for a waitpid status.
std::string describe_exit(int status);

}  // namespace velkor::host::tool
