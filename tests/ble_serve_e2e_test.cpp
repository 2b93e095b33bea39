// velkor-host ble serve and ble watch against velkor-sim over the real
// socket, as a person uses them: serve started with --spawn, the simulated
// phone driven through board control (connect, pair, discover, subscribe,
// write), value lines typed into serve's standard input reaching the phone
// as notifications and indications, the phone's writes printed by serve and
// answered only once serve acknowledged them; watch beside a daemon showing
// the phone come and go. Every wait is for something the programs show,
// bounded only so that a broken build cannot hang the suite; no duration is
// asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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

// A program of ours beside the test: its standard input a pipe the test
// writes lines into, its output in files. Ended (SIGTERM, then SIGKILL)
// when the object goes unless it has ended before.
class Program {
 public:
  Program(std::vector<std::string> args, const std::string& dir, const std::string& name)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* o = freopen(out_.c_str(), "w", stdout);
      FILE* e = freopen(err_.c_str(), "w", stderr);
      if (!o || !e || dup2(in[0], STDIN_FILENO) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
    signal(SIGPIPE, SIG_IGN);
  }
  ~Program() {
    close_input();
    if (ended()) return;
    kill(pid_, SIGTERM);
    if (!wait_until([&] { return ended(); })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void type(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size())) << line;
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void interrupt() { kill(pid_, SIGINT); }
  bool ended() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  int wait_end() { return wait_until([&] { return ended(); }) ? *status_ : -1; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  bool out_has(const std::string& text) {
    return wait_until([&] { return out().find(text) != std::string::npos || ended(); }) &&
           out().find(text) != std::string::npos;
  }
  bool err_has(const std::string& text) {
    return wait_until([&] { return err().find(text) != std::string::npos || ended(); }) &&
           err().find(text) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

// The simulated phone on a board socket; what it saw accumulates in seen.
class Phone {
 public:
  explicit Phone(std::string socket) : socket_(std::move(socket)) {}
  std::string ask(const std::string& line) { return board(socket_, "central " + line); }
  bool saw(const std::string& text) {
    return wait_until([&] {
      seen += ask("lines");
      return seen.find(text) != std::string::npos;
    });
  }
  // An ATT request (the phone keeps one outstanding at a time): sent, then
  // waited for until its answer ("written" or an ATT error) is seen.
  bool request(const std::string& line) {
    size_t answered = answers();
    std::string reply = ask(line);
    EXPECT_EQ(reply, "ok\n") << line;
    return reply == "ok\n" && wait_until([&] {
             seen += ask("lines");
             return answers() > answered;
           });
  }
  size_t answers() const {
    size_t n = 0;
    for (const char* what : {"written ", "att error "})
      for (size_t at = seen.find(what); at != std::string::npos; at = seen.find(what, at + 1)) n++;
    return n;
  }
  // The value handle of the characteristic with `uuid`, from discover.
  std::string value_handle(const std::string& table, const std::string& uuid) {
    std::smatch m;
    std::regex line("char [0-9]+ value ([0-9]+) props 0x[0-9A-F]{2} " + uuid);
    return std::regex_search(table, m, line) ? m[1].str() : "";
  }
  std::string seen;

 private:
  std::string socket_;
};

// "board control on unix:PATH" from velkor-sim's own lines.
std::string board_socket_of(const std::string& err) {
  std::smatch m;
  std::regex said("board control on unix:([^ ,\n]+)");
  return std::regex_search(err, m, said) ? m[1].str() : "";
}

std::string sim_tail(const std::string& text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; }

TEST(BleServeEndToEnd, ValuesFlowBothWaysBetweenServeAndThePhone) {
  TempDir dir;
  Program serve({VELKOR_HOST, "--spawn", "--sim", VELKOR_SIM, "ble", "serve", "--name", "Serve Test", "--battery", "50"},
                dir.path, "serve");
  ASSERT_TRUE(serve.out_has("status advertising\n")) << serve.out() << sim_tail(serve.err());
  std::string socket = board_socket_of(serve.err());
  ASSERT_FALSE(socket.empty()) << serve.err();
  Phone phone(socket);

  EXPECT_EQ(phone.ask("connect"), "ok\n");
  EXPECT_EQ(phone.ask("pair"), "ok\n");
  ASSERT_TRUE(serve.out_has("status connected C1:22:33:44:55:66\n")) << serve.out() << sim_tail(serve.err());
  std::string table = phone.ask("discover");
  std::string battery = phone.value_handle(table, "2A19");
  std::string uart_rx = phone.value_handle(table, "6E400002-B5A3-F393-E0A9-E50E24DCCA9E");
  std::string uart_tx = phone.value_handle(table, "6E400003-B5A3-F393-E0A9-E50E24DCCA9E");
  std::string hm10_tx = phone.value_handle(table, "0000FFE1-0000-1000-8000-00805F9B34FB");
  ASSERT_TRUE(!battery.empty() && !uart_rx.empty() && !uart_tx.empty() && !hm10_tx.empty()) << table;
  ASSERT_TRUE(phone.request("subscribe " + battery + " notify")) << phone.seen;
  ASSERT_TRUE(phone.request("subscribe " + uart_tx + " indicate")) << phone.seen;
  ASSERT_TRUE(phone.request("subscribe " + hm10_tx + " notify")) << phone.seen;
  // Notifications flow once the device has tuned the connection.
  ASSERT_TRUE(serve.err_has("Notifications enabled")) << sim_tail(serve.err());

  // Host to phone: each value line arrives as the characteristic's
  // notification or indication; a bad line is refused and serving goes on.
  serve.type("battery 101");
  ASSERT_TRUE(serve.err_has("velkor-host ble serve: line 1: battery takes a whole number from 0 to 100\n"))
      << serve.err();
  serve.type("battery 87");
  serve.type("uart-tx hello phone");
  serve.type("hm10-tx 0a:1b:2c");
  // The three services answer each in its own time.
  for (const char* done : {"battery updated\n", "uart-tx updated\n", "hm10-tx updated\n"})
    ASSERT_TRUE(serve.out_has(done)) << done << serve.out() << sim_tail(serve.err());
  EXPECT_TRUE(phone.saw("notification " + battery + " 57\n")) << phone.seen;
  EXPECT_TRUE(phone.saw("indication " + uart_tx + " 68656C6C6F2070686F6E65\n")) << phone.seen;
  EXPECT_TRUE(phone.saw("notification " + hm10_tx + " 0A1B2C\n")) << phone.seen;

  // Phone to host: serve prints the write and acknowledges it; only then is
  // the phone's write answered.
  EXPECT_EQ(phone.ask("write " + uart_rx + " 6869"), "ok\n");
  ASSERT_TRUE(serve.out_has("phone wrote uart-rx 6869 \"hi\"\n")) << serve.out() << sim_tail(serve.err());
  EXPECT_TRUE(phone.saw("written " + uart_rx + "\n")) << phone.seen;
  // A second write after the first was answered goes the same way.
  ASSERT_TRUE(phone.request("write " + uart_rx + " 3021")) << phone.seen;
  EXPECT_NE(serve.out().find("phone wrote uart-rx 3021 \"0!\"\n"), std::string::npos) << serve.out();
  EXPECT_EQ(phone.seen.find("att error"), std::string::npos) << phone.seen;
  std::string firmware_log = serve.err();
  EXPECT_EQ(firmware_log.find("sequence mismatch"), std::string::npos) << sim_tail(firmware_log);
  EXPECT_EQ(firmware_log.find("DECODE_ERROR"), std::string::npos) << sim_tail(firmware_log);

  // The end of input ends serve: advertising stops, the phone is let go.
  serve.close_input();
  EXPECT_EQ(serve.wait_end(), 0) << serve.out() << sim_tail(serve.err());
  EXPECT_NE(serve.out().find("disabled\n"), std::string::npos) << serve.out();
}

TEST(BleServeEndToEnd, WatchBesideTheDaemonShowsThePhoneComeAndGo) {
  TempDir dir;
  Program sim({VELKOR_SIM, "--state-dir", dir.path + "/state", "--wait-for-host"}, dir.path, "sim");
  ASSERT_TRUE(wait_until([&] { return access((dir.path + "/state/link.sock").c_str(), F_OK) == 0; }));
  const std::string link = "unix:" + dir.path + "/state/link.sock";
  Program daemon({VELKOR_HOST, "--link", link, "up"}, dir.path, "daemon");
  ASSERT_TRUE(wait_until([&] { return access((dir.path + "/state/host.sock").c_str(), F_OK) == 0; }))
      << daemon.err();
  for (const char* action : {"init", "enable"}) {
    ToolRun r = run_program(VELKOR_HOST, {"--link", link, "ble", action});
    ASSERT_EQ(r.status, 0) << action << r.out << r.err << sim_tail(sim.out());
  }
  Program watch({VELKOR_HOST, "--link", link, "ble", "watch"}, dir.path, "watch");
  ASSERT_TRUE(watch.out_has("status advertising\n")) << watch.out() << watch.err();
  Phone phone(dir.path + "/state/board.sock");
  EXPECT_EQ(phone.ask("connect"), "ok\n");
  EXPECT_EQ(phone.ask("pair"), "ok\n");
  ASSERT_TRUE(watch.out_has("status advertising\nstatus connected C1:22:33:44:55:66\n"))
      << watch.out() << sim_tail(sim.out());
  EXPECT_EQ(phone.ask("disconnect"), "ok\n");
  ASSERT_TRUE(watch.out_has("status connected C1:22:33:44:55:66\nstatus ")) << watch.out();
  watch.interrupt();
  EXPECT_EQ(watch.wait_end(), 0) << watch.err();
  // After the phone left: advertising again (connectable when it bonded).
  std::string out = watch.out();
  std::string last = out.substr(out.rfind("status "));
  EXPECT_TRUE(last == "status advertising\n" || last == "status connectable\n") << out;
}

// Ctrl+C ends serve as cleanly as the end of input: advertising stops
// first, the exit status is 0.
TEST(BleServeEndToEnd, CtrlCEndsServeAndStopsAdvertising) {
  TempDir dir;
  Program serve({VELKOR_HOST, "--spawn", "--sim", VELKOR_SIM, "ble", "serve"}, dir.path, "serve");
  ASSERT_TRUE(serve.out_has("status advertising\n")) << serve.out() << sim_tail(serve.err());
  serve.interrupt();
  EXPECT_EQ(serve.wait_end(), 0) << serve.out() << sim_tail(serve.err());
  EXPECT_NE(serve.out().find("status advertising\ndisabled\n"), std::string::npos) << serve.out();
}

// The device restarting under serve (board control pulls its reset line)
// is a link fault: one line, exit 1. Ctrl+C before that would have been a
// clean end; a fault is not.
TEST(BleServeEndToEnd, ALinkFaultEndsServeWithOneLine) {
  TempDir dir;
  Program sim({VELKOR_SIM, "--state-dir", dir.path + "/state", "--wait-for-host"}, dir.path, "sim");
  ASSERT_TRUE(wait_until([&] { return access((dir.path + "/state/link.sock").c_str(), F_OK) == 0; }));
  Program serve({VELKOR_HOST, "--link", "unix:" + dir.path + "/state/link.sock", "ble", "serve"}, dir.path, "serve");
  ASSERT_TRUE(serve.out_has("status advertising\n")) << serve.out() << serve.err() << sim_tail(sim.out());
  serve.type("battery 5");
  ASSERT_TRUE(serve.out_has("battery updated\n")) << serve.out() << serve.err();
  EXPECT_EQ(board(dir.path + "/state/board.sock", "reset"), "ok\n");
  EXPECT_EQ(serve.wait_end(), 1) << serve.out() << serve.err();
  std::string err = serve.err();
  EXPECT_NE(err.find("velkor-host: link fault: "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(BleServeEndToEnd, ServeRefusesBadCommandLinesAndHelpTellsTheLines) {
  ToolRun r = run_program(VELKOR_HOST, {"--link", "unix:/nonexistent/link.sock", "ble", "serve", "--battery", "200"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--battery takes 0 to 100"), std::string::npos) << r.err;
  r = run_program(VELKOR_HOST, {"--link", "unix:/nonexistent/link.sock", "ble", "watch", "now"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unexpected 'now'"), std::string::npos) << r.err;
  ToolRun help = run_program(VELKOR_HOST, {"ble", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"serve [VALUES]", "Ctrl+C or the end of standard input", "watch", "uart-tx TEXT",
                           "hm10-tx HEX", "battery N"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
