// The status LED's PWM: duties from colour values, the LED lit only while
// started, and the board's record of every change.
#include <gtest/gtest.h>

#include "board_control.h"
#include "board_io.h"
#include "core_fixture.h"
#include "omek_kernel.h"
#include "omek_hal_pwm.h"
#include "omek_hal_test_support.h"
#include "soc_mcpwm.h"

using velkor::testing::CoreTest;
using velkor::testing::hal_bring_up;

namespace {

// The duty is the low half of the register; the upper half is masked off.
uint32_t duty(unsigned channel) { return MCPWM->DUTY[channel] & 0xFFFFu; }

}  // namespace

using PwmTest = CoreTest;

// Checks the scaling both in the registers and in the levels the board model sees. The division
// truncates: 1 x 60000 / 65536 is 0.9 and gives 0, 2 gives 1 and 3 gives 2.
TEST_F(PwmTest, DutyIsValueTimesPeriodOverSixtyFiveThousandFiveHundredThirtySix) {
  const struct {
    uint16_t red, green, blue;
    uint32_t red_duty, green_duty, blue_duty;
  } rows[] = {
      {65535, 0, 32768, 59999, 0, 30000},
      {0, 65535, 16384, 0, 59999, 15000},
      {1, 2, 3, 0, 1, 2},
      {49152, 8192, 65534, 45000, 7500, 59998},
  };
  run_in_thread("Lights", [&] {
    hal_bring_up();
    omek_hal_pwm_init();
    // The expected duties in the table hold only for this period.
    EXPECT_EQ(MCPWM->TIME_PERIOD[0], 60000u);
    omek_hal_pwm_start();
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.red << " " << row.green << " " << row.blue);
      omek_hal_pwm_set_rgb(row.red, row.green, row.blue);
      EXPECT_EQ(duty(0), row.red_duty);
      EXPECT_EQ(duty(2), row.green_duty);
      EXPECT_EQ(duty(3), row.blue_duty);
      sim::board::LedLevels l = sim::board::leds();
      EXPECT_EQ(l.period, 60000u);
      EXPECT_EQ(l.red, row.red_duty);
      EXPECT_EQ(l.green, row.green_duty);
      EXPECT_EQ(l.blue, row.blue_duty);
    }
  });
}

// Walks through init, start, stop and a second start, setting colours before the first start and
// while stopped, to show that only start lights the LED.
TEST_F(PwmTest, LedIsLitOnlyBetweenStartAndStop) {
  run_in_thread("Lights", [] {
    hal_bring_up();
    omek_hal_pwm_init();
    omek_hal_pwm_set_rgb(65535, 0, 32768);
    sim::board::LedLevels before = sim::board::leds();
    EXPECT_EQ(before.red + before.green + before.blue, 0u) << "dark before start";
    omek_hal_pwm_start();
    EXPECT_EQ(sim::board::leds().red, 59999u);
    omek_hal_pwm_stop();
    sim::board::LedLevels stopped = sim::board::leds();
    EXPECT_EQ(stopped.red + stopped.green + stopped.blue, 0u);
    omek_hal_pwm_set_rgb(65535, 65535, 65535);
    sim::board::LedLevels still = sim::board::leds();
    EXPECT_EQ(still.red + still.green + still.blue, 0u) << "dark after stop whatever the duties";
    EXPECT_EQ(duty(2), 59999u);  // the duty is kept for the next start
    // No set_rgb follows: the colour written while stopped has to appear from start alone.
    omek_hal_pwm_start();
    sim::board::LedLevels again = sim::board::leds();
    EXPECT_EQ(again.red, 59999u);
    EXPECT_EQ(again.green, 59999u);
    EXPECT_EQ(again.blue, 59999u);
  });
}

// Takes one pad off its PWM function while all three channels keep running with the same duty.
// Only green may go dark.
TEST_F(PwmTest, PadsOffThePwmFunctionKeepTheLedDarkEvenWithTheUnitRunning) {
  run_in_thread("Lights", [] {
    hal_bring_up();
    omek_hal_pwm_init();
    omek_hal_pwm_start();
    omek_hal_pwm_set_rgb(30000, 30000, 30000);
    omek_hal_gpio_init(&gpio_pwm_green, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);  // plain GPIO
    sim::board::LedLevels l = sim::board::leds();
    EXPECT_NE(l.red, 0u);
    EXPECT_EQ(l.green, 0u);
    EXPECT_NE(l.blue, 0u);
  });
}

