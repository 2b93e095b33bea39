// Pins and pin interrupts on the simulated board: pad set-up reaches the
// pads, the board's buttons and switch reach firmware callbacks in interrupt
// context, and the slot rules hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_control.h"
#include "board_io.h"
#include "core_fixture.h"
#include "cpu.h"
#include "omek_kernel.h"
#include "omek_hal_gpio.h"
#include "omek_hal_resources.h"
#include "omek_hal_test_support.h"
#include "soc_gpio_sim.h"

using sim::soc::PinDomain;
using sim::soc::PinDrive;
using velkor::testing::CoreTest;
using velkor::testing::hal_bring_up;
using velkor::testing::literal;

namespace {

// One callback as it was seen: the input's table name and the exception number it ran under, which
// is 0 in a thread and 16 + IRQ in an interrupt.
struct Call {
  const char* name;
  uint32_t exception;
};
// Shared between the interrupt side, which appends, and the test thread, which clears it before
// each action and reads it after a delay.
std::vector<Call> calls;

void record(void* context) {
  // The context must point to an InputPin that outlives the registration; the entries of
  // input_pins do.
  calls.push_back(Call{static_cast<const InputPin*>(context)->name, __get_IPSR()});
}

// Maps the firmware's domain to the simulator's; whatever is neither HP nor ULP is treated as
// UULP.
PinDomain domain_of(const GpioPin& pin) {
  return pin.type == GpioTypeHp ? PinDomain::kHp : pin.type == GpioTypeUlp ? PinDomain::kUlp : PinDomain::kUulp;
}

}  // namespace

using GpioTest = CoreTest;

TEST_F(GpioTest, EarlyInitPullsUnusedPinsUpAndLeavesInputsIdle) {
  run_in_thread("Resources", [] {
    hal_bring_up();
    // The pads are looked up in the HP domain, so this loop relies on every unused pin being an HP
    // pin.
    for (const GpioPin& pin : unused_pins) {
      SCOPED_TRACE(int(pin.pin));
      sim::soc::PadConfig pad = sim::soc::pin_config(PinDomain::kHp, pin.pin);
      EXPECT_FALSE(pad.output);
      // 1 is GpioPullUp. With nothing driving the pad, the pull-up is also why the read below
      // gives true.
      EXPECT_EQ(pad.pull, 1);
      EXPECT_TRUE(omek_hal_gpio_read(&pin));
    }
    for (const InputPin& input : input_pins) {
      SCOPED_TRACE(input.name);
      sim::soc::PadConfig pad = sim::soc::pin_config(domain_of(input.gpio), input.gpio.pin);
      EXPECT_FALSE(pad.output);
      // UULP pads have no pull of their own and omek_hal_gpio_init_ex rejects one, so 0 is
      // expected there and a pull-up on the others.
      EXPECT_EQ(pad.pull, input.gpio.type == GpioTypeUulp ? 0 : 1);
      // The switch stands on Off at power-on: only that contact reads 0.
      bool engaged = input.device == InputDeviceSwitch && input.pos == InputSwitchPositionOff;
      // Contacts are active low: a closed one reads false, and released buttons and open switch
      // contacts read true.
      EXPECT_EQ(omek_hal_gpio_read(&input.gpio), !engaged);
    }
    // The eight HP slot lines, then the shared ULP line (18) and the shared UULP line (21). The
    // group lines are left out.
    const IRQn_Type lines[] = {52, 53, 54, 55, 56, 57, 58, 59, 18, 21};
    for (IRQn_Type irq : lines) {
      SCOPED_TRACE(irq);
      EXPECT_TRUE(NVIC_GetEnableIRQ(irq));
      EXPECT_EQ(NVIC_GetPriority(irq), 5u << 2);
    }
  });
  // Checked after the thread has ended, on the log text collected by the fixture, colour reset and
  // line ending included.
  EXPECT_NE(log_.find("[I][OmekHalResources] \x1b[0mInit OK\r\n"), std::string::npos) << log_;
}

