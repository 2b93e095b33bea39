// The command line over host-link channel 4 in virtual time, with
// velkor-host's link engine as the host: open, data, close, reopen, and what
// a misbehaving host gets.
#include <string>
#include <vector>

#include "cli_commands_common.h"
#include "cli_intercom.h"
#include "link_fixture.h"
#include "rtos.h"

using velkor::host::Channel;
using velkor::testing::LinkTest;

namespace {

// Boots the device with its command line server and drives it from the host end, one raw record at
// a time. The first byte of a record holds the type in its top two bits (0 spawn, 1 disconnect, 2
// data) and the payload length in the lower six. start() comes first, since it opens the channel;
// run_for() then gives the device time to act on what was sent. screen() and count() work on all
// frames received in the test, so they also see output of earlier sessions.
class CliIntercomTest : public LinkTest {
 protected:
  void start() {
    boot([](Intercom*) {
      cli_on_system_start();
      cli_intercom_srv(nullptr);
    });
    peer->open_channel(Channel::kCli);
    run_for(3000);
    ASSERT_TRUE(peer->synchronised);
  }
  void send(std::vector<uint8_t> record) { ASSERT_TRUE(peer->send(Channel::kCli, record)); }
  void spawn() { send({0x00}); }
  void disconnect() { send({0x40}); }
  void type(const std::string& text) {
    // The length field has six bits, so longer text is split every 63 bytes. "echo " plus 200
    // letters and "\r" is 206 bytes: three records of 63 under header 0xBF and one of 17 under
    // 0x91.
    for (size_t i = 0; i < text.size(); i += 63) {
      std::string part = text.substr(i, 63);
      std::vector<uint8_t> r{uint8_t(0x80 | part.size())};
      r.insert(r.end(), part.begin(), part.end());
      send(r);
    }
  }
  // Channel-4 records the device sent, in order.
  std::vector<std::vector<uint8_t>> records() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : peer->frames)
      if (f.channel_id == IntercomChannelIdCli) out.push_back(f.payload);
    return out;
  }
  // The terminal text; a Disconnect record shows as "<DISCONNECT>".
  std::string screen() const {
    std::string s;
    for (const auto& r : records()) {
      // A lone 0x40 is the Disconnect; other records lose their header byte and the rest is text.
      // The empty check keeps begin() + 1 from going past the end.
      if (r.size() == 1 && r[0] == 0x40) s += "<DISCONNECT>";
      else if (!r.empty()) s.append(r.begin() + 1, r.end());
    }
    return s;
  }
  size_t count(const std::string& text) const {
    std::string s = screen();
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
    return n;
  }
};

