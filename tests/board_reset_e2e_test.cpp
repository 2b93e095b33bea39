// The board's reset line and the host-link socket's life, end to end in
// real time: velkor-sim started by the test, velkor-host sessions and raw
// sockets against it one after the other. Time limits only keep a broken
// build from hanging; nothing asserts a duration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "endpoint.h"
#include "process_run.h"

namespace {

using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

// Polls `done` every 20 ms for up to `limit`.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

velkor::host::UniqueFd connect_unix(const std::string& path) {
  auto parsed = velkor::host::parse_endpoint("unix:" + path);
  if (!parsed.endpoint) return {};
  return velkor::host::connect_endpoint(*parsed.endpoint).socket;
}

class BoardReset : public ::testing::Test {
 protected:
  void SetUp() override { start_sim(); }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  void start_sim() {
    int out = open((dir_.path + "/sim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_.path + "/sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    std::vector<std::string> args = {VELKOR_SIM, "--state-dir", dir_.path + "/state", "--link", "unix:" + link_path(),
                                     "--board", "unix:" + board_path()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out);
    close(err);
    ASSERT_TRUE(wait_for([&] { return access(board_path().c_str(), F_OK) == 0; })) << "no board socket";
  }

  // One line on board control; its reply.
  std::string board(const std::string& line) {
    velkor::host::UniqueFd s = connect_unix(board_path());
    if (!s) return "";
    std::string text = line + "\n";
    if (write(s.get(), text.data(), text.size()) != ssize_t(text.size())) return "";
    std::string reply;
    char buf[512];
    while (!reply.ends_with("ok\n") && reply.find("error:") == std::string::npos) {
      ssize_t n = read(s.get(), buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, size_t(n));
    }
    return reply;
  }

  ToolRun host(std::vector<std::string> args) {
    std::vector<std::string> all = {"--link", "unix:" + link_path()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(VELKOR_HOST, all);
  }

  std::string link_path() const { return dir_.path + "/link.sock"; }
  std::string board_path() const { return dir_.path + "/board.sock"; }
  std::string log() const { return read_file(dir_.path + "/sim.log"); }
  std::string messages() const { return read_file(dir_.path + "/sim.err"); }

  TempDir dir_;
  pid_t pid_ = -1;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each session ends with the link in its final state, as on the chip; the
// next one pulls the reset line first, so every session synchronises.
TEST_F(BoardReset, ThreeSessionsInARowAgainstOneSimulatorAllSucceed) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("session " + std::to_string(i + 1));
    ToolRun r = host({"exec", "--plain", "echo session" + std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.err << messages();
    EXPECT_NE(r.out.find("session" + std::to_string(i) + "\n"), std::string::npos) << r.out;
  }
  // The same process powered up three more times, its state directory kept
  // (the first boot may not have finished when the first reset came).
  EXPECT_EQ(occurrences(messages(), "velkor-sim: reset: the firmware powers up again"), 3u) << messages();
  EXPECT_GE(occurrences(log(), "Startup complete"), 3u);
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the simulator is still the same process";
}

// Without the reset a device whose link has ended is not waiting for a
// handshake: velkor-host says so in one line.
TEST_F(BoardReset, AttachingWithoutAResetToAnEndedLinkSaysSoInOneLine) {
  ASSERT_EQ(host({"exec", "echo one"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return board("link").starts_with("host absent"); })) << board("link");
  ToolRun r = host({"--no-reset", "exec", "--timeout", "60000", "echo two"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not waiting for synchronisation"), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
}

// A second host while one is connected is refused, and both sides say so.
TEST_F(BoardReset, ASecondHostIsRefusedWithALineOnBothSides) {
  velkor::host::UniqueFd first;
  ASSERT_TRUE(wait_for([&] { return bool(first = connect_unix(link_path())); }));
  ASSERT_TRUE(wait_for([&] { return board("link").starts_with("host connected"); })) << board("link");
  velkor::host::UniqueFd second = connect_unix(link_path());
  ASSERT_TRUE(second);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(second.get(), buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  EXPECT_EQ(said, "velkor-sim: refused: another host is connected to this link\n");
  EXPECT_TRUE(wait_for([&] { return messages().find("refused a second host") != std::string::npos; })) << messages();
  // velkor-host asks board control first and does not disturb the first host.
  ToolRun r = host({"exec", "echo x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("another host is connected"), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(messages(), "reset:"), 0u);
}

// After the device's link has failed it reads nothing any more, so a host
// that keeps sending fills the receiver; its hang-up is still noticed, board
// control tells the truth, and the next host is served.
TEST_F(BoardReset, AHangUpAfterALinkFaultIsNoticed) {
  velkor::host::UniqueFd raw;
  ASSERT_TRUE(wait_for([&] { return bool(raw = connect_unix(link_path())); }));
  // Never answering the handshake fails the device's link.
  ASSERT_TRUE(wait_for([&] { return log().find("Handshake failure") != std::string::npos; })) << log();
  std::string junk(8192, 'j');
  ASSERT_EQ(send(raw.get(), junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
  raw.reset();
  EXPECT_TRUE(wait_for([&] { return board("link").starts_with("host absent"); })) << board("link");
  EXPECT_TRUE(wait_for([&] { return messages().find("host disconnected") != std::string::npos; })) << messages();
  ToolRun r = host({"exec", "echo after"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// SIGTERM while the connected host has stopped reading: the socket's writer
// is blocked in send(), and the simulator still ends.
TEST_F(BoardReset, SigtermEndsTheSimulatorWhileTheHostDoesNotRead) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = {VELKOR_HOST, "--link", "unix:" + link_path(), "shell"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t tool = fork();
  if (tool == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string shown;
  auto shows = [&](const std::string& what) {
    return wait_for([&] {
      char buf[4096];
      for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, size_t(n));
      return shown.find(what) != std::string::npos;
    });
  };
  ASSERT_TRUE(shows("917>: ")) << shown << messages();
  const std::string top = "top 10\r";
  ASSERT_EQ(write(in[1], top.data(), top.size()), ssize_t(top.size()));
  ASSERT_TRUE(shows("Threads:")) << shown;
  kill(tool, SIGSTOP);  // the host reads nothing any more
  // Our CTS drops once 64 KiB wait unread behind the full socket.
  EXPECT_TRUE(wait_for([&] { return board("link").find("cts deasserted") != std::string::npos; })) << board("link");
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  EXPECT_TRUE(ended) << "velkor-sim did not end on SIGTERM";
  if (ended) {
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(messages().find("stopped at tick"), std::string::npos) << messages();
  }
  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
  close(in[1]);
  close(out[0]);
}

}  // namespace