// A second copy of the wiring, kept by hand. A change to input_pins has to be repeated here, order
// included, since rows are compared by index.
TEST_F(GpioTest, InputPinTableMatchesTheBoard) {
  const struct {
    GpioType type;
    uint8_t pin;
    const char* name;
    GpioCondition cond;
    InputDevice device;
    int value;  // button or position
  } rows[] = {
      {GpioTypeUulp, 1, "Ok", GpioConditionRiseFall, InputDeviceButton, InputButtonOk},
      {GpioTypeUulp, 3, "Back", GpioConditionRiseFall, InputDeviceButton, InputButtonBack},
      {GpioTypeUulp, 2, "Start/Pause", GpioConditionRiseFall, InputDeviceButton, InputButtonStart},
      {GpioTypeHp, 50, "Switch Kadu", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionKadu},
      {GpioTypeUlp, 7, "Switch Status", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionStatus},
      {GpioTypeUulp, 0, "Switch Off", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionOff},
      {GpioTypeUlp, 6, "Switch Apps", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionApps},
      {GpioTypeHp, 51, "Switch Settings", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionSettings},
  };
  // An assertion rather than an expectation, because the loop below indexes input_pins by the
  // number of rows.
  ASSERT_EQ(std::size(rows), size_t(INPUT_PINS_COUNT));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const InputPin& p = input_pins[i];
    EXPECT_EQ(p.gpio.type, rows[i].type);
    EXPECT_EQ(p.gpio.pin, rows[i].pin);
    EXPECT_STREQ(p.name, rows[i].name);
    EXPECT_EQ(p.cond, rows[i].cond);
    EXPECT_EQ(p.device, rows[i].device);
    // Button and position are alternatives: which one is compared depends on the device, and both
    // are turned into int so that one column serves for both.
    EXPECT_EQ(p.device == InputDeviceButton ? int(p.button) : int(p.pos), rows[i].value);
  }
}

// Every input pin's interrupt, driven by the board: the callback runs in
// interrupt context on the pin's own line, once per edge it waits for.
TEST_F(GpioTest, BoardActionsReachCallbacksInInterruptContext) {
  // The rows are a sequence, not independent cases: each starts from the button and switch state
  // the previous one left, so "release ok" needs "press ok" before it. Expected exceptions are 16
  // + IRQ: 37 for UULP, 34 for ULP, and 68 or 69 for HP slots 0 and 1.
  const struct {
    const char* label;
    void (*act)();
    std::vector<std::pair<std::string, uint32_t>> expected;  // callback, exception
  } rows[] = {
      {"press ok", [] { sim::board::press(sim::board::Button::kOk); }, {{"Ok", 37}}},
      {"release ok", [] { sim::board::release(sim::board::Button::kOk); }, {{"Ok", 37}}},
      {"press back", [] { sim::board::press(sim::board::Button::kBack); }, {{"Back", 37}}},
      {"press start", [] { sim::board::press(sim::board::Button::kStart); }, {{"Start/Pause", 37}}},
      {"release both", [] {
         sim::board::release(sim::board::Button::kBack);
         sim::board::release(sim::board::Button::kStart);
       }, {{"Start/Pause", 37}, {"Back", 37}}},  // one interrupt, pins served in order 0-3
      // Off opens (a rise: not waited for), Kadu closes on HP slot 0.
      {"switch kadu", [] { sim::board::set_switch(sim::board::SwitchPosition::kKadu); }, {{"Switch Kadu", 68}}},
      {"switch status", [] { sim::board::set_switch(sim::board::SwitchPosition::kStatus); },
       {{"Switch Status", 34}}},
      {"switch apps", [] { sim::board::set_switch(sim::board::SwitchPosition::kApps); }, {{"Switch Apps", 34}}},
      {"switch settings", [] { sim::board::set_switch(sim::board::SwitchPosition::kSettings); },
       {{"Switch Settings", 69}}},
      {"switch off", [] { sim::board::set_switch(sim::board::SwitchPosition::kOff); }, {{"Switch Off", 37}}},
  };
  run_in_thread("Input", [&] {
    hal_bring_up();
    // Registering in table order fixes the slots: Kadu comes before Settings, so they get HP slots
    // 0 and 1 and therefore exceptions 68 and 69. Reordering the table would change those numbers.
    for (const InputPin& input : input_pins)
      omek_hal_gpio_add_int_callback(&input.gpio, input.cond, record, const_cast<InputPin*>(&input));
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      calls.clear();
      row.act();
      // Gives the interrupt time to be delivered before the calls are counted.
      omek_delay_ms(1);
      // Stops at a wrong count, as the loop below would otherwise read past the end of the
      // expected list. Extra calls, such as one for an opening contact, fail here as well.
      ASSERT_EQ(calls.size(), row.expected.size());
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].name, row.expected[i].first);
        EXPECT_EQ(calls[i].exception, row.expected[i].second);
      }
    }
  });
}

