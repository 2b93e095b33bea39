// The board's wiring and its board-control commands, without firmware: what
// each command does to the pads, and that every malformed line is refused
// with a clear error.
#include "board_io.h"

#include <gtest/gtest.h>

#include <string>

#include "board_control.h"

using sim::soc::PinDomain;
using sim::soc::PinDrive;

namespace {

// Commands and pads belong to the process, not to the fixture object, so the tests share one board
// and see what earlier ones left behind. Most put back what they moved, and the last test counts
// on the switch standing on Off and the Ok button being released.
class BoardIoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Outlives the suite, so a repeated run in the same process does not register the commands a
    // second time.
    static bool installed = false;
    if (!installed) sim::board::install_io_commands();
    installed = true;
  }
};

// One switch contact, named by the pad it pulls to ground when closed.
struct Contact {
  PinDomain domain;
  unsigned pin;
};
// Kadu, Status, Off, Apps, Settings.
const Contact kSwitch[] = {{PinDomain::kHp, 50}, {PinDomain::kUlp, 7}, {PinDomain::kUulp, 0},
                           {PinDomain::kUlp, 6}, {PinDomain::kHp, 51}};

// Builds one character per contact in kSwitch order, '1' where the pad is driven low from outside.
// "00100" therefore means that only the third contact, Off on UULP 0, is closed. Comparing the
// whole string also catches an old contact that stayed closed after a move.
std::string closed_contacts() {
  std::string out;
  for (size_t i = 0; i < std::size(kSwitch); ++i)
    out += sim::soc::pin_drive_of(kSwitch[i].domain, kSwitch[i].pin) == PinDrive::kLow ? '1' : '0';
  return out;
}

}  // namespace

// The first check must run before any command, as it looks at the power-on position. The rows end
// with "switch off", which leaves the board as it was found.
TEST_F(BoardIoTest, SwitchStartsOnOffAndClosesExactlyTheNamedContact) {
  EXPECT_EQ(closed_contacts(), "00100");
  const struct {
    const char* line;
    const char* closed;
  } rows[] = {
      {"switch kadu", "10000"}, {"switch status", "01000"}, {"switch apps", "00010"},
      {"switch settings", "00001"}, {"switch off", "00100"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(sim::board::execute(row.line), "ok\n");
    EXPECT_EQ(closed_contacts(), row.closed);
  }
}

// A released button must leave its pin floating, not driven high, because the contact only ever
// pulls to ground. The pins do not follow the order of the names: back is on 3 and start on 2.
TEST_F(BoardIoTest, ButtonsPullTheirUulpPinLowUntilReleased) {
  const struct {
    const char* name;
    unsigned pin;
  } rows[] = {{"ok", 1}, {"back", 3}, {"start", 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sim::board::execute(std::string("press ") + row.name), "ok\n");
    EXPECT_EQ(sim::soc::pin_drive_of(PinDomain::kUulp, row.pin), PinDrive::kLow);
    EXPECT_EQ(sim::board::execute(std::string("release ") + row.name), "ok\n");
    EXPECT_EQ(sim::soc::pin_drive_of(PinDomain::kUulp, row.pin), PinDrive::kFloat);
  }
}

// Walks a full cycle of four steps each way, one command per step. A turn without US_PER_STEP
// happens at once, so the phases can be read right after the reply.
TEST_F(BoardIoTest, EncoderStepsWalkThePhasesInQuadratureBothWays) {
  auto phases = [] {
    std::string s;
    // A closed contact pulls its pad low and reads as '0'; an open one reads as '1'. ULP 9 comes
    // first in the string.
    s += sim::soc::pin_drive_of(PinDomain::kUlp, 9) == PinDrive::kLow ? '0' : '1';
    s += sim::soc::pin_drive_of(PinDomain::kUlp, 10) == PinDrive::kLow ? '0' : '1';
    return s;
  };
  EXPECT_EQ(phases(), "11");  // resting in a detent: both contacts open
  std::string forward;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sim::board::execute("turn 1"), "ok\n");
    forward += phases() + " ";
  }
  EXPECT_EQ(forward, "10 00 01 11 ");
  std::string back;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sim::board::execute("turn -1"), "ok\n");
    back += phases() + " ";
  }
  // Turning back passes through the same states in reverse, with only one contact changing at each
  // step.
  EXPECT_EQ(back, "01 00 10 11 ");
  // Six steps are one full cycle of four plus two more: from 11 back to 11, then 10 and 00.
  EXPECT_EQ(sim::board::execute("turn 6"), "ok\n");
  EXPECT_EQ(phases(), "00");
}

