// The input service in virtual time: contacts driven on the simulated
// board, events read where the host receives them (channel 0) and the
// absolute state as other services read it. Debouncing, long presses, every
// switch position, the encoder both ways and across its counter's wrap, the
// host link down, and a queue that overflows while the host does not listen.
#include <numeric>

#include "device_services_fixture.h"

using sim::board::Button;
using sim::board::SwitchPosition;
using velkor::testing::describe;
using velkor::testing::DeviceServicesTest;

namespace {

using Events = std::vector<std::string>;

class InputTest : public DeviceServicesTest {
 protected:
  void boot_and_listen() {
    boot_services();
    peer->open_channel(velkor::host::Channel::kInput);
    run_for(1000);
    ASSERT_TRUE(peer->synchronised);
  }

  // The events the host received since `from` (an index into host_events()).
  Events events_since(size_t from) const {
    Events all = describe(host_events());
    return Events(all.begin() + std::min(from, all.size()), all.end());
  }
  size_t event_count() const { return host_events().size(); }

  // The time the host received each frame on channel 0.
  std::vector<uint64_t> event_times() const {
    std::vector<uint64_t> times;
    for (const auto& f : peer->frames)
      if (f.channel_id == IntercomChannelIdInput) times.push_back(f.at_ms);
    return times;
  }
};

// One contact movement and how long the board stays so afterwards.
struct Move {
  bool press;
  uint64_t hold_ms;
};

struct DebounceCase {
  const char* label;
  std::vector<Move> moves;
  Events expected;
};

TEST_F(InputTest, DebouncingTurnsBouncesIntoOneEventOrNone) {
  const DebounceCase cases[] = {
      {"a clean press and release", {{true, 100}, {false, 100}}, {"press ok", "release ok"}},
      {"a press that bounces before it settles",
       {{true, 1}, {false, 1}, {true, 2}, {false, 1}, {true, 1}, {false, 2}, {true, 100}, {false, 100}},
       {"press ok", "release ok"}},
      {"a release that bounces", {{true, 100}, {false, 1}, {true, 1}, {false, 2}, {true, 1}, {false, 100}},
       {"press ok", "release ok"}},
      {"a 15 ms press gives nothing", {{true, 15}, {false, 100}}, {}},
      {"a 3 ms dropout of a held button gives nothing more", {{true, 100}, {false, 3}, {true, 100}, {false, 100}},
       {"press ok", "release ok"}},
      {"chatter shorter than the window gives nothing",
       {{true, 3}, {false, 3}, {true, 3}, {false, 3}, {true, 3}, {false, 100}}, {}},
  };
  boot_and_listen();
  for (const DebounceCase& c : cases) {
    SCOPED_TRACE(c.label);
    size_t from = event_count();
    for (const Move& m : c.moves) {
      m.press ? sim::board::press(Button::kOk) : sim::board::release(Button::kOk);
      run_for(m.hold_ms);
    }
    EXPECT_EQ(events_since(from), c.expected);
    EXPECT_EQ(absolute.buttons, 0);
  }
}

TEST_F(InputTest, APressIsReportedAboutTwentyTwoMillisecondsAfterItBegins) {
  boot_and_listen();
  size_t from = event_count();
  uint64_t pressed_at = sim::rtos::now_us() / 1000;
  sim::board::press(Button::kBack);
  run_for(200);
  ASSERT_EQ(events_since(from), (Events{"press back"}));
  uint64_t seen = event_times().back() - pressed_at;
  EXPECT_GE(seen, 21u);
  EXPECT_LE(seen, 25u);  // 11 samples 2 ms apart, then the frame on the wire
}

TEST_F(InputTest, ALongPressIsOnePressWhileHeldAndOneRelease) {
  boot_and_listen();
  size_t from = event_count();
  sim::board::press(Button::kStart);
  run_for(5000);
  EXPECT_EQ(events_since(from), (Events{"press start"}));
  EXPECT_EQ(absolute.buttons, InputButtonMaskStart);
  sim::board::release(Button::kStart);
  run_for(100);
  EXPECT_EQ(events_since(from), (Events{"press start", "release start"}));
  EXPECT_EQ(absolute.buttons, 0);
}

TEST_F(InputTest, ButtonsChangingTogetherAreAllReportedInTableOrder) {
  boot_and_listen();
  size_t from = event_count();
  sim::board::press(Button::kStart);
  sim::board::press(Button::kOk);
  run_for(1);
  sim::board::press(Button::kBack);
  run_for(100);
  EXPECT_EQ(events_since(from), (Events{"press ok", "press back", "press start"}));
  EXPECT_EQ(absolute.buttons, InputButtonMaskOk | InputButtonMaskBack | InputButtonMaskStart);
  // Ok still bounces while Back settles: Back's release waits, it is not lost.
  sim::board::release(Button::kBack);
  for (int i = 0; i < 6; i++) {
    sim::board::release(Button::kOk);
    run_for(2);
    sim::board::press(Button::kOk);
    run_for(2);
  }
  run_for(100);
  EXPECT_EQ(events_since(from), (Events{"press ok", "press back", "press start", "release back"}));
  EXPECT_EQ(absolute.buttons, InputButtonMaskOk | InputButtonMaskStart);
}

struct SwitchCase {
  SwitchPosition position;
  const char* event;
  InputSwitchPosition state;
};

TEST_F(InputTest, EverySwitchPositionIsOneEventAndTheAbsoluteState) {
  const SwitchCase cases[] = {
      {SwitchPosition::kKadu, "switch kadu", InputSwitchPositionKadu},
      {SwitchPosition::kStatus, "switch status", InputSwitchPositionStatus},
      {SwitchPosition::kApps, "switch apps", InputSwitchPositionApps},
      {SwitchPosition::kSettings, "switch settings", InputSwitchPositionSettings},
      {SwitchPosition::kOff, "switch off", InputSwitchPositionOff},
      {SwitchPosition::kStatus, "switch status", InputSwitchPositionStatus},
  };
  boot_and_listen();
  // The switch stands on Off at power-on; the host learns it once the link is up.
  EXPECT_EQ(events_since(0), (Events{"switch off"}));
  EXPECT_EQ(absolute.switch_position, InputSwitchPositionOff);
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.event);
    size_t from = event_count();
    sim::board::set_switch(c.position);
    run_for(100);
    // The contact that opened reports nothing; the one that closed names the position.
    EXPECT_EQ(events_since(from), (Events{c.event}));
    EXPECT_EQ(absolute.switch_position, c.state);
  }
}

