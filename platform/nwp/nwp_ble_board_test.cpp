// The simulated phone's board-control command "central" through the line
// protocol velkor-sim serves: a connection to an advertising device, the
// GATT table as discovered, the lines the phone saw, and one error line for
// every wrong line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "board_control.h"
#include "nwp_ble_sim.h"
#include "nwp_sim.h"
#include "rsi_ble.h"

namespace {

// gtest installs the command once for the whole suite, while every test configures the simulator
// anew with its own empty state directory.
class NwpBleBoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim::nwp::ble::install_board_commands(); }
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/nwp-ble-board-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nwp::ble::set_manual_delivery(true);
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

// Nothing advertises or connects here, so the rows also pin the order of the checks: a malformed
// address is reported before the missing advertising, and a bad handle or value before the missing
// connection.
TEST_F(NwpBleBoardTest, WrongLinesAreOneErrorLineEach) {
  struct Row {
    const char* line;
    const char* answer;
  } rows[] = {
      {"central connect", "error: the device is not advertising\n"},
      {"central connect 11:22", "error: address must look like C1:22:33:44:55:66, not '11:22'\n"},
      {"central read 0", "error: a handle is a number from 1 to 65535, not '0'\n"},
      {"central write 3 ABC", "error: value must be hexadecimal bytes, like 0A1B\n"},
      {"central write 3 zz", "error: value must be hexadecimal bytes, like 0A1B\n"},
      {"central subscribe 3 loud", "error: say notify, indicate or off\n"},
      {"central confirm maybe", "error: say on, off or withhold\n"},
      {"central mtu", "error: usage: central mtu N\n"},
      {"central pair", "error: not connected\n"},
      {"central fly", "error: unknown central command 'fly'\n"},
  };
  for (const auto& row : rows) {
    // Names the failing row's command in the output, since all rows share one expectation.
    SCOPED_TRACE(row.line);
    EXPECT_EQ(sim::board::execute(row.line), row.answer);
  }
}

TEST_F(NwpBleBoardTest, ThePhoneConnectsDiscoversAndReportsWhatItSaw) {
  rsi_ble_resp_add_serv_t resp{};
  uuid_t u{};
  u.size = 2;
  u.val.val16 = 0x180F;
  ASSERT_EQ(rsi_ble_add_service(u, &resp), 0);
  rsi_ble_ae_adv_params_t p{};
  p.adv_event_prop = 1;
  p.primary_adv_chnl_map = 7;
  ASSERT_EQ(rsi_ble_set_ae_params(&p, nullptr), 0);
  // Without advertising, `central connect` would answer with an error, as the other test shows.
  ASSERT_EQ(rsi_ble_start_ae_advertising(1, 0), 0);

  EXPECT_EQ(sim::board::execute("central connect"), "ok\n");
  // The service has no attributes, so its range ends at its own declaration, handle 1.
  EXPECT_EQ(sim::board::execute("central discover"), "service 1..1 180F\nok\n");
  EXPECT_EQ(sim::board::execute("central mtu 300"), "ok\n");
  // The phone asked for 300, yet the MTU in use is 240. This call also takes both lines.
  EXPECT_EQ(sim::board::execute("central lines"), "connected C1:22:33:44:55:66\nmtu 240\nok\n");
  // Advertising reads `no` because the connection ended it.
  EXPECT_EQ(sim::board::execute("central status"),
            "advertising no\nconnected yes C1:22:33:44:55:66\nencrypted no\nbonded no\nmtu 240\nok\n");
  EXPECT_EQ(sim::board::execute("central disconnect"), "ok\n");
  // Just the disconnection is left, as the earlier `lines` took the rest.
  EXPECT_EQ(sim::board::execute("central lines"), "disconnected C1:22:33:44:55:66 reason 0x0013\nok\n");
}

}  // namespace