// The same path from outside: the board-control line, from the test's own
// host thread while the firmware waits.
TEST_F(GpioTest, PressFromBoardControlLineReachesTheCallback) {
  sim::board::install_io_commands();
  // Static because the callback is a plain function pointer, so its lambda cannot capture
  // anything.
  static uint32_t exception_seen;
  static int presses;
  run_in_thread("Input", [] {
    hal_bring_up();
    omek_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, [](void*) {
      exception_seen = __get_IPSR();
      ++presses;
    }, nullptr);
  });
  // Registering the callback must not itself produce a call; only the falling edge from the press
  // below may.
  EXPECT_EQ(presses, 0);
  EXPECT_EQ(sim::board::execute("press ok"), "ok\n");
  // The firmware thread has finished, so the test moves the simulation on itself to let the
  // interrupt arrive.
  sim::rtos::run_for(2);
  EXPECT_EQ(presses, 1);
  // Exception numbers start 16 above IRQ numbers, and 21 is the line shared by the UULP pins.
  EXPECT_EQ(exception_seen, 16u + 21u);
  EXPECT_EQ(sim::board::execute("release ok"), "ok\n");  // a rise: not waited for
  sim::rtos::run_for(2);
  EXPECT_EQ(presses, 1);
  // After the release nothing drives the pin from outside, yet it reads 1, the idle level of an
  // active-low button.
  EXPECT_EQ(sim::board::execute("pin uulp 1"), "uulp 1 level 1 drive float\nok\n");
}

TEST_F(GpioTest, UlpSlotsAreServedInSlotOrder) {
  static std::string order;
  run_in_thread("Input", [] {
    hal_bring_up();
    // Slot 0 on ULP 6 (Apps), slot 1 on ULP 7 (Status).
    omek_hal_gpio_add_int_callback(&gpio_sw_apps, GpioConditionFall, [](void*) { order += "apps "; }, nullptr);
    omek_hal_gpio_add_int_callback(&gpio_sw_status, GpioConditionFall, [](void*) { order += "status "; }, nullptr);
    // Holds the interrupt back until both pins are low. Otherwise pin 7, driven first, could be
    // served alone before pin 6 and the order would say nothing about slots.
    __OmekCriticalInfo info = __omek_critical_enter();
    sim::board::drive_pin(PinDomain::kUlp, 7, PinDrive::kLow);
    sim::board::drive_pin(PinDomain::kUlp, 6, PinDrive::kLow);
    __omek_critical_exit(info);
    omek_delay_ms(1);
  });
  // Pin 7 fell first, but pin 6 holds slot 0, so "apps" comes out ahead of "status".
  EXPECT_EQ(order, "apps status ");
}

TEST_F(GpioTest, PadsReadWhatIsDrivenInEveryMode) {
  const GpioPin hp6 = {GpioTypeHp, 6};
  const GpioPin ulp11 = {GpioTypeUlp, 11};
  // The highest UULP pin. It has no interrupt slot, but set-up, reading and writing must still
  // work.
  const GpioPin uulp4 = {GpioTypeUulp, 4};
  run_in_thread("Pins", [&] {
    hal_bring_up();
    const struct {
      const char* label;
      const GpioPin* pin;
      GpioMode mode;
      GpioPull pull;
      PinDrive outside;
      int write;  // -1: no write
      bool expected;
    } rows[] = {
        {"hp input pull-up floating", &hp6, GpioModeInput, GpioPullUp, PinDrive::kFloat, -1, true},
        {"hp input pull-up held low", &hp6, GpioModeInput, GpioPullUp, PinDrive::kLow, -1, false},
        {"hp input pull-down floating", &hp6, GpioModeInput, GpioPullDown, PinDrive::kFloat, -1, false},
        {"hp input no pull floating", &hp6, GpioModeInput, GpioPullNo, PinDrive::kFloat, -1, false},
        {"hp input driven high", &hp6, GpioModeInput, GpioPullDown, PinDrive::kHigh, -1, true},
        {"hp push-pull high", &hp6, GpioModeOutputPushPull, GpioPullNo, PinDrive::kFloat, 1, true},
        {"hp push-pull low", &hp6, GpioModeOutputPushPull, GpioPullNo, PinDrive::kFloat, 0, false},
        {"hp open drain released, pull-up", &hp6, GpioModeOutputOpenDrain, GpioPullUp, PinDrive::kFloat, 1, true},
        {"hp open drain released, held low", &hp6, GpioModeOutputOpenDrain, GpioPullUp, PinDrive::kLow, 1, false},
        {"ulp push-pull high", &ulp11, GpioModeOutputPushPull, GpioPullNo, PinDrive::kFloat, 1, true},
        {"ulp input pull-up", &ulp11, GpioModeInput, GpioPullUp, PinDrive::kFloat, -1, true},
        {"uulp input with board resistor", &uulp4, GpioModeInput, GpioPullNo, PinDrive::kFloat, -1, true},
        {"uulp input held low", &uulp4, GpioModeInput, GpioPullNo, PinDrive::kLow, -1, false},
        {"uulp output low", &uulp4, GpioModeOutputPushPull, GpioPullNo, PinDrive::kFloat, 0, false},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      // The outside drive is set in every row, since a level left from the row before would carry
      // over to the same pad.
      sim::board::drive_pin(domain_of(*row.pin), row.pin->pin, row.outside);
      omek_hal_gpio_init(row.pin, row.mode, row.pull, GpioSpeedLow);
      // Written after the set-up, as the set-up keeps the old output level. In open drain a 1 only
      // releases the pad, so the result then depends on the pull-up and on whatever holds the pin
      // from outside.
      if (row.write >= 0) omek_hal_gpio_write(row.pin, row.write == 1);
      EXPECT_EQ(omek_hal_gpio_read(row.pin), row.expected);
    }
  });
}

