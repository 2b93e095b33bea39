// velkor-sim as a person runs it: its log shows the start-up in order, each
// line in the log format.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/wait.h>

#include <regex>
#include <string>

namespace {

// The status is the raw wait status from pclose(), to be taken apart with WIFEXITED and
// WEXITSTATUS, not an exit code. It is -1 when the directory, the pipe or the clean-up failed;
// WIFEXITED(-1) is false on Linux, so the test's first assertion catches that too.
struct SimRun {
  std::string output;
  int status;
};

// Each run gets a state directory of its own, so runs in parallel do not
// meet.
SimRun run(const std::string& args) {
  // mkdtemp() writes the unique name over the six X's, so this must be a writable array.
  char dir[] = "/tmp/velkor-boot-XXXXXX";
  if (!mkdtemp(dir)) return SimRun{"", -1};
  // Stderr is dropped, so the output holds only what the simulator prints on stdout. The shell
  // splits `args` at spaces.
  std::string command = std::string(VELKOR_SIM) + " --state-dir " + dir + " " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  SimRun r{"", -1};
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  r.status = pclose(p);
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) r.status = -1;
  return r;
}

}  // namespace

TEST(Boot, LogShowsVersionBootModeServicesHooksAndCompletionInOrder) {
  SimRun r = run("--clock virtual --run-for 1000");
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  const char* expected[] = {
      "[I][OmekHalClock] \x1b[0mInit OK\r\n",
      "[I][OmekHalInterrupt] \x1b[0mInit OK\r\n",
      "[I][OmekHalResources] \x1b[0mInit OK\r\n",
      "[I][Velkor] \x1b[0m\r\n\tFirmware version:\t",
      "[I][Velkor] \x1b[0mBoot mode 0\r\n",
      "[I][SvcStartup] \x1b[0mStarting 8 services\r\n",
      "[D][SvcStartup] \x1b[0mStarting service CliIntercomSrv\r\n",
      "[D][SvcStartup] \x1b[0mStarting service IntercomSrv\r\n",
      "[D][SvcStartup] \x1b[0mStarting service InputSrv\r\n",
      "[D][SvcStartup] \x1b[0mStarting service TlsCryptoSrv\r\n",
      "[D][SvcStartup] \x1b[0mStarting service Supervisor\r\n",
      "[D][SvcStartup] \x1b[0mStarting service WifiSrv\r\n",
      "[D][SvcStartup] \x1b[0mStarting service StatusLightsSrv\r\n",
      "[D][SvcStartup] \x1b[0mStarting service BleSrv\r\n",
      "[I][SvcStartup] \x1b[0mRunning 7 startup hooks\r\n",
      "[I][Velkor] \x1b[0mStartup complete\r\n",
      "[I][CryptoBackupServer] \x1b[0mServer Init\r\n",
  };
  size_t at = 0;
  for (const char* line : expected) {
    // Searching from the previous match is what checks the order: a line that comes too early is
    // not found.
    size_t found = r.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.output;
    at = found;
  }
  // Every line: tick, space, colour, [letter][tag], space, colour reset.
  std::regex line("(^|\n)([0-9]+) \x1b\\[0;3[1-5]m\\[[EWIDT]\\]\\[[A-Za-z]+\\] \x1b\\[0m");
  // 18 is one more than the 17 strings above, so a log line gained or lost fails here even when
  // the order is right.
  EXPECT_EQ(std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), line), std::sregex_iterator()), 18)
      << r.output;
}
