// velkor-host ble against velkor-sim over the real socket, as a person uses
// them: the status of a fresh board, the BLE Init with the six services'
// values (then the simulated phone, through board control, discovers the
// six services), the answers to Enable and ForgetPairing before a BLE Init
// (no radio worker yet), and command lines refused before any device is
// asked.
// Time limits only keep a broken build from hanging; nothing asserts a
// duration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "endpoint.h"
#include "board_control.h"
#include "process_run.h"
#include "simulator_process.h"

using velkor::testing::board;
using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;

namespace {

using Simulator = velkor::testing::SimulatorProcess;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(BleEndToEnd, StatusOfAFreshBoardIsReset) {
  ToolRun r = run_program(VELKOR_HOST, {"--spawn", "ble", "status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "status reset\n");
}

TEST(BleEndToEnd, InitGivesTheSixServicesTheirValuesAndThePhoneDiscoversThem) {
  TempDir dir;
  Simulator sim(dir.path);
  ToolRun r = run_program(VELKOR_HOST, {"--link", sim.link(), "ble", "init", "--name", "Velkor Test", "--battery", "87",
                                        "--serial", "SN-0042", "--appearance", "833"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << sim.log();
  EXPECT_EQ(r.out,
            "Generic Access initialised\n"
            "Generic Attribute initialised\n"
            "Device Information initialised\n"
            "Battery Service initialised\n"
            "Nordic UART initialised\n"
            "HM10 UART initialised\n"
            "status ready\n");
  std::string table = board(sim.board_socket(), "central discover");
  EXPECT_EQ(count(table, "service "), 6u) << table;
  EXPECT_NE(table.find("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"), std::string::npos) << table;
  EXPECT_NE(table.find("0000FFE0-0000-1000-8000-00805F9B34FB"), std::string::npos) << table;
}

// Before a BLE Init there is no radio worker: the board says so rather than
// pretending.
TEST(BleEndToEnd, EnableAndForgetReportWhatTheBoardDid) {
  struct Case {
    const char* action;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"enable", 1, "enable failed: the radio did not start (status reset)\n"},
      {"forget", 1, "no pairing forgotten\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ToolRun r = run_program(VELKOR_HOST, {"--spawn", "ble", c.action});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(BleEndToEnd, BadCommandLinesAreRefusedBeforeAnyDeviceIsAsked) {
  const std::string long_name(241, 'n');
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "what to do?"},
      {{"sparkle"}, "unknown action 'sparkle'"},
      {{"status", "now"}, "unexpected 'now'"},
      {{"init", "--battery", "101"}, "--battery takes 0 to 100"},
      {{"init", "--battery", "-1"}, "--battery takes 0 to 100"},
      {{"init", "--appearance", "65536"}, "--appearance takes 0 to 65535"},
      {{"init", "--name", long_name}, "--name takes 1 to 240 bytes"},
      {{"init", "--name", ""}, "--name takes 1 to 240 bytes"},
      {{"init", "--name"}, "--name needs a value"},
      {{"init", "--colour", "red"}, "unexpected '--colour'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--link", "unix:/nonexistent/link.sock", "ble"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_program(VELKOR_HOST, args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  ToolRun help = run_program(VELKOR_HOST, {"ble", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: velkor-host [global options] ble ACTION"), std::string::npos) << help.out;
}

}  // namespace
