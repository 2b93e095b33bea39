// velkor-sim as a child of a test, outliving each velkor-host session (the
// device serves one host session per power-on, and board control can be
// asked after velkor-host has ended). Its state directory, standard output
// (log.txt) and standard error (err.txt) live under `dir`; it gets SIGTERM
// and is waited for when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "process_run.h"

namespace velkor::testing {

class SimulatorProcess {
 public:
  // Starts velkor-sim waiting for a host and returns once its link socket
  // exists (or after 30 s, when the test's first connection fails).
  explicit SimulatorProcess(const std::string& dir) : dir_(dir) {
    pid_ = fork();
    if (pid_ == 0) {
      freopen((dir + "/log.txt").c_str(), "w", stdout);
      freopen((dir + "/err.txt").c_str(), "w", stderr);
      execl(VELKOR_SIM, VELKOR_SIM, "--state-dir", (dir + "/state").c_str(), "--wait-for-host", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 600 && access((dir + "/state/link.sock").c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SimulatorProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  std::string link() const { return "unix:" + dir_ + "/state/link.sock"; }
  std::string board_socket() const { return dir_ + "/state/board.sock"; }
  // Standard output (the log UART), standard error, and both.
  std::string out() const { return read_file(dir_ + "/log.txt"); }
  std::string err() const { return read_file(dir_ + "/err.txt"); }
  std::string log() const { return out() + err(); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace velkor::testing
