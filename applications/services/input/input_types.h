// Wire enumerations of the input service: which device an input event comes
// from, the buttons, the actions and the switch positions (the device,
// button and position values are the board's own pin description, from the
// hardware abstraction). Each is one byte on the host link (channel 0) and
// in the "input_events" records. Types only; any module may include this
// header.
#pragma once

#include <stdint.h>

#include "omek_hal_input_pin.h"  // InputDevice, InputButton, InputSwitchPosition

// Bits of the buttons now pressed.
typedef enum : uint8_t {
  InputButtonMaskOk = 1,
  InputButtonMaskBack = 2,
  InputButtonMaskStart = 4,
} InputButtonMask;

typedef enum : uint8_t {
  InputActionPress = 0,
  InputActionRelease = 1,
} InputAction;

static_assert(sizeof(InputAction) == 1 && sizeof(InputButtonMask) == 1, "one byte each on the wire");