TEST_F(InputTest, QuickEncoderTurnsAreSignedDeltasBothWaysAndAcrossTheWrap) {
  const int turns[] = {1, 5, -1, -7, -3, 300, -300, 2, -2};
  boot_and_listen();
  for (int steps : turns) {
    SCOPED_TRACE(steps);
    size_t from = event_count();
    flick_steps = steps;  // from rest, where the counter is 0: negative turns wrap it below 0
    run_for(300);
    EXPECT_EQ(events_since(from), (Events{"encoder " + std::to_string(steps)}));
  }
}

TEST_F(InputTest, SlowEncoderTurnsReportSeveralDeltasOfOneSign) {
  const int turns[] = {60, -60};
  boot_and_listen();
  for (int steps : turns) {
    SCOPED_TRACE(steps);
    size_t from = event_count();
    sim::board::turn(steps, 2000);  // 120 ms of turning
    run_for(500);
    std::vector<InputCommonEvent> events = host_events();
    ASSERT_GE(events.size() - from, 3u);
    int sum = 0;
    for (size_t i = from; i < events.size(); i++) {
      ASSERT_EQ(events[i].device, InputDeviceEncoder);
      EXPECT_GT(events[i].encoder_delta * steps, 0) << "every delta has the turn's sign";
      sum += events[i].encoder_delta;
    }
    // Steps after the decoder's last measurement period are not reported.
    EXPECT_LE(std::abs(sum), std::abs(steps));
    EXPECT_GE(std::abs(sum), std::abs(steps) - 30);
  }
}