TEST_F(GpioTest, UlpPadOnSocFunctionAppearsOnItsSocPad) {
  run_in_thread("Pins", [] {
    hal_bring_up();
    omek_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedLow, GpioAltFnSocOnUlp);
    // The SoC pad gets no pull, so a true reading below can only come through from the pulled-up
    // ULP pad.
    omek_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnQei);
    EXPECT_TRUE(omek_hal_gpio_read(&gpio_i_encoder_a));
    sim::board::drive_pin(PinDomain::kUlp, 9, PinDrive::kLow);
    EXPECT_FALSE(omek_hal_gpio_read(&gpio_i_encoder_a));
    // Off the SoC function the SoC pad is on its own (no pull: reads 0 even
    // with the ULP pad released).
    sim::board::drive_pin(PinDomain::kUlp, 9, PinDrive::kFloat);
    // Going back to function 0 cuts the link between the two pads, although the ULP pad itself is
    // still pulled up.
    omek_hal_gpio_init(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedLow);
    EXPECT_FALSE(omek_hal_gpio_read(&gpio_i_encoder_a));
    // Routing a ULP function to the SoC side.
    omek_hal_gpio_enable_ulp_on_hp(&gpio_uart1_tx, GpioAltFnUlpUart);
    EXPECT_EQ(sim::soc::pin_config(PinDomain::kUlp, 11).mode, 3);
    // The SoC partner of ULP pad 11 is 64 + 11 = 75, and 9 is GpioAltFnUlpOnSoc.
    EXPECT_EQ(sim::soc::pin_config(PinDomain::kHp, 75).mode, 9);
  });
}

// hal_bring_up is deliberately not called, so the block's clock is still off. With the clock on,
// the same floating input with a pull-up reads true, as the table in
// PadsReadWhatIsDrivenInEveryMode shows.
TEST_F(GpioTest, PinsWithoutTheirBlockClockAreDead) {
  run_in_thread("Pins", [] {
    const GpioPin hp6 = {GpioTypeHp, 6};
    omek_hal_gpio_init(&hp6, GpioModeInput, GpioPullUp, GpioSpeedLow);  // ignored: EGPIO clock off
    EXPECT_FALSE(omek_hal_gpio_read(&hp6));
    EXPECT_EQ(sim::soc::pin_config(PinDomain::kHp, 6).pull, 0);
  });
}

// ---------------------------------------------------------------------------
// Fatal stops

struct GpioFatal {
  // Also becomes the test's name, so it may hold only letters, digits and underscores and must be
  // unique.
  const char* label;
  void (*body)();
  // Matched as a regular expression against the error output, where bare brackets as in [CRASH]
  // would mean a set of characters.
  std::string expected;
};

class GpioFatalTest : public CoreTest, public ::testing::WithParamInterface<GpioFatal> {};

TEST_P(GpioFatalTest, EndsInACrashReport) {
  // In this style the child process runs the test again from the start instead of continuing from
  // a fork, which suits a program that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body has to end the process with exit code 1; one that simply returns fails the test. The
  // thread name "Pins" is what the thread-context reports are expected to show.
  EXPECT_EXIT(run_in_thread("Pins", GetParam().body), ::testing::ExitedWithCode(1), GetParam().expected);
}

