// velkor-host up end to end, in real time: one velkor-sim, one daemon that
// owns its link, and several velkor-host commands attached to it at once:
// a shell in a real terminal (tmux), input watch, monitor, lights, exec. Every
// wait is for something the programs show, bounded only so that a broken
// build cannot hang the suite; no duration is asserted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "board_control.h"
#include "process_run.h"

namespace {

using velkor::testing::board;
using velkor::testing::wait_until;
using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A program of ours running beside the test, its output in files; ended
// (SIGTERM, then SIGKILL) when the object goes unless it has ended before.
class Background {
 public:
  Background(std::vector<std::string> args, const std::string& out, const std::string& err) : out_(out), err_(err) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* o = freopen(out.c_str(), "w", stdout);
      FILE* e = freopen(err.c_str(), "w", stderr);
      FILE* i = freopen("/dev/null", "r", stdin);
      if (!o || !e || !i) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Background() {
    if (ended()) return;
    kill(pid_, SIGTERM);
    if (!wait_until([&] { return ended(); })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool ended() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // Waits for the end; the exit status (-1 when it did not end).
  int wait_end() { return wait_until([&] { return ended(); }) ? *status_ : -1; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  bool err_has(const std::string& text) {
    return wait_until([&] { return err().find(text) != std::string::npos; });
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

class Tmux {
 public:
  Tmux() : socket_("velkor-daemon-" + std::to_string(getpid())) {}
  ~Tmux() { run("kill-server"); }
  std::string run(const std::string& args) {
    std::string command = "tmux -L " + socket_ + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  void keys(const std::string& keys) { run("send-keys -t t " + keys); }
  void literal(const std::string& text) { run("send-keys -t t -l '" + text + "'"); }
  std::string screen() { return run("capture-pane -p -t t -S -200"); }
  bool wait_text(const std::string& text) {
    return wait_until([&] { return screen().find(text) != std::string::npos; });
  }

 private:
  std::string socket_;
};

// A simulator with its state in a temporary directory, and the daemon on
// its link.
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.path + "/state";
    link_ = "unix:" + state_ + "/link.sock";
    sim_.emplace(std::vector<std::string>{VELKOR_SIM, "--state-dir", state_, "--log", dir_.path + "/sim.log"},
                 dir_.path + "/sim.out", dir_.path + "/sim.err");
    ASSERT_TRUE(wait_until([&] { return access((state_ + "/link.sock").c_str(), F_OK) == 0; }))
        << read_file(dir_.path + "/sim.err");
    up_.emplace(std::vector<std::string>{VELKOR_HOST, "--link", link_, "up"}, dir_.path + "/up.out",
                dir_.path + "/up.err");
    ASSERT_TRUE(up_->err_has("velkor-host up: serving clients on " + control())) << up_->err() << up_->out();
    ASSERT_TRUE(log_has("synchronised with the device")) << up_->out();
  }

  std::string control() const { return state_ + "/host.sock"; }
  bool log_has(const std::string& text, size_t times = 1) {
    return wait_until([&] { return occurrences(up_->out(), text) >= times; });
  }
  std::unique_ptr<Background> client(std::vector<std::string> command, const std::string& name) {
    std::vector<std::string> args = {VELKOR_HOST, "--link", link_};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<Background>(args, dir_.path + "/" + name + ".out", dir_.path + "/" + name + ".err");
  }
  ToolRun run(std::vector<std::string> command) {
    std::vector<std::string> args = {"--link", link_};
    args.insert(args.end(), command.begin(), command.end());
    return run_program(VELKOR_HOST, args);
  }
  std::string sim_log() { return read_file(dir_.path + "/sim.log"); }

  TempDir dir_;
  std::string state_, link_;
  std::optional<Background> sim_;
  std::optional<Background> up_;
};

TEST_F(DaemonFixture, ClientsShareTheDeviceAndDownEndsThemAll) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh)";
  struct stat st {};
  ASSERT_EQ(stat(control().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The shell in a terminal.
  Tmux tmux;
  tmux.run("new-session -d -s t -x 160 -y 50 'bash --norc --noprofile'");
  tmux.literal("PS1='$ '; " + std::string(VELKOR_HOST) + " --link " + link_ + " shell; echo SHELL-ENDED-$?");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("917>:")) << tmux.screen() << up_->out();
  ASSERT_TRUE(log_has("client attached: shell (pid ")) << up_->out();
  std::smatch m;
  std::string log = up_->out();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("client attached: shell \\(pid (\\d+)\\)"))) << log;
  const pid_t shell_pid = std::stoi(m[1]);

  // Input watch and monitor at the same time.
  auto watch = client({"input", "watch"}, "watch");
  auto monitor = client({"monitor"}, "monitor");
  ASSERT_TRUE(watch->err_has("watching input")) << watch->err();
  ASSERT_TRUE(monitor->err_has("synchronised with the device")) << monitor->err();
  EXPECT_EQ(board(state_ + "/board.sock", "press ok"), "ok\n");
  EXPECT_TRUE(wait_until([&] { return watch->out().find("button ok press") != std::string::npos; }))
      << watch->out() << watch->err();
  EXPECT_EQ(board(state_ + "/board.sock", "release ok"), "ok\n");

  // The light from a third client while the others stay.
  ToolRun lights = run({"lights", "static", "red"});
  EXPECT_EQ(lights.status, 0) << lights.err;
  EXPECT_EQ(lights.out, "sent: static #ff0000\n");
  EXPECT_TRUE(wait_until([&] {
    std::string leds = board(state_ + "/board.sock", "leds");
    return std::regex_search(leds, std::regex("(^|\n)red [1-9][0-9]* ")) && leds.find("\ngreen 0 ") != std::string::npos &&
           leds.find("\nblue 0 ") != std::string::npos;
  })) << board(state_ + "/board.sock", "leds");

  // A Wi-Fi scan from another terminal, and no second daemon.
  ToolRun scan = run({"wifi", "scan"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(scan.out.find("velkor-lab"), std::string::npos) << scan.out;
  ToolRun second_up = run({"up"});
  EXPECT_EQ(second_up.status, 1);
  EXPECT_NE(second_up.err.find("a daemon already serves " + link_), std::string::npos) << second_up.err;

  // The shell still works; the monitor sees its frames and the input
  // watch does not (the command line is not its channel).
  tmux.literal("free");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_text("Free heap size")) << tmux.screen();
  EXPECT_TRUE(wait_until([&] { return monitor->out().find("Cli ") != std::string::npos; })) << monitor->out();
  EXPECT_EQ(watch->out().find("Cli"), std::string::npos) << watch->out();

  // A second command line is refused, naming the holder.
  ToolRun second = run({"shell"});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("velkor-host: the device's Cli channel is held by shell (pid " +
                            std::to_string(shell_pid) + ")"),
            std::string::npos)
      << second.err;

  // Killing the shell gives the channel back.
  ASSERT_EQ(kill(shell_pid, SIGKILL), 0);
  ASSERT_TRUE(log_has("client shell (pid " + std::to_string(shell_pid) + "): detached")) << up_->out();
  ToolRun exec = run({"exec", "free"});
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_NE(exec.out.find("Free heap size"), std::string::npos) << exec.out;

  // Down: every client told and ended, the daemon gone with its socket.
  ToolRun down = run({"down"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(watch->wait_end(), 0) << watch->err();
  EXPECT_EQ(monitor->wait_end(), 0) << monitor->err();
  EXPECT_EQ(occurrences(watch->err(), "velkor-host: the daemon stopped"), 1u) << watch->err();
  EXPECT_EQ(occurrences(monitor->err(), "velkor-host: the daemon stopped"), 1u) << monitor->err();
  EXPECT_EQ(up_->wait_end(), 0) << up_->err() << up_->out();
  EXPECT_NE(access(control().c_str(), F_OK), 0) << "the control socket is left behind";
  ToolRun again = run({"down"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no daemon serves " + link_), std::string::npos) << again.err;
  EXPECT_FALSE(sim_->ended()) << "the simulator runs on";
}

TEST_F(DaemonFixture, ALinkFaultReachesEveryClientOnceAndTheDaemonResynchronises) {
  auto watch = client({"input", "watch"}, "watch");
  auto monitor = client({"monitor"}, "monitor");
  ASSERT_TRUE(watch->err_has("watching input")) << watch->err();
  ASSERT_TRUE(monitor->err_has("synchronised with the device")) << monitor->err();

  // Our RTS off holds the device's transmitter until its link gives up.
  EXPECT_EQ(board(state_ + "/board.sock", "rts off"), "ok\n");
  ASSERT_TRUE(wait_until([&] { return sim_log().find("Other side is not responding") != std::string::npos; }))
      << sim_log();
  EXPECT_EQ(board(state_ + "/board.sock", "rts on"), "ok\n");

  EXPECT_EQ(watch->wait_end(), 1) << watch->err();
  EXPECT_EQ(monitor->wait_end(), 1) << monitor->err();
  for (Background* c : {watch.get(), monitor.get()}) {
    EXPECT_EQ(occurrences(c->err(), "velkor-host: link fault: "), 1u) << c->err();
    EXPECT_EQ(occurrences(c->err(), "\n"), 2u) << "one line of fault after the line of synchronisation:\n"
                                                << c->err();
  }
  ASSERT_TRUE(log_has("pulling the device's reset line")) << up_->out();
  ASSERT_TRUE(log_has("synchronised with the device", 2)) << up_->out();
  ToolRun exec = run({"exec", "free"});
  EXPECT_EQ(exec.status, 0) << exec.err << up_->out();
  EXPECT_NE(exec.out.find("Free heap size"), std::string::npos) << exec.out;
}

}  // namespace