// With a drive word the command sets the pad and then reports it; without one it only reports. The
// second line shows that the drive set by the first is still in place.
TEST_F(BoardIoTest, PinCommandDrivesAndReadsAnyPad) {
  EXPECT_EQ(sim::board::execute("pin hp 5 high"), "hp 5 level 1 drive high\nok\n");
  EXPECT_EQ(sim::board::execute("pin hp 5"), "hp 5 level 1 drive high\nok\n");
  EXPECT_EQ(sim::board::execute("pin hp 5 low"), "hp 5 level 0 drive low\nok\n");
  // A floating pad without pull reads 0.
  EXPECT_EQ(sim::board::execute("pin ulp 11 float"), "ulp 11 level 0 drive float\nok\n");
}

// With nothing running the PWM, the period is 0 as well as the levels. No change has been
// recorded, so the history reply is the closing "ok" alone.
TEST_F(BoardIoTest, LedsAreDarkWithoutFirmware) {
  EXPECT_EQ(sim::board::execute("leds"), "red 0 0\ngreen 0 0\nblue 0 0\nperiod 0\nok\n");
  EXPECT_EQ(sim::board::execute("led-history"), "ok\n");
}

// A client that waits for one reply per line would hang if a blank line got none. The carriage
// return stands for clients that end their lines with CR LF.
TEST_F(BoardIoTest, ABlankLineGetsAReplyLikeAnyOther) {
  for (const char* line : {"", " ", "\t \r"}) {
    SCOPED_TRACE(testing::Message() << '"' << line << '"');
    EXPECT_EQ(sim::board::execute(line), "ok\n");
  }
}

// The rows cover a wrong number of words, unknown words, and numbers that are malformed or out of
// range. "5x" must fail as a whole rather than count as 5, and 80, 12 and 5 are each the first pin
// number past the end of their domain.
TEST_F(BoardIoTest, MalformedLinesAreRefusedWithAnError) {
  const struct {
    const char* line;
    const char* error;
  } rows[] = {
      {"press", "error: usage: press ok|back|start\n"},
      {"press left", "error: unknown button 'left' (ok, back or start)\n"},
      {"release ok back", "error: usage: release ok|back|start\n"},
      {"switch middle", "error: unknown switch position 'middle' (kadu, status, off, apps or settings)\n"},
      {"turn", "error: usage: turn STEPS [US_PER_STEP]\n"},
      {"turn x", "error: STEPS must be a number from -100000 to 100000, not 'x'\n"},
      {"turn 5x", "error: STEPS must be a number from -100000 to 100000, not '5x'\n"},
      {"turn 100001", "error: STEPS must be a number from -100000 to 100000, not '100001'\n"},
      {"turn 1 -5", "error: US_PER_STEP must be a number from 0 to 10000000, not '-5'\n"},
      {"turn 1 2 3", "error: usage: turn STEPS [US_PER_STEP]\n"},
      {"leds now", "error: usage: leds\n"},
      {"led-history 0", "error: N must be a number from 1 to 4096, not '0'\n"},
      {"led-history 4097", "error: N must be a number from 1 to 4096, not '4097'\n"},
      {"pin", "error: usage: pin hp|ulp|uulp N [low|high|float]\n"},
      {"pin io 1", "error: unknown pin domain 'io' (hp, ulp or uulp)\n"},
      {"pin hp 80 low", "error: N must be a number from 0 to 79, not '80'\n"},
      {"pin ulp 12", "error: N must be a number from 0 to 11, not '12'\n"},
      {"pin uulp 5", "error: N must be a number from 0 to 4, not '5'\n"},
      {"pin uulp -1", "error: N must be a number from 0 to 4, not '-1'\n"},
      {"pin uulp 1 sideways", "error: unknown drive 'sideways' (low, high or float)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(sim::board::execute(row.line), row.error);
  }
  // Nothing above moved a pad.
  EXPECT_EQ(closed_contacts(), "00100");
  // UULP 1 is the Ok button's pin, which "release ok back" and "pin uulp 1 sideways" both name. It
  // would show a command that acted before it had checked all its words.
  EXPECT_EQ(sim::soc::pin_drive_of(PinDomain::kUulp, 1), PinDrive::kFloat);
}
