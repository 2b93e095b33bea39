// The network processor's board-control commands, through the same line
// protocol velkor-sim serves: the world's access points, the fault knobs,
// the journal and scripted statuses; every wrong line is one error line and
// changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "board_control.h"
#include "nvm3.h"
#include "nvm3_sim.h"
#include "nwp_sim.h"
#include "sl_nwp.h"

namespace {

// Drives the simulator through text commands and checks both the exact reply and its effect on the
// model or on later SDK calls. The suite installs the commands once; each test then gets its own
// temporary state directory, in which the NWP model is configured first and the NVM3 store is
// opened after it. The tests arm a knob by command, make the SDK call it should disturb, and often
// call again to see the knob run out. Tables of wrong lines pin the error texts word for word.
class NwpBoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim::nwp::install_board_commands(); }
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; the finished name is
    // then copied to dir_ for the model, NVM3 and TearDown.
    char tmpl[] = "/tmp/nwp-board-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    sim::nvm3::configure({dir_, 0});
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

// Matches a whole line, not a part of one. The newline put before the text lets its first line
// match too; a last line without a newline does not match.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST_F(NwpBoardTest, AccessPointsAreListedAddedChangedAndRemoved) {
  std::string list = sim::board::execute("ap list");
  EXPECT_TRUE(has_line(list, "velkor-lab 02:56:4c:00:00:01 -42 open 1")) << list;
  EXPECT_EQ(sim::board::execute("ap add cafe 02:00:00:00:00:09 -60 wpa2 11 a-good-key"), "ok\n");
  // Changes -60 to -71, which the listing below must show in an otherwise unchanged line.
  EXPECT_EQ(sim::board::execute("ap rssi cafe -71"), "ok\n");
  EXPECT_TRUE(has_line(sim::board::execute("ap list"), "cafe 02:00:00:00:00:09 -71 wpa2 11"));
  // The listing lines matched here carry no passphrase, so this step checks the reply alone.
  EXPECT_EQ(sim::board::execute("ap passphrase cafe another-key"), "ok\n");
  EXPECT_EQ(sim::board::execute("ap remove cafe"), "ok\n");
  EXPECT_FALSE(has_line(sim::board::execute("ap list"), "cafe 02:00:00:00:00:09 -71 wpa2 11"));
  // Taken after cafe is gone, so the comparison at the end shows that none of the refused lines
  // added or removed an access point.
  size_t before = sim::nwp::access_points().size();
  // Limits are probed just outside or by form: "short" has 5 characters where 8 are needed, -5
  // lies above -10, the BSSID has five octets, and channel 15 follows the last valid 14.
  struct Row {
    const char* line;
    const char* reply;
  } rows[] = {
      {"ap remove cafe", "error: no access point 'cafe'\n"},
      {"ap add x 02:00:00:00:00:09 -60 wpa2 6 short", "error: passphrase: a WPA passphrase has 8 to 64 characters\n"},
      {"ap add x 02:00:00:00:00:09 -5 open 6", "error: RSSI must be from -100 to -10\n"},
      {"ap add x 02:00:00:00:00 -50 open 6", "error: BSSID must be like 02:00:00:00:00:01\n"},
      {"ap add x 02:00:00:00:00:09 -50 wpa9 6", "error: unknown security 'wpa9'\n"},
      {"ap add x 02:00:00:00:00:09 -50 open 15", "error: CHANNEL must be from 1 to 14\n"},
      {"ap rssi velkor-lab loud", "error: DBM must be from -100 to -10\n"},
      {"ap fly", "error: unknown ap command 'fly'\n"},
  };
  for (const Row& row : rows) {
    // Names the failing command in the test output, as the rows share one assertion.
    SCOPED_TRACE(row.line);
    EXPECT_EQ(sim::board::execute(row.line), row.reply);
  }
  EXPECT_EQ(sim::nwp::access_points().size(), before);
}

