// The start-up firmware-update hook in virtual time, with the input and
// status-lights services and the host link: the button held or not at
// power-on, let go early, held past the warning, and the link coming up.
#include "device_services_fixture.h"

using sim::board::Button;
using velkor::testing::DeviceServicesTest;
using velkor::testing::duty_of;
using velkor::testing::LedStep;
using velkor::testing::Rgb;

namespace {

// Orange (255, 165, 0) and red at full brightness: 255 -> 65535, 165 x 257 +
// 4.5 -> 42409 before the 60000-count period.
const Rgb kOrange{59999, duty_of(42409), 0};
const Rgb kRed{59999, 0, 0};
const Rgb kDark{0, 0, 0};

using StartupDfuHookTest = DeviceServicesTest;

TEST_F(StartupDfuHookTest, WithoutTheButtonTheLedIsUntouchedAndTheHookEndsAtOnce) {
  boot_services(true);
  run_for(5000);
  EXPECT_TRUE(led_steps().empty());
  EXPECT_NE(hook_done_at, 0u);
  EXPECT_LT(hook_done_at, 100u);
  EXPECT_FALSE(logged("[StartupDfuHook]"));
}

TEST_F(StartupDfuHookTest, LettingGoDuringTheWarningEndsItAndDarkensTheLed) {
  host_present = false;  // no link, so only the button can end the warning
  sim::board::press(Button::kStart);
  boot_services(true);
  run_for(1000);
  sim::board::release(Button::kStart);
  run_for(1000);
  std::vector<LedStep> steps = led_steps();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front().levels, kOrange);
  EXPECT_EQ(steps[1].levels, kDark);
  EXPECT_NEAR(double(steps[1].at_us - steps[0].at_us), 500000.0, 1000.0);
  for (const LedStep& s : steps) EXPECT_TRUE(s.levels == kOrange || s.levels == kDark) << s.levels;
  EXPECT_EQ(steps.back().levels, kDark);
  EXPECT_GE(steps.back().at_us, 1000000u);
  EXPECT_NE(hook_done_at, 0u);
  EXPECT_GE(hook_done_at, 1020u);  // the release is seen once debounced
  EXPECT_LT(hook_done_at, 1100u);
  EXPECT_TRUE(logged("[I][StartupDfuHook] \x1b[0mFirmware update mode left\r\n"));
  EXPECT_FALSE(logged("waiting for the host link"));
}

TEST_F(StartupDfuHookTest, HoldingPastThreeSecondsWithoutALinkHoldsTheDeviceInRed) {
  host_present = false;
  sim::board::press(Button::kStart);
  boot_services(true);
  run_for(2900);
  std::vector<LedStep> warning = led_steps();
  ASSERT_FALSE(warning.empty());
  EXPECT_EQ(warning.front().levels, kOrange);
  EXPECT_FALSE(logged("waiting for the host link"));
  run_for(200);
  EXPECT_TRUE(logged("[I][StartupDfuHook] \x1b[0mFirmware update mode: waiting for the host link\r\n")) << log_;
  EXPECT_EQ(led_now(), kRed);
  sim::board::release(Button::kStart);  // letting go no longer matters
  run_for(10000);
  EXPECT_EQ(led_now(), kRed);
  EXPECT_EQ(hook_done_at, 0u) << "the hook still holds the device";
}

TEST_F(StartupDfuHookTest, TheLinkComingUpEndsTheWarning) {
  sim::board::press(Button::kStart);
  boot_services(true);
  run_for(4000);
  EXPECT_TRUE(peer->synchronised);
  EXPECT_NE(hook_done_at, 0u);
  EXPECT_LT(hook_done_at, 200u);
  EXPECT_EQ(led_now(), kDark);
  for (const LedStep& s : led_steps()) EXPECT_NE(s.levels, kRed);
  EXPECT_TRUE(logged("Firmware update mode left"));
}

}  // namespace
