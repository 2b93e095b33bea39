// velkor-sim's command line as a person meets it: endpoints it refuses, and
// a state directory or endpoint already taken by another simulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "process_run.h"

namespace {

using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

// One command line to refuse: args follow a valid --state-dir, and message need only appear
// somewhere in standard error. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
};

class SimRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(SimRefuses, WithAClearMessage) {
  TempDir dir;
  std::vector<std::string> args = {"--state-dir", dir.path + "/state"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ToolRun r = run_program(VELKOR_SIM, args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // stat has to fail here: the directory is fresh, so a state entry could only come from the
  // refused run.
  struct stat st;
  EXPECT_NE(stat((dir.path + "/state").c_str(), &st), 0) << "a refused command line leaves no state directory";
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Each row ends with status 2, the status for a bad command line, while the conflicts with a
// running simulator below end with 1. Port 70000 is numeric but above 65535.
INSTANTIATE_TEST_SUITE_P(
    Options, SimRefuses,
    ::testing::Values(
        Refusal{"NotAnEndpoint", {"--link", "link.sock"}, 2, "is not an endpoint (unix:PATH or tcp:127.0.0.1:PORT)"},
        Refusal{"NotLoopback", {"--board", "tcp:0.0.0.0:4000"}, 2, "only tcp:127.0.0.1:PORT is allowed"},
        Refusal{"BadPort", {"--link", "tcp:127.0.0.1:70000"}, 2, "the port must be a number from 1 to 65535"},
        Refusal{"EmptyPath", {"--link", "unix:"}, 2, "the UNIX socket path is empty"},
        Refusal{"WaitForHostInVirtualTime", {"--clock", "virtual", "--run-for", "10", "--wait-for-host"}, 2,
                "--wait-for-host needs the real clock"},
        Refusal{"UnknownOption", {"--bogus"}, 2, "unknown option '--bogus'"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// A simulator that runs until told to stop, for the tests that need one.
class RunningSim : public ::testing::Test {
 protected:
  // The child becomes the simulator, and the parent polls for board.sock as the sign that it is
  // up, for at most 400 x 25 ms = 10 s.
  void SetUp() override {
    pid_ = fork();
    if (pid_ == 0) {
      std::string state = dir_.path + "/state", log = dir_.path + "/log";
      execl(VELKOR_SIM, VELKOR_SIM, "--state-dir", state.c_str(), "--log", log.c_str(), (char*)nullptr);
      // Reached only when execl fails; _exit keeps the child from running the test program's exit
      // handlers or flushing its copied output buffers.
      _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 400 && stat((dir_.path + "/state/board.sock").c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // SIGINT has to lead to an orderly exit with status 0; a simulator killed by the signal itself
  // fails the WIFEXITED check.
  void TearDown() override {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TempDir dir_;
  pid_t pid_ = -1;
};

// The pid in the message can be compared with fork's result because exec keeps the process id.
// Should the second simulator be accepted, --run-for bounds its run.
TEST_F(RunningSim, ASecondSimulatorOnTheSameStateDirectoryIsRefused) {
  ToolRun r = run_program(VELKOR_SIM, {"--state-dir", dir_.path + "/state", "--run-for", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is used by another simulator (pid " + std::to_string(pid_) + ")"), std::string::npos) << r.err;
}

// A state directory of its own leaves the link socket as the only thing the two simulators contend
// for.
TEST_F(RunningSim, AnEndpointInUseIsRefused) {
  ToolRun r = run_program(VELKOR_SIM, {"--state-dir", dir_.path + "/other", "--link",
                                       "unix:" + dir_.path + "/state/link.sock", "--run-for", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("host link: unix:" + dir_.path + "/state/link.sock is in use by another process"),
            std::string::npos) << r.err;
  struct stat st;
  EXPECT_NE(stat((dir_.path + "/other").c_str(), &st), 0) << "the refused simulator left its state directory";
}

}  // namespace
