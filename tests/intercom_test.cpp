// The host link in virtual time, against the host side of velkor-host
// running inside the simulator: synchronisation, channel announcements,
// multi-frame sends, heartbeats, and every way the link can fail.
#include <algorithm>
#include <vector>

#include "intercom_i.h"
#include "link_fixture.h"
#include "omek_kernel.h"

using velkor::testing::LinkTest;
using velkor::host::Channel;

namespace {

// Keeps the order of arrival, so a send split over several frames shows up as its sequence of
// sizes, and a frame on another channel in between does not disturb it.
std::vector<size_t> sizes_on(const std::vector<velkor::testing::SimHostPeer::Received>& frames, uint8_t channel) {
  std::vector<size_t> out;
  for (const auto& f : frames)
    if (f.channel_id == channel) out.push_back(f.payload.size());
  return out;
}

// A heartbeat is told from a ready announcement by its first byte: both are two-byte payloads on
// the channel IntercomChannelIdMax, but a heartbeat starts with 1 and an announcement with 0.
std::vector<uint64_t> heartbeat_times(const std::vector<velkor::testing::SimHostPeer::Received>& frames) {
  std::vector<uint64_t> out;
  for (const auto& f : frames)
    if (f.channel_id == IntercomChannelIdMax && f.payload.size() == 2 && f.payload[0] == 1) out.push_back(f.at_ms);
  return out;
}

TEST_F(LinkTest, SynchronisesAndAnnouncesChannelsBothWays) {
  // Each side opens a different channel, so an announcement credited to the wrong side would show.
  // Input is opened by neither and must stay not ready.
  boot([](Intercom* link) { intercom_channel_open(link, IntercomChannelIdStatusLights, nullptr, nullptr); });
  peer->open_channel(Channel::kCli);
  run_for(3000);
  EXPECT_TRUE(peer->synchronised);
  EXPECT_TRUE(peer->engine().device_ready(Channel::kStatusLights));
  EXPECT_FALSE(peer->engine().device_ready(Channel::kInput));
  EXPECT_TRUE(logged("[D][IntercomMeta] \x1b[0mTHIS side ready: StatusLights\r\n")) << log_;
  EXPECT_TRUE(logged("[D][IntercomMeta] \x1b[0mOTHER side ready: Cli\r\n")) << log_;
  EXPECT_TRUE(peer->faults.empty());
}

TEST_F(LinkTest, ALongPayloadGoesOutAsFullFramesThenTheRest) {
  // Static because the lambda captures nothing and runs in a firmware thread that goes on after
  // boot() returns.
  static size_t sent = 0;
  boot([](Intercom* link) {
    IntercomChannel* ch = intercom_channel_open(link, IntercomChannelIdDebug, nullptr, nullptr);
    static uint8_t payload[2500];
    // The pattern repeats every 256 bytes, and 1019 is not a multiple of 256, so a frame that is
    // repeated, or whose bytes are shifted, breaks the sequence in the joined payload.
    for (size_t i = 0; i < sizeof payload; i++) payload[i] = uint8_t(i * 13);
    // Called before the host has opened Debug, so this blocks until the announcement arrives; with
    // a finite timeout the result would depend on how long synchronisation takes.
    sent = intercom_tx(ch, payload, sizeof payload, OmekWaitForever);
  });
  peer->open_channel(Channel::kDebug);
  run_for(3000);
  EXPECT_EQ(sent, 2500u);
  // A 1024-byte frame carries at most 1019 bytes of payload: 1019 + 1019 + 462 = 2500.
  EXPECT_EQ(sizes_on(peer->frames, IntercomChannelIdDebug), (std::vector<size_t>{1019, 1019, 462}));
  std::vector<uint8_t> joined;
  for (const auto& f : peer->frames)
    if (f.channel_id == IntercomChannelIdDebug) joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  for (size_t i = 0; i < joined.size(); i++) ASSERT_EQ(joined[i], uint8_t(i * 13)) << "byte " << i;
}

TEST_F(LinkTest, HeartbeatEveryFiveSeconds) {
  boot();
  run_for(16000);
  std::vector<uint64_t> beats = heartbeat_times(peer->frames);
  ASSERT_GE(beats.size(), 3u);
  for (size_t i = 1; i < beats.size(); i++) EXPECT_NEAR(double(beats[i] - beats[i - 1]), 5000.0, 2.0);
  // The subtraction is unsigned, so a heartbeat sent before synchronisation would wrap to a huge
  // value and fail here too.
  EXPECT_LE(beats[0] - peer->synchronised_at_ms, 2u);  // the first one as soon as operation begins
}

TEST_F(LinkTest, SendingWaitsForTheHostToAnnounceTheChannel) {
  // Starts at 99 so that the 0 expected below can only come from the call itself.
  static size_t at_once = 99, later = 0;
  static uint32_t later_at = 0;
  boot([](Intercom* link) {
    IntercomChannel* ch = intercom_channel_open(link, IntercomChannelIdInput, nullptr, nullptr);
    uint8_t event[4] = {0, 0, 1, 0};
    at_once = intercom_tx(ch, event, sizeof event, 0);
    // The wait has to outlast the 3000 ms that pass before the host opens the channel.
    later = intercom_tx(ch, event, sizeof event, 5000);
    later_at = omek_get_tick();
  });
  run_for(3000);
  EXPECT_EQ(at_once, 0u);
  peer->open_channel(Channel::kInput);
  run_for(1000);
  EXPECT_EQ(later, 4u);
  // Exactly one frame: the send that returned 0 must not have left its event behind to go out
  // later.
  EXPECT_EQ(sizes_on(peer->frames, IntercomChannelIdInput), (std::vector<size_t>{4}));
}

TEST_F(LinkTest, ReceivedFramesReachTheirChannelAndOnlyIt) {
  static std::vector<std::vector<uint8_t>> got;
  boot([](Intercom* link) {
    intercom_channel_open(link, IntercomChannelIdCli, [](const void* data, size_t size, void*) {
      // The bytes are copied during the callback, so the test does not depend on how long the
      // buffer stays valid.
      got.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }, nullptr);
    intercom_channel_open(link, IntercomChannelIdStatusLights, nullptr, nullptr);  // send-only
  });
  run_for(3000);
  const uint8_t hello[] = {'h', 'i'};
  peer->send(Channel::kCli, hello);
  // Sent between the two Cli frames on purpose: the frame without a receiver is dropped with a
  // warning, and the Cli frame after it must still arrive.
  peer->send(Channel::kStatusLights, hello);
  peer->send(Channel::kCli, std::span<const uint8_t>(hello, 1));
  run_for(100);
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{'h', 'i'}, {'h'}}));
  EXPECT_TRUE(logged("[W][IntercomChannel] \x1b[0mReceive callback is NOT set, but other side is sending data\r\n"));
}