TEST_F(NwpBoardTest, FaultKnobsReachTheModel) {
  EXPECT_EQ(sim::board::execute("nwp rng-busy 3"), "ok\n");
  EXPECT_EQ(sim::board::execute("nwp join-fail 2"), "ok\n");
  EXPECT_EQ(sim::board::execute("nwp wrap-unavailable on"), "ok\n");
  EXPECT_EQ(sim::board::execute("nwp info-unavailable on"), "ok\n");
  EXPECT_EQ(sim::board::execute("nwp frames-refused 4"), "ok\n");
  // One snapshot taken after the five commands, so it also shows that setting a later knob leaves
  // the earlier ones alone.
  auto f = sim::nwp::faults();
  EXPECT_EQ(f.trng_busy, 3u);
  EXPECT_EQ(f.join_failures, 2u);
  EXPECT_TRUE(f.wrap_unavailable);
  EXPECT_TRUE(f.info_unavailable);
  EXPECT_EQ(f.frames_refused, 4u);
  // The same knob takes a count or "on"; "on" sets a separate flag for refusal without end.
  EXPECT_EQ(sim::board::execute("nwp frames-refused on"), "ok\n");
  EXPECT_TRUE(sim::nwp::faults().frames_refused_always);
  EXPECT_EQ(sim::board::execute("nwp start-failure on"), "ok\n");
  // The entropy call reports success or NOT_INITIALIZED by whether the NWP answers, which makes it
  // a cheap probe of the start failure.
  EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(sim::board::execute("nwp start-failure off"), "ok\n");

  EXPECT_EQ(sim::board::execute("flash fail write at 0x10"), "ok\n");
  uint8_t zero[4] = {};
  // The write covers 0x0E to 0x11 and so contains the armed address 0x10, although it does not
  // start there.
  EXPECT_EQ(sl_si91x_command_to_write_common_flash(0x0E, zero, 4, 0), SL_STATUS_SI91X_FLASH_ERROR);
  EXPECT_EQ(sim::board::execute("flash fail read next 1"), "ok\n");
  // "next 1" is used up by the first read whatever its address, so the same read succeeds right
  // after.
  EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 4, zero), SL_STATUS_SI91X_FLASH_ERROR);
  EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 4, zero), SL_STATUS_OK);
  EXPECT_EQ(sim::board::execute("flash clear"), "ok\n");
  // Repeats the write refused above: address knobs stay armed until cleared, so only the clear
  // lets it pass.
  EXPECT_EQ(sl_si91x_command_to_write_common_flash(0x0E, zero, 4, 0), SL_STATUS_OK);

  EXPECT_EQ(sim::board::execute("nvm3 fail 1"), "ok\n");
  EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 1, 1), ECODE_NVM3_ERR_WRITE_FAILED);
  // The single armed failure was spent by the write before, so the same write now goes through.
  EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 1, 1), ECODE_NVM3_OK);

  // 0x5000 is 20480, one past the highest address 20479, which also shows that hexadecimal is
  // accepted and the bound is checked.
  struct Row {
    const char* line;
    const char* reply;
  } rows[] = {
      {"nwp deassociate", "error: the station is not associated\n"},
      {"nwp rng-busy -1", "error: N must be a number up to 1000000, not '-1'\n"},
      {"nwp wrap-unavailable maybe", "error: say on or off, not 'maybe'\n"},
      {"flash fail write at 0x5000", "error: ADDRESS must be a number up to 20479, not '0x5000'\n"},
      {"flash fail scribble at 1", "error: say read, write or erase, not 'scribble'\n"},
      {"nvm3 cut now", "error: usage: nvm3 fail N | nvm3 cut\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(sim::board::execute(row.line), row.reply);
  }
}

TEST_F(NwpBoardTest, TheJournalAndScriptedStatusesAreOnBoardControl) {
  // The journal is compared as a whole below, so earlier calls must not be in it.
  sim::nwp::clear_journal();
  EXPECT_EQ(sim::board::execute("nwp script sl_si91x_trng_entropy 0x99 2"), "ok\n");
  EXPECT_EQ(sl_si91x_trng_entropy(), 0x99u);
  EXPECT_EQ(sl_si91x_trng_entropy(), 0x99u);
  // The script covered two calls; the third reaches the real body.
  EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
  // Scripted and real answers are journalled alike, oldest first, and the board commands
  // themselves leave no entry.
  EXPECT_EQ(sim::board::execute("nwp journal"),
            "sl_si91x_trng_entropy 0x99\nsl_si91x_trng_entropy 0x99\nsl_si91x_trng_entropy 0x0\nok\n");
  std::string status = sim::board::execute("nwp status");
  EXPECT_TRUE(has_line(status, "associated no")) << status;
}
