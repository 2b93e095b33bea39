// The board's wiring around the chip: three push buttons (Ok, Back,
// Start/Pause) and a five-position slide switch with one contact per
// position, all pulling their pins to ground; a rotary encoder whose two
// contacts pull ULP 9 and 10 low in quadrature; the RGB status LED on the
// PWM pads HP 7, 11 and 15. Pull-up resistors on the UULP pads, which have
// no pull of their own.
//
// The functions below are the board's in-process interface for tests; the
// same actions are line commands on the board-control interface once
// install_io_commands() has run. All are safe from any host thread: they
// change the pin models' external inputs under the models' locks, which
// raise the interrupts; timed actions are scheduled hardware events.
// At power-on the switch stands on Off and no button is pressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "soc_gpio_sim.h"

namespace sim::board {

enum class Button { kOk, kBack, kStart };
enum class SwitchPosition { kKadu, kStatus, kOff, kApps, kSettings };

// A button held down or let go.
void press(Button button);
void release(Button button);

// Moves the switch: exactly the named contact closes.
void set_switch(SwitchPosition position);

// Turns the encoder by `steps` quadrature steps (positive counts up on the
// decoder), one phase edge per step. With `us_per_step` 0 all steps happen
// now; otherwise the first happens now and one more every `us_per_step`
// microseconds of simulated time.
void turn(int32_t steps, uint64_t us_per_step = 0);

// The LED's levels: each colour's high time in PWM counts out of `period`
// (0 when dark).
struct LedLevels {
  uint32_t period;
  uint32_t red, green, blue;
};
LedLevels leds();

// Every change of the LED's levels, oldest first, with its time in
// microseconds of simulated time. The board keeps the last kLedHistorySize.
struct LedChange {
  uint64_t time_us;
  LedLevels levels;
};
constexpr size_t kLedHistorySize = 4096;
// The last `count` changes (all kept when count is larger).
std::vector<LedChange> led_history(size_t count = kLedHistorySize);

// Drives any pad from outside (a test clip on the pin).
void drive_pin(sim::soc::PinDomain domain, unsigned pin, sim::soc::PinDrive drive);

// Registers the board's commands with the board-control interface: press,
// release, switch, turn, leds, led-history, pin. Once, while the board is
// built (the simulator does it at start-up).
void install_io_commands();

}  // namespace sim::board