TEST_F(PwmTest, HistoryRecordsEachChangeWithItsTime) {
  sim::board::install_io_commands();
  // Static so that the capture-free thread body can fill it and the checks after the thread can
  // read it.
  static uint64_t set_at[3];
  run_in_thread("Lights", [] {
    hal_bring_up();
    omek_hal_pwm_init();
    omek_hal_pwm_start();
    // The delays keep the changes apart in time, so each recorded time can be matched to one
    // window.
    omek_delay_ms(10);
    set_at[0] = sim::rtos::now_us();
    omek_hal_pwm_set_rgb(65535, 0, 0);
    omek_delay_ms(10);
    set_at[1] = sim::rtos::now_us();
    omek_hal_pwm_set_rgb(65535, 0, 32768);
    omek_hal_pwm_set_rgb(65535, 0, 32768);  // no change: not recorded
    omek_delay_ms(10);
    set_at[2] = sim::rtos::now_us();
    omek_hal_pwm_stop();
  });
  // Stopping darkens the pads one after the other: red, then blue.
  std::vector<sim::board::LedChange> h = sim::board::led_history(4);
  ASSERT_EQ(h.size(), 4u);
  // Each change must fall in a window that includes not_before and excludes before. Green is
  // already 0, so darkening its pad changes no level and stop adds two entries, not three.
  const struct {
    uint32_t red, green, blue;
    uint64_t not_before, before;
  } expected[] = {
      {59999, 0, 0, set_at[0], set_at[1]},
      {59999, 0, 30000, set_at[1], set_at[2]},
      {0, 0, 30000, set_at[2], UINT64_MAX},
      {0, 0, 0, set_at[2], UINT64_MAX},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h[i].levels.red, expected[i].red);
    EXPECT_EQ(h[i].levels.green, expected[i].green);
    EXPECT_EQ(h[i].levels.blue, expected[i].blue);
    EXPECT_EQ(h[i].levels.period, 60000u);
    EXPECT_GE(h[i].time_us, expected[i].not_before);
    EXPECT_LT(h[i].time_us, expected[i].before);
  }
  // Lists the last two changes, oldest first, each as time, red, green, blue and period.
  std::string reply = sim::board::execute("led-history 2");
  EXPECT_EQ(reply, std::to_string(h[2].time_us) + " 0 0 30000 60000\n" + std::to_string(h[3].time_us) +
                       " 0 0 0 60000\nok\n");
  // Stopping clears the levels but the period is still reported.
  EXPECT_EQ(sim::board::execute("leds"), "red 0 0\ngreen 0 0\nblue 0 0\nperiod 60000\nok\n");
}

// Each colour line gives counts, then thousandths of the period, truncated: 59999 of 60000 is 999,
// and 30000 is 500.
TEST_F(PwmTest, LedsCommandShowsCountsAndPerMille) {
  sim::board::install_io_commands();
  run_in_thread("Lights", [] {
    hal_bring_up();
    omek_hal_pwm_init();
    omek_hal_pwm_start();
    omek_hal_pwm_set_rgb(65535, 0, 32768);
  });
  EXPECT_EQ(sim::board::execute("leds"), "red 59999 999\ngreen 0 0\nblue 30000 500\nperiod 60000\nok\n");
}

// Makes ten changes more than the history holds and checks both ends of what is kept.
TEST_F(PwmTest, HistoryKeepsTheLastFourThousandNinetySixChanges) {
  run_in_thread("Lights", [] {
    hal_bring_up();
    omek_hal_pwm_init();
    omek_hal_pwm_start();
    // A step of 8 moves the duty by about 7.3 counts, so each call is a real change and gets
    // recorded. The largest value, 4106 x 8 = 32848, still fits 16 bits.
    for (uint32_t i = 1; i <= sim::board::kLedHistorySize + 10; ++i) omek_hal_pwm_set_rgb(uint16_t(i * 8), 0, 0);
  });
  std::vector<sim::board::LedChange> h = sim::board::led_history();
  ASSERT_EQ(h.size(), sim::board::kLedHistorySize);
  // The newest is the last value set; the oldest kept is 4096 changes back.
  EXPECT_EQ(h.back().levels.red, (uint32_t(sim::board::kLedHistorySize + 10) * 8 * 60000) >> 16);
  // The first ten changes have been pushed out, so the oldest left is i = 11: 88 x 60000 >> 16 =
  // 80 counts.
  EXPECT_EQ(h.front().levels.red, (uint32_t(11) * 8 * 60000) >> 16);
}
