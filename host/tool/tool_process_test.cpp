// velkor-host as a program: its help, its refusals, and whole sessions with
// velkor_fake_device spawned in place of velkor-sim (--sim). Time limits here
// only keep a broken build from hanging; no test measures a duration.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "process_run.h"

namespace {

using velkor::testing::read_file;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

// on_output is handed the output as text while the program runs; its answer lets a test react to a
// line that has appeared.
ToolRun run_tool(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& on_output = nullptr) {
  return velkor::testing::run_program(VELKOR_HOST, args, on_output);
}

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH is the one error that
// means it does not; EPERM would mean it does. The pid must be positive, since a missing or empty
// file reads as 0, and kill would then address the test's own process group. An exited child that
// nobody has waited for still counts as there.
bool process_gone(const std::string& pid_file) {
  int pid = std::atoi(read_file(pid_file).c_str());
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(VelkorHost, HelpForTheToolAndForEachCommand) {
  ToolRun tool = run_tool({"--help"});
  EXPECT_EQ(tool.status, 0);
  EXPECT_NE(tool.out.find("usage: velkor-host"), std::string::npos);
  EXPECT_NE(tool.out.find("--spawn"), std::string::npos);
  ToolRun monitor = run_tool({"monitor", "--help"});
  EXPECT_EQ(monitor.status, 0);
  EXPECT_NE(monitor.out.find("--open CHANNEL"), std::string::npos);
}

TEST(VelkorHost, RefusalsSayWhyAndExitNonZero) {
  struct Row {
    std::vector<std::string> args;
    // 2 for a refused command line, 1 for a link or start-up failure.
    int status;
    std::string reason;
  };
  // /tmp is a directory, so connecting to it would fail with status 1; the expected 2 shows that
  // the command's own arguments are checked before the link is opened. /bin/false starts but exits
  // at once with status 1, which separates a simulator that dies early from one that cannot be
  // started.
  const Row rows[] = {
      {{"--bogus", "monitor"}, 2, "velkor-host: unknown option '--bogus'"},
      {{"--link", "tcp:10.1.2.3:7000", "monitor"}, 2, "only loopback addresses are allowed for tcp"},
      {{"--link", "unix:/nonexistent/link.sock", "monitor"}, 1,
       "cannot connect to unix:/nonexistent/link.sock: No such file or directory"},
      {{"--link", "unix:/tmp", "monitor", "--open", "12"}, 2, "'12' is not a channel"},
      {{"--spawn", "--sim", "/nonexistent/velkor-sim", "monitor"}, 1,
       "cannot start /nonexistent/velkor-sim: No such file or directory"},
      {{"--spawn", "--sim", "/bin/false", "monitor"}, 1,
       "velkor-sim exited with status 1 before its link socket accepted a connection"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    ToolRun run = run_tool(row.args);
    EXPECT_EQ(run.status, row.status);
    EXPECT_NE(run.err.find(row.reason), std::string::npos) << run.err;
  }
}

TEST(VelkorHost, MonitorPrintsFramesAndStopsTheSimulatorOnSigint) {
  TempDir dir;
  const std::string log = dir.path + "/sim.log";
  // --commit appears twice on purpose: the one between the dashes goes to the fake device, the one
  // after them to velkor-host, and the two must match for the handshake. The callback answers true
  // once the Cli line is out, and status 0 is what the help promises for an end by signal.
  ToolRun run = run_tool({"--spawn", "--sim", VELKOR_FAKE_DEVICE, "--state-dir", dir.path, "--sim-log", log, "--",
                      "--commit", "0badcafe", "--", "--commit", "0badcafe", "monitor", "--open", "Cli,3"},
                     [](const std::string& out) { return out.find("Cli               5 bytes") != std::string::npos; });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("meta              2 bytes  Heartbeat"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("meta              2 bytes  ChannelReady Cli"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("synchronised with the device (commit 0badcafe)"), std::string::npos) << run.err;
  std::string device_log = read_file(log);
  EXPECT_NE(device_log.find("synchronised"), std::string::npos) << device_log;
  EXPECT_NE(device_log.find("host ready: Cli"), std::string::npos) << device_log;
  // Channel 3 was given by number and comes out under its name.
  EXPECT_NE(device_log.find("host ready: StatusLights"), std::string::npos) << device_log;
  // Checked without any wait, so the spawned process has to be gone by the time the run is over.
  EXPECT_TRUE(process_gone(dir.path + "/pid"));
}

TEST(VelkorHost, CorruptFrameIsALinkFaultWithADump) {
  TempDir dir;
  // No callback here: the corrupt frame itself has to end the run.
  ToolRun run = run_tool({"--spawn", "--sim", VELKOR_FAKE_DEVICE, "--state-dir", dir.path, "--sim-log",
                      dir.path + "/sim.log", "--", "--script", "corrupt", "--commit", "0badcafe", "--", "--commit",
                      "0badcafe", "monitor"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("velkor-host: link fault: Corrupt frame received\nchan : 4\nsize : 3\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("Cli               5 bytes"), std::string::npos) << run.out;  // the frame before it
  EXPECT_TRUE(process_gone(dir.path + "/pid"));
}

// The packets of a capture file: pseudo-header fields and, for frames, the
// channel byte; "" when the file is not a whole capture of ours.
std::vector<std::string> capture_packets(const std::string& path) {
  std::string all = read_file(path);
  auto u8 = [&](size_t at) { return unsigned(static_cast<unsigned char>(all[at])); };
  // Reads four bytes with the lowest first. u8 goes through unsigned char, so a byte of 0x80 or
  // more is not sign-extended into the higher bits.
  auto u32 = [&](size_t at) { return u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16 | u8(at + 3) << 24; };
  // A pcap file opens with a 24-byte header: the magic number at offset 0 and the link type at 20,
  // where 147 is the first type set aside for private use. The size is tested first so that both
  // reads stay inside the string.
  if (all.size() < 24 || u32(0) != 0xA1B2C3D4 || u32(20) != 147) return {};
  std::vector<std::string> out;
  size_t at = 24;
  // Each packet has a 16-byte record header, with the captured length at offset 8, and then its
  // data, which starts with an 8-byte pseudo-header. The first record is at 24, its length at 32
  // and its data at 40; with 1032 bytes of data the next record starts at 1072.
  while (at + 16 + 8 <= all.size()) {
    size_t len = u32(at + 8);
    size_t p = at + 16;
    if (p + len > all.size()) return {};
    std::string line = std::to_string(u8(p + 1)) + " " + std::to_string(u8(p + 2)) + " " + std::to_string(u8(p + 3));
    // Only a frame (kind 0) has a channel byte, the first after the pseudo-header. The size leaves
    // out the pseudo-header but counts the channel byte: 1032 gives 1024.
    if (u8(p + 2) == 0) line += " channel " + std::to_string(u8(p + 8)) + " size " + std::to_string(len - 8);
    out.push_back(line);
    at = p + len;
  }
  // Bytes left over mean a record was cut short, so the result is empty and the caller's check for
  // packets fails.
  if (at != all.size()) return {};
  return out;
}

TEST(VelkorHost, MonitorPcapRecordsBothWaysUpToTheCorruptFrame) {
  TempDir dir;
  const std::string pcap = dir.path + "/link.pcap";
  ToolRun run = run_tool({"--spawn", "--sim", VELKOR_FAKE_DEVICE, "--state-dir", dir.path, "--sim-log",
                          dir.path + "/sim.log", "--", "--script", "corrupt", "--commit", "0badcafe", "--", "--commit",
                          "0badcafe", "monitor", "--open", "Cli", "--pcap", pcap});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> packets = capture_packets(pcap);
  ASSERT_FALSE(packets.empty()) << "a whole capture";
  // direction (0 host to device), kind (0 frame, 1 handshake, 3 note), flags (1 check right).
  EXPECT_EQ(packets.front(), "1 3 0");
  std::string joined;
  // The newline after each packet lets the searches below pin the end of a line, so that "size
  // 1024" cannot match a longer number.
  for (const auto& p : packets) joined += p + "\n";
  EXPECT_NE(joined.find("1 1 0\n"), std::string::npos) << joined;  // the device's handshake characters
  EXPECT_NE(joined.find("0 1 0\n"), std::string::npos) << joined;  // and ours
  EXPECT_NE(joined.find("0 0 1 channel 11 size 1024\n"), std::string::npos) << joined;  // our meta frames
  EXPECT_NE(joined.find("1 0 1 channel 4 size 1024\n"), std::string::npos) << joined;   // the device's Cli frame
  // The corrupt frame must be in the capture although it ends the run: same channel and size as
  // the good one, but with the check flag 0.
  EXPECT_EQ(packets.back(), "1 0 0 channel 4 size 1024") << joined;                      // then the corrupt one
}

TEST(VelkorHost, DifferentCommitIsAHandshakeFailure) {
  TempDir dir;
  // The device gets 0badcafe and velkor-host 12345678, so the strings differ from the first
  // character on.
  ToolRun run = run_tool({"--spawn", "--sim", VELKOR_FAKE_DEVICE, "--state-dir", dir.path, "--sim-log",
                      dir.path + "/sim.log", "--", "--commit", "0badcafe", "--", "--commit", "12345678", "monitor"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("link fault: Handshake failure, possible version mismatch"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("our control string \"12345678\""), std::string::npos) << run.err;
  // Checks just the quote and the first character of the device's string, the 0 of 0badcafe.
  EXPECT_NE(run.err.find("\"0"), std::string::npos) << run.err;  // what the device sent
  EXPECT_TRUE(process_gone(dir.path + "/pid"));
}

// Socket paths under a TMPDIR this long would not fit in a socket address.
TEST(VelkorHost, ALongTmpdirStillGivesTheSimulatorSocketsThatFit) {
  TempDir dir;
  // Linux gives a Unix socket path 108 bytes, so a base of 95 or more leaves too little for a
  // session directory and a socket name. dir was made before TMPDIR changes and keeps its short
  // path.
  std::string tmp = dir.path;
  while (tmp.size() < 95) tmp += "/deeper";
  ASSERT_EQ(std::system(("mkdir -p '" + tmp + "'").c_str()), 0);
  // Set in the test's own environment, which the program started below inherits, and removed again
  // right after the run so that later tests do not see it.
  setenv("TMPDIR", tmp.c_str(), 1);
  // Leaves out --state-dir, so velkor-host has to make its own directory and meets the long
  // TMPDIR.
  ToolRun run = run_tool({"--spawn", "--sim", VELKOR_FAKE_DEVICE, "--sim-log", dir.path + "/sim.log", "--",
                          "--commit", "0badcafe", "--", "--commit", "0badcafe", "monitor"},
                         [](const std::string& out) { return out.find("Heartbeat") != std::string::npos; });
  unsetenv("TMPDIR");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("TMPDIR is too long for the simulator's socket paths; using /tmp"), std::string::npos)
      << run.err;
  // "runtime error" is how the undefined behaviour sanitizer starts its reports, so a build with
  // it also fails here on such a report.
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

TEST(VelkorHost, MonitorOverLinkEndsWhenTheDeviceGoes) {
  // The fake device listening on its own; velkor-host reaches it with --link.
  TempDir dir;
  const std::string sock = dir.path + "/link.sock";
  pid_t device = fork();
  if (device == 0) {
    int null = open("/dev/null", O_WRONLY);
    // Keeps the device's standard output out of the test's own.
    dup2(null, 1);
    execl(VELKOR_FAKE_DEVICE, VELKOR_FAKE_DEVICE, "--link", ("unix:" + sock).c_str(), "--commit", "0badcafe",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. The child must not return into the test runner, and _exit
    // also skips the exit handlers it shares with the parent.
    _exit(127);
  }
  // Waits up to 1000 times 10 ms, 10 seconds in all, for the socket file to appear, since
  // velkor-host would otherwise try to connect too early.
  for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
  bool killed = false;
  // Stops the device once its Cli frame has been printed; the flag keeps later output from sending
  // the signal again. The answer is false each time, so velkor-host has to end by itself when the
  // link closes.
  ToolRun run = run_tool({"--link", "unix:" + sock, "--commit", "0badcafe", "monitor"}, [&](const std::string& out) {
    if (!killed && out.find("Cli               5 bytes") != std::string::npos) {
      kill(device, SIGTERM);
      killed = true;
    }
    return false;
  });
  int status = 0;
  // Collects the device, which is this test's own child and not velkor-host's.
  waitpid(device, &status, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the other side closed the link"), std::string::npos) << run.err;
}

}  // namespace