// Both directions keep the line busy: frame after frame, the link moves
// close to the line rate of 11.25 Mbaud (0.91 ms per 1024-byte frame).
TEST_F(LinkTest, FramesFollowEachOtherAtTheLineRate) {
  static std::vector<uint64_t> rx_us;
  static uint64_t tx_start_us = 0, tx_end_us = 0;
  boot([](Intercom* link) {
    IntercomChannel* ch = intercom_channel_open(link, IntercomChannelIdCli, [](const void*, size_t, void*) {
      rx_us.push_back(sim::rtos::now_us());
    }, nullptr);
    // Lets synchronisation, the host's announcement and its 20 frames pass first, so the time
    // measured below is that of sending alone.
    omek_delay_tick(2000);
    static uint8_t payload[20 * 1019];
    tx_start_us = sim::rtos::now_us();
    intercom_tx(ch, payload, sizeof payload, OmekWaitForever);
    tx_end_us = sim::rtos::now_us();
  });
  peer->open_channel(Channel::kCli);
  run_for(1000);
  std::vector<uint8_t> frame(1019, 0x33);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(peer->send(Channel::kCli, frame));
  run_for(1500);
  ASSERT_EQ(rx_us.size(), 20u);
  // Ten bits on the wire per byte, with start and stop bit: 10240 / 11.25 is about 910
  // microseconds.
  const double frame_us = 1024 * 10 / 11.25;
  // Twenty arrivals span 19 frame times, about 17.3 ms; 5 % is allowed on top.
  EXPECT_LE(double(rx_us.back() - rx_us.front()), 19 * frame_us * 1.05);
  // If the send had never started, both times would be 0 and the difference below would pass.
  ASSERT_NE(tx_end_us, 0u);
  EXPECT_LE(double(tx_end_us - tx_start_us), 20 * frame_us * 1.05);
}

TEST_F(LinkTest, AHostWithAnotherCommitFailsTheHandshake) {
  host_control_string = "0badc0de";
  boot();
  run_for(5000);
  EXPECT_TRUE(logged("[E][IntercomSync] \x1b[0mHandshake failure, possible version mismatch\r\n")) << log_;
  EXPECT_TRUE(logged("[E][Intercom] \x1b[0mFailed to sync with the other side\r\n"));
  EXPECT_TRUE(logged("[E][Intercom] \x1b[0mUnrecoverable error encountered. Suspending service...\r\n"));
  ASSERT_FALSE(peer->faults.empty());
  EXPECT_EQ(peer->faults[0].message, "Handshake failure, possible version mismatch");
}

TEST_F(LinkTest, NoHostMeansNoPresenceAfterTwoSeconds) {
  host_present = false;
  boot();
  // 1900 ms and then 2200 ms bracket the two-second limit, so giving up too early fails as well as
  // giving up too late.
  run_for(1900);
  EXPECT_FALSE(logged("No presence signal"));
  run_for(300);
  EXPECT_TRUE(logged("[E][IntercomSync] \x1b[0mNo presence signal from the other side\r\n")) << log_;
  EXPECT_TRUE(logged("Failed to sync with the other side"));
}