// Down past 0 and back up past it in one movement: the 16-bit counter wraps
// both ways and the deltas keep their true size and sign.
TEST_F(InputTest, AMovementThatReversesAcrossZeroKeepsItsDeltasTrue) {
  boot_and_listen();
  size_t from = event_count();
  sim::board::turn(-20, 2000);
  run_for(40);  // still turning down
  run_for(2);
  sim::board::turn(40, 2000);
  run_for(500);
  std::vector<InputCommonEvent> events = host_events();
  std::vector<int> deltas;
  for (size_t i = from; i < events.size(); i++) {
    ASSERT_EQ(events[i].device, InputDeviceEncoder);
    deltas.push_back(events[i].encoder_delta);
  }
  ASSERT_GE(deltas.size(), 3u);
  EXPECT_LT(deltas.front(), 0) << ::testing::PrintToString(deltas);
  EXPECT_GT(deltas.back(), 0) << ::testing::PrintToString(deltas);
  for (int d : deltas) EXPECT_LE(std::abs(d), 20) << "one measurement period of 2 ms steps";
  int sum = std::accumulate(deltas.begin(), deltas.end(), 0);
  EXPECT_LE(sum, 20);
  EXPECT_GE(sum, 20 - 30);
}

TEST_F(InputTest, WithTheLinkDownTheAbsoluteStateStillFollowsTheControls) {
  host_present = false;
  boot_services();
  run_for(3000);  // the link has failed by now
  ASSERT_TRUE(logged("Failed to sync with the other side")) << log_;
  sim::board::press(Button::kOk);
  sim::board::set_switch(SwitchPosition::kApps);
  run_for(100);
  EXPECT_EQ(absolute.buttons, InputButtonMaskOk);
  EXPECT_EQ(absolute.switch_position, InputSwitchPositionApps);
  sim::board::release(Button::kOk);
  run_for(100);
  EXPECT_EQ(absolute.buttons, 0);
  EXPECT_TRUE(host_events().empty());
}

TEST_F(InputTest, AButtonHeldAtPowerOnReachesTheHostOnceTheLinkIsUp) {
  sim::board::press(Button::kOk);
  boot_and_listen();
  Events events = events_since(0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "press ok"), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "switch off"), 1);
  EXPECT_EQ(absolute.buttons, InputButtonMaskOk);
  size_t from = event_count();
  sim::board::release(Button::kOk);
  run_for(100);
  EXPECT_EQ(events_since(from), (Events{"release ok"}));
}

// The host does not listen on channel 0, so the service keeps retrying its
// first send while the knob turns on: the queue fills, the steps that do not
// fit wait outside it, and once the host listens every step arrives once.
TEST_F(InputTest, EncoderStepsBeyondAFullQueueArriveLaterExactlyOnce) {
  boot_services();
  run_for(1000);
  sim::board::turn(4000, 1000);  // 4 s of slow turning: over a hundred deltas
  run_for(5000);
  EXPECT_TRUE(host_events().empty());
  peer->open_channel(velkor::host::Channel::kInput);
  run_for(3000);
  std::vector<InputCommonEvent> events = host_events();
  // First the switch position the service reported when the link came up:
  // the send it kept retrying.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(describe(events[0]), "switch off");
  events.erase(events.begin());
  int sum = 0;
  for (const InputCommonEvent& e : events) {
    ASSERT_EQ(e.device, InputDeviceEncoder) << describe(e);
    EXPECT_GT(e.encoder_delta, 0);
    sum += e.encoder_delta;
  }
  // The queue's 32 events, then what waited outside it as one.
  EXPECT_EQ(events.size(), 33u);
  EXPECT_LE(sum, 4000);
  EXPECT_GE(sum, 4000 - 30);  // only the tail after the last measurement is not reported
  // And the service is back to normal.
  size_t from = event_count();
  sim::board::press(Button::kBack);
  run_for(100);
  EXPECT_EQ(events_since(from), (Events{"press back"}));
}

}  // namespace