namespace {
// Stands in where a non-null callback is required but its work does not matter.
void nothing(void*) {}
}  // namespace

const GpioFatal kGpioFatalCases[] = {
    {"NinthHpPinInterrupt",
     [] {
       hal_bring_up();
       for (uint8_t pin = 0; pin < 9; ++pin) {
         // Pins 30 to 38 all exist, so the pin check passes. The first eight fill slots 0-7, and
         // the ninth finds none free.
         GpioPin p = {GpioTypeHp, uint8_t(30 + pin)};
         omek_hal_gpio_add_int_callback(&p, GpioConditionRise, nothing, nullptr);
       }
     },
     literal("[CRASH][Pins] omek_check failed")},
    {"NinthUlpPinInterrupt",
     [] {
       hal_bring_up();
       for (uint8_t pin = 0; pin < 9; ++pin) {
         // Pins 0 to 8 are below the ULP limit of 12, so again it is the full slot table that
         // stops the ninth.
         GpioPin p = {GpioTypeUlp, pin};
         omek_hal_gpio_add_int_callback(&p, GpioConditionFall, nothing, nullptr);
       }
     },
     literal("[CRASH][Pins] omek_check failed")},
    {"SecondCallbackOnUulpPin",
     [] {
       hal_bring_up();
       omek_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, nothing, nullptr);
       // A different edge does not help: a UULP pin has a single slot, and it is already taken.
       omek_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionRise, nothing, nullptr);
     },
     literal("[CRASH][Pins] omek_check failed")},
    {"NullCallback",
     [] { omek_hal_gpio_add_int_callback(&gpio_sw_kadu, GpioConditionFall, nullptr, nullptr); },
     literal("[CRASH][Pins] omek_check failed")},
    {"BadCondition",
     [] { omek_hal_gpio_add_int_callback(&gpio_sw_kadu, GpioCondition(3), nothing, nullptr); },
     literal("[CRASH][Pins] omek_check failed")},
    {"NoSuchHpPin",
     [] {
       // The first number past the HP range of 0-79.
       GpioPin p = {GpioTypeHp, 80};
       omek_hal_gpio_init_simple(&p, GpioModeInput);
     },
     literal("[CRASH][Pins] omek_check failed")},
    {"PullOnUulpPad",
     [] { omek_hal_gpio_init(&gpio_sw_ok, GpioModeInput, GpioPullUp, GpioSpeedLow); },
     literal("[CRASH][Pins] omek_check failed")},
    {"PendingUulpPin4",
     [] {
       hal_bring_up();
       const GpioPin uulp4 = {GpioTypeUulp, 4};
       omek_hal_gpio_init_simple(&uulp4, GpioModeInput);
       // The registers are written directly because omek_hal_gpio_add_int_callback refuses pin 4.
       // The falling edge then sets status bit 4, which uulp_pin_handler answers with the fatal
       // stop.
       NPSS_GPIO->PIN_CTRL[4] = NPSS_GPIO->PIN_CTRL[4] | NPSS_PIN_FALL;
       NPSS_GPIO->INTR_MASK_CLEAR = 1u << 4;
       sim::board::drive_pin(PinDomain::kUulp, 4, PinDrive::kLow);
       omek_delay_ms(1);
     },
     literal("[CRASH][ISR NPSS_TO_MCU_GPIO_INTR] Not present")},
    {"HpGroupInterrupt",
     [] {
       hal_bring_up();
       // Bring-up leaves the group lines unused, so the test enables this one and sets it pending
       // by software to reach group_handler.
       NVIC_EnableIRQ(50);
       NVIC_SetPendingIRQ(50);
     },
     literal("[CRASH][ISR EGPIO_GROUP_0] Not implemented")},
    {"UlpGroupInterrupt",
     [] {
       hal_bring_up();
       // The same handler serves the ULP group line; only the interrupt name in the report
       // differs.
       NVIC_EnableIRQ(19);
       NVIC_SetPendingIRQ(19);
     },
     literal("[CRASH][ISR ULP_EGPIO_GROUP] Not implemented")},
};

// Names each case by its label instead of its index, so a failure shows which fatal stop is meant.
INSTANTIATE_TEST_SUITE_P(Cases, GpioFatalTest, ::testing::ValuesIn(kGpioFatalCases),
                         [](const auto& info) { return std::string(info.param.label); });