TEST_F(LinkTest, AHostThatHoldsRtsDuringATransmitEndsTheLink) {
  boot();
  run_for(3000);
  ASSERT_TRUE(peer->synchronised);
  peer->set_rts(false);  // the next heartbeat cannot leave
  // The worst case is a heartbeat that left just before RTS dropped: up to 5000 ms to the next
  // one, 1000 ms until its transmit is given up, and 10 ms of slack.
  run_for(5000 + 1000 + 10);
  EXPECT_TRUE(logged("[E][Intercom] \x1b[0mOther side is not responding\r\n")) << log_;
  EXPECT_TRUE(logged("Unrecoverable error encountered"));
}

TEST_F(LinkTest, AFiniteTimeoutBoundsAMultiFrameSend) {
  static size_t sent = 0;
  static uint32_t took = 0;
  boot([](Intercom* link) {
    IntercomChannel* ch = intercom_channel_open(link, IntercomChannelIdDebug, nullptr, nullptr);
    omek_delay_tick(2500);  // the host holds its RTS by now
    static uint8_t payload[3000];
    uint32_t start = omek_get_tick();
    sent = intercom_tx(ch, payload, sizeof payload, 50);
    took = omek_get_tick() - start;
  });
  peer->open_channel(Channel::kDebug);
  run_for(2100);
  peer->set_rts(false);
  run_for(1500);
  // The count is of bytes accepted, not of bytes that reached the host: the first frame counts
  // although RTS keeps it from leaving.
  EXPECT_EQ(sent, 1019u);  // the first frame took the slot; the rest gave up at the deadline
  EXPECT_LE(took, 51u);
  run_for(1000);  // the stalled first frame still ends the link
  EXPECT_TRUE(logged("Other side is not responding"));
}

// A frame whose check is right but whose content no conforming host sends
// is a framing error, like a corrupt one: the link stops before anything
// indexes past the channel table.
struct BadFrame {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  uint8_t channel_id;
  std::vector<uint8_t> payload;
  // False means the check matches the content, so the frame has to be rejected for its channel or
  // payload alone.
  bool corrupt_check;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadFrame; without it a failure would print the raw bytes of the struct.
void PrintTo(const BadFrame& frame, std::ostream* os) { *os << frame.name; }

// LinkTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second ::testing::Test base.
class LinkFramingTest : public LinkTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(LinkFramingTest, EndsTheLinkWithADumpAndDeliversNothingMore) {
  static int delivered = 0;
  boot([](Intercom* link) {
    intercom_channel_open(link, IntercomChannelIdCli, [](const void*, size_t, void*) { delivered++; }, nullptr);
  });
  run_for(3000);
  ASSERT_TRUE(peer->synchronised);
  IntercomFrame frame{};
  intercom_build_frame(&frame, IntercomChannelIdCli, GetParam().payload.data(), GetParam().payload.size());
  // The channel is replaced after building, and the check computed after that, so that it fits the
  // bytes actually sent. Flipping its lowest bit guarantees a mismatch.
  frame.channel_id = GetParam().channel_id;
  frame.check = GetParam().corrupt_check ? uint16_t(intercom_frame_get_checksum(&frame) ^ 1) : intercom_frame_get_checksum(&frame);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&frame);
  peer->send_raw(std::vector<uint8_t>(raw, raw + sizeof frame));
  const uint8_t after[] = {1};
  // A good frame right behind the bad one: if the link merely skipped the bad frame, this one
  // would be delivered and counted.
  peer->send(Channel::kCli, after);
  run_for(100);
  EXPECT_TRUE(logged("[E][Intercom] \x1b[0mCorrupt frame received\r\n")) << log_;
  char chan[32];
  snprintf(chan, sizeof chan, "chan : %u\r\n", GetParam().channel_id);
  EXPECT_TRUE(logged(chan)) << log_;
  EXPECT_EQ(delivered, 0);
}

// The payloads on the meta channel are a type and a channel number. {2, 0} has a type beyond ready
// (0) and heartbeat (1), {0, 4, 0} is one byte too long, and {0, 200} is a well-formed
// announcement of a channel that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Frames, LinkFramingTest,
    ::testing::Values(BadFrame{"WrongCheck", IntercomChannelIdCli, {1, 2, 3}, true},
                      BadFrame{"ChannelAboveMeta", 12, {1, 2, 3}, false},
                      BadFrame{"ChannelFF", 255, {}, false},
                      BadFrame{"MetaOfThreeBytes", IntercomChannelIdMax, {0, 4, 0}, false},
                      BadFrame{"MetaOfUnknownType", IntercomChannelIdMax, {2, 0}, false},
                      BadFrame{"ReadyForChannelEleven", IntercomChannelIdMax, {0, 11}, false},
                      BadFrame{"ReadyForChannel200", IntercomChannelIdMax, {0, 200}, false}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

}  // namespace
