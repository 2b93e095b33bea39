// The rotary encoder through the quadrature decoder: the board turns the
// knob, the decoder's conditions drive the three-condition interrupt logic,
// and the firmware callback sees signed deltas.
#include <gtest/gtest.h>

#include <vector>

#include "board_io.h"
#include "core_fixture.h"
#include "cpu.h"
#include "omek_kernel.h"
#include "omek_hal_qei.h"
#include "omek_hal_test_support.h"
#include "soc_qei_sim.h"

using velkor::testing::CoreTest;
using velkor::testing::hal_bring_up;
using velkor::testing::literal;

namespace {

std::vector<int> deltas;
bool all_in_interrupt = true;

void record_delta(int16_t delta, void*) {
  deltas.push_back(delta);
  all_in_interrupt = all_in_interrupt && __get_IPSR() == 16u + SOC_IRQ_QEI;
}

void bring_up_encoder() {
  hal_bring_up();
  omek_hal_qei_init();
  omek_hal_qei_set_delta_pos_callback(record_delta, nullptr);
}

// Long enough for any movement to come to rest.
void wait_for_rest() { omek_delay_tick(100); }

}  // namespace

using QeiTest = CoreTest;

TEST_F(QeiTest, QuickTurnIsOneDeltaAtTheStartOfTheMovementBothWays) {
  const int rows[] = {5, -7, 1, -1, 40, -300};
  run_in_thread("Input", [&] {
    bring_up_encoder();
    for (int steps : rows) {
      SCOPED_TRACE(steps);
      deltas.clear();
      sim::board::turn(steps);
      wait_for_rest();
      EXPECT_EQ(deltas, std::vector<int>{steps});
      EXPECT_EQ(QEI->POSITION, 0u) << "the counter restarts from 0 at rest";
    }
  });
  EXPECT_TRUE(all_in_interrupt);
}

// Whatever the pace, the deltas of one movement add up to the steps turned,
// including the steps after the last measurement period before the rest.
TEST_F(QeiTest, DeltasOfEveryTurnAddUpToTheTurn) {
  const struct {
    const char* label;
    int steps;
    uint64_t spacing_us;
    size_t min_reports;  // at the start, per period, at the rest
  } rows[] = {
      {"instant", 40, 0, 1},
      {"instant, backwards across 0 -> 65535", -5, 0, 1},
      {"2 ms spacing", 40, 2000, 3},
      {"2 ms spacing, backwards across the wrap", -40, 2000, 3},
      {"30 ms spacing, slower than a period", 6, 30000, 3},
      {"30 ms spacing, backwards", -6, 30000, 3},
      {"one step", 1, 0, 1},
  };
  run_in_thread("Input", [&] {
    bring_up_encoder();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      deltas.clear();
      sim::board::turn(row.steps, row.spacing_us);
      omek_delay_tick(uint32_t((uint64_t(row.steps < 0 ? -row.steps : row.steps) * row.spacing_us) / 1000));
      wait_for_rest();
      int sum = 0;
      for (int d : deltas) sum += d;
      EXPECT_EQ(sum, row.steps);
      EXPECT_GE(deltas.size(), row.min_reports);
      EXPECT_EQ(QEI->POSITION, 0u) << "the counter restarts from 0 at rest";
    }
  });
  EXPECT_TRUE(all_in_interrupt);
}

TEST_F(QeiTest, PositionWrapFrom65535To2IsPlusThree) {
  run_in_thread("Input", [] {
    bring_up_encoder();
    deltas.clear();
    sim::board::turn(-1);  // counter 0 -> 65535: the start reports -1
    omek_delay_tick(1);
    // Keep the knob moving (no rest) until just before the first
    // measurement, then three steps forward: 65535 -> 2.
    uint64_t period_ticks = sim::soc::qei_measure_period_us() / 1000;
    for (uint64_t t = 0; t + 4 < period_ticks; t += 2) {
      sim::board::turn(1);
      omek_delay_tick(1);
      sim::board::turn(-1);
      omek_delay_tick(1);
    }
    sim::board::turn(3);
    wait_for_rest();
    EXPECT_EQ(deltas, (std::vector<int>{-1, 3}));
  });
}

TEST_F(QeiTest, ProcessReportsSixteenBitSignedDifferences) {
  static std::vector<int> seen;
  const struct {
    OmekHalQeiState state;
    int pos;
    uint16_t counter;
    std::vector<int> reported;
    int pos_after;
  } rows[] = {
      {HalQeiStateRotation, 65535, 2, {3}, 2},
      {HalQeiStateRotation, 2, 65535, {-3}, 65535},
      {HalQeiStateStart, 0, 0, {}, 0},
      {HalQeiStateStart, 0, 32767, {32767}, 32767},
      {HalQeiStateRotation, 0, 32768, {-32768}, 32768},
      {HalQeiStateRotation, 100, 90, {-10}, 90},
      {HalQeiStateIDLE, 100, 5, {}, 0},
  };
  run_in_thread("Input", [&] {
    bring_up_encoder();
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.pos << " -> " << row.counter);
      seen.clear();
      OmekHalQei q{row.state, row.pos, [](int16_t d, void*) { seen.push_back(d); }, nullptr};
      QEI->POSITION = row.counter;
      omek_hal_qei_process(&q);
      EXPECT_EQ(seen, row.reported);
      EXPECT_EQ(q.pos, row.pos_after);
    }
  });
}

TEST_F(QeiTest, NothingIsCountedWhenThePhasesAreNotRoutedToTheDecoder) {
  run_in_thread("Input", [] {
    bring_up_encoder();
    // Both SoC pads off the decoder's function.
    omek_hal_gpio_init(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedLow);
    omek_hal_gpio_init(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedLow);
    deltas.clear();
    sim::board::turn(6);
    wait_for_rest();
    EXPECT_TRUE(deltas.empty());
    EXPECT_EQ(QEI->POSITION, 0u);
  });
}

TEST_F(QeiTest, NullCallbackIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_thread("Input", [] { omek_hal_qei_set_delta_pos_callback(nullptr, nullptr); }),
              ::testing::ExitedWithCode(1), literal("[CRASH][Input] omek_check failed"));
}