TEST_F(CliIntercomTest, SpawnBringsTheBannerAndPromptInRecordsOfAtMost63Bytes) {
  start();
  spawn();
  run_for(500);
  std::string s = screen();
  EXPECT_NE(s.find("Welcome to KADU Bar"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("\r\n917>: ")) << s;
  for (const auto& r : records()) {
    // Checked first, because r[0] is read next. A full record is 0xBF and 63 bytes: type 2, length
    // 63, size 64.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0] >> 6, 2);
    EXPECT_EQ(size_t(r[0] & 0x3F), r.size() - 1);
    EXPECT_LE(r.size(), 64u);
  }
}

TEST_F(CliIntercomTest, HelpAnswersAndDisconnectEndsWithOneRecordThenAFreshOneOpens) {
  start();
  spawn();
  run_for(300);
  type("help\r");
  run_for(300);
  EXPECT_NE(screen().find("Available commands:"), std::string::npos);
  disconnect();
  run_for(300);
  EXPECT_TRUE(screen().ends_with("<DISCONNECT>")) << screen();
  EXPECT_EQ(count("<DISCONNECT>"), 1u);
  EXPECT_TRUE(logged("[D][CliIntercom] \x1b[0mProtocolDisconnect\r\n"));
  spawn();
  run_for(300);
  // The screen still holds the first session, so the second banner makes two.
  EXPECT_EQ(count("Welcome to KADU Bar"), 2u);
  EXPECT_TRUE(screen().ends_with("917>: ")) << screen();
}

TEST_F(CliIntercomTest, ExitClosesFromTheDeviceSideAfterItsLastOutput) {
  start();
  spawn();
  run_for(300);
  type("exit\r");
  run_for(500);
  EXPECT_TRUE(screen().ends_with("917>: exit\r\n<DISCONNECT>")) << screen();
  type("echo late\r");  // nobody listens any more
  run_for(200);
  EXPECT_TRUE(logged("No command line open, dropping 10 bytes"));
}

TEST_F(CliIntercomTest, CtrlDPrintsItsMarkBeforeTheSessionEnds) {
  start();
  spawn();
  run_for(300);
  type("\x04");
  run_for(500);
  EXPECT_TRUE(screen().ends_with("917>: ^D<DISCONNECT>")) << screen();
}

TEST_F(CliIntercomTest, InputSentWithTheSpawnIsNotLost) {
  start();
  spawn();
  // There is no run_for() in between, so the data follows the spawn before the shell has had time
  // to start.
  type("echo early\r");
  run_for(500);
  EXPECT_NE(screen().find("echo early\r\nearly\r\n"), std::string::npos) << screen();
}

TEST_F(CliIntercomTest, ALongInputFlowsThroughTheStreamAndThePipe) {
  start();
  spawn();
  run_for(300);
  std::string line = "echo " + std::string(200, 'q') + "\r";
  type(line);
  run_for(500);
  // The line break in front of the letters picks out the answer; in the echoed input "echo "
  // stands there.
  EXPECT_NE(screen().find("\r\n" + std::string(200, 'q') + "\r\n"), std::string::npos) << screen();
}

struct BadRecord {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* log;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }
class CliIntercomBadRecordTest : public CliIntercomTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(CliIntercomBadRecordTest, IsDroppedWithALogLineAndTheSessionGoesOn) {
  start();
  spawn();
  run_for(300);
  send(GetParam().bytes);
  type("echo ok\r");
  run_for(300);
  EXPECT_TRUE(logged(GetParam().log)) << log_;
  EXPECT_NE(screen().find("echo ok\r\nok\r\n"), std::string::npos) << screen();
}

// 0x85 claims five bytes where one follows, 0x81 claims one where three follow. 0x01 and 0x80 have
// a correct length, so other checks must refuse them: a spawn has to be bare and data must not be
// empty.
INSTANTIATE_TEST_SUITE_P(
    Records, CliIntercomBadRecordTest,
    ::testing::Values(
        BadRecord{"LengthTooLong", {0x85, 'x'}, "Dropping a record of 2 bytes: length field disagrees with the record size"},
        BadRecord{"LengthTooShort", {0x81, 'x', 'y', 'z'},
                  "Dropping a record of 4 bytes: length field disagrees with the record size"},
        BadRecord{"TypeThree", {0xC0}, "Dropping a record of 1 bytes: unknown message type"},
        BadRecord{"SpawnWithPayload", {0x01, 'x'}, "Dropping a record of 2 bytes: control message with a payload"},
        BadRecord{"EmptyData", {0x80}, "Dropping a record of 1 bytes: data message without a payload"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliIntercomTest, DataWithoutACommandLineIsDropped) {
  start();
  type("echo x\r");
  run_for(200);
  EXPECT_TRUE(logged("[W][CliIntercom] \x1b[0mNo command line open, dropping 7 bytes\r\n")) << log_;
  spawn();
  run_for(300);
  EXPECT_EQ(screen().find("echo x"), std::string::npos);
}

TEST_F(CliIntercomTest, ASpawnWhileOpenRestartsWithoutLeakingThreads) {
  static UBaseType_t tasks_open = 0;
  start();
  spawn();
  run_for(300);
  // Taken with a session open, so a restart that leaves a thread behind raises the number above
  // it.
  tasks_open = uxTaskGetNumberOfTasks();
  for (int i = 0; i < 3; i++) {
    spawn();
    run_for(300);
  }
  EXPECT_EQ(uxTaskGetNumberOfTasks(), tasks_open);
  EXPECT_TRUE(logged("Spawn while a command line is open, restarting it"));
  EXPECT_EQ(count("<DISCONNECT>"), 0u);
  type("echo still\r");
  run_for(300);
  EXPECT_EQ(count("echo still\r\nstill\r\n"), 1u) << screen();
}

TEST_F(CliIntercomTest, AFloodOfControlRecordsIsDroppedWithAWarningNotAHalt) {
  start();
  // No time passes between the sends, so records pile up before the server can take them. The
  // result of send() is not asserted here.
  for (int i = 0; i < 40; i++) peer->send(Channel::kCli, std::vector<uint8_t>{uint8_t(i % 2 ? 0x40 : 0x00)});
  run_for(3000);
  EXPECT_TRUE(logged("[W][CliIntercom] \x1b[0mEvent queue full, dropping")) << log_;
  // Which records were dropped decides whether a shell is open now; a spawn gives a fresh one in
  // either case.
  spawn();
  run_for(300);
  type("echo alive\r");
  run_for(300);
  EXPECT_NE(screen().find("echo alive\r\nalive\r\n"), std::string::npos) << screen();
}

// Spawns beyond the event queue are dropped; the ones that were dropped
// must not keep host input open once the shell has gone, or the input
// stream fills with nobody reading and the link's receive thread waits on
// it for every record.
TEST_F(CliIntercomTest, SpawnsDroppedByAFullQueueLeaveNoInputOpenAfterTheShellExits) {
  start();
  for (int i = 0; i < 20; i++) ASSERT_TRUE(peer->send(Channel::kCli, std::vector<uint8_t>{0x00}));
  run_for(3000);
  // Without an overflow the rest would prove nothing, so the test stops here if there was none.
  ASSERT_TRUE(logged("Event queue full, dropping ProtocolSpawn")) << log_;
  type("exit\r");
  run_for(500);
  ASSERT_TRUE(screen().ends_with("exit\r\n<DISCONNECT>")) << screen();
  // Goes out as 80 records, 79 of 63 bytes and one of 23. If input were still open, they would
  // fill a stream that has no reader.
  type(std::string(5000, 'x'));
  run_for(3000);
  EXPECT_TRUE(logged("No command line open, dropping")) << log_;
  EXPECT_FALSE(logged("Input stream full")) << log_;
  EXPECT_FALSE(logged("bytes of host input were dropped")) << log_;
}

TEST_F(CliIntercomTest, ALinkErrorTearsTheCommandLineDown) {
  start();
  spawn();
  run_for(300);
  peer->set_rts(false);  // the next record cannot leave: the link times out
  type("echo x\r");
  run_for(8000);
  EXPECT_TRUE(logged("[W][CliIntercom] \x1b[0mIntercom lost sync, signaling death\r\n")) << log_;
  // The worker and the pipe went away, so the shell stopped.
  EXPECT_TRUE(logged("[D][CliShell] \x1b[0mStopped\r\n")) << log_;
}

}  // namespace
