// The pin models' control side for the simulated board and tests: drive
// pads from outside, read levels and configurations back, listen for
// changes (the register view the firmware uses is soc_gpio.h). Simulator
// code only; any host thread.
#pragma once

#include <stdint.h>

#include <functional>

#include "soc_gpio.h"

namespace sim::soc {

enum class PinDomain { kHp, kUlp, kUulp };

// What the outside world does to a pad.
enum class PinDrive { kFloat, kLow, kHigh };

// A pad's configuration as the firmware left it.
struct PadConfig {
  uint8_t mode;     // function select
  bool output;      // output driver on
  bool open_drain;
  bool out;         // output level
  uint8_t pull;     // 0 none, 1 up, 2 down
  bool high_speed;
  bool receiver;    // UULP: input receiver on (EGPIO pads: always)
};

// Whether `pin` exists in `domain`.
bool pin_valid(PinDomain domain, unsigned pin);

// Drives a pad from outside. False (nothing changed) for a pin that does not
// exist. Any host thread.
bool pin_drive(PinDomain domain, unsigned pin, PinDrive drive);
PinDrive pin_drive_of(PinDomain domain, unsigned pin);

// A resistor on the board that pulls an otherwise floating pad high. Set
// while the board is built.
void pin_set_board_pull_up(PinDomain domain, unsigned pin, bool on);

// The pad's level as the chip sees it now. Any host thread.
bool pin_level(PinDomain domain, unsigned pin);
PadConfig pin_config(PinDomain domain, unsigned pin);

// Called after any change of a pad's configuration or level, outside the
// model's lock, on whatever thread made the change. Register while the board
// is built.
void pins_add_listener(std::function<void()> listener);

}  // namespace sim::soc
